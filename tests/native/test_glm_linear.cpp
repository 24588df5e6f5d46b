// Dense factorisations, the solver cascade, the rank check and the weighted cross-product.
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "linalg/factorizations.hpp"
#include "regression/glm/crossprod.hpp"
#include "regression/glm/rank_check.hpp"
#include "regression/glm/row_loops.hpp"
#include "taylor_util.hpp"

namespace qel::regression {
namespace {

using linalg::Matrix;

// Builds a dense matrix row by row from nested braces. The column count is taken from the first
// row, so the list must not be empty and every row must have that many entries.
Matrix mat(std::initializer_list<std::initializer_list<double>> rows) {
  Matrix m(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(rows.begin()->size()));
  Eigen::Index i = 0;
  for (const auto& r : rows) {
    Eigen::Index j = 0;
    for (const double v : r) m(i, j++) = v;
    ++i;
  }
  return m;
}

// Builds an n-by-1 matrix, the shape the solve calls take for a right-hand side.
Matrix col(std::initializer_list<double> v) {
  Matrix m(static_cast<Eigen::Index>(v.size()), 1);
  Eigen::Index i = 0;
  for (const double x : v) m(i++, 0) = x;
  return m;
}

TEST(Factorizations, CholeskyRefusesPivotsNegligibleAgainstTheirDiagonal) {
  // Each matrix is tried at three scales, so refusal depends on the pivot's size relative to its
  // diagonal, not on its absolute size. For {{s,s},{s,s}} the second pivot is s - s·s/s = 0. With
  // s(1+1e-14) it is about 1e-14·s and is refused; with s(1+1e-6) the matrix is accepted.
  for (const double s : {1e-20, 1.0, 1e20}) {
    EXPECT_NE(linalg::Cholesky(mat({{s, s}, {s, s}})).info(), Eigen::Success) << s;
    EXPECT_NE(linalg::Cholesky(mat({{s, s}, {s, s * (1 + 1e-14)}})).info(), Eigen::Success) << s;
    const linalg::Cholesky ok(mat({{s, s}, {s, s * (1 + 1e-6)}}));
    ASSERT_EQ(ok.info(), Eigen::Success) << s;
    // The right-hand side (s, s) equals the first column, so the solution is (1, 0) at every
    // scale.
    EXPECT_NEAR(ok.solve(col({s, s}))(0, 0), 1.0, 1e-8);
  }
  const double nan = std::nan("");
  // A NaN on either diagonal, and a zero-diagonal indefinite matrix, are all refused.
  EXPECT_NE(linalg::Cholesky(mat({{nan, 0}, {0, 1}})).info(), Eigen::Success);
  EXPECT_NE(linalg::Cholesky(mat({{1, 0}, {0, nan}})).info(), Eigen::Success);
  EXPECT_NE(linalg::Cholesky(mat({{0, 1}, {1, 0}})).info(), Eigen::Success);
}

TEST(Factorizations, BunchKaufmanLuAndSvd) {
  // Symmetric indefinite: the 2x2 pivot solves it exactly.
  const linalg::BunchKaufman bk(mat({{0, 1}, {1, 0}}));
  ASSERT_EQ(bk.info(), Eigen::Success);
  // [[0,1],[1,0]] swaps the two entries of b, so (3, 7) becomes (7, 3), with exact equality.
  EXPECT_EQ(bk.solve(col({3, 7})), col({7, 3}));
  // The all-ones matrix has rank one and no usable pivot of either size.
  EXPECT_NE(linalg::BunchKaufman(mat({{1, 1}, {1, 1}})).info(), Eigen::Success);
  const linalg::PartialPivLu lu(mat({{1, 2}, {2, 1}}));
  ASSERT_EQ(lu.info(), Eigen::Success);
  // Check by hand: 1 + 2·2 = 5 and 2·1 + 2 = 4.
  EXPECT_TRUE(lu.solve(col({5, 4})).isApprox(col({1, 2})));
  // Singular to rounding: the pivot test refuses what elimination would return as finite noise.
  EXPECT_NE(linalg::PartialPivLu(mat({{1, 2, 3}, {2, 4.000000000000001, 6}, {3, 6, 9}})).info(), Eigen::Success);
  // The pseudo-inverse solution of a singular system is its minimum-norm solution.
  const linalg::ThinSvd svd(mat({{1, 1}, {1, 1}}));
  ASSERT_EQ(svd.info(), Eigen::Success);
  // The all-ones matrix is 2·uuᵀ with u = (1,1)/√2. Its pseudo-inverse gives (2,2)·¼·2 = (1,1),
  // the shortest of all solutions.
  EXPECT_TRUE(svd.solve(col({2, 2})).isApprox(col({1, 1})));
  EXPECT_NE(linalg::ThinSvd(mat({{std::nan(""), 0}, {0, 1}})).info(), Eigen::Success);
}

TEST(SolverCascade, EachStepWhereTheOneBeforeFails) {
  const Matrix pd = mat({{4, 2, 0}, {2, 5, 1}, {0, 1, 3}});
  const Matrix b = col({6, 13, 5});
  // The result is compared exactly, which shows a positive definite matrix is solved by the
  // Cholesky step itself.
  EXPECT_EQ(glm::solve_linear_system(pd, b), linalg::Cholesky(pd).solve(b));
  const Matrix indefinite = mat({{0, 1}, {1, 0}});
  EXPECT_EQ(glm::solve_linear_system(indefinite, col({3, 7})), col({7, 3}));
  // The matrix is a permutation, so it is its own inverse.
  EXPECT_EQ(glm::invert_matrix(indefinite).value(), indefinite);
  // Singular: Bunch-Kaufman and LU refuse it, the pseudo-inverse solves it.
  const Matrix singular = mat({{1, 1}, {1, 1}});
  EXPECT_TRUE(glm::solve_linear_system(singular, col({2, 2})).isApprox(col({1, 1})));
  // The pseudo-inverse of 2·uuᵀ is ½·uuᵀ, which has every entry 0.25.
  EXPECT_TRUE(glm::invert_matrix(singular).value().isApprox(mat({{0.25, 0.25}, {0.25, 0.25}})));
  // Non-finite: the decomposition fails too; solving returns the non-finite LU result, inverting
  // reports the failure.
  const Matrix bad = mat({{std::nan(""), 1}, {1, 2}});
  // Solving does not report failure; the caller must check the result for non-finite values.
  EXPECT_FALSE(glm::solve_linear_system(bad, col({1, 1})).allFinite());
  const auto inv = glm::invert_matrix(bad);
  ASSERT_FALSE(inv.has_value());
  EXPECT_EQ(inv.error().display(), "GLM information matrix could not be inverted (degenerate or non-finite fit)");
}

// check_rank takes a square cross-product matrix and one column per row and column of it. It
// reports each column that depends on earlier ones, in column order.
TEST(RankCheck, NamesTheLaterOfDependentColumns) {
  const auto names = std::vector<frame::Column>{test::f64v("x1", {0}), test::f64v("x2", {0}), test::f64v("x3", {0}),
                                                test::f64v("x4", {0})};
  std::vector<const frame::Column*> cols;
  for (const auto& c : names) cols.push_back(&c);
  const std::string tail = " is collinear with the columns before it. Drop it, or one of the columns it duplicates.";
  struct Case {
    Matrix a;
    std::size_t k;
    std::string message;  // empty: passes
  };
  // x2 = 2 x1; x1, x2 and a zero column; x3 and x4 copies of x1 and x2.
  const Case cases[] = {
      {mat({{1, 2, 0}, {2, 4, 0}, {0, 0, 3}}), 3, "GLM design matrix is rank deficient: 'x2'" + tail},
      {mat({{2, 1, 0}, {1, 3, 0}, {0, 0, 0}}), 3, "GLM design matrix is rank deficient: 'x3'" + tail},
      {mat({{2, 1, 2, 1}, {1, 3, 1, 3}, {2, 1, 2, 1}, {1, 3, 1, 3}}), 4,
       "GLM design matrix is rank deficient: 'x3', 'x4'" + tail},
      {mat({{std::nan(""), 0}, {0, 1}}), 2, "GLM design matrix is rank deficient: 'x1'" + tail},
      {mat({{2, 1}, {1, 3}}), 2, ""},
      {Matrix(0, 0), 0, ""},
  };
  for (const Case& c : cases) {
    // Only the first k column pointers are passed, so the span's length matches the matrix order,
    // including 0 for the empty case.
    const auto r = glm::check_rank(c.a, std::span(cols.data(), c.k));
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value()) << c.message;
      EXPECT_EQ(r.error().display(), c.message);
    }
  }
}

// Columns are laid out one after another, n rows each. Column c of row r is x[c·n + r], which is
// how bad[777 + n] reaches column 1.
TEST(Crossprod, FixedOrderWhateverTheThreadsAndZeroWeightRowsSkipped) {
  const std::size_t n = 20000, k = 3;
  std::mt19937_64 gen(5);
  std::normal_distribution<double> norm;
  std::vector<double> x(n * k), v(n);
  for (auto& e : x) e = norm(gen);
  for (auto& e : v) e = std::fabs(norm(gen));
  const auto cols = glm::column_pointers(x, n, k);
  auto run = [&](const std::vector<double>& xs, int threads) {
    std::vector<double> out(k * k, 0.0);
    const auto c = glm::column_pointers(xs, n, k);
    tbb::task_arena arena(threads);
    arena.execute([&] { glm::accumulate_weighted_crossprod(c, v, n, k, out); });
    return out;
  };
  // The sums must be identical, not just close, for one thread and eight threads.
  const std::vector<double> one = run(x, 1), many = run(x, 8);
  EXPECT_EQ(one, many);
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < k; ++j) {
      // The reference is summed in long double. The tolerance 1e-9·n is 2e-5 for these 20000 rows.
      long double ref = 0;
      for (std::size_t r = 0; r < n; ++r) ref += static_cast<long double>(v[r]) * cols[i][r] * cols[j][r];
      // Only entries with j ≥ i are written; the lower triangle stays at the 0 it started with.
      if (j >= i) EXPECT_NEAR(one[i * k + j], static_cast<double>(ref), 1e-9 * n);
      else EXPECT_EQ(one[i * k + j], 0.0);  // only the upper triangle
    }
  // A row of weight 0 with a non-finite predictor changes nothing.
  std::vector<double> bad = x;
  // run reads v by reference, so both the clean and the bad run see the zero weight.
  v[777] = 0.0;
  const std::vector<double> clean = run(x, 4);
  bad[777 + n] = std::numeric_limits<double>::infinity();
  bad[777] = std::nan("");
  // Multiplying would give 0·inf = NaN, and NaN never compares equal. Equality therefore proves
  // the row is skipped, not multiplied.
  EXPECT_EQ(run(bad, 4), clean);
}

}  // namespace
}  // namespace qel::regression

namespace qel::regression {
namespace {

// Every vector set of block sums gives the bits of the scalar sums, for every column count it
// covers, full and partial blocks, X'VX with and without a second right-hand side, and values
// whose sums cancel, overflow or carry signed zeros and NaN.
TEST(RowLoops, FoldThroughSumsEveryRowInOrderWhateverTheThreads) {
  // Terms of very different sizes across several tasks: any other order, a task's sums started
  // again from 0, or a task folded twice or not at all gives other bits.
  const std::size_t n = 3 * glm::kTaskRows + 5;
  std::mt19937_64 gen(11);
  std::normal_distribution<double> norm;
  std::vector<double> a(n), b(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Every seventh term is about 1e15 times larger, so the smaller terms are absorbed differently
    // under any other order of addition.
    a[i] = norm(gen) * (i % 7 == 0 ? 1e15 : 1.0);
    b[i] = i % 5 == 0 ? -0.0 : norm(gen) * 1e-3;
  }
  double want_a = 0.0, want_b = 0.0;
  // Plain left-to-right sums in row order: the bits that every thread count must reproduce.
  for (std::size_t i = 0; i < n; ++i) {
    want_a += a[i] * 3.0;
    if (i % 3 != 1) want_b += b[i];
  }
  for (const int threads : {1, 2, 8}) {
    tbb::task_arena arena(threads);
    std::array<double, 2> got{};
    arena.execute([&] {
      got = glm::fold_rows_through<2, 2>(
          n,
          [&](std::size_t i, double* v) {
            v[0] = a[i] * 3.0;
            v[1] = b[i];
          },
          [&](std::size_t i, const double* v, std::array<double, 2>& s) {
            s[0] += v[0];
            if (i % 3 != 1) s[1] += v[1];
          });
    });
    // Bits are compared, so a wrong sign of zero or any NaN also fails.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got[0]), std::bit_cast<std::uint64_t>(want_a)) << threads;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got[1]), std::bit_cast<std::uint64_t>(want_b)) << threads;
  }
  const auto none = glm::fold_rows_through<1, 1>(
      0, [](std::size_t, double*) {}, [](std::size_t, const double*, std::array<double, 1>& s) { s[0] += 1.0; });
  EXPECT_EQ(std::bit_cast<std::uint64_t>(none[0]), std::bit_cast<std::uint64_t>(0.0));
}

TEST(CrossprodBlock, VectorKernelsGiveTheScalarBits) {
  std::mt19937_64 rng(11);
  std::normal_distribution<double> nd(0.0, 1.0);
  constexpr std::size_t kRows = glm::kCrossprodBlock;
  // Covers every column count up to kTiledColumns, each a separate kernel entry.
  for (std::size_t k = 1; k <= glm::kTiledColumns; ++k) {
    std::vector<double> x(k * kRows), v(kRows), z(kRows);
    // Magnitudes spread over powers of ten, so rounding depends on the order of each product and
    // sum.
    for (double& a : x) a = nd(rng) * std::pow(10.0, std::floor(nd(rng) * 3));
    for (double& a : v) a = std::fabs(nd(rng));
    for (double& a : z) a = nd(rng);
    x[3] = -0.0;
    z[5] = -0.0;
    // With k = 1 the vector holds only kRows values, so the index kRows + 7 would be out of range
    // and row 0 takes 1e300 instead.
    x[kRows + 7 < x.size() ? kRows + 7 : 0] = 1e300;
    // Only from k = 3 does the vector reach index 2·kRows + 9.
    if (k >= 3) x[2 * kRows + 9] = std::numeric_limits<double>::quiet_NaN();
    std::vector<const double*> cols(k);
    for (std::size_t c = 0; c < k; ++c) cols[c] = x.data() + c * kRows;
    // Block lengths 1, 7 and a full block exercise both partial and full vector widths.
    for (const std::size_t m : {std::size_t{1}, std::size_t{7}, kRows}) {
      for (const int mode : {0, 1, 2}) {
        // Mode 0 computes cross-products only, mode 1 both cross-products and z sums, and mode 2 z
        // sums alone.
        const bool xtx = mode != 2, with_z = mode != 0;
        // Accumulators start at 0.5, so a kernel must add onto them rather than overwrite them.
        std::vector<double> want_acc(k * k, 0.5), want_zs(k, 0.0);
        glm::crossprod_block_scalar(m, k, v.data(), cols.data(), with_z ? z.data() : nullptr, want_zs.data(),
                                    want_acc.data(), xtx);
        for (const glm::BlockKernels* set : glm::runnable_block_kernels()) {
          std::vector<double> acc(k * k, 0.5), zs(k, 0.0);
          // Kernel sets are indexed by k - 1, then by mode, and each must match the scalar block.
          set->by_columns[k - 1][mode](m, v.data(), cols.data(), with_z ? z.data() : nullptr, zs.data(), acc.data());
          // Only the upper triangle (j ≥ i) is compared.
          for (std::size_t i = 0; i < k; ++i)
            for (std::size_t j = i; j < k; ++j)
              EXPECT_EQ(std::bit_cast<std::uint64_t>(acc[i * k + j]), std::bit_cast<std::uint64_t>(want_acc[i * k + j]))
                  << "k " << k << " m " << m << " mode " << mode << " (" << i << ", " << j << ")";
          // The z sums are compared only in the modes that pass z.
          if (with_z) {
            for (std::size_t j = 0; j < k; ++j)
              EXPECT_EQ(std::bit_cast<std::uint64_t>(zs[j]), std::bit_cast<std::uint64_t>(want_zs[j]))
                  << "k " << k << " m " << m << " mode " << mode << " z " << j;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace qel::regression
