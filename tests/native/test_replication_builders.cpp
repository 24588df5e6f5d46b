/*
 * Tests the replicate-weight builders: delete-one and paired jackknife, BRR,
 * successive-difference, bootstrap and Poisson bootstrap. Each builder returns one of two things.
 * It either returns an error, whose display text is checked word for word, or a ReplicateWeights.
 * That result holds the weights matrix one replicate column of rows entries after another, the
 * replicate count, per-replicate coefficients and rep_df. Beyond exact factors on small inputs,
 * several tests check a statistical identity, such as replicate variances matching a design
 * variance. The last test reruns every builder on one thread and requires identical matrices.
 */
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "rng/rng.hpp"
#include "weighting/replication/replication.hpp"

namespace qel::weighting::replication {
namespace {

using Codes = std::vector<std::int64_t>;
using Values = std::vector<double>;
using OptCodes = std::optional<std::span<const std::int64_t>>;

// Wraps the codes as an optional span that views c, so c must outlive its use.
OptCodes codes(const Codes& c) { return std::span<const std::int64_t>(c); }

// Replicate c is the contiguous block [c·rows, (c + 1)·rows) of weights.
Values column(const ReplicateWeights& r, std::size_t c) {
  return Values(r.weights.begin() + static_cast<std::ptrdiff_t>(c * r.rows),
                r.weights.begin() + static_cast<std::ptrdiff_t>((c + 1) * r.rows));
}

double total(const Values& w, const Values& y) {
  double s = 0.0;
  for (std::size_t i = 0; i < w.size(); ++i) s += w[i] * y[i];
  return s;
}

// Gives the error's display text, or "no error" on success, so a failed check shows what came
// back.
template <class R>
std::string error_of(const R& r) {
  return r ? std::string("no error") : r.error().display();
}

// Without strata the three PSUs form one group. Replicate 0 drops PSU 1 (rows 0 and 1) and scales
// the rest by 3 / 2, giving 1.5, 1.5, 3. rep_df is the PSU count minus one.
TEST(Jackknife, DeleteOnePsu) {
  const Values w = {1, 1, 1, 1, 2};
  auto r = create_jk_weights(w, std::nullopt, Codes{1, 1, 2, 2, 3}, false, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reps, 3u);
  EXPECT_EQ(column(*r, 0), (Values{0, 0, 1.5, 1.5, 3}));
  const double third = (3.0 - 1.0) / 3.0;
  EXPECT_EQ(r->rep_coefs, (Values{third, third, third}));
  EXPECT_EQ(r->rep_df, 2.0);

  // Strata -1 and 5, PSUs 10 and 20 in each: (-1, 10), (-1, 20), (5, 10), (5, 20).
  const Codes strata = {5, 5, -1, -1, 5, -1};
  const Codes psus = {10, 20, 10, 20, 20, 20};
  const Values v = {1, 2, 3, 4, 5, 6};
  auto s = create_jk_weights(v, codes(strata), psus, false, 0);
  ASSERT_TRUE(s);
  EXPECT_EQ(column(*s, 0), (Values{1, 2, 0, 8, 5, 12}));
  EXPECT_EQ(column(*s, 1), (Values{1, 2, 6, 0, 5, 0}));
  EXPECT_EQ(column(*s, 2), (Values{0, 4, 3, 4, 10, 6}));
  EXPECT_EQ(column(*s, 3), (Values{2, 0, 3, 4, 0, 6}));
  EXPECT_EQ(s->rep_df, 2.0);

  // A stratum of one PSU: its replicate zeros the stratum, coefficient 0, no infinite factor.
  auto one = create_jk_weights(Values{1, 2, 3}, codes(Codes{1, 1, 2}), Codes{1, 2, 1}, false, 0);
  ASSERT_TRUE(one);
  EXPECT_EQ(column(*one, 2), (Values{1, 2, 0}));
  EXPECT_EQ(one->rep_coefs[2], 0.0);
  EXPECT_EQ(one->rep_df, 1.0);

  // Fewer than two PSUs overall is an error. A code array of the wrong length is reported against
  // the weight count.
  EXPECT_EQ(error_of(create_jk_weights(Values{1, 2}, std::nullopt, Codes{4, 4}, false, 0)),
            "Insufficient PSUs: required 2, got 1");
  EXPECT_EQ(error_of(create_jk_weights(Values{}, std::nullopt, Codes{}, false, 0)),
            "Insufficient PSUs: required 2, got 0");
  EXPECT_EQ(error_of(create_jk_weights(Values{1, 2}, std::nullopt, Codes{4}, false, 0)),
            "Dimension mismatch: expected 2, got 1");
  EXPECT_EQ(error_of(create_jk_weights(Values{1, 2}, codes(Codes{1}), Codes{4, 5}, false, 0)),
            "Dimension mismatch: expected 2, got 1");
}

// There is one replicate per stratum, each dropping a PSU chosen from the seed, so equal seeds
// give equal matrices. rep_df here is the strata count, 2.
TEST(Jackknife, Paired) {
  const Codes strata = {1, 1, 2, 2, 2, 2};
  const Codes psus = {1, 2, 1, 2, 3, 3};
  const Values w = {1, 1, 2, 2, 2, 2};
  auto a = create_jk_weights(w, codes(strata), psus, true, 42);
  auto b = create_jk_weights(w, codes(strata), psus, true, 42);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->weights, b->weights);
  EXPECT_EQ(a->reps, 2u);
  EXPECT_EQ(a->rep_df, 2.0);
  // The three-PSU stratum drops one PSU and scales the other two by 1.5.
  const Values c1 = column(*a, 1);
  std::vector<std::size_t> zeroed;
  for (std::size_t i = 2; i < 6; ++i) {
    EXPECT_TRUE(c1[i] == 0.0 || c1[i] == 3.0);
    if (c1[i] == 0.0) zeroed.push_back(i);
  }
  EXPECT_TRUE(zeroed == std::vector<std::size_t>{2} || zeroed == std::vector<std::size_t>{3} ||
              zeroed == (std::vector<std::size_t>{4, 5}));
  EXPECT_EQ(c1[0], 1.0);
  EXPECT_EQ(c1[1], 1.0);

  // Paired mode needs stratum codes and two PSUs in each stratum, and the error names the stratum
  // that fails. An empty sample is not an error and yields no replicates.
  EXPECT_EQ(error_of(create_jk_weights(w, std::nullopt, psus, true, 0)), "Invalid input: JK2 requires stratum");
  EXPECT_EQ(error_of(create_jk_weights(w, codes(Codes{7, 1, 1, 1, 1, 1}), Codes{1, 1, 2, 1, 1, 1}, true, 0)),
            "Paired JK requires \u22652 PSUs per stratum, stratum 7 has 1");
  auto empty = create_jk_weights(Values{}, codes(Codes{}), Codes{}, true, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->reps, 0u);
  EXPECT_EQ(empty->rep_df, 0.0);
  EXPECT_TRUE(empty->rep_coefs.empty());
}

// For a stratum of m PSUs, the paired replicate over every PSU it may drop, weighted by its
// coefficient, averages to the delete-one jackknife variance of the total.
TEST(Jackknife, PairedCoefficientGivesTheJackknifeVariance) {
  // PSU j holds j + 1 rows with distinct y, so each dropped PSU gives its own total. Averaging (m
  // − 1)(t_r − t)² over the m drops equals the delete-one sum with coefficient (m − 1) / m. For m
  // = 3, (1/3)·Σ 2(t_r − t)² = Σ (2/3)(t_r − t)².
  for (int m : {2, 3, 4, 5}) {
    Codes strata, psus;
    Values w, y;
    for (int j = 0; j < m; ++j)
      for (int k = 0; k <= j; ++k) {
        strata.push_back(3);
        psus.push_back(j);
        w.push_back(1.0 + k);
        y.push_back(10.0 * (j + 1) + k);
      }
    const double t = total(w, y);
    auto jkn = create_jk_weights(w, codes(strata), psus, false, 0);
    ASSERT_TRUE(jkn);
    double v_jkn = 0.0;
    for (std::size_t r = 0; r < jkn->reps; ++r) v_jkn += jkn->rep_coefs[r] * std::pow(total(column(*jkn, r), y) - t, 2);
    std::map<double, double> by_drop;  // replicate total -> coefficient x squared deviation
    // Seeds are tried, up to 500, until every PSU has been dropped; the assertion after the loop
    // fails if one never is.
    for (std::uint64_t seed = 0; by_drop.size() < static_cast<std::size_t>(m) && seed < 500; ++seed) {
      auto r = create_jk_weights(w, codes(strata), psus, true, seed);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->rep_coefs, (Values{static_cast<double>(m - 1)}));
      const double tr = total(column(*r, 0), y);
      by_drop[tr] = r->rep_coefs[0] * (tr - t) * (tr - t);
    }
    ASSERT_EQ(by_drop.size(), static_cast<std::size_t>(m));
    double mean = 0.0;
    for (const auto& [tr, v] : by_drop) mean += v / m;
    EXPECT_NEAR(mean, v_jkn, 1e-9 * v_jkn) << m;
  }
}

// Three strata use order 4, giving 4 replicates and rep_df 3, one per stratum. With fay 0.5 the
// PSU on the + side gets factor 1.5 and its partner 0.5.
TEST(Brr, FactorsPairsAndChecks) {
  const Codes strata = {1, 1, 2, 2, 3, 3};
  const Codes psus = {8, 9, 5, 4, 7, 6};
  const Values w = {1, 2, 3, 4, 5, 6};
  auto r = create_brr_weights(w, strata, psus, std::nullopt, std::nullopt, 0.5);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reps, 4u);
  EXPECT_EQ(r->rep_df, 3.0);
  // Strata 0, 1, 2 read rows 1, 2, 3 of the order-4 matrix: +-+-, ++--, +--+; the first PSU is
  // the smaller code.
  const char* rows[] = {"+-+-", "++--", "+--+"};
  const std::size_t first_row_of[] = {0, 3, 5};  // rows of PSUs 8, 4 and 6
  for (std::size_t rep = 0; rep < 4; ++rep) {
    const Values c = column(*r, rep);
    for (std::size_t h = 0; h < 3; ++h) {
      // Rows 1, 2 and 4 are the partners of rows 0, 3 and 5.
      const std::size_t first = first_row_of[h], second = h == 0 ? 1 : (h == 1 ? 2 : 4);
      const bool up = rows[h][rep] == '+';
      EXPECT_EQ(c[first], (up ? 1.5 : 0.5) * w[first]) << rep << " " << h;
      EXPECT_EQ(c[second], (up ? 0.5 : 1.5) * w[second]) << rep << " " << h;
    }
  }
  // Any request up to the order, 0 included, still yields all 4 replicates; 5 exceeds the order.
  for (std::uint64_t k : {4u, 2u, 0u}) {
    auto s = create_brr_weights(w, strata, psus, k, std::nullopt, 0.0);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->reps, 4u);
  }
  EXPECT_EQ(error_of(create_brr_weights(w, strata, psus, 5, std::nullopt, 0.0)),
            "Invalid input: n_reps=5 exceeds the Hadamard matrix order 4 for 3 strata; BRR supports at most 4 "
            "distinct replicates here (n_reps <= 4, or omit n_reps to use 4)");
  for (double fay : {1.0, -0.1, std::nan("")})
    EXPECT_EQ(error_of(create_brr_weights(w, strata, psus, std::nullopt, std::nullopt, fay)),
              "Invalid input: fay_coef must be in [0, 1)");
  // Each stratum needs exactly two PSUs; three and one are both rejected, and the error names the
  // stratum.
  EXPECT_EQ(error_of(create_brr_weights(Values{1, 1, 1}, Codes{4, 4, 4}, Codes{1, 2, 3}, 7, std::nullopt, 0.0)),
            "BRR requires 2 PSUs per stratum, stratum 4 has 3");
  EXPECT_EQ(error_of(create_brr_weights(Values{1, 1, 1}, Codes{4, 4, 5}, Codes{1, 2, 3}, 7, std::nullopt, 0.0)),
            "BRR requires 2 PSUs per stratum, stratum 5 has 1");
  // The array of the wrong length is named, stratum codes first.
  const Codes six = {1, 1, 2, 2, 3, 3};
  EXPECT_EQ(error_of(create_brr_weights(w, six, Codes{1, 2, 1, 2, 1, 2, 1, 2}, std::nullopt, std::nullopt, 0.0)),
            "Dimension mismatch: expected 6, got 8");
  EXPECT_EQ(error_of(create_brr_weights(w, six, Codes{1, 2, 1, 2, 1}, std::nullopt, std::nullopt, 0.0)),
            "Dimension mismatch: expected 6, got 5");
  EXPECT_EQ(error_of(create_brr_weights(w, Codes{1, 1, 2, 2, 3}, Codes{1, 2}, std::nullopt, std::nullopt, 0.0)),
            "Dimension mismatch: expected 6, got 5");
}

// Twelve strata with codes 100 down to 89 each list PSU 20 before PSU 10. The test replays the
// seeded draws, one below(2) per stratum in ascending code order. It expects each 0 to swap that
// stratum's pair relative to the unseeded matrix.
TEST(Brr, SeedSwapsPairsStratumByStratum) {
  Codes strata, psus;
  Values w;
  for (int h = 0; h < 12; ++h)
    for (int j : {20, 10}) {
      strata.push_back(100 - h);
      psus.push_back(j);
      w.push_back(1.0 + h + j);
    }
  auto plain = create_brr_weights(w, strata, psus, std::nullopt, std::nullopt, 0.0);
  auto a = create_brr_weights(w, strata, psus, std::nullopt, 77, 0.0);
  auto b = create_brr_weights(w, strata, psus, std::nullopt, 77, 0.0);
  ASSERT_TRUE(plain && a && b);
  EXPECT_EQ(a->weights, b->weights);
  // Strata by ascending code are 89 .. 100; each swaps when its below(2) gives 0.
  rng::Rng rng(77);
  for (int k = 0; k < 12; ++k) {
    const bool swapped = rng.below(2) == 0;
    const std::size_t stratum_rows = static_cast<std::size_t>(2 * (11 - k));  // code 89 + k sits at h = 11 - k
    for (std::size_t rep = 0; rep < a->reps; ++rep) {
      const Values pc = column(*plain, rep), ac = column(*a, rep);
      for (std::size_t i : {stratum_rows, stratum_rows + 1}) {
        // i ^ 1 maps row 2h to 2h + 1 and back. Factors are compared as ratios to each row's own
        // weight.
        const std::size_t other = i ^ 1;
        EXPECT_EQ(ac[i] / w[i], swapped ? pc[other] / w[other] : pc[i] / w[i]);
      }
    }
  }
}

// With a first row of +1, the replicate totals of every table order average to the full total
// and their variance is the two-PSU design variance sum_h (t_h1 - t_h2)^2.
TEST(Brr, TableOrdersAreBalanced) {
  for (std::uint64_t h_count : {32u, 35u, 36u, 39u, 49u, 55u, 73u, 91u, 99u}) {
    Codes strata, psus;
    Values w, y;
    double v_design = 0.0;
    for (std::uint64_t h = 0; h < h_count; ++h) {
      double t[2] = {0, 0};
      for (int j = 0; j < 2; ++j)
        for (int k = 0; k < 2; ++k) {
          strata.push_back(static_cast<std::int64_t>(h));
          psus.push_back(j);
          w.push_back(1.0 + 0.5 * k);
          y.push_back(std::sin(1.0 + 3.0 * h + j + 0.1 * k) * 10.0 + 20.0);
          t[j] += w.back() * y.back();
        }
      v_design += (t[0] - t[1]) * (t[0] - t[1]);
    }
    // Each replicate total is t + (1 − fay)·Σ_h ±(t_h1 − t_h2). Dividing the spread by R(1 − fay)²
    // therefore undoes the fay shrinkage before the comparison with the design variance.
    for (double fay : {0.0, 0.3}) {
      auto r = create_brr_weights(w, strata, psus, std::nullopt, std::nullopt, fay);
      ASSERT_TRUE(r);
      const double t = total(w, y);
      double mean = 0.0;
      for (std::size_t rep = 0; rep < r->reps; ++rep) mean += total(column(*r, rep), y) / r->reps;
      double v = 0.0;
      for (std::size_t rep = 0; rep < r->reps; ++rep) v += std::pow(total(column(*r, rep), y) - mean, 2);
      v /= r->reps * (1.0 - fay) * (1.0 - fay);
      EXPECT_NEAR(mean, t, 1e-12 * t) << h_count;
      EXPECT_NEAR(v, v_design, 1e-9 * v_design) << h_count << " strata, fay " << fay;
    }
  }
}

// Requests of 0 to 2 replicates are errors. Requests of 3 and 4 both give order 4, so 4 replicates
// and rep_df 4.
TEST(Sdr, FactorsOrderAndReplicateCount) {
  const double c = 0.3535533905932738;
  const double lo = 1.0 - 2.0 * c, hi = 1.0 + 2.0 * c;
  for (std::uint64_t k : {0u, 1u, 2u})
    EXPECT_EQ(error_of(create_sdr_weights(Values{1, 2, 3}, std::nullopt, std::nullopt, k)),
              "Invalid input: SDR requires \u22653 replicates");
  // Three rows in one stratum, order 4 (rows 1 to 3: +-+-, ++--, +--+), d = 3.
  const Values factors[3] = {{1, lo, hi, 1}, {1, hi, 1, lo}, {1, 1, lo, hi}};
  for (std::uint64_t k : {3u, 4u}) {
    auto r = create_sdr_weights(Values{1, 1, 1}, std::nullopt, std::nullopt, k);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->reps, 4u);
    EXPECT_EQ(r->rep_df, 4.0);
    for (std::size_t rep = 0; rep < 4; ++rep)
      for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(column(*r, rep)[i], factors[i][rep]) << rep << " " << i;
  }
  // The same factors go to the rows in their order: keys 30, 10, 20 put row 1 first.
  auto o = create_sdr_weights(Values{1, 1, 1}, std::nullopt, codes(Codes{30, 10, 20}), 4);
  ASSERT_TRUE(o);
  // Keys 30, 10, 20 sort to rows 1, 2, 0. Row 0 therefore takes place 2's factors, row 1 place 0's
  // and row 2 place 1's.
  const std::size_t place_of_row[3] = {2, 0, 1};
  for (std::size_t rep = 0; rep < 4; ++rep)
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(column(*o, rep)[i], factors[place_of_row[i]][rep]);
  // A whole order of replicates; a stratum of one row keeps its weight.
  auto five = create_sdr_weights(Values{2, 3, 4}, codes(Codes{1, 1, 9}), std::nullopt, 5);
  ASSERT_TRUE(five);
  EXPECT_EQ(five->reps, 8u);
  EXPECT_EQ(five->rep_df, 8.0);
  for (std::size_t rep = 0; rep < 8; ++rep) EXPECT_EQ(column(*five, rep)[2], 4.0);
  // When both arrays are short, the stratum codes are the ones reported.
  EXPECT_EQ(error_of(create_sdr_weights(Values{1, 2}, codes(Codes{1}), codes(Codes{1, 2, 3}), 4)),
            "Dimension mismatch: expected 2, got 1");
  EXPECT_EQ(error_of(create_sdr_weights(Values{1, 2}, std::nullopt, codes(Codes{1, 2, 3}), 4)),
            "Dimension mismatch: expected 2, got 3");
  EXPECT_EQ(error_of(create_sdr_weights(Values{1}, std::nullopt, std::nullopt, (std::uint64_t{1} << 63) + 1)),
            "Invalid input: no Hadamard matrix order of at least 9223372036854775809 fits in 64 bits");
}

// Within a stratum of m <= d units, (4 / P) sum_r (t_r - t)^2 is the circular successive
// difference sum (1/2) sum_k (z_k - z_(k+1 mod m))^2 of the weighted values z.
TEST(Sdr, VarianceIsTheCircularSuccessiveDifference) {
  for (std::size_t m : {2u, 5u, 7u, 11u}) {
    for (std::uint64_t n_reps : {8u, 12u, 16u}) {
      // Strata of more than n_reps − 1 units are skipped.
      if (m > n_reps - 1) continue;
      Values w, y;
      for (std::size_t k = 0; k < m; ++k) {
        w.push_back(1.0 + 0.25 * static_cast<double>(k % 3));
        y.push_back(std::cos(0.7 * static_cast<double>(k)) * 5.0 + 9.0);
      }
      auto r = create_sdr_weights(w, std::nullopt, std::nullopt, n_reps);
      ASSERT_TRUE(r);
      const double t = total(w, y);
      double v = 0.0;
      for (std::size_t rep = 0; rep < r->reps; ++rep) v += std::pow(total(column(*r, rep), y) - t, 2);
      v *= 4.0 / static_cast<double>(r->reps);
      // For m = 2 the target is (1/2)[(z0 − z1)² + (z1 − z0)²] = (z0 − z1)², with z_k = w_k y_k.
      double want = 0.0;
      for (std::size_t k = 0; k < m; ++k) want += 0.5 * std::pow(w[k] * y[k] - w[(k + 1) % m] * y[(k + 1) % m], 2);
      EXPECT_NEAR(v, want, 1e-10 * want) << m << " units, " << n_reps << " replicates";
    }
  }
}

// Each replicate draws one of stratum 1's two PSUs and doubles its rows: PSU 1 gives 2, 0, 0 and
// PSU 2 gives 0, 4, 6. rep_df is n_reps − 1, so 5 here and 0 for a single replicate.
TEST(Bootstrap, DrawsScalesAndSeeds) {
  // Stratum 1: PSUs 1, 2 (one draw); stratum 2: a single PSU.
  const Values w = {1, 2, 3, 4};
  const Codes strata = {1, 1, 1, 2}, psus = {1, 2, 2, 5};
  auto r = create_bootstrap_weights(w, codes(strata), psus, 6, 9);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rep_df, 5.0);
  for (std::size_t b = 0; b < 6; ++b) {
    const Values c = column(*r, b);
    EXPECT_EQ(c[3], 4.0);
    const bool first = c[0] > 0;
    EXPECT_EQ(c, first ? (Values{2, 0, 0, 4}) : (Values{0, 4, 6, 4}));
    // replicate b of seed 9 is replicate 0 of seed 9 + b
    auto single = create_bootstrap_weights(w, codes(strata), psus, 1, 9 + b);
    ASSERT_TRUE(single);
    EXPECT_EQ(single->weights, c);
    EXPECT_EQ(single->rep_df, 0.0);
  }
  EXPECT_EQ(error_of(create_bootstrap_weights(w, std::nullopt, psus, 0, 1)),
            "Invalid input: Bootstrap requires n_reps >= 1");
  // The PSU length error is reported even with n_reps 0, so lengths are checked first.
  EXPECT_EQ(error_of(create_bootstrap_weights(w, std::nullopt, Codes{1}, 0, 1)), "Dimension mismatch: expected 4, got 1");
  EXPECT_EQ(error_of(create_bootstrap_weights(w, codes(Codes{1, 2}), psus, 0, 1)),
            "Dimension mismatch: expected 4, got 2");
  // A matrix of 4 × 2^62 entries is refused with an error before any attempt to allocate it.
  EXPECT_EQ(error_of(create_bootstrap_weights(w, std::nullopt, psus, std::uint64_t{1} << 62, 1)),
            "Invalid input: replicate weights of 4 rows and 4611686018427387904 replicates do not fit in memory");
}

// Weights below 1 and NaN are rejected by index, because sqrt((w − 1) / w) needs w ≥ 1. n_reps is
// checked before emptiness.
TEST(PoissonBootstrap, BitsDeltasAndChecks) {
  EXPECT_EQ(error_of(create_poisson_bootstrap_weights(Values{1, 0.5}, 2, 0)),
            "Invalid input: Poisson bootstrap requires weights >= 1 (the adjustment factor is sqrt((w - 1) / w)); "
            "observation 1 has weight 0.5");
  EXPECT_EQ(error_of(create_poisson_bootstrap_weights(Values{std::nan("")}, 2, 0)),
            "Invalid input: Poisson bootstrap requires weights >= 1 (the adjustment factor is sqrt((w - 1) / w)); "
            "observation 0 has weight NaN");
  EXPECT_EQ(error_of(create_poisson_bootstrap_weights(Values{}, 0, 0)),
            "Invalid input: Poisson bootstrap requires n_reps >= 1");
  EXPECT_EQ(error_of(create_poisson_bootstrap_weights(Values{}, 1, 0)),
            "Invalid input: Poisson bootstrap requires at least one observation");

  // Weight 1 makes the factor 0, so every replicate repeats the weights.
  auto ones = create_poisson_bootstrap_weights(Values(10, 1.0), 3, 5);
  ASSERT_TRUE(ones);
  EXPECT_EQ(ones->weights, Values(30, 1.0));

  // 65 rows of weight 2: row k of replicate r takes bit k of the stream of seed s + r.
  const double delta = 2.0 * std::sqrt(0.5);
  auto r = create_poisson_bootstrap_weights(Values(65, 2.0), 3, 100);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rep_df, 2.0);
  for (std::size_t rep = 0; rep < 3; ++rep) {
    rng::Rng g(100 + rep);
    const std::uint64_t w0 = g.next_u64(), w1 = g.next_u64();
    const Values c = column(*r, rep);
    for (std::size_t k = 0; k < 65; ++k) {
      const unsigned bit = k < 64 ? (w0 >> k) & 1u : w1 & 1u;
      EXPECT_EQ(c[k], bit ? 2.0 + delta : 2.0 - delta) << rep << " " << k;
    }
  }
  // An infinite weight passes the ≥ 1 check, yet (w − 1) / w is inf / inf, so its replicate weight
  // is NaN.
  auto inf = create_poisson_bootstrap_weights(Values{INFINITY, 3.0}, 1, 0);
  ASSERT_TRUE(inf);
  EXPECT_TRUE(std::isnan(inf->weights[0]));
}

// Replicates run in parallel; the matrices are the same with one thread.
TEST(ReplicateBuilders, SameWithOneThread) {
  // The sample has 40 strata of two PSUs each. Order keys come from below(50), so the SDR order
  // has ties.
  const std::size_t n = 3000;
  Values w(n);
  Codes strata(n), psus(n), order(n);
  rng::Rng g(8);
  for (std::size_t i = 0; i < n; ++i) {
    w[i] = 1.0 + 4.0 * g.next_f64();
    strata[i] = static_cast<std::int64_t>(i % 40);
    psus[i] = static_cast<std::int64_t>((i / 40) % 2);
    order[i] = static_cast<std::int64_t>(g.below(50));
  }
  auto all = [&] {
    return std::vector<Values>{
        create_jk_weights(w, codes(strata), psus, false, 0)->weights,
        create_jk_weights(w, codes(strata), psus, true, 3)->weights,
        create_brr_weights(w, strata, psus, std::nullopt, 4, 0.5)->weights,
        create_sdr_weights(w, codes(strata), codes(order), 20)->weights,
        create_bootstrap_weights(w, codes(strata), psus, 50, 5)->weights,
        create_poisson_bootstrap_weights(w, 50, 6)->weights,
    };
  };
  const auto many = all();
  // While this object lives, TBB runs on one thread, so the rerun must reproduce the parallel
  // matrices exactly. Any draws or sums that depended on scheduling would differ here.
  tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
  EXPECT_EQ(all(), many);
}

}  // namespace
}  // namespace qel::weighting::replication
