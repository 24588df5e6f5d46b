// Replicate quantile kernels: the selection, sort and distribution function of one weight vector,
// and the whole-sample and by-group kernels, which must equal that routine run on every weight
// vector in turn, bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "estimation/null_code.hpp"
#include "estimation/replication/quantile.hpp"

namespace {

using namespace qel::estimation::replication;
using qel::estimation::NULL_CODE;
using M = qel::estimation::taylor::QelQuantileMethod;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

std::uint64_t bits_of(double x) { return std::isnan(x) ? 0x7ff8000000000000ull : std::bit_cast<std::uint64_t>(x); }

void expect_same_bits(const std::vector<double>& a, std::span<const double> b, const char* what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(bits_of(a[i]), bits_of(b[i])) << what << " at " << i;
}

struct VecCase {
  const char* name;
  std::vector<double> values, weights, probs;
  M rule;
  std::vector<double> expected;
};

TEST(WeightedQuantilesVec, SelectionSortAndRule) {
  const std::vector<VecCase> cases = {
      {"equal weights, higher", {4, 1, 3, 2}, {1, 1, 1, 1}, {0.5, 0.6, 0.0, 1.0}, M::Higher, {2, 3, 1, 4}},
      {"equal weights, lower", {4, 1, 3, 2}, {1, 1, 1, 1}, {0.6}, M::Lower, {2}},
      // rows with a non-finite value or a weight that is not positive are not in the sample
      {"dropped rows",
       {NaN, 1, Inf, 2, -Inf, 3, 100, 200, 300},
       {5, 1, 5, 1, 5, 1, 0, -2, NaN},
       {0.5, 1.0},
       M::Higher,
       {2, 3}},
      {"nothing kept", {NaN, 1, 2}, {1, 0, -1}, {0.5, 0.1}, M::Higher, {NaN, NaN}},
      {"one kept row answers every p", {7, 8}, {2, 0}, {0.0, 0.5, 1.0, 1.5, NaN}, M::Linear, {7, 7, 7, 7, 7}},
      {"p outside [0, 1] or NaN", {1, 2, 3}, {1, 1, 1}, {-0.1, 1.1, NaN}, M::Higher, {NaN, NaN, NaN}},
      {"empty probabilities", {1, 2}, {1, 1}, {}, M::Higher, {}},
      // a heavy last row: cdf 0.1, 0.2, 1
      {"weighted", {1, 2, 3}, {1, 1, 8}, {0.15, 0.2, 0.21}, M::Higher, {2, 2, 3}},
  };
  for (const auto& c : cases) {
    const std::vector<double> q = weighted_quantiles_vec(c.values, c.weights, c.values.size(), c.probs, c.rule);
    expect_same_bits(c.expected, q, c.name);
  }
}

TEST(WeightedQuantilesVec, ReadsOnlyTheFirstNRows) {
  const std::vector<double> v = {1, 2, 3, 1000}, w = {1, 1, 1, 50};
  EXPECT_EQ(weighted_quantiles_vec(v, w, 3, std::vector<double>{1.0}, M::Higher)[0], 3);
  // n beyond the slices is cut to their length
  EXPECT_EQ(weighted_quantiles_vec(v, std::span(w).first(2), 99, std::vector<double>{1.0}, M::Higher)[0], 2);
}

TEST(WeightedQuantilesVec, EqualValuesKeepRowOrder) {
  // -0 and 0 are one value: the first kept row in row order is the one the rule returns.
  const std::vector<double> v = {0.0, -0.0, 5.0}, w = {1, 1, 1};
  const double q = weighted_quantiles_vec(v, w, 3, std::vector<double>{0.2}, M::Lower)[0];
  EXPECT_FALSE(std::signbit(q));
  const std::vector<double> v2 = {-0.0, 0.0, 5.0};
  EXPECT_TRUE(std::signbit(weighted_quantiles_vec(v2, w, 3, std::vector<double>{0.2}, M::Lower)[0]));
}

// Values with ties, non-finite values, and replicate weights that are zero, negative or NaN in
// places, so that every replicate keeps its own rows.
struct Sample {
  std::vector<double> values, full;
  RepWeightMatrix m;
  std::vector<std::uint32_t> domain;
};

Sample make_sample(std::size_t n, std::size_t R, std::uint32_t groups, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Sample s;
  s.m.n_rows = n;
  s.m.n_reps = R;
  s.m.values.resize(n * R);
  const auto weight = [&]() {
    const double t = u(rng);
    if (t < 0.1) return 0.0;
    if (t < 0.13) return -1.0;
    if (t < 0.15) return NaN;
    return 0.5 + 3.0 * u(rng);
  };
  for (std::size_t i = 0; i < n; ++i) {
    const double t = u(rng);
    s.values.push_back(t < 0.05 ? NaN : t < 0.08 ? Inf : t < 0.4 ? std::floor(10 * u(rng)) : 100 * u(rng));
    s.full.push_back(weight());
    for (std::size_t r = 0; r < R; ++r) s.m.values[i * R + r] = weight();
    s.domain.push_back(u(rng) < 0.1 ? NULL_CODE : static_cast<std::uint32_t>(rng() % groups));
  }
  return s;
}

std::vector<double> replicate_column(const RepWeightMatrix& m, std::size_t r) {
  std::vector<double> w(m.n_rows);
  for (std::size_t i = 0; i < m.n_rows; ++i) w[i] = m.at(i, r);
  return w;
}

const std::vector<double> kProbs = {0.5, 0.1, 0.9, 0.25, 0.75, 0.0, 1.0, 0.5, 0.333};

TEST(MatrixQuantiles, WholeSampleEqualsOneVectorAtATime) {
  // 11 replicates: one full block of replicates read together and a partial one
  const Sample s = make_sample(700, 11, 1, 11);
  for (M rule : {M::Lower, M::Higher, M::Middle, M::Nearest, M::Linear}) {
    const QuantileEstimates e = matrix_quantile_estimates(s.values, s.full, s.m, 700, 11, kProbs, rule);
    expect_same_bits(weighted_quantiles_vec(s.values, s.full, 700, kProbs, rule), e.full, "full");
    ASSERT_EQ(e.n_reps, 11u);
    for (std::size_t r = 0; r < 11; ++r) {
      const std::vector<double> q = weighted_quantiles_vec(s.values, replicate_column(s.m, r), 700, kProbs, rule);
      for (std::size_t j = 0; j < kProbs.size(); ++j)
        EXPECT_EQ(bits_of(q[j]), bits_of(e.replicates(j)[r])) << "rule " << int(rule) << " r " << r << " j " << j;
    }
  }
}

TEST(MatrixQuantiles, ByDomainEqualsOneGroupAtATime) {
  const std::uint32_t G = 4;
  const Sample s = make_sample(900, 5, G, 23);
  const DomainQuantileEstimates e = matrix_quantile_by_domain(s.values, s.full, s.m, s.domain, G, 900, 5, kProbs, M::Linear);
  ASSERT_EQ(e.n_domains, G);
  for (std::uint32_t g = 0; g < G; ++g) {
    std::vector<double> v, w;
    std::vector<std::vector<double>> wr(5);
    for (std::size_t i = 0; i < 900; ++i) {
      if (s.domain[i] != g) continue;
      v.push_back(s.values[i]);
      w.push_back(s.full[i]);
      for (std::size_t r = 0; r < 5; ++r) wr[r].push_back(s.m.at(i, r));
    }
    EXPECT_EQ(e.counts[g], v.size());
    const std::vector<double> full = weighted_quantiles_vec(v, w, v.size(), kProbs, M::Linear);
    for (std::size_t j = 0; j < kProbs.size(); ++j) {
      EXPECT_EQ(bits_of(full[j]), bits_of(e.full_at(g, j)));
      for (std::size_t r = 0; r < 5; ++r) {
        const double q = weighted_quantiles_vec(v, wr[r], v.size(), kProbs, M::Linear)[j];
        EXPECT_EQ(bits_of(q), bits_of(e.replicates(g, j)[r])) << "g " << g << " r " << r << " j " << j;
      }
    }
  }
}

TEST(MatrixQuantiles, EachReplicateSelectsItsOwnRows) {
  // Row 2 has full-sample weight 0 and a positive weight in replicate 1 only.
  const std::vector<double> v = {1, 2, 50}, w = {1, 1, 0};
  RepWeightMatrix m{{1, 1, 1, 1, 0, 9}, 3, 2};
  const QuantileEstimates e = matrix_quantile_estimates(v, w, m, 3, 2, std::vector<double>{1.0}, M::Higher);
  EXPECT_EQ(e.full[0], 2);
  EXPECT_EQ(e.replicates(0)[0], 2);
  EXPECT_EQ(e.replicates(0)[1], 50);
}

TEST(MatrixQuantiles, EmptyGroupsNoReplicatesAndShortInputs) {
  const std::vector<double> v = {1, 2, 3}, w = {1, 1, 1};
  const std::vector<std::uint32_t> d = {0, NULL_CODE, 7};  // 7 is no group of 3
  RepWeightMatrix none{{}, 3, 0};
  const DomainQuantileEstimates e = matrix_quantile_by_domain(v, w, none, d, 3, 3, 0, std::vector<double>{0.5}, M::Higher);
  ASSERT_EQ(e.counts.size(), 3u);
  EXPECT_EQ(e.counts[0], 1u);
  EXPECT_EQ(e.counts[1], 0u);
  EXPECT_EQ(e.full_at(0, 0), 1);
  EXPECT_TRUE(std::isnan(e.full_at(1, 0)));
  EXPECT_TRUE(e.replicates(0, 0).empty());
  // a matrix shorter than claimed: only the rows it holds are read
  RepWeightMatrix short_m{{1, 1}, 3, 1};
  const QuantileEstimates q = matrix_quantile_estimates(v, w, short_m, 3, 1, std::vector<double>{1.0}, M::Higher);
  EXPECT_EQ(q.full[0], 2);
  EXPECT_EQ(q.replicates(0)[0], 2);
}

}  // namespace

namespace {

// Replicate r's weights as their own columns, the form read in place.
RepColumns columns_of(const std::vector<std::vector<double>>& cols) {
  RepColumns c;
  for (const auto& v : cols) c.emplace_back(v);
  return c;
}

struct LargeCase {
  const char* name;
  std::size_t n, R;
  std::uint32_t groups;
  bool few_values;  // three distinct values: ties across the whole sorted order
};

TEST(MatrixQuantiles, LargeSamplesEqualOneVectorAtATime) {
  // Samples long enough for the parallel sort and many buckets and checkpoints; replicate 0 has
  // no positive weight in group 1 (or anywhere, without groups), replicate 1 a weight of +inf in
  // one row and replicate 2 two weights whose sum overflows.
  const std::vector<LargeCase> cases = {
      {"one group", 150000, 9, 1, false},
      {"three groups", 150000, 9, 3, false},
      {"three values, two groups", 140000, 8, 2, true},
  };
  for (const LargeCase& c : cases) {
    Sample s = make_sample(c.n, c.R, c.groups, 31);
    if (c.few_values)
      for (double& v : s.values)
        if (std::isfinite(v)) v = std::floor(v) < 3 ? 1.0 : std::floor(v) < 6 ? 2.0 : 3.0;
    for (std::size_t i = 0; i < c.n; ++i)
      if (c.groups == 1 || s.domain[i] == 1) s.m.values[i * c.R] = 0.0;
    s.m.values[c.n / 2 * c.R + 1] = Inf;
    s.m.values[10 * c.R + 2] = s.m.values[20 * c.R + 2] = 1.5e308;
    std::vector<std::vector<double>> cols(c.R);
    for (std::size_t r = 0; r < c.R; ++r) cols[r] = replicate_column(s.m, r);
    const RepColumns rc = columns_of(cols);
    for (M rule : {M::Higher, M::Linear, M::Nearest}) {
      // every group's rows and weight vectors, the full sample first
      std::vector<std::vector<double>> v(c.groups);
      std::vector<std::vector<std::vector<double>>> w(c.groups, std::vector<std::vector<double>>(c.R + 1));
      for (std::size_t i = 0; i < c.n; ++i) {
        const std::uint32_t g = c.groups == 1 ? 0 : s.domain[i];
        if (g >= c.groups) continue;
        v[g].push_back(s.values[i]);
        w[g][0].push_back(s.full[i]);
        for (std::size_t r = 0; r < c.R; ++r) w[g][r + 1].push_back(s.m.at(i, r));
      }
      std::vector<double> full, reps;  // group-major, as the estimates hold them
      if (c.groups == 1) {
        const QuantileEstimates e = matrix_quantile_estimates(s.values, s.full, s.m, c.n, c.R, kProbs, rule);
        const QuantileEstimates ec = column_quantile_estimates(s.values, s.full, rc, c.n, kProbs, rule);
        expect_same_bits(e.full, ec.full, c.name);
        expect_same_bits(e.reps, ec.reps, c.name);
        full = e.full;
        reps = e.reps;
      } else {
        const DomainQuantileEstimates e =
            matrix_quantile_by_domain(s.values, s.full, s.m, s.domain, c.groups, c.n, c.R, kProbs, rule);
        const DomainQuantileEstimates ec =
            column_quantile_by_domain(s.values, s.full, rc, s.domain, c.groups, c.n, kProbs, rule);
        expect_same_bits(e.full, ec.full, c.name);
        expect_same_bits(e.reps, ec.reps, c.name);
        full = e.full;
        reps = e.reps;
      }
      for (std::uint32_t g = 0; g < c.groups; ++g) {
        expect_same_bits(weighted_quantiles_vec(v[g], w[g][0], v[g].size(), kProbs, rule),
                         std::span(full).subspan(g * kProbs.size(), kProbs.size()), c.name);
        for (std::size_t r = 0; r < c.R; ++r) {
          const std::vector<double> q = weighted_quantiles_vec(v[g], w[g][r + 1], v[g].size(), kProbs, rule);
          for (std::size_t j = 0; j < kProbs.size(); ++j)
            EXPECT_EQ(bits_of(q[j]), bits_of(reps[(g * kProbs.size() + j) * c.R + r]))
                << c.name << " rule " << int(rule) << " g " << g << " r " << r << " j " << j;
        }
      }
      if (c.groups > 1) EXPECT_TRUE(std::isnan(reps[(1 * kProbs.size()) * c.R]));  // replicate 0 in group 1
    }
  }
}

}  // namespace
