// The weighted quantile rule, the NaN-safe stable sort and the Woodruff triples.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "estimation/taylor/design.hpp"
#include "estimation/taylor/quantile_rule.hpp"
#include "estimation/taylor/variance.hpp"
#include "estimation/taylor/weighted_sort.hpp"
#include "estimation/taylor/woodruff.hpp"
#include "taylor_util.hpp"

namespace {

using namespace qel::estimation::taylor;
using qel::test::f64;
using qel::test::OptD;
using M = QelQuantileMethod;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// Each entry is the running weight divided by the grand total, summed left to right: {1, 1, 1, 1}
// gives 0.25, 0.5, 0.75, 1.
std::vector<double> running_shares(const std::vector<double>& w) {
  std::vector<double> cdf;
  double run = 0.0, total = 0.0;
  for (double x : w) total += x;
  for (double x : w) {
    run += x;
    cdf.push_back(run / total);
  }
  return cdf;
}

// values 1, 2, 3, 4 with equal weights: cdf 0.25, 0.5, 0.75, 1.
struct RuleCase {
  M method;
  double p;
  double expected;
};

// As the table expects, Higher takes the first value whose share reaches p: 0.5 meets 0.5 at value
// 2, and 0.6 first meets 0.75 at value 3. Lower takes the value one step before that, Middle their
// mean, and Nearest breaks the 0.625 midpoint toward the lower value. A p below the first share
// gives the first value.
TEST(WeightedQuantile, RuleTableOnFourEqualWeights) {
  const std::vector<double> v = {1, 2, 3, 4};
  const std::vector<double> cdf = {0.25, 0.5, 0.75, 1.0};
  const std::vector<RuleCase> cases = {
      {M::Lower, 0.5, 1},     {M::Higher, 0.5, 2},   {M::Middle, 0.5, 1.5},  {M::Nearest, 0.5, 2},
      {M::Linear, 0.5, 2},    {M::Lower, 0.6, 2},    {M::Higher, 0.6, 3},    {M::Middle, 0.6, 2.5},
      {M::Nearest, 0.6, 2},   {M::Nearest, 0.625, 2}, {M::Nearest, 0.7, 3},  {M::Linear, 0.625, 2.5},
      {M::Higher, 0.25, 1},   {M::Lower, 0.2, 1},    {M::Higher, 0.2, 1},    {M::Linear, 0.1, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(weighted_quantile(v, cdf, c.method, c.p), c.expected)
        << "method " << static_cast<int>(c.method) << " p " << c.p;
  // Linear runs from share 0.5 (value 2) to share 0.75 (value 3), so p = 0.6 gives 2 + 0.1 / 0.25
  // = 2.4. That result is inexact in binary, hence the tolerance.
  EXPECT_NEAR(weighted_quantile(v, cdf, M::Linear, 0.6), 2.4, 1e-12);

  // Every method returns the extremes at p = 0 and 1, and NaN for p outside [0, 1] or non-finite.
  // A one-value sample returns its value even for p = 7 or NaN, so that case takes precedence over
  // the range check. An empty sample gives NaN.
  for (M m : {M::Lower, M::Higher, M::Middle, M::Nearest, M::Linear}) {
    EXPECT_EQ(weighted_quantile(v, cdf, m, 0.0), 1) << static_cast<int>(m);
    EXPECT_EQ(weighted_quantile(v, cdf, m, 1.0), 4) << static_cast<int>(m);
    for (double p : {1.5, -0.1, NaN, Inf}) EXPECT_TRUE(std::isnan(weighted_quantile(v, cdf, m, p))) << p;
    EXPECT_EQ(weighted_quantile(std::vector<double>{9}, std::vector<double>{1}, m, 7.0), 9);
    EXPECT_EQ(weighted_quantile(std::vector<double>{9}, std::vector<double>{1}, m, NaN), 9);
    EXPECT_TRUE(std::isnan(weighted_quantile({}, {}, m, 0.5)));
  }
}

TEST(WeightedQuantile, SharesWithinToleranceCountAsEqualToP) {
  // Median of 1..10: 0.7-weights make the fifth share 0.49999999999999994, 1-weights exactly 0.5.
  std::vector<double> v(10);
  for (int i = 0; i < 10; ++i) v[static_cast<std::size_t>(i)] = i + 1;
  // Each weight size must give the same three answers as exact 1-weights, so the results do not
  // depend on how the running sums round.
  for (double w : {0.7, 1.0, 0.1, 3.3}) {
    const auto cdf = running_shares(std::vector<double>(10, w));
    EXPECT_EQ(weighted_quantile(v, cdf, M::Higher, 0.5), 5) << w;
    EXPECT_EQ(weighted_quantile(v, cdf, M::Lower, 0.5), 4) << w;
    EXPECT_EQ(weighted_quantile(v, cdf, M::Linear, 0.5), 5) << w;
  }
  // Just above an interior step (by less than the tolerance) is the step itself.
  const std::vector<double> v4 = {1, 2, 3, 4};
  const std::vector<double> cdf4 = {0.25, 0.5, 0.75, 1.0};
  // These two checks bound the tolerance. An excess of 5e-13 past the 0.5 step is absorbed, so
  // Higher and Linear stay at 2, while 1e-9 is not, and Higher moves on to 3.
  EXPECT_EQ(weighted_quantile(v4, cdf4, M::Higher, 0.5 + 5e-13), 2);
  EXPECT_EQ(weighted_quantile(v4, cdf4, M::Linear, 0.5 + 5e-13), 2);
  EXPECT_EQ(weighted_quantile(v4, cdf4, M::Higher, 0.5 + 1e-9), 3);
  // At the first step the same slack keeps Lower at the first value.
  EXPECT_EQ(weighted_quantile(v4, cdf4, M::Lower, 0.25 + 5e-13), 1);
  EXPECT_EQ(weighted_quantile(v4, cdf4, M::Higher, 1.0 - 5e-13), 4);
}

TEST(WeightedQuantile, NonFiniteOrShortCdfGivesNaNNeverAnOutOfBoundsRead) {
  const std::vector<double> v = {1, 2, 3, 4};
  EXPECT_TRUE(std::isnan(weighted_quantile(v, std::vector<double>{NaN, NaN, NaN, NaN}, M::Higher, 0.5)));
  EXPECT_TRUE(std::isnan(weighted_quantile(v, std::vector<double>{0.25, 0.5, 0.75, Inf}, M::Higher, 0.5)));
  EXPECT_TRUE(std::isnan(weighted_quantile(v, std::vector<double>{0.25, NaN, 0.75, 1.0}, M::Higher, 0.5)));
  // Four values with only two shares must give NaN rather than a read past the shorter array.
  EXPECT_TRUE(std::isnan(weighted_quantile(v, std::vector<double>{0.25, 0.5}, M::Higher, 0.5)));
  // Not monotone (negative weights): any answer from the arrays, never outside them.
  const double r = weighted_quantile(v, std::vector<double>{0.9, -0.5, 2.0, 1.0}, M::Nearest, 0.5);
  // The shares 0.9, −0.5, 2.0, 1.0 are not ordered, so the check only requires the result to be
  // one of the four values.
  EXPECT_TRUE(r == 1 || r == 2 || r == 3 || r == 4);
}

// Matching ignores letter case but covers the whole string. Spaces, the empty string, a prefix or
// any other spelling fall back to Higher instead of failing.
TEST(WeightedQuantile, MethodNames) {
  EXPECT_EQ(quantile_method_from_str("NEAREST"), M::Nearest);
  EXPECT_EQ(quantile_method_from_str("Linear"), M::Linear);
  EXPECT_EQ(quantile_method_from_str("lower"), M::Lower);
  EXPECT_EQ(quantile_method_from_str("MiDdLe"), M::Middle);
  EXPECT_EQ(quantile_method_from_str("higher"), M::Higher);
  for (const char* other : {"median", " lower", "lower ", "", "l\xc3\xb6wer", "linea"})
    EXPECT_EQ(quantile_method_from_str(other), M::Higher) << other;
}

TEST(StableSortByValue, NaNLastZerosEqualTiesInRowOrderAtEverySize) {
  // Each weight holds its row's index, so the sorted order can be read back. The expected order is
  // −Inf, then −0.0 (row 2) before 0.0 (row 4) as equal keys in row order, then 1, the two 2s in
  // row order, and both NaNs last in row order whatever their sign bit.
  std::vector<ValueWeight> small = {{2, 0}, {NaN, 1}, {-0.0, 2}, {1, 3}, {0.0, 4}, {-NaN, 5}, {-Inf, 6}, {2, 7}};
  stable_sort_by_value(small);
  const std::vector<double> order = {6, 2, 4, 3, 0, 7, 1, 5};
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(small[i].weight, order[i]) << i;

  // The block-parallel path gives exactly the sequential stable sort.
  std::mt19937_64 gen(7);
  std::uniform_int_distribution<int> pick(0, 999);
  std::vector<ValueWeight> big(1'000'003);
  for (std::size_t i = 0; i < big.size(); ++i) {
    const int k = pick(gen);
    // About 0.5% of rows are NaN and 0.5% are −0.0. The rest are k mod 97, which yields +0.0 for k
    // = 97, 194, and so on, so signed zeros tie across rows.
    const double v = k < 5 ? NaN : k < 10 ? -0.0 : static_cast<double>(k % 97);
    big[i] = {v, static_cast<double>(i)};
  }
  auto expected = big;
  std::stable_sort(expected.begin(), expected.end(), [](const ValueWeight& a, const ValueWeight& b) {
    return a.value < b.value || (std::isnan(b.value) && !std::isnan(a.value));
  });
  stable_sort_by_value(big);
  for (std::size_t i = 0; i < big.size(); ++i) {
    // Bit patterns tell −0.0 from 0.0, so a swapped zero pair fails here where == would pass.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(big[i].value), std::bit_cast<std::uint64_t>(expected[i].value)) << i;
    ASSERT_EQ(big[i].weight, expected[i].weight) << i;
  }
}

// Builds a design with every column pointer null and no option; the test expects this to succeed.
TaylorDesign no_design() {
  auto d = build_taylor_design(nullptr, nullptr, nullptr, nullptr, nullptr, std::nullopt);
  EXPECT_TRUE(d.has_value());
  return std::move(*d);
}

TEST(QuantilesWoodruff, TriplesEqualScoresThroughTheDesignVariance) {
  const auto yc = f64("y", {3, 1, 4, 1, 5, 9, 2, 6, std::nullopt, 5});
  const auto wc = f64("w", {1, 2, 1, 0.5, 2, 1, 1, 3, 1, std::nullopt});
  const auto y = *yc.f64();
  const auto w = *wc.f64();
  const TaylorDesign d = no_design();
  const std::vector<double> probs = {0.5, 1.5, 0.25, 0.0, 1.0};
  const auto t = quantiles_woodruff(y, w, nullptr, d, probs, M::Higher);
  ASSERT_EQ(t.size(), probs.size());
  // Usable pairs sorted: 1(2) 1(0.5) 2(1) 3(1) 4(1) 5(2) 6(3) 9(1); W = 11.5.
  EXPECT_EQ(t[0].q, 5);
  EXPECT_EQ(t[2].q, 2);
  EXPECT_EQ(t[3].q, 1);
  EXPECT_EQ(t[4].q, 9);
  EXPECT_TRUE(std::isnan(t[1].q) && std::isnan(t[1].var) && std::isnan(t[1].se));
  // Each variance must equal, exactly, the design variance of the score vector rebuilt from q, p
  // and W = 11.5.
  for (std::size_t k : {0u, 2u, 3u, 4u}) {
    const auto z = scores_quantile_arr(y, w, nullptr, t[k].q, probs[k], 11.5);
    const double V = taylor_variance_apply(z, d);
    EXPECT_EQ(t[k].var, V) << k;
    EXPECT_EQ(t[k].se, std::sqrt(std::max(V, 0.0))) << k;
  }
  // F(q) - 1{y <= q} carried by the weight share: rows with no usable pair score 0.
  const auto z = scores_quantile_arr(y, w, nullptr, 4, 0.5, 11.5);
  EXPECT_EQ(z[8], 0.0);
  EXPECT_EQ(z[9], 0.0);
  // Row 0 has y = 3 ≤ 4 and weight 1, and 5.5 of the 11.5 lies at or below 4, giving (1 /
  // 11.5)(5.5 / 11.5 − 1).
  EXPECT_NEAR(z[0], (1 / 11.5) * ((5.5 / 11.5) - 1.0), 1e-15);
}

// Each sample here leaves nothing usable: all y missing, weights summing to 0, or weights whose
// sum of 2e308 overflows to infinity. The last is a mask of false and null, which shows that a
// null mask entry excludes its row.
TEST(QuantilesWoodruff, UndefinedSamplesAndTheSingleValue) {
  const TaylorDesign d = no_design();
  const std::vector<double> probs = {0.5, 0.1};
  auto all_nan = [](const std::vector<WoodruffTriple>& t) {
    return std::all_of(t.begin(), t.end(), [](const WoodruffTriple& x) {
      return std::isnan(x.q) && std::isnan(x.var) && std::isnan(x.se);
    });
  };
  const auto missing = f64("y", {std::nullopt, std::nullopt});
  const auto ones = f64("w", {1, 1});
  EXPECT_TRUE(all_nan(quantiles_woodruff(*missing.f64(), *ones.f64(), nullptr, d, probs, M::Higher)));
  const auto y2 = f64("y", {1, 2});
  const auto zero = f64("w", {1, -1});
  EXPECT_TRUE(all_nan(quantiles_woodruff(*y2.f64(), *zero.f64(), nullptr, d, probs, M::Higher)));
  const auto big = f64("w", {1e308, 1e308});
  EXPECT_TRUE(all_nan(quantiles_woodruff(*y2.f64(), *big.f64(), nullptr, d, probs, M::Higher)));
  const auto mask_col = qel::test::bools("m", {false, std::nullopt});
  const auto mask = *mask_col.boolean();
  EXPECT_TRUE(all_nan(quantiles_woodruff(*y2.f64(), *ones.f64(), &mask, d, probs, M::Higher)));

  // One usable pair: its value for any p; a NaN p makes the variance NaN and the se 0.
  const auto one = f64("y", {std::nullopt, 7});
  const std::vector<double> odd = {7.0, NaN};
  const auto t = quantiles_woodruff(*one.f64(), *ones.f64(), nullptr, d, odd, M::Linear);
  EXPECT_EQ(t[0].q, 7);
  EXPECT_EQ(t[1].q, 7);
  EXPECT_TRUE(std::isnan(t[1].var));
  EXPECT_EQ(t[1].se, 0.0);
}

// y is null where i mod 7 = 3, w where i mod 11 = 5, and the mask where i is a multiple of 9. The
// y chunks of 13, 1, 26 and the w chunks of 20, 20 do not line up, yet q and var must match the
// one-chunk columns bit for bit.
TEST(QuantilesWoodruff, ChunkedMaskedInputsAreBitIdenticalToOneChunk) {
  std::vector<OptD> yv, wv;
  std::vector<qel::test::OptB> mv;
  for (int i = 0; i < 40; ++i) {
    yv.push_back(i % 7 == 3 ? OptD() : OptD(std::sin(i * 1.3) * 10));
    wv.push_back(i % 11 == 5 ? OptD() : OptD(1.0 + (i % 5) * 0.37));
    mv.push_back(i % 9 == 0 ? std::optional<bool>() : std::optional<bool>(i % 3 != 1));
  }
  const auto y1 = f64("y", yv);
  const auto w1 = f64("w", wv);
  const auto m1 = qel::test::bools("m", mv);
  const auto yc = qel::test::split_f64("y", yv, {13, 1, 26});
  const auto wc = qel::test::split_f64("w", wv, {20, 20});
  const TaylorDesign d = no_design();
  const std::vector<double> probs = {0.1, 0.5, 0.9};
  for (M m : {M::Higher, M::Linear}) {
    const auto mask = *m1.boolean();
    const auto a = quantiles_woodruff(*y1.f64(), *w1.f64(), &mask, d, probs, m);
    const auto b = quantiles_woodruff(*yc.f64(), *wc.f64(), &mask, d, probs, m);
    for (std::size_t k = 0; k < probs.size(); ++k) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(a[k].q), std::bit_cast<std::uint64_t>(b[k].q));
      EXPECT_EQ(std::bit_cast<std::uint64_t>(a[k].var), std::bit_cast<std::uint64_t>(b[k].var));
      // A non-NaN variance rules out agreement that holds only because both sides are NaN.
      EXPECT_FALSE(std::isnan(a[k].var));
    }
  }
  // No mask, no nulls: the one-chunk fast path against the chunked general path.
  std::vector<OptD> full;
  for (int i = 0; i < 40; ++i) full.push_back(std::cos(i * 0.7));
  const auto f1 = f64("y", full);
  const auto fc = qel::test::split_f64("y", full, {10, 30});
  const auto ones = f64("w", std::vector<OptD>(40, 1.5));
  const auto a = quantiles_woodruff(*f1.f64(), *ones.f64(), nullptr, d, probs, M::Higher);
  const auto b = quantiles_woodruff(*fc.f64(), *ones.f64(), nullptr, d, probs, M::Higher);
  for (std::size_t k = 0; k < probs.size(); ++k)
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a[k].var), std::bit_cast<std::uint64_t>(b[k].var));
}

}  // namespace
