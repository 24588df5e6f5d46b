// Woodruff triples on samples large enough for the parallel sort, against the definition
// computed directly: the usable pairs stably sorted by value, their running shares, the rule, the
// score vector and its design variance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "estimation/taylor/design.hpp"
#include "estimation/taylor/quantile_rule.hpp"
#include "estimation/taylor/variance.hpp"
#include "estimation/taylor/weighted_sort.hpp"
#include "estimation/taylor/woodruff.hpp"
#include "taylor_util.hpp"

namespace {

using namespace qel::estimation::taylor;
using qel::test::OptB;
using qel::test::OptD;
using qel::test::same_bits;
using M = QelQuantileMethod;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Computes the reference triples straight from the definition. A row counts when y and w are
// present and, with a mask, the mask entry is present and true; NaN values and zero or negative
// weights stay in. Running weights over the NaN-last stable sort are divided by their total W. No
// pairs, or a W not above 0 (NaN included), leaves every triple NaN, as does an undefined
// quantile. Scores use the full column views, and se is 0 unless V > 0.
std::vector<WoodruffTriple> direct(const std::vector<OptD>& y, const std::vector<OptD>& w, const std::vector<OptB>* mask,
                                   const qel::frame::Float64View& yv, const qel::frame::Float64View& wv,
                                   const qel::frame::BoolView* mv, const TaylorDesign& design,
                                   const std::vector<double>& probs, M method) {
  std::vector<ValueWeight> pairs;
  for (std::size_t i = 0; i < y.size(); ++i)
    if (y[i] && w[i] && (!mask || ((*mask)[i] && *(*mask)[i]))) pairs.push_back({*y[i], *w[i]});
  std::stable_sort(pairs.begin(), pairs.end(), [](const ValueWeight& a, const ValueWeight& b) {
    return a.value < b.value || (std::isnan(b.value) && !std::isnan(a.value));
  });
  std::vector<double> values, running;
  double run = 0.0;
  for (const ValueWeight& p : pairs) {
    values.push_back(p.value);
    run += p.weight;
    running.push_back(run);
  }
  const double W = run;
  std::vector<WoodruffTriple> out(probs.size(), WoodruffTriple{NaN, NaN, NaN});
  if (pairs.empty() || !(W > 0.0)) return out;
  std::vector<double> cdf;
  for (const double c : running) cdf.push_back(c / W);
  for (std::size_t k = 0; k < probs.size(); ++k) {
    const double q = weighted_quantile(values, cdf, method, probs[k]);
    if (std::isnan(q)) continue;
    const std::vector<double> z = scores_quantile_arr(yv, wv, mv, q, probs[k], W);
    const double V = taylor_variance_apply(z, design);
    out[k] = {q, V, V > 0.0 ? std::sqrt(V) : 0.0};
  }
  return out;
}

struct LargeCase {
  std::string name;
  bool missing;       // null values and weights: the general path
  bool masked;        // a domain mask
  bool sorted_psu;    // PSU codes in runs (sorted file) or scattered
  bool ties;          // values on a coarse grid, most of them tied
};

class QuantilesWoodruffLarge : public ::testing::TestWithParam<LargeCase> {};

// Twenty probabilities (more than one to a pass over the rows), duplicates and undefined ones
// among them; NaN values, zero and negative weights.
TEST_P(QuantilesWoodruffLarge, EqualsTheDirectComputationBitForBit) {
  // With sorted_psu, the stratum i·30 / n and the PSU (i·240 / n) mod 8 run in blocks along the
  // rows; otherwise both are drawn at random. The fpc falls with the stratum as 1 − 0.01h.
  const LargeCase& c = GetParam();
  const std::size_t n = 300'007;
  std::mt19937_64 gen(11);
  std::normal_distribution<double> normal(50.0, 10.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<OptD> y(n), w(n), strata(n), psu(n), fpc(n);
  std::vector<OptB> mask(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t h = c.sorted_psu ? i * 30 / n : gen() % 30;
    strata[i] = static_cast<double>(h);
    psu[i] = static_cast<double>(c.sorted_psu ? (i * 240 / n) % 8 : gen() % 8);
    fpc[i] = 1.0 - 0.01 * static_cast<double>(h);
    const double v = normal(gen);
    // The ties case rounds v / 4 to an integer, so most rows share a value with many others.
    y[i] = c.ties ? std::round(v / 4.0) : v;
    // About 1% NaN values, 2% zero weights and 1% negated half weights are drawn, and all of them
    // count as usable pairs by the definition.
    if (unit(gen) < 0.01) y[i] = NaN;
    w[i] = 1.0 + 20.0 * unit(gen);
    if (unit(gen) < 0.02) w[i] = 0.0;
    if (unit(gen) < 0.01) w[i] = -0.5 * *w[i];
    // The && short-circuits, so cases without missing values draw fewer numbers and see different
    // samples from the same seed.
    if (c.missing && unit(gen) < 0.03) y[i] = std::nullopt;
    if (c.missing && unit(gen) < 0.03) w[i] = std::nullopt;
    // The second draw runs only when the entry is not made null, and it gives true with
    // probability 0.7.
    mask[i] = unit(gen) < 0.02 ? std::nullopt : OptB(unit(gen) < 0.7);
  }
  const auto yc = qel::test::f64("y", y);
  const auto wc = qel::test::f64("w", w);
  const auto mc = qel::test::bools("m", mask);
  // Strata go in as a 32-bit and PSUs as a 64-bit integer column, so both code widths are built
  // into the design.
  const auto sc = qel::test::ints("s", strata, qel::frame::TypeId::Int32);
  const auto pc = qel::test::ints("p", psu, qel::frame::TypeId::Int64);
  const auto fc = qel::test::f64("f", fpc);
  const auto fv = qel::test::fview(fc);
  auto design = build_taylor_design(&sc, &pc, nullptr, &fv, nullptr, std::nullopt);
  ASSERT_TRUE(design.has_value());
  const auto yv = qel::test::fview(yc);
  const auto wv = qel::test::fview(wc);
  const auto mv = qel::test::bview(mc);
  const qel::frame::BoolView* m = c.masked ? &mv : nullptr;

  const std::vector<double> probs = {0.5,  0.25, 0.75, 0.0,  1.0,   0.5, 0.1,  0.9,   0.333, -0.1,
                                     NaN,  0.999, 0.01, 0.42, 0.58, 0.66, 0.05, 0.95, 1.5,   0.2};
  for (const M method : {M::Higher, M::Linear, M::Nearest}) {
    // The reference takes the optional vectors to choose pairs and the views to score rows,
    // matching what quantiles_woodruff reads.
    const auto want = direct(y, w, c.masked ? &mask : nullptr, yv, wv, m, *design, probs, method);
    const auto got = quantiles_woodruff(yv, wv, m, *design, probs, method);
    ASSERT_EQ(got.size(), probs.size());
    for (std::size_t k = 0; k < probs.size(); ++k) {
      EXPECT_TRUE(same_bits(got[k].q, want[k].q)) << k << " " << got[k].q << " " << want[k].q;
      EXPECT_TRUE(same_bits(got[k].var, want[k].var)) << k << " " << got[k].var << " " << want[k].var;
      EXPECT_TRUE(same_bits(got[k].se, want[k].se)) << k;
    }
    // p = 0.5 is defined, so a NaN variance there would mean the bits matched only because both
    // were NaN.
    EXPECT_FALSE(std::isnan(got[0].var));
  }
}

// Five samples: PSU runs with no nulls, the same with ties, nulls added, a mask over scattered
// PSUs with nulls, and scattered PSUs with ties. The names become the test suffixes.
INSTANTIATE_TEST_SUITE_P(
    Samples, QuantilesWoodruffLarge,
    ::testing::Values(LargeCase{"in_place", false, false, true, false}, LargeCase{"ties", false, false, true, true},
                      LargeCase{"missing", true, false, true, false}, LargeCase{"masked", true, true, false, false},
                      LargeCase{"scattered_psu", false, false, false, true}),
    [](const ::testing::TestParamInfo<LargeCase>& info) { return info.param.name; });

}  // namespace
