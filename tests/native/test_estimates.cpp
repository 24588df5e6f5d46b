/*
 * Tests the Taylor point estimates, the linearization score columns and the SRS variances read
 * from Float64 and Boolean views. all_ops wraps every function as an Op that takes the four views
 * and returns numbers, so the generic tests can run each operation the same way. random_data and
 * Data build row vectors, and run turns them into one-chunk or several-chunk columns before
 * calling an Op. The generic tests check that chunking changes no bit and that incomplete rows act
 * as if removed. Focused tests check zero sums, row alignment of numerators and denominators, SRS
 * variance cases, reference parsing, weighted_s2 and cont_pair.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "estimation/readers.hpp"
#include "estimation/taylor/point_estimates.hpp"
#include "estimation/taylor/scores.hpp"
#include "estimation/taylor/srs.hpp"
#include "taylor_util.hpp"

namespace qel::estimation::taylor {
namespace {

using test::OptB;
using test::OptD;
// Marks the cases whose expected result is NaN. These are compared with isnan, since NaN never
// equals itself.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// kWr and kWor carry no population total, and wor(n) carries total n.
const SrsReference kWr = SrsWithReplacement{};
const SrsReference kWor = SrsWithoutReplacement{};
SrsReference wor(double n) { return SrsWithoutReplacement{n}; }

// Every operation as a function of (y, x, w, mask) returning its numbers: a score column's
// values (missing scores as NaN marked by a flag value) or one number.
struct Views {
  // The fields are references, so the views must outlive any Views built from them.
  const frame::Float64View& y;
  const frame::Float64View& x;
  const frame::Float64View& w;
  const frame::BoolView& m;
};
using Op = std::function<std::vector<double>(const Views&)>;

// A missing score is written as -12345.678 rather than dropped, so the vector keeps one entry per
// row and the missing rows can be checked by position.
std::vector<double> column_values(const frame::Column& c) {
  std::vector<double> out;
  test::fview(c).for_each([&](std::int64_t, double v, bool ok) { out.push_back(ok ? v : -12345.678); });
  return out;
}
template <class R>
std::vector<double> value_or_marker(const R& r) {
  return r ? std::vector<double>{*r} : std::vector<double>{-999.0};
}

// Each SRS variance is called with one fixed reference: wor(1e4) for some operations and kWr for
// the others.
std::vector<std::pair<const char*, Op>> all_ops() {
  return {
      {"scores_mean", [](const Views& v) { auto r = scores_mean(v.y, v.w); return r ? column_values(*r) : std::vector<double>{}; }},
      {"scores_mean_arr", [](const Views& v) { auto r = scores_mean_arr(v.y, v.w); return r ? *r : std::vector<double>{}; }},
      {"scores_total", [](const Views& v) { return column_values(scores_total(v.y, v.w)); }},
      {"scores_ratio", [](const Views& v) { auto r = scores_ratio(v.y, v.x, v.w); return r ? column_values(*r) : std::vector<double>{}; }},
      {"scores_mean_domain", [](const Views& v) { return column_values(scores_mean_domain(v.y, v.w, v.m)); }},
      {"scores_ratio_domain", [](const Views& v) { return column_values(scores_ratio_domain(v.y, v.x, v.w, v.m)); }},
      {"scores_total_domain", [](const Views& v) { return column_values(scores_total_domain(v.y, v.w, v.m)); }},
      {"scores_total_arr", [](const Views& v) { return scores_total_arr(v.y, v.w); }},
      {"scores_ratio_arr", [](const Views& v) { auto r = scores_ratio_arr(v.y, v.x, v.w); return r ? *r : std::vector<double>{}; }},
      {"scores_mean_domain_arr", [](const Views& v) { return scores_mean_domain_arr(v.y, v.w, v.m); }},
      {"scores_ratio_domain_arr", [](const Views& v) { return scores_ratio_domain_arr(v.y, v.x, v.w, v.m); }},
      {"scores_total_domain_arr", [](const Views& v) { return scores_total_domain_arr(v.y, v.w, v.m); }},
      {"pe_mean", [](const Views& v) { return value_or_marker(point_estimate_mean(v.y, v.w)); }},
      {"pe_ratio", [](const Views& v) { return value_or_marker(point_estimate_ratio(v.y, v.x, v.w)); }},
      {"pe_total", [](const Views& v) { return std::vector<double>{point_estimate_total(v.y, v.w)}; }},
      {"pe_mean_domain", [](const Views& v) { return value_or_marker(point_estimate_mean_domain(v.y, v.w, v.m)); }},
      {"pe_ratio_domain", [](const Views& v) { return value_or_marker(point_estimate_ratio_domain(v.y, v.x, v.w, v.m)); }},
      {"pe_total_domain", [](const Views& v) { return std::vector<double>{point_estimate_total_domain(v.y, v.w, v.m)}; }},
      {"srs_mean", [](const Views& v) { return std::vector<double>{srs_variance_mean(v.y, v.w, wor(1e4))}; }},
      {"srs_total", [](const Views& v) { return std::vector<double>{srs_variance_total(v.y, v.w, kWr)}; }},
      {"srs_ratio", [](const Views& v) { return std::vector<double>{srs_variance_ratio(v.y, v.x, v.w, wor(1e4))}; }},
      {"srs_mean_domain", [](const Views& v) { return std::vector<double>{srs_variance_mean_domain(v.y, v.w, v.m, kWr)}; }},
      {"srs_total_domain", [](const Views& v) { return std::vector<double>{srs_variance_total_domain(v.y, v.w, v.m, wor(1e4))}; }},
      {"srs_ratio_domain", [](const Views& v) { return std::vector<double>{srs_variance_ratio_domain(v.y, v.x, v.w, v.m, kWr)}; }},
  };
}

struct Data {
  std::vector<OptD> y, x, w;
  std::vector<OptB> m;
};

// y is normal with mean 3 and scale 10, and x is uniform in [0.1, 3). The domain flag is missing
// on rows where i % 7 == 2 and is otherwise true about two times in three.
Data random_data(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g;
  std::uniform_real_distribution<double> u(0.1, 3.0);
  Data d;
  for (std::size_t i = 0; i < n; ++i) {
    d.y.push_back(g(rng) * 10 + 3);
    d.x.push_back(u(rng));
    // A zero weight is checked before a negative one. Row 3 gets -0.5 (3 % 17 == 3), row 5 gets 0,
    // and row 18 gets 0 (18 % 13 == 5).
    d.w.push_back(i % 13 == 5 ? 0.0 : (i % 17 == 3 ? -0.5 : u(rng)));
    d.m.push_back(i % 7 == 2 ? std::nullopt : OptB(rng() % 3 != 0));
  }
  return d;
}

// An empty cut builds each Float64 column as one chunk, and otherwise as the chunks cut describes.
// The domain column is always one chunk.
std::vector<double> run(const Op& op, const Data& d, const std::vector<std::size_t>& cut) {
  const auto n = d.y.size();
  const auto y = cut.empty() ? test::f64("y", d.y) : test::split_f64("y", d.y, cut);
  const auto x = cut.empty() ? test::f64("x", d.x) : test::split_f64("x", d.x, cut);
  const auto w = cut.empty() ? test::f64("w", d.w) : test::split_f64("w", d.w, cut);
  const auto m = test::bools("m", d.m);
  (void)n;
  // The views point into the local columns, and op finishes before those columns go out of scope.
  const auto yv = test::fview(y), xv = test::fview(x), wv = test::fview(w);
  const auto mv = test::bview(m);
  return op(Views{yv, xv, wv, mv});
}

// Values in one chunk without missing values (buffers read in place) and the same values in
// three chunks (read row by row) give bit-identical results, for every operation.
TEST(Estimates, OneChunkAndChunkedAreBitIdentical) {
  const Data d = random_data(101, 1);
  for (const auto& [name, op] : all_ops()) {
    const auto fast = run(op, d, {});
    // The cut lengths 40, 1 and 60 add up to the 101 rows and include a one-row chunk.
    const auto general = run(op, d, {40, 1, 60});
    EXPECT_FALSE(fast.empty()) << name;
    EXPECT_TRUE(test::same_bits(fast, general)) << name;
  }
}

// Missing values drop rows: the numbers equal those of the data with the incomplete rows
// removed, to the bit (same rows, same order), and incomplete rows score missing (whole
// sample) or 0 (domains).
TEST(Estimates, IncompleteRowsLeftOutEverywhere) {
  Data d = random_data(60, 2);
  // Every row is set to be in the domain, so only the missing y, x or w values remove rows.
  for (std::size_t i = 0; i < 60; ++i) d.m[i] = true;
  Data holes = d;
  std::vector<std::size_t> drop;
  for (std::size_t i = 0; i < 60; ++i) {
    // Holes fall on rows where i % 9 == 1 for y, i % 11 == 4 for x and i % 8 == 6 for w. Some rows
    // are hit by more than one pattern.
    if (i % 9 == 1) holes.y[i] = std::nullopt;
    if (i % 11 == 4) holes.x[i] = std::nullopt;
    if (i % 8 == 6) holes.w[i] = std::nullopt;
  }
  Data complete;
  std::vector<char> kept(60, 0);
  // complete keeps the rows where all three values are present. It is the reference for the ratio
  // family, which reads x.
  for (std::size_t i = 0; i < 60; ++i)
    if (holes.y[i] && holes.x[i] && holes.w[i]) {
      kept[i] = 1;
      for (auto [from, to] : {std::pair{&d.y, &complete.y}, std::pair{&d.x, &complete.x}, std::pair{&d.w, &complete.w}})
        to->push_back((*from)[i]);
      complete.m.push_back(true);
    }
  // Every name must belong to one family, or the loop skips it. That leaves out srs_total and
  // srs_ratio.
  const std::set<std::string> ratio_family{"scores_ratio",    "scores_ratio_arr", "pe_ratio", "scores_ratio_domain",
                                           "scores_ratio_domain_arr", "pe_ratio_domain", "srs_ratio_domain"};
  const std::set<std::string> mean_family{
      "scores_mean",      "scores_mean_arr",  "scores_total",     "scores_total_arr", "pe_mean",
      "pe_total",         "scores_mean_domain", "scores_mean_domain_arr", "scores_total_domain",
      "scores_total_domain_arr", "pe_mean_domain", "pe_total_domain", "srs_mean", "srs_mean_domain",
      "srs_total_domain"};
  for (const auto& [name, op] : all_ops()) {
    const bool ratio = ratio_family.count(name) > 0;
    if (!ratio && !mean_family.count(name)) continue;  // srs_total, srs_ratio read a missing value as 0
    // Means and totals do not look at x: give them complete x so only y and w drop rows.
    Data h = holes;
    Data c;
    // Means and totals get x back in full, and their reference keeps the rows where both y and w
    // are present.
    if (!ratio) {
      h.x = d.x;
      for (std::size_t i = 0; i < 60; ++i)
        if (h.y[i] && h.w[i]) {
          c.y.push_back(d.y[i]);
          c.x.push_back(d.x[i]);
          c.w.push_back(d.w[i]);
          c.m.push_back(true);
        }
    } else {
      c = complete;
    }
    const auto with_holes = run(op, h, {});
    const auto without = run(op, c, {});
    // Single-number operations must match the compacted data bit for bit.
    if (with_holes.size() == 1) {
      EXPECT_TRUE(test::same_bits(with_holes, without)) << name;
      continue;
    }
    std::vector<double> kept_scores;
    // Domain operations and the _arr variants fill an incomplete row with 0. Whole-sample score
    // columns mark it missing.
    const bool domain = std::string(name).find("domain") != std::string::npos;
    for (std::size_t i = 0; i < 60; ++i) {
      const bool ok = ratio ? (h.y[i] && h.x[i] && h.w[i]) : (h.y[i] && h.w[i]);
      if (ok)
        kept_scores.push_back(with_holes[i]);
      else if (std::string(name).ends_with("_arr") || domain)
        EXPECT_EQ(with_holes[i], 0.0) << name << " row " << i;
      else
        EXPECT_EQ(with_holes[i], -12345.678) << name << " row " << i;  // missing score
    }
    // The scores of kept rows, in row order, must equal the scores computed on the compacted data.
    EXPECT_TRUE(test::same_bits(kept_scores, without)) << name;
  }
}

TEST(Estimates, ZeroSumsFailOrGiveZeros) {
  const auto y = test::f64("y", {1, 2, 3});
  // Under weights of 1 the x values sum to 1 - 1 + 0 = 0, so the whole-sample ratio fails.
  const auto x = test::f64("x", {1, -1, 0});
  const auto w0 = test::f64("w", {0, 0, 0});
  const auto w = test::f64("w", {1, 1, 1});
  // No row is in the domain, because a missing flag counts as outside.
  const auto none = test::bools("m", {false, std::nullopt, false});
  const auto yv = test::fview(y), xv = test::fview(x), w0v = test::fview(w0), wv = test::fview(w);
  const auto nv = test::bview(none);
  // Whole-sample means with zero total weight fail, while the total is simply 0.
  EXPECT_EQ(scores_mean(yv, w0v).error().display(), "Sum of weights is zero");
  EXPECT_EQ(scores_mean_arr(yv, w0v).error().display(), "Sum of weights is zero");
  EXPECT_EQ(point_estimate_mean(yv, w0v).error().display(), "Sum of weights is zero");
  EXPECT_EQ(point_estimate_total(yv, w0v), 0.0);
  // A domain mean with zero domain weight gives a column of zeros, not an error.
  EXPECT_EQ(column_values(scores_mean_domain(yv, w0v, test::bview(test::bools("m", {true, true, true})))),
            (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(scores_ratio(yv, xv, wv).error().display(), "Weighted sum of denominator (x) is zero");
  EXPECT_EQ(point_estimate_ratio(yv, xv, wv).error().display(), "Weighted sum of denominator (x) is zero");
  EXPECT_EQ(column_values(scores_ratio_domain(yv, xv, wv, test::bview(test::bools("m", {true, true, true})))),
            (std::vector<double>{0, 0, 0}));
  // The point estimates for a domain mean or ratio fail on an empty domain, while the domain total
  // and its scores give zeros.
  EXPECT_EQ(point_estimate_mean_domain(yv, wv, nv).error().display(), "Sum of weights is zero in domain");
  EXPECT_EQ(point_estimate_ratio_domain(yv, xv, wv, nv).error().display(),
            "Weighted sum of denominator (x) is zero in domain");
  EXPECT_EQ(point_estimate_total_domain(yv, wv, nv), 0.0);
  EXPECT_EQ(column_values(scores_total_domain(yv, wv, nv)), (std::vector<double>{0, 0, 0}));
  const auto e = test::f64("e", {});
  // On empty columns the mean fails on its zero weight sum, and the total returns an empty column.
  EXPECT_EQ(scores_mean(test::fview(e), test::fview(e)).error().display(), "Sum of weights is zero");
  EXPECT_EQ(scores_total(test::fview(e), test::fview(e)).length(), 0);
}

// D2: a row without its value leaves the domain mean's weight sum, and a ratio's numerator and
// denominator are summed over the same rows.
TEST(Estimates, NumeratorAndDenominatorOverTheSameRows) {
  const auto y = test::f64("y", {2, std::nullopt, 4, 6});
  const auto w = test::f64("w", {1, 5, 1, 1});
  const auto all = test::bools("m", {true, true, true, std::nullopt});
  // Domain rows 0..2; row 1 lacks y: mean (2 + 4) / 2 = 3, not 6 / 7.
  EXPECT_EQ(*point_estimate_mean_domain(test::fview(y), test::fview(w), test::bview(all)), 3.0);
  // Rows 0, 2 and 3 give (2 + 4 + 6) / 3 = 4. Row 1, with weight 5, is left out because its y is
  // missing.
  EXPECT_EQ(*point_estimate_mean(test::fview(y), test::fview(w)), 4.0);
  // Ratio: y missing in row 1, x missing in row 2: both rows out of N and D.
  const auto x = test::f64("x", {1, 1, std::nullopt, 2});
  EXPECT_EQ(*point_estimate_ratio(test::fview(y), test::fview(x), test::fview(w)), (2.0 + 6.0) / (1.0 + 2.0));
  const auto m = test::bools("m", {true, true, true, false});
  // Row 3 is outside the domain, row 1 lacks y and row 2 lacks x, so only row 0 is left: 2 / 1 =
  // 2.
  EXPECT_EQ(*point_estimate_ratio_domain(test::fview(y), test::fview(x), test::fview(w), test::bview(m)), 2.0);
}

TEST(Estimates, ScoresProperties) {
  const Data d = random_data(50, 4);
  const auto y = test::f64("y", d.y), w = test::f64("w", d.w);
  const auto yv = test::fview(y), wv = test::fview(w);
  // The weighted mean scores sum to zero, even with the zero and negative weights of random_data.
  const auto z = *scores_mean_arr(yv, wv);
  double s = 0;
  for (const double v : z) s += v;
  EXPECT_NEAR(s, 0.0, 1e-12);
  const auto t = test::bools("m", std::vector<OptB>(50, true));
  // With every row in the domain, the domain scores equal the whole-sample ones bit for bit.
  EXPECT_TRUE(test::same_bits(column_values(scores_mean_domain(yv, wv, test::bview(t))), z));
  EXPECT_TRUE(test::same_bits(column_values(scores_total_domain(yv, wv, test::bview(t))), column_values(scores_total(yv, wv))));
  EXPECT_EQ(scores_mean(yv, wv)->name(), "scores");
}

struct SrsCase {
  const char* name;
  std::vector<OptD> y, w;
  SrsReference ref;
  double want;
};

TEST(SrsVariance, MeanCases) {
  // For y = 1 and 3 with weights of 1, s2 is 2 and the with-replacement variance of the mean is s2
  // / n = 1. With N = 1000 it is scaled by 1 - 2/1000 = 0.998. In the zero-and-negative-weights
  // case, dropping the rows with weight 0 and weight -2 leaves that same pair.
  const std::vector<SrsCase> cases{
      {"one kept row", {1, 3}, {1, 0}, kWr, kNaN},
      {"two rows wr", {1, 3}, {1, 1}, kWr, 1.0},
      {"wor, N = W = n", {1, 3}, {1, 1}, kWor, kNaN},
      {"wor with N", {1, 3}, {1, 1}, wor(1000), 0.998},
      {"N below n", {1, 3, 4}, {1, 1, 1}, wor(2), kNaN},
      {"zero and negative weights dropped", {1, 100, 3, -50}, {1, 0, 1, -2}, kWr, 1.0},
      {"missing y dropped", {1, std::nullopt, 3}, {1, 2, 1}, kWr, 1.0},
  };
  for (const auto& c : cases) {
    const auto y = test::f64("y", c.y), w = test::f64("w", c.w);
    const double got = srs_variance_mean(test::fview(y), test::fview(w), c.ref);
    if (std::isnan(c.want))
      EXPECT_TRUE(std::isnan(got)) << c.name;
    else
      EXPECT_NEAR(got, c.want, 1e-12) << c.name;
  }
  // Ten rows of weight 1 with N = 1000: factor 0.99.
  std::vector<OptD> y10, w10(10, 1.0);
  for (int i = 0; i < 10; ++i) y10.push_back(i);
  const auto y = test::f64("y", y10), w = test::f64("w", w10);
  // Ten rows give the ratio 1 - 10/1000 = 0.99 between the without- and with-replacement
  // variances.
  EXPECT_NEAR(srs_variance_mean(test::fview(y), test::fview(w), wor(1000)) / srs_variance_mean(test::fview(y), test::fview(w), kWr),
              0.99, 1e-12);
  // Through the plain-vector overload, weights 2 and 2 give the same 1.0 as weights 1 and 1.
  EXPECT_TRUE(test::same_bits(srs_variance_mean(std::vector<double>{1, 3}, std::vector<double>{2, 2}, kWr), 1.0));
}

TEST(SrsVariance, TotalRatioAndDomainKeepRules) {
  // The total keeps a row with missing y as 0 with its weight; the domain total drops it.
  const auto y = test::f64("y", {1, std::nullopt, 3});
  const auto y0 = test::f64("y", {1, 0, 3});
  const auto w = test::f64("w", {1, 2, 1});
  const auto m = test::bools("m", {true, true, true});
  EXPECT_TRUE(test::same_bits(srs_variance_total(test::fview(y), test::fview(w), kWr),
                              srs_variance_total(test::fview(y0), test::fview(w), kWr)));
  const auto y2 = test::f64("y", {1, 3}), w2 = test::f64("w", {1, 1});
  EXPECT_TRUE(test::same_bits(srs_variance_total_domain(test::fview(y), test::fview(w), test::bview(m), kWr),
                              srs_variance_total(test::fview(y2), test::fview(w2), kWr)));
  // W = 4, n = 3, s2(y) of 1, 0, 3 with shares .25, .5, .25: ybar 1, s2 = 1.5 * (0 + .5 + 1) = 2.25
  EXPECT_NEAR(srs_variance_total(test::fview(y), test::fview(w), kWr), 16.0 / 3.0 * 2.25, 1e-12);
  const auto x0 = test::f64("x", {0, 0, 0});
  // An all-zero x gives a zero denominator, and the ratio variance is NaN.
  EXPECT_TRUE(std::isnan(srs_variance_ratio(test::fview(y0), test::fview(x0), test::fview(w), kWr)));
  // A ratio of y = 2x has no residual variance.
  const auto x = test::f64("x", {1, 2, 5}), y3 = test::f64("y", {2, 4, 10});
  // When y is exactly 2x, every residual is zero.
  EXPECT_NEAR(srs_variance_ratio(test::fview(y3), test::fview(x), test::fview(w), kWr), 0.0, 1e-15);
}

TEST(SrsReference, Parse) {
  // A population total with no name gives wor with that total. "wor" without a total carries none,
  // and "wr" ignores the total. Names must match exactly, letter case included.
  const auto a = parse_srs_ref(std::nullopt, 5000.0);
  ASSERT_TRUE(a && std::holds_alternative<SrsWithoutReplacement>(*a));
  EXPECT_EQ(std::get<SrsWithoutReplacement>(*a).population_total, 5000.0);
  EXPECT_FALSE(std::get<SrsWithoutReplacement>(*parse_srs_ref("wor", std::nullopt)).population_total.has_value());
  EXPECT_TRUE(std::holds_alternative<SrsWithReplacement>(*parse_srs_ref("wr", 5000.0)));
  for (const char* bad : {"WR", "Wor", " wr", "wr ", ""})
    EXPECT_EQ(parse_srs_ref(std::string(bad), std::nullopt).error().display(),
              std::string("unknown deff reference '") + bad + "'; expected 'wor' or 'wr'");
}

TEST(WeightedS2, Cases) {
  EXPECT_TRUE(std::isnan(weighted_s2(std::vector<double>{4}, std::vector<double>{1})));
  // The weighted mean is 1, and the weighted squared deviations sum to 1. The factor n / (n - 1) =
  // 2 then gives 2.
  EXPECT_EQ(weighted_s2(std::vector<double>{0, 2}, std::vector<double>{0.5, 0.5}), 2.0);
  // The factor uses the length of the values; pairs stop at the shorter slice.
  EXPECT_EQ(weighted_s2(std::vector<double>{0, 2, 100}, std::vector<double>{0.5, 0.5}), 1.5);
}

TEST(ContPair, OnlyOneChunkWithoutMissing) {
  // cont_pair returns both slices only when each view is one chunk with no missing value. A
  // missing value or a second chunk on either side gives nullopt.
  const auto a = test::f64("a", {1, 2}), b = test::f64("b", {3, 4});
  const auto nb = test::f64("b", {3, std::nullopt});
  const auto cb = test::split_f64("b", {3, 4}, {1, 1});
  const auto p = cont_pair(test::fview(a), test::fview(b));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->second[1], 4.0);
  EXPECT_FALSE(cont_pair(test::fview(a), test::fview(nb)).has_value());
  EXPECT_FALSE(cont_pair(test::fview(cb), test::fview(a)).has_value());
}

}  // namespace
}  // namespace qel::estimation::taylor
