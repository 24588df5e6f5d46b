#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "linalg/eigen.hpp"
#include "weighting/calibration.hpp"
#include "weighting/calibration_kernels.hpp"

namespace qel::weighting::calibration {
namespace {

using V = std::vector<double>;

linalg::Matrix square(std::size_t m, const V& row_major) {
  linalg::Matrix a(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(m));
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < m; ++j) a(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = row_major[i * m + j];
  return a;
}

// Gaussian elimination with partial pivoting, plainly: pivot rows searched from the diagonal
// down (the upper of equal candidates kept), rows eliminated over columns k..m, back substitution
// subtracting the terms in turn.
V plain_elimination(std::size_t m, V a, V b) {
  for (std::size_t k = 0; k < m; ++k) {
    std::size_t p = k;
    for (std::size_t i = k + 1; i < m; ++i)
      if (std::abs(a[i * m + k]) > std::abs(a[p * m + k])) p = i;
    for (std::size_t j = 0; j < m; ++j) std::swap(a[k * m + j], a[p * m + j]);
    std::swap(b[k], b[p]);
    for (std::size_t i = k + 1; i < m; ++i) {
      const double f = a[i * m + k] / a[k * m + k];
      for (std::size_t j = k; j < m; ++j) a[i * m + j] = a[i * m + j] - f * a[k * m + j];
      b[i] = b[i] - f * b[k];
    }
  }
  V x(m);
  for (std::size_t i = m; i-- > 0;) {
    double acc = b[i];
    for (std::size_t j = i + 1; j < m; ++j) acc -= a[i * m + j] * x[j];
    x[i] = acc / a[i * m + i];
  }
  return x;
}

TEST(SolveLinearSystem, WellConditionedIsPlainEliminationBitForBit) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (std::size_t m : {1u, 2u, 5u, 12u}) {
    for (int rep = 0; rep < 20; ++rep) {
      V a(m * m), b(m);
      for (double& v : a) v = u(rng) * 1e3;
      for (std::size_t i = 0; i < m; ++i) a[i * m + i] += 4e3 * static_cast<double>(m);
      for (double& v : b) v = u(rng);
      const auto x = solve_linear_system(square(m, a), b);
      ASSERT_TRUE(x.has_value());
      EXPECT_EQ(*x, plain_elimination(m, a, b)) << m;
      // The same system with its unknowns in units 1e-12 .. 1e12 apart: no column is dependent.
      V d(m), ad = a;
      for (std::size_t i = 0; i < m; ++i) d[i] = std::pow(10.0, static_cast<double>((i * 7) % 25) - 12);
      for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < m; ++j) ad[i * m + j] = a[i * m + j] * d[i] * d[j];
      const auto xd = solve_linear_system(square(m, ad), b);
      ASSERT_TRUE(xd.has_value());
      EXPECT_EQ(*xd, plain_elimination(m, ad, b)) << m << " scaled";
    }
  }
}

TEST(SolveLinearSystem, DependentColumnsGetZeroAtAnyScale) {
  for (const double s : {1e-12, 1.0, 1e9}) {
    // Column 2 = 2 x column 1; the consistent right-hand side is met with x_2 = 0.
    const V a{2 * s, 1 * s, 2 * s, 1 * s, 3 * s, 6 * s, 2 * s, 6 * s, 12 * s};
    const V b{3 * s, 4 * s, 8 * s};
    const auto x = solve_linear_system(square(3, a), b);
    ASSERT_TRUE(x.has_value());
    EXPECT_EQ((*x)[2], 0.0) << s;
    for (std::size_t i = 0; i < 3; ++i) {
      double r = 0;
      for (std::size_t j = 0; j < 3; ++j) r += a[i * 3 + j] * (*x)[j];
      EXPECT_NEAR(r, b[i], 1e-12 * s) << s;
    }
  }
  // An all-zero matrix: every column is dependent.
  EXPECT_EQ(*solve_linear_system(square(2, V{0, 0, 0, 0}), V{1, 2}), (V{0, 0}));
  // A tiny but well-posed system is solved, not treated as singular.
  EXPECT_EQ(*solve_linear_system(square(1, V{1e-11}), V{1e-5}), (V{1e-5 / 1e-11}));
}

// T = sum_i w_i x_i x_i' of the rows of X (n x k, row-major).
V cross_products(std::size_t k, const V& x, const V& w) {
  V t(k * k, 0.0);
  for (std::size_t i = 0; i < w.size(); ++i)
    for (std::size_t a = 0; a < k; ++a)
      for (std::size_t b = 0; b < k; ++b) t[a * k + b] += x[i * k + b] * (w[i] * x[i * k + a]);
  return t;
}

// Whichever power of two 2^-40 .. 2^40 multiplies one unknown's row and column of A and its
// entry of b (an auxiliary and its control, in another unit), the same unknowns are dependent,
// and exactly 0, and the others solve A x = b. Judged against the largest entry of a column, the
// system of large values, the nearly singular one and the zero diagonal lose unknowns that are
// well determined.
TEST(SolveLinearSystem, DependenceIsJudgedAlikeAtEveryPowerOfTwoOfAnUnknown) {
  std::mt19937_64 rng(29);
  std::uniform_real_distribution<double> u(1.0, 2.0);
  std::normal_distribution<double> z;
  constexpr std::size_t n = 60;
  struct Case {
    const char* name;
    std::size_t k;
    V a;
    std::vector<char> dependent;
  };
  std::vector<Case> cases;
  {  // [1, three level indicators, 2 x the first]: the third indicator and the doubled one
    V x, w;
    for (std::size_t i = 0; i < n; ++i) {
      const double l[3] = {i % 3 == 0 ? 1.0 : 0.0, i % 3 == 1 ? 1.0 : 0.0, i % 3 == 2 ? 1.0 : 0.0};
      x.insert(x.end(), {1.0, l[0], l[1], l[2], 2 * l[0]});
      w.push_back(u(rng) * 100);
    }
    cases.push_back({"dependent", 5, cross_products(5, x, w), {0, 0, 0, 1, 1}});
  }
  {  // [1, a share, an income in cents]
    V x, w;
    for (std::size_t i = 0; i < n; ++i) {
      x.insert(x.end(), {1.0, i % 5 < 3 ? 1.0 : 0.0, u(rng) * 3e11});
      w.push_back(u(rng) * 100);
    }
    cases.push_back({"large values", 3, cross_products(3, x, w), {0, 0, 0}});
  }
  {  // [t, t + 1e-5 z]: condition about 1e11
    V x, w(n, 1.0);
    for (std::size_t i = 0; i < n; ++i) {
      const double t = u(rng);
      x.insert(x.end(), {t, t + 1e-5 * z(rng)});
    }
    cases.push_back({"nearly singular", 2, cross_products(2, x, w), {0, 0}});
    const auto eig = linalg::symmetric_eigen(square(2, cases.back().a));
    ASSERT_TRUE(eig.has_value());
    const double cond = eig->values(1) / eig->values(0);
    ASSERT_GT(cond, 3e10);
    ASSERT_LT(cond, 3e11);
  }
  {  // [1, t, 0]
    V x, w;
    for (std::size_t i = 0; i < n; ++i) {
      x.insert(x.end(), {1.0, u(rng), 0.0});
      w.push_back(u(rng));
    }
    cases.push_back({"zero auxiliary", 3, cross_products(3, x, w), {0, 0, 1}});
  }
  // A zero diagonal entry beside nonzero ones (weights of both signs): the system is regular.
  cases.push_back({"zero diagonal", 2, {3, 2, 2, 0}, {0, 0}});

  for (const Case& c : cases) {
    const std::size_t k = c.k;
    V v(k);  // a consistent right-hand side b = A v
    for (double& e : v) e = u(rng);
    for (std::size_t j = 0; j < k; ++j) {
      for (int p = -40; p <= 40; ++p) {
        V a = c.a, b(k, 0.0);
        for (std::size_t i = 0; i < k; ++i) {
          a[i * k + j] = std::ldexp(a[i * k + j], p);
          a[j * k + i] = std::ldexp(a[j * k + i], p);
        }
        for (std::size_t i = 0; i < k; ++i)
          for (std::size_t l = 0; l < k; ++l) b[i] += a[i * k + l] * (l == j ? std::ldexp(v[l], -p) : v[l]);
        const auto x = solve_linear_system(square(k, a), b);
        ASSERT_TRUE(x.has_value());
        for (std::size_t i = 0; i < k; ++i) {
          EXPECT_EQ((*x)[i] == 0.0, c.dependent[i] != 0)
              << c.name << " unknown " << i << " scaled " << j << " by 2^" << p;
          double r = b[i], size = std::abs(b[i]);
          for (std::size_t l = 0; l < k; ++l) {
            r -= a[i * k + l] * (*x)[l];
            size += std::abs(a[i * k + l] * (*x)[l]);
          }
          EXPECT_LE(std::abs(r), 1e-12 * size) << c.name << " equation " << i << " scaled " << j << " by 2^" << p;
        }
      }
    }
  }
}

TEST(SolveLinearSystem, NaNFlowsAndDimensionsAreChecked) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto x = solve_linear_system(square(2, V{nan, 1, 1, 2}), V{1, 1});
  ASSERT_TRUE(x.has_value());
  EXPECT_TRUE(std::isnan((*x)[0]) && std::isnan((*x)[1]));
  EXPECT_EQ(solve_linear_system(square(0, {}), V{})->size(), 0u);
  const auto bad = solve_linear_system(square(2, V{1, 0, 0, 1}), V{1});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "Invalid input: Matrix dimensions incompatible for solving");
  linalg::Matrix rect(2, 3);
  rect.setZero();
  EXPECT_FALSE(solve_linear_system(rect, V{1, 1}).has_value());
}

// The calibration formulas written out plainly, one column at a time.
V reference_column(const MatrixView& x, const V& w, const V& totals, const V* scale, bool additive) {
  const std::size_t n = x.rows, k = x.cols;
  V s(n, 1.0);
  if (scale != nullptr)
    for (std::size_t i = 0; i < n; ++i) s[i] = (*scale)[i] <= 0 ? 1e-10 : (*scale)[i];
  V u(k, 0.0), t(k * k, 0.0), d(k);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < k; ++j) u[j] += w[i] * x(i, j);
  for (std::size_t a = 0; a < k; ++a)
    for (std::size_t b = 0; b < k; ++b)
      for (std::size_t i = 0; i < n; ++i) t[a * k + b] += x(i, b) * ((w[i] / s[i]) * x(i, a));
  for (std::size_t j = 0; j < k; ++j) d[j] = totals[j] - u[j];
  const V lambda = *solve_linear_system(square(k, t), d);
  V out(n);
  for (std::size_t i = 0; i < n; ++i) {
    double fit = 0.0;
    for (std::size_t j = 0; j < k; ++j) fit += x(i, j) * lambda[j];
    const double g = fit / s[i] + 1;
    out[i] = additive ? g : w[i] * g;
  }
  return out;
}

// Every kernel (every instruction set the processor runs, columns in lanes or auxiliaries in
// lanes, an unrolled or a general auxiliary count, any layout of X, row blocks of g that take
// several groups of columns) gives the plain formulas bit for bit, column by column.
TEST(CalibrateLinear, KernelsAgreeWithPlainFormulasBitForBit) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0.5, 3.0);
  // ones: the first auxiliary is 1 in every row (1), or in every row but one, which is 1 + 2^-52
  // (2): the rows and column 0 of T that equal u are taken from it only in the first case.
  struct Shape {
    std::size_t n, k, r;
    bool x_column_major, with_scale, additive;
    int ones = 0;
  };
  const Shape shapes[] = {{700, 3, 1, false, false, false},  {700, 3, 9, true, true, false},
                          {300, 17, 2, false, true, true},   {300, 17, 11, true, false, false},
                          {513, 1, 8, false, true, false},   {40, 0, 3, false, true, true},
                          {300, 10, 1, false, true, false},  {300, 6, 16, false, false, true},
                          {200, 26, 12, false, true, false}, {50, 4, 0, false, false, false},
                          {33000, 2, 24, false, true, false}, {700, 4, 9, false, false, false, 1},
                          {300, 17, 11, true, false, true, 1}, {200, 26, 12, false, false, false, 1},
                          {33000, 3, 24, false, false, false, 1}, {33000, 3, 24, false, false, false, 2},
                          {700, 4, 9, false, true, false, 1}};
  for (const Shape& sh : shapes) {
    V x(sh.n * sh.k), w(sh.n * sh.r), scale(sh.n), totals(sh.k);
    for (double& v : x) v = u(rng);
    if (sh.ones > 0) {
      const std::size_t row_step = sh.x_column_major ? 1 : sh.k;
      for (std::size_t i = 0; i < sh.n; ++i) x[i * row_step] = 1.0;
      if (sh.ones == 2) x[(sh.n - 7) * row_step] = 1.0 + 0x1p-52;
    }
    for (double& v : w) v = u(rng) * 10;
    for (std::size_t i = 0; i < sh.n; ++i) scale[i] = i % 7 == 0 ? 0.0 : u(rng);  // zeros become 1e-10
    for (double& v : totals) v = u(rng) * static_cast<double>(sh.n) * 20;
    const MatrixView xv = sh.x_column_major
                              ? MatrixView{x.data(), sh.n, sh.k, 1, static_cast<std::ptrdiff_t>(sh.n)}
                              : MatrixView{x.data(), sh.n, sh.k, static_cast<std::ptrdiff_t>(sh.k), 1};
    const MatrixView wv{w.data(), sh.n, sh.r, static_cast<std::ptrdiff_t>(sh.r), 1};
    const auto sc = sh.with_scale ? std::optional<std::span<const double>>(scale) : std::nullopt;
    for (const KernelSet* kernels : runnable_kernels()) {
      const auto got = calibrate_linear_with(*kernels, wv, xv, totals, sc, sh.additive);
      ASSERT_TRUE(got.has_value());
      for (std::size_t r = 0; r < sh.r; ++r) {
        V col(sh.n);
        for (std::size_t i = 0; i < sh.n; ++i) col[i] = w[i * sh.r + r];
        const V want = reference_column(xv, col, totals, sh.with_scale ? &scale : nullptr, sh.additive);
        EXPECT_EQ(V(got->column(r), got->column(r) + sh.n), want) << "n " << sh.n << " k " << sh.k << " col " << r;
      }
    }
  }
}

}  // namespace
}  // namespace qel::weighting::calibration
