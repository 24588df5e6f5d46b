#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "linalg/solver.hpp"

namespace qel::linalg {
namespace {

using V = std::vector<double>;

TEST(SolveKxk, CholeskyAndEliminationPaths) {
  struct C {
    const char* name;
    V a, b, want;
  };
  const std::vector<C> cases{
      {"k = 1", {4}, {2}, {0.5}},
      {"positive definite", {4, 2, 0, 2, 5, 1, 0, 1, 3}, {6, 13, 5}, {}},
      // Symmetric, regular, not positive definite: solved by elimination.
      {"indefinite [[0,1],[1,0]]", {0, 1, 1, 0}, {3, 7}, {7, 3}},
      {"negative pivot", {1, 2, 2, 1}, {5, 4}, {1, 2}},
      {"nonsymmetric regular", {2, 1, 4, 3}, {3, 7}, {1, 1}},
  };
  for (const auto& c : cases) {
    const std::size_t k = c.b.size();
    const auto x = solve_kxk(c.a, c.b, k);
    ASSERT_TRUE(x.has_value()) << c.name;
    for (std::size_t i = 0; i < k; ++i) {
      double r = 0;
      for (std::size_t j = 0; j < k; ++j) r += c.a[i * k + j] * (*x)[j];
      EXPECT_NEAR(r, c.b[i], 1e-12) << c.name;
      if (!c.want.empty()) {
        EXPECT_NEAR((*x)[i], c.want[i], 1e-12) << c.name;
      }
    }
  }
  EXPECT_EQ(solve_kxk({}, {}, 0), V{});
}

// Singular to working precision is no solution, whatever the scale of the columns: two
// identical weighted columns give X'WX = s [[1, 1], [1, 1]].
TEST(SolveKxk, SingularRelativeToScale) {
  for (const double s : {1e-20, 1e-3, 1.0, 7.3, 1e20}) {
    EXPECT_FALSE(solve_kxk(V{s, s, s, s}, V{1, 1}, 2).has_value()) << s;
    // A nearly collinear pair (relative gap 1e-14) is singular too; a clear gap is not.
    EXPECT_FALSE(solve_kxk(V{s, s, s, s * (1 + 1e-14)}, V{1, 2}, 2).has_value()) << s;
    const auto ok = solve_kxk(V{s, s, s, s * (1 + 1e-6)}, V{s, s}, 2);
    ASSERT_TRUE(ok.has_value()) << s;
    EXPECT_NEAR((*ok)[0], 1.0, 1e-6) << s;
  }
  // Rank-deficient 3 x 3 with two identical rows and columns.
  EXPECT_FALSE(solve_kxk(V{2, 1, 1, 1, 3, 3, 1, 3, 3}, V{1, 2, 2}, 3).has_value());
  // All zero: elimination finds no pivot.
  EXPECT_FALSE(solve_kxk(V{0, 0, 0, 0}, V{1, 1}, 2).has_value());
  // Inputs shorter than k x k are refused, not read past their end.
  EXPECT_FALSE(solve_kxk(V{1, 0, 0}, V{1, 1}, 2).has_value());
}

TEST(SolveKxk, InputsUnchanged) {
  const V a{4, 2, 2, 3}, b{1, 2};
  const V a0 = a, b0 = b;
  (void)solve_kxk(a, b, 2);
  EXPECT_EQ(a, a0);
  EXPECT_EQ(b, b0);
}

// Many right-hand sides from one factorisation: every column bit for bit its own solve, on the
// Cholesky path (positive definite, large enough for the columns to be solved side by side) and
// on the elimination path (indefinite); none for all columns when one solve has none.
TEST(SolveKxkColumns, EachColumnIsItsOwnSolve) {
  std::mt19937_64 rng(5);
  std::normal_distribution<double> nd;
  for (const std::size_t k : {1, 3, 70}) {
    V m(k * k), spd(k * k, 0.0), sym(k * k);
    for (double& v : m) v = nd(rng);
    for (std::size_t i = 0; i < k; ++i)
      for (std::size_t j = 0; j < k; ++j) {
        for (std::size_t q = 0; q < k; ++q) spd[i * k + j] += m[i * k + q] * m[j * k + q];
        sym[i * k + j] = m[i * k + j] + m[j * k + i];
      }
    for (std::size_t i = 0; i < k; ++i) spd[i * k + i] += 0.5;
    for (const std::size_t r : {1, 5, 75}) {
      V b(k * r);
      for (double& v : b) v = nd(rng);
      for (const V* a : {&spd, &sym}) {
        const auto x = solve_kxk_columns(*a, b, k, r);
        ASSERT_TRUE(x.has_value()) << k << " " << r;
        for (std::size_t c = 0; c < r; ++c) {
          V bc(k);
          for (std::size_t i = 0; i < k; ++i) bc[i] = b[i * r + c];
          const auto want = solve_kxk(*a, bc, k);
          ASSERT_TRUE(want.has_value());
          for (std::size_t i = 0; i < k; ++i)
            ASSERT_EQ(std::memcmp(&(*x)[i * r + c], &(*want)[i], sizeof(double)), 0) << k << " " << r << " " << c;
        }
      }
    }
  }
  EXPECT_FALSE(solve_kxk_columns(V{2, 2, 2, 2}, V{1, 0, 0, 1}, 2, 2).has_value());
  EXPECT_FALSE(solve_kxk_columns(V{0, 0, 0, 0}, V{1, 0, 0, 1}, 2, 2).has_value());
  EXPECT_FALSE(solve_kxk_columns(V{1, 0, 0, 1}, V{1, 0, 0}, 2, 2).has_value());
}

}  // namespace
}  // namespace qel::linalg
