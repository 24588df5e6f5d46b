// Kernels of the replicate mean, total and ratio: the matrix and the column form agree bit for
// bit, with and without row multipliers; undefined estimates are NaN; rows outside every group
// are never read.

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "estimation/null_code.hpp"
#include "estimation/replication/linear.hpp"
#include "taylor_util.hpp"

namespace qel::estimation::replication {
namespace {

// Quiet NaN, placed in rows that must never be read and expected wherever an estimate is
// undefined.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// n rows, R replicate columns stored both ways, D groups with some rows in none.
struct Data {
  std::size_t n, R;
  std::uint32_t D;
  // y is the outcome, x the ratio denominator and w the full-sample weight. mask is the domain
  // mask, and m is that mask times 0 for rows with a missing input, so m is zero wherever mask is.
  std::vector<double> y, x, w, m, mask;
  std::vector<std::vector<double>> rep_cols;
  // The same replicate weights as rep_cols, row-major: entry (i, r) sits at i * R + r.
  std::vector<double> matrix;
  std::vector<std::uint32_t> row_domain;
  // One entry per replicate column, built from rep_cols, so the column-form kernels see exactly
  // the numbers the matrix holds.
  RepColumns cols() const {
    RepColumns c;
    for (const auto& v : rep_cols) c.emplace_back(v);
    return c;
  }
};

// D must be non-zero, because group numbers are drawn as gen() % D. About 10% of rows fall in no
// group. Replicate weights are 0 with probability 0.05, and otherwise w scaled by a factor in
// [0.5, 1.5).
Data make_data(std::size_t n, std::size_t R, std::uint32_t D, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  // The eight vectors start empty and are filled row by row below.
  Data d{n, R, D, {}, {}, {}, {}, {}, {}, {}, {}};
  for (std::size_t i = 0; i < n; ++i) {
    d.y.push_back(10.0 * u(gen) - 3.0);
    d.x.push_back(1.0 + u(gen));
    d.w.push_back(0.5 + 3.0 * u(gen));
    const double k = u(gen);
    d.mask.push_back(k < 0.2 ? 0.0 : k < 0.3 ? 0.5 : 1.0);
    d.m.push_back(d.mask.back() * (u(gen) < 0.1 ? 0.0 : 1.0));  // some rows with a missing input
    d.row_domain.push_back(u(gen) < 0.1 ? NULL_CODE : static_cast<std::uint32_t>(gen() % D));
  }
  // Replicate draws come after all row draws, so the same seed always reproduces the same data.
  d.rep_cols.assign(R, std::vector<double>(n));
  d.matrix.assign(n * R, 0.0);
  for (std::size_t r = 0; r < R; ++r)
    for (std::size_t i = 0; i < n; ++i) {
      const double v = u(gen) < 0.05 ? 0.0 : d.w[i] * (0.5 + u(gen));
      d.rep_cols[r][i] = v;
      d.matrix[i * R + r] = v;
    }
  return d;
}

void expect_same(const ReplicateEstimates& a, const ReplicateEstimates& b) {
  EXPECT_TRUE(test::same_bits(a.full, b.full)) << a.full << " vs " << b.full;
  EXPECT_TRUE(test::same_bits(a.reps, b.reps));
}

// Group estimates, per-group replicate vectors and row counts must all agree, the counts exactly.
void expect_same(const DomainReplicateEstimates& a, const DomainReplicateEstimates& b) {
  EXPECT_TRUE(test::same_bits(a.full, b.full));
  ASSERT_EQ(a.reps.size(), b.reps.size());
  for (std::size_t g = 0; g < a.reps.size(); ++g) EXPECT_TRUE(test::same_bits(a.reps[g], b.reps[g])) << g;
  EXPECT_EQ(a.rows, b.rows);
}

enum class K { Mean, Total, Ratio };

// Runs one estimator on the whole sample, in matrix form or, when columns is set, in column form.
ReplicateEstimates whole(K k, const Data& d, bool columns, OptSpan m) {
  const RepColumns c = d.cols();
  switch (k) {
    case K::Mean:
      return columns ? matrix_mean_estimates_cols(d.y, d.w, c, d.n, m) : matrix_mean_estimates(d.y, d.w, d.matrix, d.n, d.R, m);
    case K::Total:
      return columns ? matrix_total_estimates_cols(d.y, d.w, c, d.n, m) : matrix_total_estimates(d.y, d.w, d.matrix, d.n, d.R, m);
    case K::Ratio:
      return columns ? matrix_ratio_estimates_cols(d.y, d.x, d.w, c, d.n, m)
                     : matrix_ratio_estimates(d.y, d.x, d.w, d.matrix, d.n, d.R, m);
  }
  return {};
}

// Runs one estimator by group. m scales the values, while mask is passed separately and, per the
// test below, decides which rows are counted.
DomainReplicateEstimates grouped(K k, const Data& d, bool columns, OptSpan m, OptSpan mask) {
  const RepColumns c = d.cols();
  switch (k) {
    case K::Mean:
      return columns ? matrix_mean_by_domain_cols(d.y, d.w, c, d.row_domain, d.D, d.n, m, mask)
                     : matrix_mean_by_domain(d.y, d.w, d.matrix, d.row_domain, d.D, d.n, d.R, m, mask);
    case K::Total:
      return columns ? matrix_total_by_domain_cols(d.y, d.w, c, d.row_domain, d.D, d.n, m, mask)
                     : matrix_total_by_domain(d.y, d.w, d.matrix, d.row_domain, d.D, d.n, d.R, m, mask);
    case K::Ratio:
      return columns ? matrix_ratio_by_domain_cols(d.y, d.x, d.w, c, d.row_domain, d.D, d.n, m, mask)
                     : matrix_ratio_by_domain(d.y, d.x, d.w, d.matrix, d.row_domain, d.D, d.n, d.R, m, mask);
  }
  return {};
}

// The definition, summed naively in row order for one weight vector.
double reference(K k, const Data& d, const std::vector<double>& wt, const std::vector<double>* m, std::uint32_t group) {
  double num = 0.0, den = 0.0;
  for (std::size_t i = 0; i < d.n; ++i) {
    if (group != NULL_CODE && d.row_domain[i] != group) continue;
    if (k == K::Total) {
      num += m ? (d.y[i] * wt[i]) * (*m)[i] : d.y[i] * wt[i];
    } else {
      const double u = m ? (*m)[i] * wt[i] : wt[i];
      num += d.y[i] * u;
      den += k == K::Mean ? u : d.x[i] * u;
    }
  }
  if (k == K::Total) return num;
  // A denominator of zero or below makes the estimate NaN; only totals are exempt.
  return den > 0.0 ? num / den : kNaN;
}

class Forms : public ::testing::TestWithParam<K> {};

TEST_P(Forms, WholeSampleMatrixEqualsColumnsAndTheDefinition) {
  const K k = GetParam();
  // 1537 rows, 9 replicates and seed 7. The 4 groups are drawn but not used by whole-sample
  // estimates.
  const Data d = make_data(1537, 9, 4, 7);
  const std::vector<double> ones(d.n, 1.0);
  for (const bool with_m : {false, true}) {
    const OptSpan m = with_m ? OptSpan(std::span<const double>(d.m)) : std::nullopt;
    const auto a = whole(k, d, false, m), b = whole(k, d, true, m);
    expect_same(a, b);
    ASSERT_EQ(a.reps.size(), d.R);
    EXPECT_TRUE(test::same_bits(a.full, reference(k, d, d.w, with_m ? &d.m : nullptr, NULL_CODE)));
    for (std::size_t r = 0; r < d.R; ++r)
      EXPECT_TRUE(test::same_bits(a.reps[r], reference(k, d, d.rep_cols[r], with_m ? &d.m : nullptr, NULL_CODE)));
  }
  // Multipliers of 1.0 are the fast path's numbers exactly.
  expect_same(whole(k, d, true, std::span<const double>(ones)), whole(k, d, true, std::nullopt));
  // The matrix form with unit multipliers is checked against the column form with none, which ties
  // both forms and both paths together.
  expect_same(whole(k, d, false, std::span<const double>(ones)), whole(k, d, true, std::nullopt));
}

TEST_P(Forms, ByDomainMatrixEqualsColumnsAndTheDefinition) {
  const K k = GetParam();
  // 1201 rows, 6 replicates, 5 groups and seed 11.
  const Data d = make_data(1201, 6, 5, 11);
  for (const bool with_m : {false, true}) {
    const OptSpan m = with_m ? OptSpan(std::span<const double>(d.m)) : std::nullopt;
    const OptSpan mask = with_m ? OptSpan(std::span<const double>(d.mask)) : std::nullopt;
    const auto a = grouped(k, d, false, m, mask), b = grouped(k, d, true, m, mask);
    expect_same(a, b);
    ASSERT_EQ(a.full.size(), d.D);
    for (std::uint32_t g = 0; g < d.D; ++g) {
      EXPECT_TRUE(test::same_bits(a.full[g], reference(k, d, d.w, with_m ? &d.m : nullptr, g)));
      ASSERT_EQ(a.reps[g].size(), d.R);
      for (std::size_t r = 0; r < d.R; ++r)
        EXPECT_TRUE(test::same_bits(a.reps[g][r], reference(k, d, d.rep_cols[r], with_m ? &d.m : nullptr, g)));
      std::uint32_t rows = 0;
      // A row counts toward its group unless a mask is given and its entry is zero; rows with
      // NULL_CODE never count.
      for (std::size_t i = 0; i < d.n; ++i) rows += d.row_domain[i] == g && (!with_m || d.mask[i] != 0.0);
      EXPECT_EQ(a.rows[g], rows);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Replication, Forms, ::testing::Values(K::Mean, K::Total, K::Ratio),
                         [](const auto& info) {
                           return std::string(info.param == K::Mean ? "mean" : info.param == K::Total ? "total" : "ratio");
                         });

TEST(LinearKernels, DenominatorNotPositiveGivesNaN) {
  const std::vector<double> y{1.0, 2.0}, x{-1.0, -1.0}, w{1.0, -1.0}, zero_w{0.0, 0.0};
  const std::vector<double> neg{-1.0, -2.0}, pos{1.0, 1.0};
  // Mean: weights summing to 0 and to a negative number; a replicate summing to 0.
  EXPECT_TRUE(std::isnan(matrix_mean_estimates_cols(y, w, {}, 2, std::nullopt).full));
  // These weights sum to -3, which also yields NaN rather than a negative-denominator mean.
  EXPECT_TRUE(std::isnan(matrix_mean_estimates_cols(y, neg, {}, 2, std::nullopt).full));
  // The full mean is (1 + 2) / 2 = 1.5, while the replicate's weights sum to 0, making that
  // replicate NaN.
  const auto rep0 = matrix_mean_estimates_cols(y, pos, RepColumns{std::span<const double>(zero_w)}, 2, std::nullopt);
  EXPECT_EQ(rep0.full, 1.5);
  EXPECT_TRUE(std::isnan(rep0.reps[0]));
  // Ratio with weighted denominator -2 (and -4): NaN, never a negative ratio.
  const std::vector<double> x4{-2.0, -2.0};
  EXPECT_TRUE(std::isnan(matrix_ratio_estimates(y, x4, pos, std::vector<double>{1.0, 1.0}, 2, 1, std::nullopt).full));
  EXPECT_TRUE(std::isnan(matrix_ratio_estimates_cols(y, x, pos, {}, 2, std::nullopt).full));
  // A total is the weighted sum even when every weight is 0.
  const auto t = matrix_total_estimates(y, zero_w, std::vector<double>{0.0, 0.0}, 2, 1, std::nullopt);
  EXPECT_TRUE(test::same_bits(t.full, 0.0));
  EXPECT_TRUE(test::same_bits(t.reps[0], 0.0));
  // A mask selecting no row: every replicate mean NaN.
  const std::vector<double> none{0.0, 0.0};
  // Multipliers of 0 zero every u, so each denominator is 0 and every mean is NaN.
  const auto masked = matrix_mean_estimates_cols(y, pos, RepColumns{std::span<const double>(pos)}, 2,
                                                 std::span<const double>(none));
  EXPECT_TRUE(std::isnan(masked.full));
  EXPECT_TRUE(std::isnan(masked.reps[0]));
}

TEST(LinearKernels, RowsOutsideEveryGroupAreNeverRead) {
  // a, b, a, missing with values 1, 5, 3, 4; the missing row holds NaN everywhere.
  const std::vector<double> y{1.0, 5.0, 3.0, kNaN}, w{1.0, 1.0, 1.0, kNaN};
  const std::vector<double> rep{2.0, 1.0, 2.0, kNaN};
  const std::vector<std::uint32_t> rd{0, 1, 0, NULL_CODE};
  const RepColumns c{std::span<const double>(rep)};
  for (const bool columns : {false, true}) {
    // Group 0 has y 1 and 3 with weight 1, giving a mean of 2, and its replicate weights 2 and 2
    // give (2 + 6) / 4 = 2. Group 1 gives 5 both ways. Had row 3 been read, its NaN would have
    // poisoned a result.
    const auto e = columns ? matrix_mean_by_domain_cols(y, w, c, rd, 2, 4, std::nullopt, std::nullopt)
                           : matrix_mean_by_domain(y, w, rep, rd, 2, 4, 1, std::nullopt, std::nullopt);
    EXPECT_EQ(e.full, (std::vector<double>{2.0, 5.0}));
    EXPECT_EQ(e.rows, (std::vector<std::uint32_t>{2, 1}));
    EXPECT_EQ(e.reps[0], (std::vector<double>{2.0}));
    EXPECT_EQ(e.reps[1], (std::vector<double>{5.0}));
  }
  // No groups at all: nothing, whatever the rows hold.
  const auto empty = matrix_total_by_domain_cols(y, w, c, std::vector<std::uint32_t>(4, NULL_CODE), 0, 4, std::nullopt,
                                                 std::nullopt);
  EXPECT_TRUE(empty.full.empty() && empty.reps.empty() && empty.rows.empty());
}

TEST(LinearKernels, ZeroMultiplierKeepsWeightArithmetic) {
  // u = m * W: a NaN replicate weight in a row with multiplier 0 still makes that replicate NaN
  // (0 * NaN), while the other replicates leave the row out.
  const std::vector<double> y{1.0, 2.0}, w{1.0, 1.0}, m{1.0, 0.0};
  const std::vector<double> r0{1.0, kNaN}, r1{1.0, 3.0};
  // Full: u = {1, 0} gives 1 / 1 = 1.0. Replicate 0: 0 x NaN is NaN, so it is NaN. Replicate 1: u
  // = {1, 0} again gives 1.0.
  const auto e = matrix_mean_estimates_cols(y, w, RepColumns{std::span<const double>(r0), std::span<const double>(r1)}, 2,
                                            std::span<const double>(m));
  EXPECT_EQ(e.full, 1.0);
  EXPECT_TRUE(std::isnan(e.reps[0]));
  EXPECT_EQ(e.reps[1], 1.0);
}

TEST(LinearKernels, ShapeMismatchIsAnInternalFailure) {
  const std::vector<double> two{1.0, 1.0}, three{1.0, 1.0, 1.0};
  // Each call mismatches a single length against n = 2. In order: weights of 3, a matrix of 3
  // instead of n x R = 2, x of 3, a replicate column of 3, multipliers of 3, a row_domain of 1 and
  // a mask of 3.
  EXPECT_THROW(matrix_mean_estimates(two, three, {}, 2, 0, std::nullopt), std::logic_error);
  EXPECT_THROW(matrix_total_estimates(two, two, three, 2, 1, std::nullopt), std::logic_error);
  EXPECT_THROW(matrix_ratio_estimates_cols(two, three, two, {}, 2, std::nullopt), std::logic_error);
  EXPECT_THROW(matrix_mean_estimates_cols(two, two, RepColumns{std::span<const double>(three)}, 2, std::nullopt),
               std::logic_error);
  EXPECT_THROW(matrix_mean_estimates_cols(two, two, {}, 2, std::span<const double>(three)), std::logic_error);
  EXPECT_THROW(matrix_total_by_domain(two, two, two, std::vector<std::uint32_t>{0}, 1, 2, 1, std::nullopt, std::nullopt),
               std::logic_error);
  EXPECT_THROW(matrix_total_by_domain_cols(two, two, {}, std::vector<std::uint32_t>{0, 0}, 1, 2, std::nullopt,
                                           std::span<const double>(three)),
               std::logic_error);
}

}  // namespace
}  // namespace qel::estimation::replication
