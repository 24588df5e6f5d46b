#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "weighting/raking.hpp"

namespace qel::weighting {
namespace {

using V = std::vector<double>;

// Raking of one column, plainly: `passes` passes (none converged, none failing), each margin in
// turn: the level sums in row order, F = target / sum, every weight times its level's F.
V plain_rake(V w, const std::vector<std::vector<std::int64_t>>& idx, const std::vector<V>& targets,
             std::uint64_t passes) {
  for (std::uint64_t p = 0; p < passes; ++p)
    for (std::size_t m = 0; m < idx.size(); ++m) {
      V sum(targets[m].size(), 0.0), f(targets[m].size(), 1.0);
      for (std::size_t i = 0; i < w.size(); ++i) sum[static_cast<std::size_t>(idx[m][i])] += w[i];
      for (std::size_t g = 0; g < f.size(); ++g)
        if (sum[g] > kPositive) f[g] = targets[m][g] / sum[g];
      for (std::size_t i = 0; i < w.size(); ++i) w[i] = w[i] * f[static_cast<std::size_t>(idx[m][i])];
    }
  return w;
}

// Every instruction set the processor runs gives the plain passes bit for bit, column by column:
// slabs of 8 (given 130 columns and up to 16 threads), 4, 2 and 1 columns, row counts that leave
// part of a block of 8, level indices copied into 8 and 16 bits or read in place, one to
// five margins, weights stored row by row and column by column; and, at the default tolerance,
// every set stops after the same passes with the same bits as the baseline.
TEST(Rake, KernelsAgreeWithPlainPassesBitForBit) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(0.5, 3.0);
  struct Shape {
    std::size_t n, cols;
    std::vector<std::size_t> levels;
    bool row_major;
  };
  const Shape shapes[] = {{900, 15, {5, 4, 10}, true},      {900, 23, {3, 7}, false},
                          {700, 1, {6, 2, 3}, true},        {2000, 9, {300}, true},
                          {500, 3, {2, 3, 2, 4, 5}, false}, {600, 2, {70000, 4}, true},
                          {300, 40, {4, 4, 4, 3}, true},    {301, 130, {5, 4, 10}, true},
                          {203, 130, {3, 6}, false}};
  for (const Shape& sh : shapes) {
    const std::size_t n = sh.n, r = sh.cols;
    std::vector<std::vector<std::int64_t>> idx;
    std::vector<V> targets;
    for (std::size_t levels : sh.levels) {
      std::uniform_int_distribution<std::int64_t> level(0, static_cast<std::int64_t>(levels) - 1);
      auto& ix = idx.emplace_back(n);
      for (auto& v : ix) v = level(rng);
      auto& t = targets.emplace_back(levels);
      for (double& v : t) v = u(rng) * static_cast<double>(n) * 4 / static_cast<double>(levels);
      std::vector<bool> held(levels, false);
      for (const std::int64_t v : ix) held[static_cast<std::size_t>(v)] = true;
      for (std::size_t g = 0; g < levels; ++g)
        if (!held[g]) t[g] = 0.0;  // a level without rows takes a zero target
    }
    V w(n * r);
    for (double& v : w) v = u(rng);
    const auto at = [&](std::size_t i, std::size_t j) { return sh.row_major ? i * r + j : j * n + i; };
    const MatrixView wv = sh.row_major ? MatrixView{w.data(), n, r, static_cast<std::ptrdiff_t>(r), 1}
                                       : MatrixView{w.data(), n, r, 1, static_cast<std::ptrdiff_t>(n)};
    std::vector<std::span<const std::int64_t>> spans(idx.begin(), idx.end());
    constexpr std::uint64_t kPasses = 3;
    std::vector<V> want(r);
    for (std::size_t j = 0; j < r; ++j) {
      V col(n);
      for (std::size_t i = 0; i < n; ++i) col[i] = w[at(i, j)];
      want[j] = plain_rake(col, idx, targets, kPasses);
    }
    const auto baseline = rake_impl_with(RakeKernels::Baseline, wv, spans, targets, RakeOptions{});
    ASSERT_TRUE(baseline.has_value()) << baseline.error().display();
    for (const RakeKernels kernels : runnable_rake_kernels()) {
      const auto got = rake_impl_with(kernels, wv, spans, targets, RakeOptions{.max_iter = kPasses, .tol = 0.0});
      ASSERT_TRUE(got.has_value());
      for (std::size_t j = 0; j < r; ++j)
        EXPECT_EQ(V(got->column(j), got->column(j) + n), want[j])
            << "n " << n << " cols " << r << " set " << static_cast<int>(kernels) << " col " << j;
      const auto converged = rake_impl_with(kernels, wv, spans, targets, RakeOptions{});
      ASSERT_TRUE(converged.has_value());
      EXPECT_EQ(converged->values, baseline->values) << "n " << n << " cols " << r << " set " << static_cast<int>(kernels);
    }
  }
}

}  // namespace
}  // namespace qel::weighting
