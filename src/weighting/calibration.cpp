#include "weighting/calibration.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "parallel/parallel.hpp"
#include "weighting/calibration_kernels.hpp"

namespace qel::weighting::calibration {
namespace {

// Rows per task of the pass that forms g: of a single column, and of columns in lanes (a block
// of X small enough to stay in a core's second-level cache).
constexpr std::size_t kApplyBlock = 1 << 14;
constexpr std::size_t kApplyLaneRows = 1 << 11;
// Rows of T per part of the cross-products of a weight column taken on its own (about: the
// parts are as even as k allows).
constexpr std::size_t kColumnPartRows = 3;
// Tasks per thread where a loop's task count is chosen for balance: a thread that falls behind
// leaves its later tasks to the others.
constexpr std::size_t kTasksPerThread = 4;
// Weights up to this size are taken to stay in the shared cache between reads.
constexpr std::size_t kCachedWeights = std::size_t{128} << 20;

// Columns go to the tasks in groups of at most eight, one per lane, or (fewer than eight
// columns) one by one. When the rows are stored side by side in whole cache lines, the groups
// follow the lines: the first takes the columns before the first line boundary.
struct ColumnGroups {
  bool lanes;
  std::size_t lead;  // columns of the first group when it ends at a line boundary, else 0
  std::size_t width;
  std::size_t cols;
  std::size_t count;
  std::size_t begin(std::size_t g) const {
    const std::size_t b = g == 0 ? 0 : lead + (g - (lead > 0 ? 1 : 0)) * width;
    return std::min(cols, b);
  }
};

// Whether the first column of X is 1 in every row, the rows looked at in blocks side by side.
bool first_column_is_ones(const MatrixView& x) {
  constexpr std::size_t kBlock = 1 << 14;
  std::atomic<bool> ones{true};
  parallel::for_fixed_blocks(x.rows, kBlock, [&](std::size_t, std::size_t lo, std::size_t hi) {
    if (!ones.load(std::memory_order_relaxed)) return;
    for (std::size_t i = lo; i < hi; ++i)
      if (x(i, 0) != 1.0) return ones.store(false, std::memory_order_relaxed);
  });
  return ones.load();
}

ColumnGroups column_groups(const MatrixView& w) {
  ColumnGroups cg{w.cols >= kernel_lanes, 0, 1, w.cols, w.cols};
  if (!cg.lanes) return cg;
  cg.width = kernel_lanes;
  constexpr std::uintptr_t kLine = 64;
  if (w.col_stride == 1 && w.rows > 1 && w.row_stride % static_cast<std::ptrdiff_t>(kernel_lanes) == 0)
    cg.lead = (kLine - reinterpret_cast<std::uintptr_t>(w.data) % kLine) % kLine / sizeof(double);
  cg.count = (cg.lead > 0 ? 1 : 0) + (w.cols - std::min(w.cols, cg.lead) + kernel_lanes - 1) / kernel_lanes;
  return cg;
}

// Exponents e_j of the symmetric scaling a_ij 2^-(e_i + e_j) that brings every nonzero finite
// diagonal entry into [1, 4). Powers of two scale exactly, so multiplying an auxiliary (row and
// column of T) by 2^p shifts its exponent by p and leaves the scaled matrix as it was. A zero
// diagonal entry (possible with weights of both signs) takes its scale from the column's largest
// entry against the scaled rows, brought into [1, 2); a column with nothing to scale by, or a
// non-finite diagonal (whose NaN or inf flows on regardless), is left as it is.
std::vector<int> equilibration_exponents(const linalg::Matrix& a) {
  const auto m = static_cast<std::size_t>(a.rows());
  const auto at = [&](std::size_t i, std::size_t j) {
    return a(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
  };
  std::vector<int> e(m, 0);
  std::vector<char> scaled(m, 0);
  for (std::size_t j = 0; j < m; ++j) {
    const double d = std::abs(at(j, j));
    if (d == 0 || !std::isfinite(d)) continue;
    int exp2 = 0;
    std::frexp(d, &exp2);  // d in [2^(exp2 - 1), 2^exp2)
    e[j] = (exp2 - 1) >> 1;
    scaled[j] = 1;
  }
  for (std::size_t j = 0; j < m; ++j) {
    if (at(j, j) != 0) continue;
    double largest = 0;
    for (std::size_t i = 0; i < m; ++i) {
      if (!scaled[i]) continue;
      for (const double v : {at(i, j), at(j, i)})
        if (std::isfinite(v)) largest = std::max(largest, std::abs(std::ldexp(v, -e[i])));
    }
    if (largest > 0 && std::isfinite(largest)) e[j] = std::ilogb(largest);
  }
  return e;
}

// Which columns of A depend on those before them, judged in the equilibrated matrix (diagonal
// of order 1, whatever each auxiliary's scale): its elimination with partial pivoting, rows
// searched as the solve does, finds a column's best pivot at most kNegligiblePivot (a NaN
// pivot is not negligible); that column takes no pivot row. An exactly dependent column
// leaves a pivot of rounding size, a few 1e-16, while a system of condition 1e11 keeps pivots
// of about 1e-11.
std::vector<char> dependent_columns(const linalg::Matrix& a) {
  constexpr double kNegligiblePivot = 1e-12;
  const auto m = static_cast<std::size_t>(a.rows());
  const std::vector<int> e = equilibration_exponents(a);
  std::vector<double> q(m * m);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < m; ++j)
      q[i * m + j] = std::ldexp(a(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)), -(e[i] + e[j]));
  std::vector<char> dependent(m, 0);
  std::size_t r = 0;  // the next pivot row
  for (std::size_t col = 0; col < m; ++col) {
    std::size_t best = r;
    double best_abs = std::abs(q[r * m + col]);  // r <= col: a pivot row is left
    for (std::size_t i = r + 1; i < m; ++i) {
      const double v = std::abs(q[i * m + col]);
      if (v > best_abs) {
        best = i;
        best_abs = v;
      }
    }
    if (!std::isnan(best_abs) && best_abs <= kNegligiblePivot) {
      dependent[col] = 1;
      continue;
    }
    if (best != r)
      std::swap_ranges(q.begin() + static_cast<std::ptrdiff_t>(best * m),
                       q.begin() + static_cast<std::ptrdiff_t>((best + 1) * m),
                       q.begin() + static_cast<std::ptrdiff_t>(r * m));
    const double* prow = q.data() + r * m;
    for (std::size_t i = r + 1; i < m; ++i) {
      double* row = q.data() + i * m;
      const double f = row[col] / prow[col];
      for (std::size_t j = col + 1; j < m; ++j) row[j] = row[j] - f * prow[j];
    }
    ++r;
  }
  return dependent;
}

}  // namespace

Result<WeightMatrix> calibrate_linear(const MatrixView& w, const MatrixView& x, std::span<const double> totals,
                                      std::optional<std::span<const double>> scale, bool additive) {
  return calibrate_linear_with(best_kernels(), w, x, totals, scale, additive);
}

Result<WeightMatrix> calibrate_linear_with(const KernelSet& kernels, const MatrixView& w, const MatrixView& x,
                                           std::span<const double> totals,
                                           std::optional<std::span<const double>> scale, bool additive) {
  const std::size_t n = w.rows, n_cols = w.cols, k = x.cols;
  if (x.rows != n) return fail(WeightingError::dimension_mismatch(n, x.rows));
  if (totals.size() != k) return fail(WeightingError::dimension_mismatch(k, totals.size()));
  if (scale && scale->size() != n) return fail(WeightingError::dimension_mismatch(n, scale->size()));

  // A scale at or below 0 becomes 1e-10 (NaN stays NaN); without one, s_i = 1 and the divisions
  // by it are left out (exact either way).
  std::vector<double> s;
  if (scale) {
    s.assign(scale->begin(), scale->end());
    for (double& v : s)
      if (v <= 0) v = kPositive;
  }
  const ColumnGroups cg = column_groups(w);
  const bool lanes = cg.lanes;
  const std::size_t groups = cg.count;
  const KernelInputs in{x, w, scale ? s.data() : nullptr, lanes && !scale && k > 1 && first_column_is_ones(x)};

  // Cross-products. Every entry of u and T is one sum over the rows in order, so the work is
  // shared out by entries. With columns in lanes, each group of columns has k + 1 units of
  // about the same cost (u and the k rows of T), and each thread takes one run of consecutive
  // units, reading X once for all of them and each group's weights once: what grows with the
  // number of tasks is these reads, not the arithmetic. (With a first auxiliary of ones and no
  // scale, k units: T's row and column 0 are the sums of u, copied from it; see KernelInputs.)
  // A single column is cut into parts of about kColumnPartRows rows of T, and, while the weights
  // stay in the shared cache, into enough of them for every thread to get several.
  const std::size_t threads = parallel::concurrency();
  std::vector<double> u(checked_size(n_cols, k), 0.0);
  std::vector<double> t(checked_size(n_cols, checked_size(k, k)), 0.0);
  // The result's pages are mapped first, by all threads: mapped beside the few long tasks of the
  // cross-products, they would hold some of those back.
  WeightMatrix out = WeightMatrix::uninit(n, n_cols);  // every element written below
  if (k > 0 && n > 0 && lanes) {
    std::vector<std::size_t> begin(groups + 1);
    for (std::size_t g = 0; g <= groups; ++g) begin[g] = cg.begin(g);
    const std::size_t units = checked_size(groups, in.first_is_ones ? k : k + 1), tasks = std::min(units, threads);
    parallel::for_fixed_blocks(tasks, 1, [&](std::size_t task, std::size_t, std::size_t) {
      kernels.cross_lanes(in, begin.data(), task * units / tasks, (task + 1) * units / tasks, u.data(), t.data());
    });
    if (in.first_is_ones)
      for (std::size_t r = 0; r < n_cols; ++r)
        for (std::size_t b = 0; b < k; ++b) {
          t[(r * k) * k + b] = u[r * k + b];
          t[(r * k + b) * k] = u[r * k + b];
        }
  } else if (k > 0 && n > 0 && groups > 0) {
    const std::size_t wanted = threads * (n * n_cols * sizeof(double) <= kCachedWeights ? kTasksPerThread : 1);
    const std::size_t split =
        std::clamp<std::size_t>((wanted + groups - 1) / groups, 1, (k + kColumnPartRows - 1) / kColumnPartRows);
    parallel::for_fixed_blocks(groups * split, 1, [&](std::size_t task, std::size_t, std::size_t) {
      const std::size_t r = task / split, part = task % split;
      kernels.cross_column(in, r, part * k / split, (part + 1) * k / split, part == 0 ? u.data() : nullptr,
                           t.data());
    });
  }

  // lambda of every column, T lambda = totals - u, one task per column (the system is always
  // k x k with k right-hand sides, so the solver's dimension error cannot arise).
  std::vector<double> lambda(checked_size(n_cols, k), 0.0);
  parallel::for_fixed_blocks(k > 0 ? n_cols : 0, 1, [&](std::size_t r, std::size_t, std::size_t) {
    linalg::Matrix tm(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(k));
    std::vector<double> d(k);
    for (std::size_t a = 0; a < k; ++a) {
      d[a] = totals[a] - u[r * k + a];
      for (std::size_t b = 0; b < k; ++b)
        tm(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b)) = t[(r * k + a) * k + b];
    }
    const auto l = solve_linear_system(tm, d);
    if (!l) throw std::logic_error("calibration: " + l.error().display());
    std::copy(l->begin(), l->end(), lambda.begin() + static_cast<std::ptrdiff_t>(r * k));
  });

  const bool streamed = n * n_cols * sizeof(double) > kCachedWeights;
  if (lanes) {
    // A task forms g for a block of rows in a run of groups of columns, all of them unless the
    // blocks are too few for the threads: the block's rows of X, read once from memory, serve
    // every group of the run from the core's cache.
    const std::size_t blocks = (n + kApplyLaneRows - 1) / kApplyLaneRows;
    const std::size_t runs =
        blocks == 0 ? 1 : std::clamp<std::size_t>((threads * kTasksPerThread + blocks - 1) / blocks, 1, groups);
    parallel::for_fixed_blocks(blocks * runs, 1, [&](std::size_t task, std::size_t, std::size_t) {
      const std::size_t b = task / runs, run = task % runs;
      const std::size_t i0 = b * kApplyLaneRows, i1 = std::min(n, i0 + kApplyLaneRows);
      for (std::size_t g = run * groups / runs; g < (run + 1) * groups / runs; ++g)
        kernels.apply_lanes(in, lambda.data(), additive, cg.begin(g), cg.begin(g + 1), i0, i1, out, streamed);
    });
  } else {
    const std::size_t blocks = (n + kApplyBlock - 1) / kApplyBlock;
    parallel::for_fixed_blocks(groups * blocks, 1, [&](std::size_t task, std::size_t, std::size_t) {
      const std::size_t r = task / blocks, b = task % blocks;
      const std::size_t i0 = b * kApplyBlock, i1 = std::min(n, i0 + kApplyBlock);
      kernels.apply_column(in, lambda.data(), additive, r, i0, i1, out);
    });
  }
  return out;
}

Result<std::vector<double>> solve_linear_system(const linalg::Matrix& a, std::span<const double> b) {
  const auto m = static_cast<std::size_t>(a.rows());
  if (static_cast<std::size_t>(a.cols()) != m || b.size() != m)
    return fail(WeightingError::invalid_input("Matrix dimensions incompatible for solving"));
  if (m == 0) return std::vector<double>{};
  const std::vector<char> dependent = dependent_columns(a);
  // [A | b], row by row.
  const std::size_t width = m + 1;
  std::vector<double> aug(m * width);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < m; ++j)
      aug[i * width + j] = a(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
    aug[i * width + m] = b[i];
  }
  std::vector<std::size_t> pivot_col;  // the column of pivot row 0, 1, ...
  pivot_col.reserve(m);
  for (std::size_t col = 0; col < m; ++col) {
    if (dependent[col]) continue;
    const std::size_t r = pivot_col.size();
    std::size_t best = r;
    double best_abs = std::abs(aug[r * width + col]);
    for (std::size_t i = r + 1; i < m; ++i) {
      const double v = std::abs(aug[i * width + col]);
      if (v > best_abs) {
        best = i;
        best_abs = v;
      }
    }
    // A column left with zeros only, though independent once equilibrated, has no pivot to
    // divide by here.
    if (best_abs == 0) continue;
    if (best != r)
      std::swap_ranges(aug.begin() + static_cast<std::ptrdiff_t>(best * width),
                       aug.begin() + static_cast<std::ptrdiff_t>((best + 1) * width),
                       aug.begin() + static_cast<std::ptrdiff_t>(r * width));
    const double* prow = aug.data() + r * width;
    for (std::size_t i = r + 1; i < m; ++i) {
      double* row = aug.data() + i * width;
      const double f = row[col] / prow[col];
      for (std::size_t j = col; j <= m; ++j) row[j] = row[j] - f * prow[j];
    }
    pivot_col.push_back(col);
  }
  // Back substitution over the pivot rows; dependent columns keep x = 0.
  std::vector<double> x(m, 0.0);
  for (std::size_t r = pivot_col.size(); r-- > 0;) {
    const std::size_t col = pivot_col[r];
    const double* row = aug.data() + r * width;
    double acc = row[m];
    for (std::size_t j = col + 1; j < m; ++j) acc -= row[j] * x[j];
    x[col] = acc / row[col];
  }
  return x;
}

}  // namespace qel::weighting::calibration
