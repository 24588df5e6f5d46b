#include <cmath>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "estimation/taylor/degrees_of_freedom.hpp"
#include "estimation/null_code.hpp"
#include "estimation/taylor/design.hpp"
#include "estimation/taylor/point_estimates.hpp"
#include "estimation/taylor/scores.hpp"
#include "estimation/taylor/variance.hpp"
#include "taylor_util.hpp"

namespace qel::estimation::taylor {
namespace {

using frame::TypeId;
using test::OptB;
using test::OptD;
using test::OptS;

// Design columns of a test; empty vectors mean the column is not given.
struct Cols {
  std::vector<OptS> strata{};
  std::vector<OptD> psu{}, ssu{}, fpc{}, fpc_ssu{};
  std::optional<std::string> single{};
};

struct Built {
  std::optional<frame::Column> s, p, u, f, g;
  std::optional<frame::Float64View> fv, gv;
};

Built columns_of(const Cols& c) {
  Built b;
  if (!c.strata.empty()) b.s = test::strs("s", c.strata);
  if (!c.psu.empty()) b.p = test::ints("p", c.psu, TypeId::Int64);
  if (!c.ssu.empty()) b.u = test::ints("u", c.ssu, TypeId::Int32);
  if (!c.fpc.empty()) {
    b.f = test::f64("f", c.fpc);
    b.fv = test::fview(*b.f);
  }
  if (!c.fpc_ssu.empty()) {
    b.g = test::f64("g", c.fpc_ssu);
    b.gv = test::fview(*b.g);
  }
  return b;
}

TaylorDesign design_of(const Cols& c) {
  const Built b = columns_of(c);
  auto r = build_taylor_design(b.s ? &*b.s : nullptr, b.p ? &*b.p : nullptr, b.u ? &*b.u : nullptr,
                               b.fv ? &*b.fv : nullptr, b.gv ? &*b.gv : nullptr, c.single);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return r ? std::move(*r) : TaylorDesign{};
}

struct VarCase {
  const char* name;
  Cols cols;
  std::vector<double> z;
  double want;
};

// Hand-computed variances. Stratified example: stratum A has PSU totals 3 and 4 (term
// 2 * 0.5 = 1), B has 3 and -1 (term 2 * 8 = 16), C one PSU with total 5; with adjust C adds
// (5 - 2.8)^2, 2.8 being the mean of the five PSU totals.
TEST(TaylorVariance, HandComputedDesigns) {
  const std::vector<OptS> s3{"A", "A", "A", "B", "B", "B", "C"};
  const std::vector<OptD> p3{1, 1, 2, 1, 2, 2, 1};
  const std::vector<double> z3{1, 2, 4, 3, -1, 0, 5};
  const std::vector<VarCase> cases{
      {"rows as units", {}, {1, 2, 3}, 3.0},
      {"rows as units, first fpc", {.fpc = {0.5, 0.9, 0.1}}, {1, 2, 3}, 1.5},
      {"one psu level", {.psu = {4, 4, 4}}, {1, 2, 30}, 0.0},
      {"strata x psu, singleton dropped", {.strata = s3, .psu = p3}, z3, 17.0},
      {"integer psu numbers nested in strata", {.strata = s3, .psu = {5, 5, 6, 5, 6, 6, 5}}, z3, 17.0},
      {"stratum fpc", {.strata = s3, .psu = p3, .fpc = {0.5, 0.1, 0.1, 1, 1, 1, 1}}, z3, 16.5},
      {"singleton adjust", {.strata = s3, .psu = p3, .single = "adjust"}, z3, 17.0 + (5 - 2.8) * (5 - 2.8)},
      {"singleton center", {.strata = s3, .psu = p3, .single = "CENTER"}, z3, 17.0 + (5 - 2.8) * (5 - 2.8)},
      {"missing psu or stratum adds nothing",
       {.strata = {"A", "A", "A", "B", "B", "B", "C", std::nullopt, "A"}, .psu = {1, 1, 2, 1, 2, 2, 1, 1, std::nullopt}},
       {1, 2, 4, 3, -1, 0, 5, 100, 100}, 17.0},
      // Strata only: A rows 1, 3 (term 4); B one row 5: nothing, or (5 - 3)^2 with adjust.
      {"strata only", {.strata = {"A", "B", "A"}}, {1, 5, 3}, 4.0},
      {"strata only adjust", {.strata = {"A", "B", "A", std::nullopt}, .single = "adjust"}, {1, 5, 3, 50}, 8.0},
  };
  for (const auto& c : cases) EXPECT_NEAR(taylor_variance_apply(c.z, design_of(c.cols)), c.want, 1e-12) << c.name;
}

// Stratum terms come from centred sums: 8 rows of 1e9 + d with weight 10, two strata of four,
// give a total's scores near 1e10 that differ by a few units. The variance is
// 4/3 · 100 · (5.796875 + 5.875) = 1556.25 (every deviation and square exact), with rows as the
// units within strata, with one PSU per row, in the covariance form and in the matrix form; the
// one-pass Q_h - S_h²/m_h lost every digit of it.
TEST(TaylorVariance, StratumTermsFromCentredSums) {
  const std::vector<double> dev{0, 0.25, 0.5, 3, 0, 0.25, 1.75, 3};
  std::vector<double> z;
  for (const double d : dev) z.push_back((1e9 + d) * 10.0);
  const std::vector<OptS> s{"a", "a", "a", "a", "b", "b", "b", "b"};
  const std::vector<OptD> row{0, 1, 2, 3, 4, 5, 6, 7};
  for (const Cols& c : {Cols{.strata = s}, Cols{.strata = s, .psu = row}, Cols{.strata = s, .single = "adjust"}}) {
    const TaylorDesign d = design_of(c);
    EXPECT_NEAR(taylor_variance_apply(z, d), 1556.25, 1e-12) << c.psu.size();
    for (const auto& r : taylor_covariance_apply({z, z}, d))
      for (const double x : r) EXPECT_NEAR(x, 1556.25, 1e-12);
  }
  const auto zc = test::f64v("z", z);
  const auto sc = test::strs("s", s);
  const auto m = taylor_variance_matrix({test::fview(zc)}, &sc, nullptr, nullptr, std::nullopt);
  ASSERT_TRUE(m.has_value());
  EXPECT_NEAR((*m)[0][0], 1556.25, 1e-12);
}

// Two stages: PSU 1 has SSU totals 3, 5, 0 (m/(m-1) Σ(u - ū)² = 19), PSU 2 one SSU. First stage
// 2 * 18 = 36 on the PSU totals 8 and 2.
TEST(TaylorVariance, SecondStage) {
  const std::vector<OptD> psu{1, 1, 1, 1, 2};
  const std::vector<OptD> ssu{1, 1, 2, 3, 9};
  const std::vector<double> z{1, 2, 5, 0, 2};
  struct C {
    const char* name;
    Cols cols;
    double want;
  };
  const std::vector<C> cases{
      {"no fpc: no second stage", {.psu = psu, .ssu = ssu}, 36.0},
      {"fpc 0.8", {.psu = psu, .ssu = ssu, .fpc = {0.8, 0.8, 0.8, 0.8, 0.8}}, 0.8 * 36 + 0.2 * 19},
      {"fpc_ssu of the PSU's first row",
       {.psu = psu, .ssu = ssu, .fpc = {0.8, 0.8, 0.8, 0.8, 0.8}, .fpc_ssu = {0.5, 0.1, 0.1, 0.1, 0.7}},
       0.8 * 36 + 0.2 * 0.5 * 19},
      {"one psu level keeps the second stage",
       {.psu = {1, 1, 1, 1, 1}, .ssu = ssu, .fpc = {0.5, 0.5, 0.5, 0.5, 0.5}},
       // SSU totals 3, 5, 0, 2: mean 2.5, Σ = 0.25 + 6.25 + 6.25 + 0.25 = 13, × 4/3 × 0.5
       0.5 * (4.0 / 3.0 * 13.0)},
      {"stratified, fpc per stratum",
       {.strata = {"A", "A", "A", "A", "A"}, .psu = psu, .ssu = ssu, .fpc = {0.8, 0.8, 0.8, 0.8, 0.8}},
       0.8 * 36 + 0.2 * 19},
  };
  for (const auto& c : cases) EXPECT_NEAR(taylor_variance_apply(z, design_of(c.cols)), c.want, 1e-12) << c.name;
}

TEST(TaylorVariance, FromColumns) {
  const auto scores = test::f64("z", {1, std::nullopt, 3});
  const auto s = test::strs("s", {"a", "a", "a"});
  const auto bad = test::f64("bad", {1, 2, 3});
  // A missing score counts 0: scores 1, 0, 3 over the rows.
  const auto v = taylor_variance(test::fview(scores), nullptr, nullptr, nullptr, nullptr, nullptr, std::nullopt);
  ASSERT_TRUE(v.has_value());
  EXPECT_NEAR(*v, 1.5 * (std::pow(1 - 4.0 / 3, 2) + std::pow(4.0 / 3, 2) + std::pow(3 - 4.0 / 3, 2)), 1e-12);
  const auto e = taylor_variance(test::fview(scores), &bad, nullptr, nullptr, nullptr, nullptr, std::nullopt);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().display(), "design column must be String or integer, got Float64");
  // No rows: 0 without looking at the design columns.
  const auto empty = test::f64("z", {});
  EXPECT_EQ(*taylor_variance(test::fview(empty), &bad, &bad, &bad, nullptr, nullptr, std::nullopt), 0.0);
  (void)s;
}

TEST(TaylorVariance, SweepOfOtherLengthIsSkipped) {
  const std::vector<double> z{1, 2, 4, 8};
  auto d = design_of({.psu = {1, 1, 2, 3}});
  const double plain = taylor_variance_apply(z, d);
  CalibSweep sw;
  sw.kind = CalibKind::PostStratification;
  sw.cell_codes = {{0, 0, 0}};
  sw.n_levels = {1};
  sw.prev_wgt = sw.new_wgt = {1, 1, 1};
  auto d2 = std::move(d).with_calib(sw);
  EXPECT_TRUE(test::same_bits(taylor_variance_apply(z, d2), plain));
  // With a matching sweep the variance is that of the swept copy; the scores stay as given.
  d2.calib->cell_codes = {{0, 0, 0, 0}};
  d2.calib->prev_wgt = d2.calib->new_wgt = {1, 1, 1, 1};
  std::vector<double> swept = z;
  d2.calib->apply(swept);
  EXPECT_TRUE(test::same_bits(taylor_variance_apply(z, d2), taylor_variance_apply(swept, design_of({.psu = {1, 1, 2, 3}}))));
  EXPECT_EQ(z, (std::vector<double>{1, 2, 4, 8}));
}

std::vector<std::vector<double>> random_vectors(std::size_t k, std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g;
  std::vector<std::vector<double>> v(k, std::vector<double>(n));
  for (auto& x : v)
    for (auto& y : x) y = g(rng);
  return v;
}

struct DesignCase {
  const char* name;
  Cols cols;
};

std::vector<DesignCase> design_table() {
  const std::vector<OptS> s{"A", "A", "A", "A", "B", "B", "B", "C", "C", "D", std::nullopt, "A"};
  const std::vector<OptD> p{1, 1, 2, 3, 1, 2, 2, 1, 1, 4, 5, std::nullopt};
  const std::vector<OptD> u{1, 2, 1, 1, 1, 1, 2, 1, 2, 1, 1, 1};
  const std::vector<OptD> f{0.9, 0.9, 0.9, 0.9, 0.7, 0.7, 0.7, 0.5, 0.5, 0.4, 0.3, 0.9};
  return {
      {"rows", {}},
      {"rows fpc", {.fpc = f}},
      {"psu", {.psu = p}},
      {"psu two stage", {.psu = p, .ssu = u, .fpc = f}},
      {"strata", {.strata = s}},
      {"strata adjust", {.strata = s, .fpc = f, .single = "adjust"}},
      {"strata psu", {.strata = s, .psu = p, .fpc = f}},
      {"strata psu adjust", {.strata = s, .psu = p, .fpc = f, .single = "adjust"}},
      {"strata psu two stage", {.strata = s, .psu = p, .ssu = u, .fpc = f, .fpc_ssu = f, .single = "center"}},
  };
}

// The diagonal of the covariance is the variance of each vector, to the bit, and the matrix is
// symmetric; two identical vectors give four equal cells.
TEST(TaylorCovariance, DiagonalIsVarianceAndSymmetric) {
  const auto v = random_vectors(3, 12, 11);
  for (const auto& c : design_table()) {
    const auto d = design_of(c.cols);
    const auto m = taylor_covariance_apply(v, d);
    ASSERT_EQ(m.size(), 3u);
    for (std::size_t j = 0; j < 3; ++j) {
      EXPECT_TRUE(test::same_bits(m[j][j], taylor_variance_apply(v[j], d))) << c.name << " " << j;
      for (std::size_t l = 0; l < 3; ++l) EXPECT_TRUE(test::same_bits(m[j][l], m[l][j])) << c.name;
    }
    const auto twin = taylor_covariance_apply({v[0], v[0]}, d);
    EXPECT_TRUE(test::same_bits(twin[0][1], twin[0][0]) && test::same_bits(twin[1][1], twin[0][0])) << c.name;
    // Covariance is bilinear: cov(a, a + b) = var(a) + cov(a, b).
    std::vector<double> ab(12);
    for (std::size_t i = 0; i < 12; ++i) ab[i] = v[0][i] + v[1][i];
    const auto m2 = taylor_covariance_apply({v[0], ab}, d);
    EXPECT_NEAR(m2[0][1], m[0][0] + m[0][1], 1e-12) << c.name;
  }
}

TEST(TaylorCovariance, DegenerateUnstratifiedGivesZeroMatrix) {
  const std::vector<std::vector<double>> v{{1, 2, 5, 0, 2}, {3, 1, 1, 0, 0}};
  const auto d = design_of({.psu = {1, 1, 1, 1, 1}, .ssu = {1, 1, 2, 3, 9}, .fpc = {0.5, 0.5, 0.5, 0.5, 0.5}});
  EXPECT_GT(taylor_variance_apply(v[0], d), 0.0);
  const auto m = taylor_covariance_apply(v, d);
  for (const auto& row : m)
    for (const double x : row) EXPECT_EQ(x, 0.0);
  EXPECT_TRUE(taylor_covariance_apply({}, d).empty());
  EXPECT_EQ(taylor_covariance_apply({{}, {}}, d), (std::vector<std::vector<double>>{{0, 0}, {0, 0}}));
}

// Vectors formed one at a time and reduced to what the stages read of them give the covariance
// of the vectors held together, bit for bit, on every design of the table, with and without a
// calibration sweep, and on the degenerate design; a failure of the forming is the result.
TEST(TaylorCovariance, FormedOneAtATimeAgreesBitForBit) {
  const auto v = random_vectors(4, 12, 13);
  const auto form = [&v](std::size_t j, std::span<double> z) -> frame::Status {
    std::copy(v[j].begin(), v[j].end(), z.begin());
    return {};
  };
  CalibSweep sw;
  sw.kind = CalibKind::PostStratification;
  sw.cell_codes = {{0, 0, 1, 1, 0, 1, 0, 1, 1, 0, 1, 0}};
  sw.n_levels = {2};
  sw.prev_wgt = {1.5, 2, 1, 3, 2.5, 1, 2, 2, 1.5, 1, 3, 2};
  sw.new_wgt = {1.7, 2.1, 1.2, 2.8, 2.4, 1.1, 2.3, 1.9, 1.4, 1.2, 3.3, 2.2};
  for (const auto& c : design_table()) {
    const auto plain = taylor_covariance_apply(v, design_of(c.cols));
    for (const bool swept : {false, true}) {
      TaylorDesign d = design_of(c.cols);
      if (swept) d = std::move(d).with_calib(sw);
      const auto want = taylor_covariance_apply(v, d);
      if (swept) {
        EXPECT_FALSE(test::same_bits(want[0], plain[0])) << c.name;  // the sweep takes part
      }
      const auto got = taylor_covariance_formed(4, 12, form, d);
      ASSERT_TRUE(got.has_value()) << c.name;
      for (std::size_t j = 0; j < 4; ++j)
        EXPECT_TRUE(test::same_bits((*got)[j], want[j])) << c.name << (swept ? ", swept" : "") << " " << j;
    }
  }
  const auto one_psu = design_of({.psu = {1, 1, 1, 1, 1}, .ssu = {1, 1, 2, 3, 9}, .fpc = {0.5, 0.5, 0.5, 0.5, 0.5}});
  EXPECT_EQ(*taylor_covariance_formed(2, 5, form, one_psu), (std::vector<std::vector<double>>{{0, 0}, {0, 0}}));
  EXPECT_TRUE(taylor_covariance_formed(0, 12, form, design_of({}))->empty());
  const auto fails = [](std::size_t j, std::span<double>) -> frame::Status {
    if (j == 2) return frame::fail(frame::Error::compute("no scores"));
    return {};
  };
  const auto failed = taylor_covariance_formed(4, 12, fails, design_of({.psu = {1, 1, 2, 3, 1, 2, 2, 1, 1, 4, 5, 6}}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "no scores");
}

// The mean scores of coded levels formed where the stage reads them give the covariance of the
// levels' score vectors, bit for bit, on the designs with rows as the units (with FPC, strata,
// the singleton rule), missing categories and weights of 0 among the rows; other designs are
// left to the score vectors.
TEST(TaylorCovariance, LevelScoresFormedWhereRead) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(0.5, 3.0);
  const std::size_t n = 12, k = 3;
  std::vector<double> w(n);
  std::vector<std::uint32_t> codes(n);
  for (std::size_t i = 0; i < n; ++i) {
    w[i] = i == 5 ? 0.0 : u(rng);
    codes[i] = i % 7 == 3 ? NULL_CODE : static_cast<std::uint32_t>(i % k);
  }
  const frame::Column wc = test::f64v("w", w);
  double den = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    if (codes[i] != NULL_CODE) den += w[i];
  std::vector<std::vector<double>> scores;
  std::vector<double> est;
  for (std::uint32_t l = 0; l < k; ++l) {
    std::vector<OptD> ind(n);
    for (std::size_t i = 0; i < n; ++i)
      if (codes[i] != NULL_CODE) ind[i] = codes[i] == l ? 1.0 : 0.0;
    const frame::Column ic = test::f64("ind", ind);
    est.push_back(*point_estimate_mean(test::fview(ic), test::fview(wc)));
    scores.push_back(*scores_mean_arr(test::fview(ic), test::fview(wc)));
  }
  const std::vector<std::uint32_t> levels = {2, 0, 1};
  const std::vector<double> est_of = {est[2], est[0], est[1]};
  const std::vector<std::vector<double>> ordered = {scores[2], scores[0], scores[1]};
  for (const auto& c : design_table()) {
    const TaylorDesign d = design_of(c.cols);
    const auto got = level_score_covariance(codes, w, den, levels, est_of, d);
    if (!c.cols.psu.empty()) {
      EXPECT_FALSE(got.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name;
    const auto want = taylor_covariance_apply(ordered, d);
    for (std::size_t j = 0; j < k; ++j) EXPECT_TRUE(test::same_bits((*got)[j], want[j])) << c.name << " " << j;
  }
}

// Many vectors at once (several column chunks, groups longer than a block of deviations, rows of
// pairs side by side) give each cell as the two vectors alone do, bit for bit: on rows in strata
// with a singleton stratum, on PSUs of one unstratified stage and on two stages in strata; with
// vectors constant over whole strata (their rows pass over those groups) and a vector with an
// infinite value.
TEST(TaylorCovariance, ManyVectorsGiveThePairsCells) {
  const std::size_t n = 4200, k = 71;
  std::mt19937_64 rng(17);
  std::uniform_int_distribution<int> pick(0, 99);
  std::vector<OptS> strata(n);
  std::vector<OptD> psu(n), ssu(n), fpc(n), fpc_ssu(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Stratum A holds 2,600 rows (longer than a block), B the rest but one, C one row.
    const char* h = i < 2600 ? "A" : i + 1 < n ? "B" : "C";
    strata[i] = std::string(h);
    psu[i] = static_cast<double>(pick(rng) % (h[0] == 'C' ? 1 : 9));
    ssu[i] = static_cast<double>(pick(rng) % 3);
    fpc[i] = h[0] == 'A' ? 0.3 : 0.6;
    fpc_ssu[i] = 0.5;
  }
  auto v = random_vectors(k, n, 19);
  for (std::size_t i = 0; i < 2600; ++i) v[5][i] = v[6][i] = 2.5;  // constant over stratum A
  for (std::size_t i = 2600; i < n; ++i) v[40][i] = 0.0;            // over B and C
  v[9][n / 2] = INFINITY;
  const std::vector<DesignCase> designs{
      {"rows in strata", {.strata = strata, .fpc = fpc, .single = "adjust"}},
      {"psu", {.psu = psu}},
      {"strata psu two stage", {.strata = strata, .psu = psu, .ssu = ssu, .fpc = fpc, .fpc_ssu = fpc_ssu,
                                .single = "center"}},
  };
  for (const auto& c : designs) {
    const TaylorDesign d = design_of(c.cols);
    const auto m = taylor_covariance_apply(v, d);
    ASSERT_EQ(m.size(), k);
    // Rows of every kind: the first and last of a chunk, the constant vectors, the infinite
    // one, rows run in pairs and alone, each against every column.
    std::size_t differ = 0;
    for (const std::size_t j : {0, 1, 5, 6, 9, 30, 31, 32, 33, 40, 62, 64, 70})
      for (std::size_t l = j; l < k; ++l) {
        const auto pair = taylor_covariance_apply({v[j], v[l]}, d);
        const bool same = test::same_bits(m[j][l], pair[0][1]) && test::same_bits(m[l][j], pair[1][0]) &&
                          (l != j || test::same_bits(m[j][j], pair[0][0]));
        if (!same && differ++ < 5) ADD_FAILURE() << c.name << ": cell " << j << ", " << l << ": " << m[j][l] << " against " << pair[0][1];
      }
    EXPECT_EQ(differ, 0u) << c.name;
  }
}

TEST(TaylorVarianceMatrix, AgreesWithCovarianceOnBuiltDesign) {
  const auto v = random_vectors(2, 12, 5);
  const std::vector<frame::Column> zc{test::f64v("z0", v[0]), test::f64v("z1", v[1])};
  const std::vector<frame::Float64View> zv{test::fview(zc[0]), test::fview(zc[1])};
  for (const auto& c : design_table()) {
    if (!c.cols.ssu.empty()) continue;  // the matrix form has no second stage
    const Built b = columns_of(c.cols);
    const auto m = taylor_variance_matrix(zv, b.s ? &*b.s : nullptr, b.p ? &*b.p : nullptr, b.fv ? &*b.fv : nullptr,
                                          c.cols.single);
    ASSERT_TRUE(m.has_value()) << c.name;
    const auto want = taylor_covariance_apply(v, design_of(c.cols));
    for (std::size_t j = 0; j < 2; ++j)
      for (std::size_t l = 0; l < 2; ++l) EXPECT_NEAR((*m)[j][l], want[j][l], 1e-12) << c.name;
  }
  // psu without strata, one PSU level: zero matrix.
  const auto one = test::ints("p", std::vector<OptD>(12, 3.0), TypeId::Int64);
  const auto z = taylor_variance_matrix(zv, nullptr, &one, nullptr, std::nullopt);
  EXPECT_EQ(*z, (std::vector<std::vector<double>>{{0, 0}, {0, 0}}));
  EXPECT_TRUE(taylor_variance_matrix({}, nullptr, nullptr, nullptr, std::nullopt)->empty());
  const auto bad = test::f64("b", std::vector<OptD>(12, 1.0));
  EXPECT_EQ(taylor_variance_matrix(zv, &bad, nullptr, nullptr, std::nullopt).error().display(),
            "design column must be String or integer, got Float64");
}

struct DfCase {
  const char* name;
  std::vector<OptD> w;
  std::vector<OptS> strata;
  std::vector<OptD> psu;
  std::vector<OptB> mask;
  std::uint32_t want;
};

TEST(DegreesOfFreedom, ActiveRowsOnly) {
  // Strata A (PSUs 1, 2, 3) and B (PSU 4).
  const std::vector<OptS> s{"A", "A", "A", "B", "B"};
  const std::vector<OptD> p{1, 2, 3, 4, 4};
  const std::vector<DfCase> cases{
      {"strata x psu", {1, 1, 1, 1, 1}, s, p, {}, 2},
      {"zero weights in B", {1, 1, 1, 0, 0}, s, p, {}, 2},
      {"mask keeps A", {1, 1, 1, 1, 1}, s, p, {true, true, true, false, false}, 2},
      {"missing mask is outside", {1, 1, 1, 1, 1}, s, p, {true, std::nullopt, true, true, std::nullopt}, 1},
      {"no design", {1, 1, 0, 0, 0, std::nullopt, 1, 1, 1, 1}, {}, {}, {}, 5},
      {"negative and NaN weights", {1, -1, NAN, 2}, {}, {}, {}, 1},
      {"no active row", {0, 0, 0, 0, 0}, s, p, {}, 0},
      {"strata only", {1, 1, 1, 1, 1, 0}, {"A", "B", "B", "B", "B", "C"}, {}, {}, 3},
      {"psu only", {1, 1, 1, 0}, {}, {7, 7, 8, 9}, {}, 1},
      {"integer psu numbers nested", {1, 1, 1, 1}, {"A", "A", "B", "B"}, {1, 2, 1, 2}, {}, 2},
  };
  for (const auto& c : cases) {
    const auto w = test::f64("w", c.w);
    std::optional<frame::Column> sc, pc, mc;
    if (!c.strata.empty()) sc = test::strs("s", c.strata);
    if (!c.psu.empty()) pc = test::ints("p", c.psu, TypeId::Int64);
    std::optional<frame::BoolView> mv;
    if (!c.mask.empty()) {
      mc = test::bools("m", c.mask);
      mv = test::bview(*mc);
    }
    const auto got = degrees_of_freedom_in_domain(test::fview(w), sc ? &*sc : nullptr, pc ? &*pc : nullptr,
                                                  mv ? &*mv : nullptr);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
    const auto d = build_taylor_design(sc ? &*sc : nullptr, pc ? &*pc : nullptr, nullptr, nullptr, nullptr, std::nullopt);
    EXPECT_EQ(degrees_of_freedom_from_design(test::fview(w), *d, mv ? &*mv : nullptr), c.want) << c.name;
  }
}

TEST(DegreesOfFreedom, EmptyWeightsNeverCodeAndCodesForm) {
  const auto w = test::f64("w", {});
  const auto bad = test::f64("b", {});
  EXPECT_EQ(*degrees_of_freedom_in_domain(test::fview(w), &bad, &bad, nullptr), 0u);
  const auto w3 = test::f64("w", {1, 1, 1});
  const auto bad3 = test::f64("b", {1, 2, 3});
  EXPECT_EQ(degrees_of_freedom_in_domain(test::fview(w3), &bad3, nullptr, nullptr).error().display(),
            "design column must be String or integer, got Float64");
  // The codes form counts a PSU code met in two strata in each of them.
  const DesignCodes strata{{0, 0, 1, 1}, 2};
  const std::vector<std::uint32_t> psu{0, 1, 0, NULL_CODE};
  EXPECT_EQ(df_from_codes({true, true, true, true}, &strata, &psu), 1u);
  EXPECT_EQ(df_from_codes({true, true, true, true}, &strata, nullptr), 2u);
  EXPECT_EQ(df_from_codes({true, false, true}, nullptr, nullptr), 1u);
}

// Cross-check against R's survey package: with all weights 1, vcov(svytotal(~z)) is the design
// variance of the score column z.
TEST(TaylorVariance, MatchesRSurvey) {
  std::mt19937_64 rng(3);
  std::normal_distribution<double> g;
  const std::size_t n = 120;
  std::vector<OptS> s(n);
  std::vector<OptD> p(n), u(n), f(n), f2(n);
  std::vector<double> z(n);
  std::ostringstream csv;
  csv.precision(17);
  csv << "s,p,u,f1,f2,z\n";
  for (std::size_t i = 0; i < n; ++i) {
    const int h = static_cast<int>(i % 5);
    s[i] = std::string(1, static_cast<char>('a' + h));
    // PSU numbers restart in every stratum (nested); stratum e has a single PSU.
    p[i] = h == 4 ? 1.0 : static_cast<double>(1 + (i / 5) % (2 + h));
    u[i] = static_cast<double>(1 + (i / 7) % 3);
    f[i] = 1.0 - 0.1 * (h + 1);
    f2[i] = 0.6;
    z[i] = g(rng);
    csv << *s[i] << "," << *p[i] << "," << *u[i] << "," << 1.0 - *f[i] << "," << 1.0 - *f2[i] << "," << z[i] << "\n";
  }
  char path[] = "/tmp/qel_csv_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* fh = fdopen(fd, "w");
  std::fputs(csv.str().c_str(), fh);
  std::fclose(fh);
  const std::string script = std::string(R"R(suppressMessages(library(survey))
options(survey.lonely.psu = "remove", survey.ultimate.cluster = FALSE)
d <- read.csv(")R") + path + R"R(", colClasses = c("character", "integer", "integer", "numeric", "numeric", "numeric"))
d$w <- 1
d1 <- svydesign(ids = ~p, strata = ~s, weights = ~w, nest = TRUE, fpc = ~f1, data = d)
d2 <- svydesign(ids = ~p + u, strata = ~s, weights = ~w, nest = TRUE, fpc = ~f1 + f2, data = d)
d3 <- svydesign(ids = ~1, strata = ~s, weights = ~w, data = d)
cat(sprintf("%.17g", c(vcov(svytotal(~z, d1)), vcov(svytotal(~z, d2)), vcov(svytotal(~z, d3)))), "\n")
)R";
  const auto out = test::run_r(script);
  std::remove(path);
  if (!out) GTEST_SKIP() << "R with the survey package is not available";
  std::istringstream is(*out);
  double r1 = 0, r2 = 0, r3 = 0;
  is >> r1 >> r2 >> r3;
  const double v1 = taylor_variance_apply(z, design_of({.strata = s, .psu = p, .fpc = f}));
  const double v2 = taylor_variance_apply(z, design_of({.strata = s, .psu = p, .ssu = u, .fpc = f, .fpc_ssu = f2}));
  const double v3 = taylor_variance_apply(z, design_of({.strata = s}));
  EXPECT_NEAR(v1, r1, 1e-10 * std::fabs(r1));
  EXPECT_NEAR(v2, r2, 1e-10 * std::fabs(r2));
  EXPECT_NEAR(v3, r3, 1e-10 * std::fabs(r3));
  EXPECT_GT(v2, v1);
}

}  // namespace
}  // namespace qel::estimation::taylor
