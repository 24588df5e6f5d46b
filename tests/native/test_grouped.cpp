// Grouped estimates formed for all groups at once against the domain routines run group by group
// on the groups' masks: the same numbers bit for bit, on every kind of design.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include <gtest/gtest.h>

#include "estimation/basics.hpp"
#include "estimation/design_args.hpp"
#include "estimation/strings.hpp"
#include "estimation/taylor/degrees_of_freedom.hpp"
#include "estimation/taylor/design.hpp"
#include "estimation/taylor/grouped_quantile.hpp"
#include "estimation/taylor/groups.hpp"
#include "estimation/taylor/point_estimates.hpp"
#include "estimation/taylor/scores.hpp"
#include "estimation/taylor/srs.hpp"
#include "estimation/taylor/variance.hpp"
#include "estimation/taylor_calls/compute.hpp"
#include "estimation/taylor_calls/prop.hpp"
#include "frame_values.hpp"
#include "taylor_util.hpp"

namespace qel::estimation::taylor_calls {
namespace {

using frame::TypeId;
using test::OptD;
using test::OptS;

// One without-replacement reference goes to every grouped call and every reference routine, so
// both sides form their SRS variances and design effects under the same rule.
const taylor::SrsReference kWor = taylor::SrsWithoutReplacement{};

// Six strata of 1-4 PSUs (the last a singleton) of 2-3 SSUs, PSUs numbered within strata; missing
// values in y, x, w, the category k and the by-column, zero weights; with `odd` a NaN and an
// infinite weight. Rows in design order, or shuffled (no runs of PSUs); with `cut` every numeric
// column in three chunks.
frame::Frame survey(bool shuffled, bool cut, bool odd = false) {
  // Fixed seed, so every call draws the same values; the same generator is then passed on to the
  // row placement after all values are drawn.
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<OptD> y, x, w, s, p, ss, f, f2, c;
  std::vector<OptS> g, cat;
  const char* labels[] = {"b", "a", "d", "c"};
  // The level texts are not listed in byte order, so code order cannot come from listing order.
  const char* cats[] = {"lo", "mid", "hi", "10"};
  for (int h = 0; h < 6; ++h) {
    // Strata 0 to 4 get 2, 3, 4, 2 and 3 PSUs from 2 + h % 3, and stratum 5 gets one, the
    // singleton that the singleton-adjusted case exercises.
    const int n_psu = h == 5 ? 1 : 2 + h % 3;
    for (int j = 1; j <= n_psu; ++j)
      for (int r = 0; r < 12 + 5 * j; ++r) {
        // PSU j holds 12 + 5j rows, so 17, 22, 27 or 32, split into SSUs 1 to 3 by r % 3.
        s.push_back(h);
        p.push_back(j);
        ss.push_back(1 + r % 3);
        // The first-stage fpc falls with the stratum, from 0.95 in stratum 0 to 0.70 in stratum 5;
        // the second-stage one falls with the PSU number, from 0.9 for PSU 1 to 0.6 for PSU 4.
        f.push_back(1.0 - 0.05 * (h + 1));
        f2.push_back(1.0 - 0.1 * j);
        // About 3% of weights are missing, about 5% of the rest are zero, and the others lie in
        // [1, 21). Each ternary branch draws afresh, so the shares are only approximate.
        w.push_back(u(rng) < 0.03 ? OptD() : u(rng) < 0.05 ? OptD(0.0) : OptD(1 + 20 * u(rng)));
        // y rises by 2 per PSU number, so PSUs within a stratum differ in level.
        y.push_back(u(rng) < 0.06 ? OptD() : OptD(40 + 8 * u(rng) + 2 * j));
        x.push_back(u(rng) < 0.04 ? OptD() : OptD(1 + 4 * u(rng)));
        // The calibration cell alternates 0 and 1 within each PSU, so every PSU has rows in both
        // cells.
        c.push_back(static_cast<double>(r % 2));
        // The group labels are not in sorted order, so first-appearance order and sorted order
        // differ.
        g.push_back(u(rng) < 0.05 ? OptS() : OptS(labels[rng() % 4]));
        cat.push_back(u(rng) < 0.05 ? OptS() : OptS(cats[rng() % 4]));
      }
  }
  // The odd weights sit at design-order rows 3 and 40, before any shuffle; row 3 lies in stratum
  // 0, PSU 1, and row 40 in stratum 1, PSU 1, whose rows are 39 to 55.
  if (odd) {
    w[3] = std::numeric_limits<double>::quiet_NaN();
    w[40] = std::numeric_limits<double>::infinity();
  }
  // Strata hold 39, 66, 98, 39, 66 and 17 rows, so n is 325.
  const std::size_t n = y.size();
  // A category of 11 levels, more than the grouped proportions sum side by side in one pass.
  std::mt19937_64 rng11(29);
  // Drawn from its own generator, so adding this column leaves the other columns' values and the
  // row placement unchanged.
  std::vector<OptS> many;
  for (std::size_t i = 0; i < n; ++i)
    many.push_back(u(rng11) < 0.05 ? OptS() : OptS("m" + std::to_string(rng11() % 11)));
  // One placement object builds every column, so the columns are built from the same shuffle and
  // chunking setting.
  const test::PlacedRows placed(n, shuffled, cut, rng);
  auto pick = [&](const auto& v) { return placed.pick(v); };
  auto num = [&](const std::string& name, const std::vector<OptD>& v) { return placed.num(name, v); };
  auto in = [&](const std::string& name, const std::vector<OptD>& v) { return placed.in(name, v); };
  return test::make_frame({num("y", y), num("x", x), num("w", w), in("s", s), in("p", p), in("u", ss), num("f", f),
                           num("f2", f2), in("c", c), test::strs("g", pick(g)), test::strs("k", pick(cat)),
                           test::strs("k11", pick(many))});
}

// The design of the named columns, with the sweep installed.
taylor::TaylorDesign design_of(const frame::Frame& f, const DesignArgs& a, const std::optional<CalibSweep>& sweep) {
  // A missing name gives a null pointer for that part of the design; a named column is
  // dereferenced unchecked, so it must exist.
  auto opt = [&](const std::optional<std::string>& name) { return name ? *f.column(*name) : nullptr; };
  std::optional<frame::Float64View> fpc, fpc2;
  // The views are kept in locals outside the call so the pointers handed to build_taylor_design
  // point at live objects for its whole duration.
  if (a.fpc_col) fpc = *f.f64(*a.fpc_col);
  if (a.fpc_ssu_col) fpc2 = *f.f64(*a.fpc_ssu_col);
  // The build result is dereferenced unchecked, so every case's arguments must form a valid
  // design; the sweep, nullopt included, is handed to with_calib as given.
  return std::move(*taylor::build_taylor_design(opt(a.strata_col), opt(a.psu_col), opt(a.ssu_col), fpc ? &*fpc : nullptr,
                                                fpc2 ? &*fpc2 : nullptr, a.singleton_method))
      .with_calib(sweep);
}

// The reference numbers of the rows, one estimate at a time on its domain's mask.
struct Reference {
  // One entry per output row, in the order the grouped call must emit them; scores are kept so the
  // covariance of all rows can be formed at the end.
  std::vector<double> est, var, deff, cov;
  std::vector<std::uint32_t> df, n;
  std::vector<std::vector<double>> scores;

  void add(double e, std::vector<double> z, double srs, const taylor::TaylorDesign& d, const frame::Float64View& w,
           const frame::BoolView& mask) {
    // Each row's variance, design effect, degrees of freedom and count come from one domain call
    // on that row's mask, with the full design.
    const double v = taylor::taylor_variance_apply(z, d);
    est.push_back(e);
    var.push_back(v);
    deff.push_back(design_effect(v, srs));
    df.push_back(taylor::degrees_of_freedom_from_design(w, d, &mask));
    n.push_back(static_cast<std::uint32_t>(count_true(mask)));
    scores.push_back(std::move(z));
  }
  // Rvalue-qualified, so it can be called only on an object being given up, after the last add; k
  // estimates give a k-by-k covariance, flattened row by row into k*k entries.
  Reference&& finish(const taylor::TaylorDesign& d) && {
    for (const auto& row : taylor::taylor_covariance_apply(scores, d)) cov.insert(cov.end(), row.begin(), row.end());
    return std::move(*this);
  }
};

// The domain routines on every group's mask, the groups in order of first appearance.
Reference reference(Estimator kind, const frame::Frame& f, const DesignArgs& a, const std::optional<CalibSweep>& sweep) {
  // The design is rebuilt from the same arguments, so the reference shares nothing with the
  // grouped call but the frame.
  const taylor::TaylorDesign d = design_of(f, a, sweep);
  const auto y = *f.f64("y");
  const auto x = *f.f64("x");
  const auto w = *f.f64("w");
  const auto by = *f.str("g");
  const auto uniq = *frame::unique(**f.column("g"));
  Reference r;
  // A row whose group label is missing matches no label, so it enters no domain's mask.
  for (const std::string& label : collect_non_null_strings(*uniq.str())) {
    const frame::Column mc = frame::equal_mask(by, label);
    const auto mask = *mc.boolean();
    // The mean and ratio point estimates are optional and dereferenced unchecked, so every group
    // here must yield one; the total is a plain value.
    switch (kind) {
      case Estimator::Mean:
        r.add(*taylor::point_estimate_mean_domain(y, w, mask), taylor::scores_mean_domain_arr(y, w, mask),
              taylor::srs_variance_mean_domain(y, w, mask, kWor), d, w, mask);
        break;
      case Estimator::Total:
        r.add(taylor::point_estimate_total_domain(y, w, mask), taylor::scores_total_domain_arr(y, w, mask),
              taylor::srs_variance_total_domain(y, w, mask, kWor), d, w, mask);
        break;
      case Estimator::Ratio:
        r.add(*taylor::point_estimate_ratio_domain(y, x, w, mask), taylor::scores_ratio_domain_arr(y, x, w, mask),
              taylor::srs_variance_ratio_domain(y, x, w, mask, kWor), d, w, mask);
        break;
    }
  }
  return std::move(r).finish(d);
}

// The domain mean of every level's indicator of category `cat` in every group, group-major.
Reference prop_reference(const frame::Frame& f, const std::string& cat, const DesignArgs& a,
                         const std::optional<CalibSweep>& sweep) {
  const taylor::TaylorDesign d = design_of(f, a, sweep);
  const auto w = *f.f64("w");
  const auto by = *f.str("g");
  // Levels are coded once over the whole frame, so every group gets a row for every level, even
  // one absent from it; 4 groups and 11 levels give 44 rows.
  const CodedCategory coded = code_category(*f.str(cat));
  const auto uniq = *frame::unique(**f.column("g"));
  Reference r;
  for (const std::string& label : collect_non_null_strings(*uniq.str())) {
    const frame::Column mc = frame::equal_mask(by, label);
    const auto mask = *mc.boolean();
    for (std::size_t l = 0; l < coded.levels.size(); ++l) {
      // Each level's indicator is a float column, and its domain mean is that level's proportion
      // in the group.
      const frame::Column ic = level_indicator(coded.codes, static_cast<std::uint32_t>(l), true);
      const auto ind = *ic.f64();
      r.add(*taylor::point_estimate_mean_domain(ind, w, mask), taylor::scores_mean_domain_arr(ind, w, mask),
            taylor::srs_variance_mean_domain(ind, w, mask, kWor), d, w, mask);
    }
  }
  return std::move(r).finish(d);
}

using test::f64_of;
using test::u32_of;

DesignArgs design(std::initializer_list<std::pair<const char*, const char*>> cols) {
  // Every design is weighted by w.
  DesignArgs a;
  a.weight_col = "w";
  for (const auto& [k, v] : cols) {
    const std::string key = k;
    // Any key other than strata, psu, ssu, fpc and fpc_ssu, such as single, sets the singleton
    // method.
    std::optional<std::string>* slot = key == "strata" ? &a.strata_col : key == "psu" ? &a.psu_col
                                       : key == "ssu"  ? &a.ssu_col : key == "fpc" ? &a.fpc_col
                                       : key == "fpc_ssu" ? &a.fpc_ssu_col : &a.singleton_method;
    *slot = v;
  }
  return a;
}

struct Case {
  const char* name;
  DesignArgs args;
  // Whether the shared poststratification sweep is installed on the design.
  bool calibrated;
};

const std::vector<Case>& design_cases() {
  // Built once. The calibrated case uses the same columns as the strata-and-psu case, so only the
  // sweep differs between them.
  static const std::vector<Case> cases = {
      {"none", design({}), false},
      {"strata", design({{"strata", "s"}}), false},
      {"psu", design({{"psu", "p"}, {"fpc", "f"}}), false},
      {"strata and psu", design({{"strata", "s"}, {"psu", "p"}}), false},
      {"singleton adjusted", design({{"strata", "s"}, {"psu", "p"}, {"fpc", "f"}, {"single", "adjust"}}), false},
      {"two stages", design({{"strata", "s"}, {"psu", "p"}, {"ssu", "u"}, {"fpc", "f"}, {"fpc_ssu", "f2"}}), false},
      {"calibrated", design({{"strata", "s"}, {"psu", "p"}}), true},
  };
  return cases;
}

void expect_same(const FrameWithCovariance& got, const Reference& want) {
  // Floats are compared by bit pattern, not within a tolerance, so a different summation order on
  // either side fails; df and n must be equal exactly.
  EXPECT_TRUE(test::same_bits(f64_of(got.frame, "est"), want.est));
  EXPECT_TRUE(test::same_bits(f64_of(got.frame, "var"), want.var));
  EXPECT_TRUE(test::same_bits(f64_of(got.frame, "deff"), want.deff));
  EXPECT_TRUE(test::same_bits(got.covariance, want.cov));
  EXPECT_EQ(u32_of(got.frame, "df"), want.df);
  EXPECT_EQ(u32_of(got.frame, "n"), want.n);
}

TEST(GroupedEstimates, MatchTheDomainRoutinesOnEveryDesign) {
  // Every layout (design order or shuffled, whole or in chunks) is crossed with every design case
  // and all three estimators.
  for (const bool shuffled : {false, true})
    for (const bool cut : {false, true}) {
      const frame::Frame f = survey(shuffled, cut);
      // Poststratification on cell c, starting from w; built once per frame and used only by the
      // calibrated case.
      const auto sweep = make_calib(f, "w", {.kind = "poststratification", .cells = std::vector<std::string>{"c"},
                                             .prev_wgt = "w"});
      ASSERT_TRUE(sweep.has_value());
      for (const Case& c : design_cases())
        for (const auto k : {Estimator::Mean, Estimator::Total, Estimator::Ratio}) {
          SCOPED_TRACE(std::string(c.name) + (shuffled ? " shuffled" : "") + (cut ? " chunked" : "") + " kind " +
                       std::to_string(static_cast<int>(k)));
          const std::optional<CalibSweep> s = c.calibrated ? sweep : std::nullopt;
          // Only the ratio takes x as its denominator; mean and total pass none.
          const auto got = compute_grouped(k, f, "y", k == Estimator::Ratio ? std::optional<std::string>("x") : std::nullopt,
                                           c.args, "g", kWor, s);
          ASSERT_TRUE(got.has_value()) << got.error().display();
          expect_same(*got, reference(k, f, c.args, s));
        }
    }
}

// The proportions of every level in every group, of a few levels and of many; with a NaN and an
// infinite weight too, whose terms reach every level of their group.
TEST(GroupedEstimates, ProportionsMatchTheMeansOfIndicatorsOnEveryDesign) {
  for (const bool shuffled : {false, true})
    for (const bool cut : {false, true})
      for (const bool odd : {false, true}) {
        // With odd set, a NaN and an infinite weight enter the frame, and every level's proportion
        // in their group must still match.
        const frame::Frame f = survey(shuffled, cut, odd);
        const auto sweep = make_calib(f, "w", {.kind = "poststratification", .cells = std::vector<std::string>{"c"},
                                               .prev_wgt = "w"});
        for (const Case& c : design_cases())
          for (const char* cat : {"k", "k11"}) {
            SCOPED_TRACE(std::string(c.name) + (shuffled ? " shuffled" : "") + (cut ? " chunked" : "") +
                         (odd ? " odd" : "") + " " + cat);
            const std::optional<CalibSweep> s = c.calibrated ? sweep : std::nullopt;
            const auto got = compute_prop_grouped(f, cat, c.args, "g", kWor, s);
            ASSERT_TRUE(got.has_value()) << got.error().display();
            expect_same(*got, prop_reference(f, cat, c.args, s));
          }
      }
}

// Woodruff quantiles of every group against quantiles_woodruff on each group's mask, at defined and
// undefined probabilities, under every rule.
TEST(GroupedEstimates, QuantilesMatchTheMaskedWoodruffRoutine) {
  // 0 and 1 are the ends of the range, while 1.5 and NaN lie outside it, so results at both
  // defined and undefined probabilities must match bit for bit.
  const std::vector<double> probs = {0.0, 0.1, 0.5, 0.9, 1.0, 1.5, std::numeric_limits<double>::quiet_NaN()};
  for (const bool shuffled : {false, true})
    for (const bool odd : {false, true}) {
      // Chunking is tied to odd here, so both chunked and whole frames are still covered with half
      // the layouts.
      const frame::Frame f = survey(shuffled, /*cut=*/odd, odd);
      const auto sweep = make_calib(f, "w", {.kind = "poststratification", .cells = std::vector<std::string>{"c"},
                                             .prev_wgt = "w"});
      const auto y = *f.f64("y");
      const auto w = *f.f64("w");
      const auto by = *f.str("g");
      // The codes and labels come from index_groups; each group's mask is rebuilt from its label
      // for the reference call.
      const auto groups = *taylor::index_groups(**f.column("g"));
      for (const Case& c : design_cases())
        for (const auto rule : {taylor::QelQuantileMethod::Lower, taylor::QelQuantileMethod::Linear,
                                taylor::QelQuantileMethod::Nearest}) {
          SCOPED_TRACE(std::string(c.name) + (shuffled ? " shuffled" : "") + (odd ? " odd" : ""));
          const taylor::TaylorDesign d = design_of(f, c.args, c.calibrated ? sweep : std::nullopt);
          // The result is indexed by group code, then by probability.
          const auto got = taylor::quantiles_woodruff_by_group(
              taylor::GroupedQuantileSample(y, w, groups.codes, groups.size(), probs, rule), d);
          ASSERT_EQ(got.size(), groups.size());
          for (std::uint32_t g = 0; g < groups.size(); ++g) {
            const frame::Column mc = frame::equal_mask(by, groups.labels[g]);
            const auto mask = *mc.boolean();
            const auto want = taylor::quantiles_woodruff(y, w, &mask, d, probs, rule);
            for (std::size_t k = 0; k < probs.size(); ++k)
              EXPECT_TRUE(test::same_bits(got[g][k].q, want[k].q) && test::same_bits(got[g][k].var, want[k].var) &&
                          test::same_bits(got[g][k].se, want[k].se))
                  << "group " << g << " prob " << k;
          }
        }
    }
}

// Groups long enough for each way of sorting a group's sample (the parallel sample sort, the radix
// sort of a run, the sort of a short run) give the masked routine's quantiles too.
TEST(GroupedEstimates, QuantilesOfLongAndShortGroups) {
  std::mt19937_64 rng(23);
  std::normal_distribution<double> nd(50.0, 10.0);
  const std::size_t n = 300'000;
  std::vector<OptD> y(n), w(n), s(n), p(n);
  std::vector<OptS> g(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The stratum changes every 30,000 rows, giving 10 strata, and the PSU every 1,000 rows, so
    // each stratum holds 30 PSUs.
    s[i] = static_cast<double>(i / 30'000);
    p[i] = static_cast<double>((i / 1'000) % 30);
    // Rounding to quarters gives many tied values.
    y[i] = std::round(nd(rng) * 4) / 4;  // ties
    w[i] = 1.0 + static_cast<double>(rng() % 50);
    const auto r = rng() % 1000;
    // r below 3 gives small, about 900 rows; 3 to 69 gives mid, about 20,100; the rest, about
    // 279,000, gives big.
    g[i] = r < 3 ? OptS("small") : r < 70 ? OptS("mid") : OptS("big");
  }
  const auto f = test::make_frame({test::f64("y", y), test::f64("w", w), test::ints("s", s, TypeId::Int64),
                                   test::ints("p", p, TypeId::Int64), test::strs("g", g)});
  // Strata and PSUs only: no second stage, no fpc and no singleton method.
  const auto d = *taylor::build_taylor_design(*f.column("s"), *f.column("p"), nullptr, nullptr, nullptr, std::nullopt);
  const auto yv = *f.f64("y");
  const auto wv = *f.f64("w");
  const auto groups = *taylor::index_groups(**f.column("g"));
  const std::vector<double> probs = {0.05, 0.5, 0.95};
  const auto got = taylor::quantiles_woodruff_by_group(
      taylor::GroupedQuantileSample(yv, wv, groups.codes, groups.size(), probs, taylor::QelQuantileMethod::Linear), d);
  for (std::uint32_t k = 0; k < groups.size(); ++k) {
    const frame::Column mc = frame::equal_mask(*f.str("g"), groups.labels[k]);
    const auto mask = *mc.boolean();
    const auto want = taylor::quantiles_woodruff(yv, wv, &mask, d, probs, taylor::QelQuantileMethod::Linear);
    for (std::size_t j = 0; j < probs.size(); ++j)
      EXPECT_TRUE(test::same_bits(got[k][j].q, want[j].q) && test::same_bits(got[k][j].var, want[j].var))
          << groups.labels[k] << " " << probs[j];
  }
}

}  // namespace
}  // namespace qel::estimation::taylor_calls
