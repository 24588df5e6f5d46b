/*
 * Tests fit_wols, weighted least squares on a row-major n×k design with one weight per row. The
 * checks cover hand-computed values, the input errors, the normal equations, and agreement with
 * R's lm.wfit. It then tests influence_se, which turns the per-row influence matrix into standard
 * errors through the Taylor design variance. random_fixture supplies reproducible data in which
 * every tenth row has weight zero.
 */
#include <cmath>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "estimation/taylor/variance.hpp"
#include "estimation/wols.hpp"
#include "taylor_util.hpp"

namespace qel::estimation {
namespace {

using V = std::vector<double>;

TEST(FitWols, InterceptOnly) {
  const V y{1, 4, 10, 7};
  const V x{1, 1, 1, 1};
  const V w{1, 3, 0, -2};  // rows with weight <= 0 are left out of the fit
  // Only the first two rows carry positive weight. So coef = (1·1 + 4·3) / (1 + 3) = 3.25, X'WX =
  // 4 and its inverse is 0.25.
  const auto r = fit_wols(y, x, w, 4, 1);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_DOUBLE_EQ(r->coef[0], (1 + 12) / 4.0);
  EXPECT_DOUBLE_EQ(r->xtwx_inv[0], 1 / 4.0);
  EXPECT_EQ(r->fitted, V(4, r->coef[0]));
  EXPECT_DOUBLE_EQ(r->resid[2], 10 - 3.25);  // left-out rows still get residuals
  EXPECT_DOUBLE_EQ(r->resid[3], 7 - 3.25);
  EXPECT_EQ(r->n_rows, 4u);
  EXPECT_EQ(r->n_coef, 1u);
  // With an intercept only, influence is resid · (X'WX)^-1 · x_i = resid / 4.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(r->influence[i], r->resid[i] / 4.0);
}

TEST(FitWols, Errors) {
  struct C {
    const char* name;
    V y, x, w;
    std::size_t n, k;
    const char* error;
  };
  // In the identical-columns cases every X row is (v, v), so the columns are equal. The
  // tiny-weight variant shows that singularity is detected regardless of weight scale. In the last
  // case n times k is 2^80, far beyond any input length.
  const std::vector<C> cases{
      {"no rows", {}, {}, {}, 0, 1, "Empty data or no predictors"},
      {"no predictors", {1, 2}, {}, {1, 1}, 2, 0, "Empty data or no predictors"},
      {"identical columns", {1, 2, 4}, {1, 1, 2, 2, 3, 3}, {1, 2, 0.5}, 3, 2, "Singular X'WX matrix"},
      {"identical columns, tiny weights", {1, 2, 4}, {1, 1, 2, 2, 3, 3}, {1e-20, 2e-20, 3e-20}, 3, 2,
       "Singular X'WX matrix"},
      {"all weights 0", {1, 2}, {1, 1}, {0, 0}, 2, 1, "Singular X'WX matrix"},
      {"X too short", {1, 2}, {1, 1, 1}, {1, 1}, 2, 2, "inputs do not match n and k"},
      {"w too short", {1, 2}, {1, 1}, {1}, 2, 1, "inputs do not match n and k"},
      {"n k overflows", {1}, {1}, {1}, std::size_t{1} << 40, std::size_t{1} << 40, "inputs do not match n and k"},
  };
  for (const auto& c : cases) {
    const auto r = fit_wols(c.y, c.x, c.w, c.n, c.k);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

struct Fixture {
  // k is fixed at 3: an intercept, a normal draw and a uniform draw.
  std::size_t n = 0, k = 3;
  V y, x, w;
};

// The fixed seed makes the data repeatable. u is drawn for a weight only on rows where i % 10 !=
// 3, so the draw sequence depends on that rule.
Fixture random_fixture(unsigned seed, std::size_t n) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g;
  std::uniform_real_distribution<double> u(0.5, 3.0);
  Fixture f;
  f.n = n;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = g(rng), b = u(rng);
    f.x.insert(f.x.end(), {1.0, a, b});
    f.y.push_back(2.0 - 1.5 * a + 0.7 * b + g(rng));
    f.w.push_back(i % 10 == 3 ? 0.0 : u(rng));
  }
  return f;
}

// The weighted normal equations hold at the solution: sum w_i resid_i x_i = 0, and so the
// weighted influence rows sum to zero; X'WX times its inverse is the identity.
TEST(FitWols, NormalEquationsAndInverse) {
  const Fixture f = random_fixture(3, 80);
  const auto r = fit_wols(f.y, f.x, f.w, f.n, f.k);
  ASSERT_TRUE(r.has_value());
  // Rebuilds X'WX directly from x and w, giving a check of xtwx_inv that does not depend on
  // fit_wols.
  V xtwx(9, 0.0);
  for (std::size_t i = 0; i < f.n; ++i)
    for (std::size_t j = 0; j < 3; ++j)
      for (std::size_t l = 0; l < 3; ++l) xtwx[j * 3 + l] += f.w[i] * f.x[i * 3 + j] * f.x[i * 3 + l];
  for (std::size_t j = 0; j < 3; ++j) {
    double s = 0, t = 0;
    for (std::size_t i = 0; i < f.n; ++i) {
      s += f.w[i] * r->resid[i] * f.x[i * 3 + j];
      t += f.w[i] * r->influence[i * 3 + j];
    }
    EXPECT_NEAR(s, 0.0, 1e-10);
    EXPECT_NEAR(t, 0.0, 1e-10);
    for (std::size_t c = 0; c < 3; ++c) {
      double e = 0;
      for (std::size_t l = 0; l < 3; ++l) e += xtwx[j * 3 + l] * r->xtwx_inv[l * 3 + c];
      EXPECT_NEAR(e, j == c ? 1.0 : 0.0, 1e-12);
    }
  }
}

// 17 significant digits let every double round-trip exactly into R.
std::string r_vector(const V& v) {
  std::ostringstream s;
  s.precision(17);
  s << "c(";
  for (std::size_t i = 0; i < v.size(); ++i) s << (i ? ", " : "") << v[i];
  s << ")";
  return s.str();
}

// The tolerance is relative to the larger magnitude, so two zeros compare equal and one zero
// against a nonzero never does.
bool rel_close(double a, double b, double rtol) { return std::fabs(a - b) <= rtol * std::max(std::fabs(a), std::fabs(b)); }

// Coefficients, residuals (zero-weight rows included) and (X'WX)^-1 against R's lm.wfit.
TEST(FitWols, AgreesWithR) {
  const Fixture f = random_fixture(11, 60);
  // chol2inv of the QR's R factor gives (X'WX)^-1. It is transposed before flattening so the
  // entries come out in row-major order. The output is 3 coefficients, then n residuals, then 9
  // inverse entries, which matches the size check below.
  const std::string script = "x <- matrix(" + r_vector(f.x) + ", ncol = 3, byrow = TRUE)\n" +
                             "y <- " + r_vector(f.y) + "\nw <- " + r_vector(f.w) + "\n" +
                             "fit <- lm.wfit(x, y, w)\n"
                             "out <- c(fit$coefficients, fit$residuals, as.vector(t(chol2inv(qr.R(fit$qr)))))\n"
                             "cat(sprintf('%.17g', out), sep = '\\n')\n";
  const auto out = test::run_r(script);
  // run_r yields no value when Rscript cannot run, and the test is skipped rather than failed.
  if (!out) GTEST_SKIP() << "Rscript not available";
  std::istringstream in(*out);
  V got;
  for (double v; in >> v;) got.push_back(v);
  ASSERT_EQ(got.size(), 3 + f.n + 9);
  const auto r = fit_wols(f.y, f.x, f.w, f.n, f.k);
  ASSERT_TRUE(r.has_value());
  for (std::size_t j = 0; j < 3; ++j) EXPECT_TRUE(rel_close(r->coef[j], got[j], 1e-10)) << j;
  for (std::size_t i = 0; i < f.n; ++i)
    EXPECT_NEAR(r->resid[i], got[3 + i], 1e-10 * (std::fabs(got[3 + i]) + 1.0)) << i;
  for (std::size_t c = 0; c < 9; ++c) EXPECT_TRUE(rel_close(r->xtwx_inv[c], got[3 + f.n + c], 1e-10)) << c;
}

// Each standard error is the square root of the design variance of one influence column times
// the weights.
TEST(InfluenceSe, DesignVarianceOfWeightedInfluence) {
  const Fixture f = random_fixture(5, 40);
  const auto r = fit_wols(f.y, f.x, f.w, f.n, f.k);
  ASSERT_TRUE(r.has_value());
  // Strata cycle through 4 values and PSUs through 3, stored as Int32 and Int64 columns to cover
  // both integer types.
  std::vector<test::OptD> strata, psu;
  for (std::size_t i = 0; i < f.n; ++i) {
    strata.push_back(static_cast<double>(i % 4));
    psu.push_back(static_cast<double>(i % 3));
  }
  const frame::Column sc = test::ints("strata", strata, frame::TypeId::Int32);
  const frame::Column pc = test::ints("psu", psu, frame::TypeId::Int64);
  const auto se = influence_se(r->influence, f.w, f.n, f.k, &sc, &pc, nullptr, nullptr, nullptr, std::nullopt, nullptr);
  ASSERT_TRUE(se.has_value()) << se.error().display();
  ASSERT_EQ(se->size(), 3u);
  for (std::size_t j = 0; j < 3; ++j) {
    V s(f.n);
    // The column given to taylor_variance is the j-th influence column times each row's weight.
    for (std::size_t i = 0; i < f.n; ++i) s[i] = r->influence[i * 3 + j] * f.w[i];
    const frame::Column col = test::f64v("infn", s);
    const double v = *estimation::taylor::taylor_variance(test::fview(col), &sc, &pc, nullptr, nullptr, nullptr,
                                                          std::nullopt);
    // same_bits demands a bit-identical result, so influence_se must perform exactly this
    // computation and not merely an equivalent one.
    EXPECT_TRUE(test::same_bits((*se)[j], std::sqrt(v))) << j;
  }
  // A design column of another type is the design's error.
  const frame::Column bad = test::f64v("strata", V(f.n, 1.0));
  const auto err = influence_se(r->influence, f.w, f.n, f.k, &bad, &pc, nullptr, nullptr, nullptr, std::nullopt, nullptr);
  ASSERT_FALSE(err.has_value());
  // The error text comes from the design check and names the rejected Float64 type.
  EXPECT_EQ(err.error().display(), "design column must be String or integer, got Float64");
  // Zero influence gives zero, a NaN one gives 0 too (never NaN).
  V nan_infl(f.n * 3, std::nan(""));
  const auto z = influence_se(nan_infl, f.w, f.n, f.k, &sc, &pc, nullptr, nullptr, nullptr, std::nullopt, nullptr);
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(*z, V(3, 0.0));
}

}  // namespace
}  // namespace qel::estimation
