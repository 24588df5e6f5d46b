// The group-indicator fit against the weighted least squares kernel it reproduces.
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "categorical/group_fit.hpp"
#include "estimation/wols.hpp"
#include "taylor_util.hpp"

namespace qel::categorical {
namespace {

// Checks that GroupFit::fit, which takes group codes instead of a design matrix, gives exactly the
// same bits as estimation::fit_wols on the matching intercept-plus-indicator matrix. It compares
// coefficients, per-row influence and one score block, and it checks that the fit fails with the
// kernel's own messages. The parameter is the number of groups k, and it also seeds the generator,
// so the data are fixed for each group count.
class GroupFitBits : public ::testing::TestWithParam<std::size_t> {};

TEST_P(GroupFitBits, EqualsFitWolsOnTheIndicatorMatrix) {
  const std::size_t k = GetParam(), n = 5000;
  std::mt19937_64 rng(k);
  std::normal_distribution<double> nd(3.0, 2.0);
  std::vector<double> y(n), w(n), x(n * k, 0.0);
  std::vector<std::uint32_t> codes(n);
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = nd(rng);
    // weights 0 and negative (left out of the fit) among positive ones
    w[i] = i % 17 == 0 ? 0.0 : i % 29 == 0 ? -1.5 : 0.5 + std::fabs(nd(rng));
    codes[i] = static_cast<std::uint32_t>(rng() % k);
    // Row-major n by k design: column 0 is the intercept, and a row of group c > 0 also has a 1 in
    // column c, so group 0 is the reference level; with k = 3, code 2 gives the row 1, 0, 1.
    x[i * k] = 1.0;
    if (codes[i] != 0) x[i * k + codes[i]] = 1.0;
  }
  const auto want = estimation::fit_wols(y, x, w, n, k);
  const auto got = GroupFit::fit(y, codes, w, k);
  ASSERT_TRUE(want.has_value() && got.has_value());
  EXPECT_TRUE(test::same_bits(got->coef(), want->coef));
  // influence(i, c) is gathered into the same row-major n by k layout as the kernel's influence
  // vector, so the two compare entry for entry.
  std::vector<double> infl(n * k);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < k; ++c) infl[i * k + c] = got->influence(i, c);
  EXPECT_TRUE(test::same_bits(infl, want->influence));
  const auto scores = got->influence_scores();
  std::vector<double> block(n);
  // The block for the last coefficient, filled over rows 0 to n, must equal that coefficient's
  // vector in influence_scores().
  got->influence_blocks(k - 1).fill(0, n, block.data());
  EXPECT_TRUE(test::same_bits(block, scores[k - 1]));
}

INSTANTIATE_TEST_SUITE_P(Groups, GroupFitBits, ::testing::Values(std::size_t{2}, std::size_t{3}, std::size_t{5}));

TEST(GroupFit, FailsAsTheKernelDoes) {
  // the second group carries no weight: X'WX is singular
  const std::vector<double> y = {1, 2, 3, 4}, w = {1, 1, 0, 0};
  const std::vector<std::uint32_t> codes = {0, 0, 1, 1};
  const auto r = GroupFit::fit(y, codes, w, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Singular X'WX matrix");
  // a non-finite value goes through the kernel itself
  const std::vector<double> y_inf = {1, 2, std::numeric_limits<double>::infinity(), 4}, w1 = {1, 1, 1, 1};
  // Row 2 holds the infinity and belongs to group 1, so the fit succeeds but the coefficient of
  // column 1 is not finite.
  const auto inf = GroupFit::fit(y_inf, codes, w1, 2);
  ASSERT_TRUE(inf.has_value());
  EXPECT_FALSE(std::isfinite(inf->coef()[1]));
  // With no rows the fit fails with the kernel's empty-data message.
  EXPECT_EQ(GroupFit::fit({}, {}, {}, 2).error().display(), "Empty data or no predictors");
}

}  // namespace
}  // namespace qel::categorical
