#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "estimation/association.hpp"
#include "estimation/readers.hpp"
#include "estimation/taylor_calls/assoc.hpp"
#include "taylor_util.hpp"

namespace qel::estimation::association {
namespace {

using test::OptB;
using test::OptD;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const taylor::SrsReference kWr = taylor::SrsWithReplacement{};
const taylor::SrsReference kWor = taylor::SrsWithoutReplacement{};

// Columns y, x, w and an optional mask kept alive together with their views.
struct Pair {
  frame::Column yc, xc, wc, mc;
  std::optional<frame::Float64View> y, x, w;
  std::optional<frame::BoolView> m;
  Pair(frame::Column yy, frame::Column xx, frame::Column ww, std::optional<frame::Column> mm = std::nullopt)
      : yc(std::move(yy)), xc(std::move(xx)), wc(std::move(ww)) {
    y = test::fview(yc);
    x = test::fview(xc);
    w = test::fview(wc);
    if (mm) {
      mc = std::move(*mm);
      m = test::bview(mc);
    }
  }
  Pair(const std::vector<OptD>& yv, const std::vector<OptD>& xv, const std::vector<OptD>& wv,
       std::optional<std::vector<OptB>> mv = std::nullopt)
      : Pair(test::f64("y", yv), test::f64("x", xv), test::f64("w", wv),
             mv ? std::optional<frame::Column>(test::bools("m", *mv)) : std::nullopt) {}
  const frame::BoolView* mask() const { return m ? &*m : nullptr; }
};

std::vector<double> values(const frame::Column& c) {
  std::vector<double> out;
  test::fview(c).for_each([&](std::int64_t, double v, bool ok) { out.push_back(ok ? v : -999.0); });
  return out;
}

TEST(AssocKind, FromName) {
  struct C {
    const char* text;
    std::optional<AssocKind> want;
    const char* shown;  // the normalised text in the message
  };
  const std::vector<C> cases{
      {"cov", AssocKind::Cov, ""},
      {"COVARIANCE", AssocKind::Cov, ""},
      {"corr", AssocKind::Corr, ""},
      {"Pearson", AssocKind::Corr, ""},
      {"Correlation", AssocKind::Corr, ""},
      {"cor", std::nullopt, "cor"},
      {"Co_V", std::nullopt, "co-v"},
      {"Pear_Son", std::nullopt, "pear-son"},
      {"", std::nullopt, ""},
      {" cov", std::nullopt, " cov"},
      // Beyond ASCII: letters are lowercased, I with dot above becomes i + combining dot,
      // a word-final capital sigma becomes final sigma.
      {"CÖV", std::nullopt, "cöv"},
      {"COVARİANCE", std::nullopt, "covari\xCC\x87" "ance"},
      {"ΣΑΣ", std::nullopt, "σας"},
      {"\xFF" "COV", std::nullopt, "\xFF" "cov"},
  };
  for (const auto& c : cases) {
    const auto r = assoc_kind_from_name(c.text);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().display(), std::string("unknown association kind '") + c.shown +
                                         "'; expected 'corr' or 'cov'");
    }
  }
  EXPECT_EQ(assoc_kind_name(AssocKind::Cov), "cov");
  EXPECT_EQ(assoc_kind_name(AssocKind::Corr), "corr");
}

TEST(BivarMoments, WorkedExample) {
  const Pair p({1, 2, 3}, {2, 4, 6}, {1, 1, 1});
  const BivarMoments m = *bivar_moments(*p.y, *p.x, *p.w, nullptr);
  EXPECT_EQ(m.weight_sum, 3);
  EXPECT_EQ(m.mean_y, 2);
  EXPECT_EQ(m.mean_x, 4);
  EXPECT_DOUBLE_EQ(m.var_y, 2.0 / 3);
  EXPECT_DOUBLE_EQ(m.var_x, 8.0 / 3);
  EXPECT_DOUBLE_EQ(m.cov, 4.0 / 3);
  EXPECT_EQ(m.n, 3u);
  EXPECT_DOUBLE_EQ(*point_estimate_assoc(AssocKind::Cov, *p.y, *p.x, *p.w, nullptr), 2.0);
  EXPECT_DOUBLE_EQ(*point_estimate_assoc(AssocKind::Corr, *p.y, *p.x, *p.w, nullptr), 1.0);
  // v_i = 1.5 (dy dx - 4/3) = (1, -2, 1): s2 = 3, over H = 3 gives 1; N = 30 scales by 0.9.
  EXPECT_DOUBLE_EQ(*srs_variance_assoc_of(AssocKind::Cov, *p.y, *p.x, *p.w, nullptr, kWr), 1.0);
  EXPECT_DOUBLE_EQ(*srs_variance_assoc_of(AssocKind::Cov, *p.y, *p.x, *p.w, nullptr,
                                          taylor::SrsWithoutReplacement{30.0}),
                   0.9);
  // Without a population total, all weights 1 give N = W = H and the factor 0.
  EXPECT_TRUE(std::isnan(*srs_variance_assoc_of(AssocKind::Cov, *p.y, *p.x, *p.w, nullptr, kWor)));
}

// Counted rows: y, x and w present and the mask true; a zero weight adds to no sum and not to n,
// a NaN weight counts in n and makes every moment NaN.
TEST(BivarMoments, CountedRows) {
  const Pair p({1, 2, std::nullopt, 4, 5, 9}, {1, 3, 2, std::nullopt, 4, 9}, {1, 2, 3, 4, 0, std::nullopt},
               std::vector<OptB>{true, true, true, true, true, std::nullopt});
  const BivarMoments m = *bivar_moments(*p.y, *p.x, *p.w, p.mask());
  const Pair q({1, 2}, {1, 3}, {1, 2});
  const BivarMoments r = *bivar_moments(*q.y, *q.x, *q.w, nullptr);
  EXPECT_EQ(m.n, 2u);
  EXPECT_TRUE(test::same_bits(std::vector<double>{m.weight_sum, m.mean_y, m.mean_x, m.var_y, m.var_x, m.cov},
                              std::vector<double>{r.weight_sum, r.mean_y, r.mean_x, r.var_y, r.var_x, r.cov}));
  const Pair nanw({1, 2, 3}, {1, 2, 4}, {1, kNaN, 1});
  const BivarMoments mn = *bivar_moments(*nanw.y, *nanw.x, *nanw.w, nullptr);
  EXPECT_EQ(mn.n, 3u);
  EXPECT_TRUE(std::isnan(mn.weight_sum) && std::isnan(mn.cov));
  EXPECT_TRUE(std::isnan(*point_estimate_assoc(AssocKind::Cov, *nanw.y, *nanw.x, *nanw.w, nullptr)));
  // A NaN weight is not a kept row of the SRS variance.
  EXPECT_TRUE(std::isnan(*srs_variance_assoc_of(AssocKind::Cov, *nanw.y, *nanw.x, *nanw.w, nullptr, kWr)));
}

struct UndefinedCase {
  const char* name;
  std::vector<OptD> y, x, w;
  std::optional<std::vector<OptB>> mask;
  AssocKind kind;
  const char* est_error;    // nullptr: no error
  const char* score_error;  // nullptr: no error
  bool est_nan;
  std::vector<double> scores;  // when no score error; NaN entries compare as NaN
};

TEST(Association, UndefinedCases) {
  const double n = kNaN;
  const std::vector<UndefinedCase> cases{
      {"zero weights, cov", {1, 2, 3}, {1, 2, 4}, {0, 0, 0}, std::nullopt, AssocKind::Cov,
       "Sum of weights is zero; covariance is undefined", "Sum of weights is zero; covariance is undefined", false, {}},
      {"zero weights, corr", {1, 2, 3}, {1, 2, 4}, {0, 0, 0}, std::nullopt, AssocKind::Corr,
       "Sum of weights is zero; correlation is undefined", "Sum of weights is zero; correlation is undefined", false, {}},
      {"domain of zero weight", {1, 2, 3}, {1, 2, 4}, {0, 0, 5}, std::vector<OptB>{true, true, false}, AssocKind::Cov,
       nullptr, nullptr, true, {0, 0, 0}},
      {"constant x, corr", {1, 2, 3}, {2, 2, 2}, {1, 2, 1}, std::nullopt, AssocKind::Corr, nullptr,
       "Zero weighted variance; correlation is undefined for a constant column", true, {}},
      {"constant x, corr, domain", {1, 2, 3}, {2, 2, 2}, {1, 2, 1}, std::vector<OptB>{true, true, std::nullopt},
       AssocKind::Corr, nullptr, nullptr, true, {0, 0, 0}},
      {"one row of non-zero weight", {1, 2, 3}, {1, 2, 4}, {0, 2, 0}, std::nullopt, AssocKind::Cov, nullptr, nullptr,
       true, {n, n, n}},
      {"one row, missing y left out", {1, std::nullopt, 3}, {1, 2, 4}, {0, 2, 2}, std::nullopt, AssocKind::Cov,
       nullptr, nullptr, true, {n, 0, n}},
  };
  for (const auto& c : cases) {
    const Pair p(c.y, c.x, c.w, c.mask);
    const auto est = point_estimate_assoc(c.kind, *p.y, *p.x, *p.w, p.mask());
    const auto sc = scores_assoc(c.kind, *p.y, *p.x, *p.w, p.mask());
    if (c.est_error) {
      ASSERT_FALSE(est.has_value()) << c.name;
      EXPECT_EQ(est.error().display(), c.est_error) << c.name;
    } else {
      ASSERT_TRUE(est.has_value()) << c.name;
      EXPECT_EQ(std::isnan(*est), c.est_nan) << c.name;
    }
    if (c.score_error) {
      ASSERT_FALSE(sc.has_value()) << c.name;
      EXPECT_EQ(sc.error().display(), c.score_error) << c.name;
    } else {
      ASSERT_TRUE(sc.has_value()) << c.name;
      EXPECT_EQ(sc->name(), "scores");
      const auto v = values(*sc);
      ASSERT_EQ(v.size(), c.scores.size()) << c.name;
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (std::isnan(c.scores[i])) {
          EXPECT_TRUE(std::isnan(v[i])) << c.name << " row " << i;
        } else {
          EXPECT_EQ(v[i], c.scores[i]) << c.name << " row " << i;
        }
      }
    }
    // Each of these has no SRS variance.
    EXPECT_TRUE(std::isnan(*srs_variance_assoc_of(c.kind, *p.y, *p.x, *p.w, p.mask(), kWr))) << c.name;
  }
}

struct Data {
  std::vector<OptD> y, x, w;
  std::vector<OptB> m;
};

Data random_data(std::size_t n, unsigned seed, bool with_nulls) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g;
  std::uniform_real_distribution<double> u(0.5, 3.0);
  Data d;
  for (std::size_t i = 0; i < n; ++i) {
    const double y = g(rng);
    d.y.push_back(y);
    d.x.push_back(0.6 * y + g(rng));
    d.w.push_back(i % 11 == 4 ? 0.0 : u(rng));
    d.m.push_back(i % 3 != 0);
    if (with_nulls) {
      if (i % 7 == 2) d.y[i] = std::nullopt;
      if (i % 13 == 5) d.x[i] = std::nullopt;
      if (i % 17 == 1) d.w[i] = std::nullopt;
      if (i % 19 == 3) d.m[i] = std::nullopt;
    }
  }
  return d;
}

// Every number of one pair: moments, estimate, scores and SRS variance under both references.
std::vector<double> all_numbers(const Pair& p, AssocKind kind, bool masked) {
  const frame::BoolView* m = masked ? p.mask() : nullptr;
  const BivarMoments mo = *bivar_moments(*p.y, *p.x, *p.w, m);
  std::vector<double> out{mo.weight_sum, mo.mean_y, mo.mean_x, mo.var_y, mo.var_x, mo.cov,
                          static_cast<double>(mo.n)};
  out.push_back(*point_estimate_assoc(kind, *p.y, *p.x, *p.w, m));
  const auto sc = values(*scores_assoc(kind, *p.y, *p.x, *p.w, m));
  out.insert(out.end(), sc.begin(), sc.end());
  out.push_back(*srs_variance_assoc_of(kind, *p.y, *p.x, *p.w, m, kWr));
  out.push_back(*srs_variance_assoc_of(kind, *p.y, *p.x, *p.w, m, taylor::SrsWithoutReplacement{1e4}));
  // The combined computation gives the same numbers.
  const AssocParts parts = *assoc_parts(kind, *p.y, *p.x, *p.w, m, kWr);
  EXPECT_TRUE(test::same_bits(parts.est, out[7]));
  EXPECT_TRUE(test::same_bits(parts.scores, sc));
  EXPECT_TRUE(test::same_bits(parts.srs, out[out.size() - 2]));
  return out;
}

// The in-place path (one chunk, no missing values) and the general path (chunked, or with a
// mask) give bit-identical numbers.
TEST(Association, ChunkingAndFastPathBitIdentical) {
  const std::vector<std::size_t> cuts{40, 1, 59, 97};
  for (const bool nulls : {false, true}) {
    const Data d = random_data(197, nulls ? 3u : 2u, nulls);
    const Pair one(d.y, d.x, d.w, d.m);
    const Pair split(test::split_f64("y", d.y, cuts), test::split_f64("x", d.x, {100, 97}),
                     test::split_f64("w", d.w, {1, 196}),
                     test::chunked({test::bools("m", std::vector<OptB>(d.m.begin(), d.m.begin() + 77)),
                                    test::bools("m", std::vector<OptB>(d.m.begin() + 77, d.m.end()))}));
    for (const AssocKind kind : {AssocKind::Cov, AssocKind::Corr})
      for (const bool masked : {false, true})
        EXPECT_TRUE(test::same_bits(all_numbers(one, kind, masked), all_numbers(split, kind, masked)))
            << nulls << masked;
  }
}

// z_i is w_i times the derivative of the estimate by w_i (the count n held fixed): the relative
// change of the estimate when w_i grows by a factor (1 + eps) is eps z_i to first order.
TEST(Association, ScoresAreInfluenceOfTheWeights) {
  const Data d = random_data(30, 9, false);
  std::vector<OptD> w = d.w;
  for (auto& v : w)
    if (*v == 0) v = 1.0;  // keep n fixed under the perturbation
  for (const AssocKind kind : {AssocKind::Cov, AssocKind::Corr}) {
    const Pair p(d.y, d.x, w);
    const double est = *point_estimate_assoc(kind, *p.y, *p.x, *p.w, nullptr);
    const auto z = *scores_assoc_arr(kind, *p.y, *p.x, *p.w, nullptr);
    double sum = 0;
    for (const double v : z) sum += v;
    EXPECT_NEAR(sum, 0.0, 1e-12);
    for (const std::size_t i : {0u, 7u, 29u}) {
      const double eps = 1e-6;
      std::vector<OptD> w2 = w;
      w2[i] = *w2[i] * (1 + eps);
      const Pair q(d.y, d.x, w2);
      const double est2 = *point_estimate_assoc(kind, *q.y, *q.x, *q.w, nullptr);
      EXPECT_NEAR((est2 - est) / eps, z[i], 1e-5 * (std::fabs(z[i]) + 1e-3)) << i;
    }
  }
}

TEST(PairProducts, MissingRowWeightEntersTheWeightSum) {
  const Pair p({1, 2, std::nullopt}, {1, 2, 3}, {1, 1, 1});
  EXPECT_DOUBLE_EQ(*point_estimate_assoc(AssocKind::Cov, *p.y, *p.x, *p.w, nullptr), 0.5);
  const PairProducts pp = *PairProducts::make(*p.y, *p.x, *p.w, std::nullopt);
  EXPECT_DOUBLE_EQ(pp.estimate(std::vector<double>{1, 1, 1}, AssocKind::Cov), 1.0 / 3);
  EXPECT_EQ(pp.dy[2], 0.0);
  EXPECT_EQ(pp.dx[2], 0.0);
}

// Under any weight vector u (times the multipliers m), the estimate from the products equals
// the estimate computed directly from the bivariate moments under the weights u m, to rounding:
// for the covariance cov(u m) n_full / (n_full - 1), the count of the full-sample weights; for
// the correlation cov / sqrt(var_y var_x). Compared to 1e-12 relative (the products centre on
// the full-sample means, the moments on the weights' own: the same value, rounded otherwise).
TEST(PairProducts, EstimateEqualsDirectMomentsUnderAnyWeights) {
  const Data d = random_data(150, 4, false);
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> uni(0.0, 4.0);
  for (const bool with_mult : {false, true}) {
    std::vector<double> mult(d.y.size());
    for (std::size_t i = 0; i < mult.size(); ++i) mult[i] = i % 4 == 1 ? 0.0 : 1.0;
    const Pair p(d.y, d.x, d.w);
    const PairProducts pp =
        *PairProducts::make(*p.y, *p.x, *p.w,
                            with_mult ? std::optional<std::span<const double>>(mult) : std::nullopt);
    for (int rep = 0; rep < 5; ++rep) {
      std::vector<double> u(d.y.size());
      for (std::size_t i = 0; i < u.size(); ++i) u[i] = i % 9 == 3 ? 0.0 : uni(rng);
      std::vector<OptD> eff(u.size());
      for (std::size_t i = 0; i < u.size(); ++i) eff[i] = with_mult ? u[i] * mult[i] : u[i];
      const Pair q(d.y, d.x, eff);
      const BivarMoments m = *bivar_moments(*q.y, *q.x, *q.w, nullptr);
      const double nf = static_cast<double>(pp.n_full);
      const double want_cov = m.cov * (nf / (nf - 1));
      const double want_corr = m.cov / std::sqrt(m.var_y * m.var_x);
      EXPECT_NEAR(pp.estimate(u, AssocKind::Cov), want_cov, 1e-12 * std::fabs(want_cov));
      EXPECT_NEAR(pp.estimate(u, AssocKind::Corr), want_corr, 1e-12 * std::fabs(want_corr));
    }
    // Under the full-sample weights the products give the point estimate.
    std::vector<double> w(d.w.size());
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = *d.w[i];
    if (!with_mult) {
      const double pe = *point_estimate_assoc(AssocKind::Corr, *p.y, *p.x, *p.w, nullptr);
      EXPECT_NEAR(pp.estimate(w, AssocKind::Corr), pe, 1e-13);
    }
  }
}

TEST(PairProducts, EdgeCases) {
  const Pair p({1, 2, 4, 3}, {2, 1, 5, 3}, {1, std::nullopt, 2, 1});
  const PairProducts plain = *PairProducts::make(*p.y, *p.x, *p.w, std::nullopt);
  EXPECT_EQ(plain.n_full, 3u);  // the missing weight is not counted
  // A weight vector longer than the products reads only the first rows.
  EXPECT_TRUE(test::same_bits(plain.estimate(std::vector<double>{1, 2, 3, 4, 99, 99}, AssocKind::Cov),
                              plain.estimate(std::vector<double>{1, 2, 3, 4}, AssocKind::Cov)));
  EXPECT_TRUE(std::isnan(plain.estimate(std::vector<double>{0, 0, 0, 0}, AssocKind::Cov)));
  EXPECT_TRUE(std::isnan(plain.estimate(std::vector<double>{}, AssocKind::Corr)));
  // With multipliers a missing weight becomes a counted row of weight 0: n_full unchanged.
  const std::vector<double> all{1, 1, 1, 1};
  const PairProducts masked = *PairProducts::make(*p.y, *p.x, *p.w, std::span<const double>(all));
  EXPECT_EQ(masked.n_full, 3u);
  ASSERT_TRUE(masked.domain_mask.has_value());
  EXPECT_EQ(*masked.domain_mask, all);
  // Multipliers shorter than the rows read as 0.0 beyond their end.
  const std::vector<double> two{1, 1};
  const PairProducts short_m = *PairProducts::make(*p.y, *p.x, *p.w, std::span<const double>(two));
  EXPECT_EQ(short_m.n_full, 1u);
  EXPECT_TRUE(std::isnan(short_m.estimate(std::vector<double>{1, 1, 1, 1}, AssocKind::Cov)));
  // One row: the covariance needs n_full >= 2.
  const Pair one({1, 2}, {1, 3}, {1, 0});
  const PairProducts single = *PairProducts::make(*one.y, *one.x, *one.w, std::nullopt);
  EXPECT_TRUE(std::isnan(single.estimate(std::vector<double>{1, 1}, AssocKind::Cov)));
  // A constant column has no correlation under any weights.
  const Pair flat({1, 2, 3}, {5, 5, 5}, {1, 1, 1});
  const PairProducts fp = *PairProducts::make(*flat.y, *flat.x, *flat.w, std::nullopt);
  EXPECT_TRUE(std::isnan(fp.estimate(std::vector<double>{1, 2, 3}, AssocKind::Corr)));
}

TEST(PairProducts, ReplicateAssociationInSliceOrder) {
  const Data d = random_data(500, 6, true);
  const Pair p(d.y, d.x, d.w);
  const PairProducts pp = *PairProducts::make(*p.y, *p.x, *p.w, std::nullopt);
  std::vector<std::vector<double>> reps(64, std::vector<double>(500));
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> uni(0.0, 2.0);
  for (auto& r : reps)
    for (auto& v : r) v = uni(rng);
  std::vector<std::span<const double>> slices(reps.begin(), reps.end());
  for (const AssocKind kind : {AssocKind::Cov, AssocKind::Corr}) {
    const auto got = replicate_association(pp, slices, kind);
    ASSERT_EQ(got.size(), reps.size());
    for (std::size_t r = 0; r < reps.size(); ++r) EXPECT_TRUE(test::same_bits(got[r], pp.estimate(reps[r], kind)));
  }
  EXPECT_TRUE(replicate_association(pp, {}, AssocKind::Cov).empty());
}

TEST(CollectGroupPairs, GroupMajor) {
  using taylor_calls::collect_group_pairs;
  const auto items = *collect_group_pairs(2, 3);
  const std::vector<std::pair<std::size_t, std::size_t>> want{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}};
  EXPECT_EQ(items, want);
  EXPECT_TRUE(collect_group_pairs(0, 3)->empty());
  EXPECT_TRUE(collect_group_pairs(3, 0)->empty());
  const auto huge = collect_group_pairs(std::numeric_limits<std::size_t>::max() / 2, 3);
  ASSERT_FALSE(huge.has_value());
}

}  // namespace
}  // namespace qel::estimation::association

namespace qel::estimation::association {
namespace {

// The SRS variance equals the route through the stored kept values: v and w of the rows with
// a positive weight, a = divide_by_scalar(w, W), (weighted_s2(v, a) / H) times the factor.
TEST(SrsVarianceAssoc, EqualsStoredValuesRoute) {
  for (const bool nulls : {false, true}) {
    Data d = random_data(120, 21, nulls);
    d.w[5] = -1.0;  // a negative weight counts in the moments, not in the SRS variance
    const Pair p(d.y, d.x, d.w, d.m);
    for (const AssocKind kind : {AssocKind::Cov, AssocKind::Corr})
      for (const bool masked : {false, true}) {
        const frame::BoolView* m = masked ? p.mask() : nullptr;
        const BivarMoments mo = *bivar_moments(*p.y, *p.x, *p.w, m);
        const double q = 0.5 * mo.cov / std::sqrt(mo.var_y * mo.var_x);
        const double k = static_cast<double>(mo.n) / (static_cast<double>(mo.n) - 1.0);
        std::vector<double> v, w;
        for (std::size_t i = 0; i < d.y.size(); ++i) {
          if (masked && !(d.m[i] && *d.m[i])) continue;
          if (!d.y[i] || !d.x[i] || !d.w[i] || !(*d.w[i] > 0)) continue;
          const double dy = *d.y[i] - mo.mean_y, dx = *d.x[i] - mo.mean_x;
          if (kind == AssocKind::Cov) {
            v.push_back(k * (dy * dx - mo.cov));
          } else {
            const double a = (1 / std::sqrt(mo.var_y)) * dy, b = (1 / std::sqrt(mo.var_x)) * dx;
            v.push_back(a * b - q * (a * a + b * b));
          }
          w.push_back(*d.w[i]);
        }
        double big_w = -0.0;
        for (const double x : w) big_w += x;
        const double h = static_cast<double>(v.size());
        const double s2 = taylor::weighted_s2(v, divide_by_scalar(w, big_w));
        const double wr = s2 / h;
        const double wor = (s2 / h) * (1 - h / 1e4);
        EXPECT_TRUE(test::same_bits(*srs_variance_assoc_of(kind, *p.y, *p.x, *p.w, m, kWr), wr));
        EXPECT_TRUE(test::same_bits(
            *srs_variance_assoc_of(kind, *p.y, *p.x, *p.w, m, taylor::SrsWithoutReplacement{1e4}), wor));
      }
  }
}

}  // namespace
}  // namespace qel::estimation::association
