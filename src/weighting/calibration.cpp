#include "weighting/calibration.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "parallel/parallel.hpp"

namespace qel::weighting::calibration {
namespace {

// Rows of X taken at a time: a block packed row by row stays in the first-level cache.
constexpr std::size_t kRowBlock = 256;
// Rows per task of the pass that forms g.
constexpr std::size_t kApplyBlock = 1 << 14;
// Weight columns per task, one per lane of the kernels: the eight values of a row share one
// cache line of a row-major matrix.
constexpr std::size_t kColumnGroup = 8;
// Auxiliary counts with a kernel of their own (the loops over them unrolled and vectorized).
constexpr std::size_t kUnrolled = 16;

// Rows [i0, i1) of X as rows of k contiguous values: in place when X stores its rows that way,
// otherwise packed into `pack`.
const double* aux_rows(const MatrixView& x, std::size_t i0, std::size_t i1, std::vector<double>& pack,
                       std::ptrdiff_t& stride) {
  const std::size_t k = x.cols;
  if (x.col_stride == 1 || k == 1) {
    stride = x.row_stride;
    return x.data + static_cast<std::ptrdiff_t>(i0) * x.row_stride;
  }
  pack.resize(kRowBlock * k);
  for (std::size_t i = i0; i < i1; ++i)
    for (std::size_t j = 0; j < k; ++j) pack[(i - i0) * k + j] = x(i, j);
  stride = static_cast<std::ptrdiff_t>(k);
  return pack.data();
}

// The shared inputs of both passes.
struct Inputs {
  const MatrixView& x;
  const MatrixView& w;
  const double* scale;  // clamped; nullptr for s_i = 1
};

// Rows ahead whose weights are fetched early: a task reads a few values of each row of a
// row-major matrix, a pattern the hardware does not fetch ahead by itself.
constexpr std::size_t kFetchAhead = 16;

// Weights of row i in the columns [r0, r0 + L); lanes past r1 hold 0 and are never stored.
template <std::size_t L>
void row_weights(const MatrixView& w, std::size_t i, std::size_t r0, std::size_t r1, double* out) {
  if (i + kFetchAhead < w.rows) __builtin_prefetch(&w.data[static_cast<std::ptrdiff_t>(i + kFetchAhead) * w.row_stride +
                                                           static_cast<std::ptrdiff_t>(r0) * w.col_stride]);
  for (std::size_t l = 0; l < L; ++l) out[l] = r0 + l < r1 ? w(i, r0 + l) : 0.0;
}

// Over all rows in order, for the weight columns [r0, r1) (at most L of them, one per lane):
// u_j = sum_i w_i x_ij when `u` is given, and for the rows a in [a0, a1) of T,
// T_ab = sum_i x_ib ((w_i / s_i) x_ia). Column r's sums go to u[r k + j] and t[(r k + a) k + b].
// K is the auxiliary count, or 0 when it is known only at run time. With one lane the loop over
// b is the vectorised one, with several the loop over the lanes.
template <std::size_t K, std::size_t L>
void cross_products(const Inputs& in, std::size_t r0, std::size_t r1, std::size_t a0, std::size_t a1, double* u,
                    double* t) {
  const std::size_t n = in.x.rows, k = K != 0 ? K : in.x.cols;
  // The task's sums, lane innermost, in buffers of its own (other tasks write next to its results).
  std::vector<double> u_acc(u != nullptr ? k * L : 0, 0.0), t_acc((a1 - a0) * k * L, 0.0);
  std::vector<double> pack;
  for (std::size_t i0 = 0; i0 < n; i0 += kRowBlock) {
    const std::size_t i1 = std::min(n, i0 + kRowBlock);
    std::ptrdiff_t stride = 0;
    const double* rows = aux_rows(in.x, i0, i1, pack, stride);
    for (std::size_t i = i0; i < i1; ++i) {
      const double* xi = rows + static_cast<std::ptrdiff_t>(i - i0) * stride;
      double wv[L], ws[L];
      row_weights<L>(in.w, i, r0, r1, wv);
      for (std::size_t l = 0; l < L; ++l) ws[l] = in.scale != nullptr ? wv[l] / in.scale[i] : wv[l];
      if (u != nullptr)
        for (std::size_t j = 0; j < k; ++j)
          for (std::size_t l = 0; l < L; ++l) u_acc[j * L + l] += wv[l] * xi[j];
      for (std::size_t a = a0; a < a1; ++a) {
        double c[L];
        for (std::size_t l = 0; l < L; ++l) c[l] = ws[l] * xi[a];
        double* ta = t_acc.data() + (a - a0) * k * L;
        for (std::size_t b = 0; b < k; ++b)
          for (std::size_t l = 0; l < L; ++l) ta[b * L + l] += xi[b] * c[l];
      }
    }
  }
  for (std::size_t r = r0; r < r1; ++r) {
    const std::size_t l = r - r0;
    if (u != nullptr)
      for (std::size_t j = 0; j < k; ++j) u[r * k + j] = u_acc[j * L + l];
    for (std::size_t a = a0; a < a1; ++a)
      for (std::size_t b = 0; b < k; ++b) t[(r * k + a) * k + b] = t_acc[((a - a0) * k + b) * L + l];
  }
}

// out(i, r) = g_ir (additive) or w_ir g_ir for rows [i0, i1) and columns [r0, r1), with
// g_ir = (sum_j x_ij lambda_rj) / s_i + 1 and lambda_r at lambda[r k].
template <std::size_t K, std::size_t L>
void apply_factors(const Inputs& in, const double* lambda, bool additive, std::size_t r0, std::size_t r1,
                   std::size_t i0, std::size_t i1, WeightMatrix& out) {
  const std::size_t k = K != 0 ? K : in.x.cols;
  std::vector<double> lam(k * L, 0.0);  // lambda_rj at lam[j L + r - r0]
  for (std::size_t r = r0; r < r1; ++r)
    for (std::size_t j = 0; j < k; ++j) lam[j * L + (r - r0)] = lambda[r * k + j];
  std::vector<double> pack;
  for (std::size_t b0 = i0; b0 < i1; b0 += kRowBlock) {
    const std::size_t b1 = std::min(i1, b0 + kRowBlock);
    std::ptrdiff_t stride = 0;
    const double* rows = k > 0 ? aux_rows(in.x, b0, b1, pack, stride) : nullptr;
    for (std::size_t i = b0; i < b1; ++i) {
      const double* xi = rows + static_cast<std::ptrdiff_t>(i - b0) * stride;
      double wv[L];
      row_weights<L>(in.w, i, r0, r1, wv);
      double fit[L] = {};
      for (std::size_t j = 0; j < k; ++j)
        for (std::size_t l = 0; l < L; ++l) fit[l] += xi[j] * lam[j * L + l];
      for (std::size_t r = r0; r < r1; ++r) {
        const double f = fit[r - r0];
        const double g = (in.scale != nullptr ? f / in.scale[i] : f) + 1.0;
        out(i, r) = additive ? g : wv[r - r0] * g;
      }
    }
  }
}

// f.template operator()<K>() with K = k when k has a kernel of its own, else K = 0.
template <class F, std::size_t... Ks>
void with_kernel(std::size_t k, F&& f, std::index_sequence<Ks...>) {
  if (!((k == Ks + 1 ? (f.template operator()<Ks + 1>(), true) : false) || ...)) f.template operator()<0>();
}
template <class F>
void with_kernel(std::size_t k, F&& f) {
  with_kernel(k, std::forward<F>(f), std::make_index_sequence<kUnrolled>());
}

}  // namespace

Result<WeightMatrix> calibrate_linear(const MatrixView& w, const MatrixView& x, std::span<const double> totals,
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
  const Inputs in{x, w, scale ? s.data() : nullptr};
  // Columns go to the tasks in groups, one column per lane of the kernels.
  const bool lanes = n_cols >= kColumnGroup;
  const std::size_t width = lanes ? kColumnGroup : 1;
  const std::size_t groups = (n_cols + width - 1) / width;

  // Cross-products, one task per group of columns. With fewer groups than threads the rows of T
  // are shared out too: each entry is still one sum over the rows in order.
  const std::size_t split =
      groups == 0 || k == 0 ? 1 : std::clamp<std::size_t>((parallel::concurrency() + groups - 1) / groups, 1, k);
  std::vector<double> u(checked_size(n_cols, k), 0.0);
  std::vector<double> t(checked_size(n_cols, checked_size(k, k)), 0.0);
  if (k > 0 && n > 0) {
    parallel::for_fixed_blocks(groups * split, 1, [&](std::size_t task, std::size_t, std::size_t) {
      const std::size_t g = task / split, part = task % split;
      const std::size_t r0 = g * width, r1 = std::min(n_cols, r0 + width);
      const std::size_t a0 = part * k / split, a1 = (part + 1) * k / split;
      double* const u_part = part == 0 ? u.data() : nullptr;
      with_kernel(k, [&]<std::size_t K>() {
        if (lanes) cross_products<K, kColumnGroup>(in, r0, r1, a0, a1, u_part, t.data());
        else cross_products<K, 1>(in, r0, r1, a0, a1, u_part, t.data());
      });
    });
  }

  // lambda of every column: T lambda = totals - u.
  std::vector<double> lambda(checked_size(n_cols, k), 0.0);
  for (std::size_t r = 0; r < n_cols; ++r) {
    linalg::Matrix tm(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(k));
    std::vector<double> d(k);
    for (std::size_t a = 0; a < k; ++a) {
      d[a] = totals[a] - u[r * k + a];
      for (std::size_t b = 0; b < k; ++b)
        tm(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b)) = t[(r * k + a) * k + b];
    }
    QEL_ASSIGN_OR_RETURN(std::vector<double> l, solve_linear_system(tm, d));
    std::copy(l.begin(), l.end(), lambda.begin() + static_cast<std::ptrdiff_t>(r * k));
  }

  WeightMatrix out = WeightMatrix::uninit(n, n_cols);  // every element written below
  const std::size_t blocks = (n + kApplyBlock - 1) / kApplyBlock;
  parallel::for_fixed_blocks(groups * blocks, 1, [&](std::size_t task, std::size_t, std::size_t) {
    const std::size_t g = task / blocks, b = task % blocks;
    const std::size_t r0 = g * width, r1 = std::min(n_cols, r0 + width);
    const std::size_t i0 = b * kApplyBlock, i1 = std::min(n, i0 + kApplyBlock);
    with_kernel(k, [&]<std::size_t K>() {
      if (lanes) apply_factors<K, kColumnGroup>(in, lambda.data(), additive, r0, r1, i0, i1, out);
      else apply_factors<K, 1>(in, lambda.data(), additive, r0, r1, i0, i1, out);
    });
  });
  return out;
}

Result<std::vector<double>> solve_linear_system(const linalg::Matrix& a, std::span<const double> b) {
  const auto m = static_cast<std::size_t>(a.rows());
  if (static_cast<std::size_t>(a.cols()) != m || b.size() != m)
    return fail(WeightingError::invalid_input("Matrix dimensions incompatible for solving"));
  if (m == 0) return std::vector<double>{};
  // [A | b], row by row.
  const std::size_t width = m + 1;
  std::vector<double> aug(m * width);
  double scale = 0.0;  // the largest finite |a_ij|
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < m; ++j) {
      const double v = a(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
      aug[i * width + j] = v;
      if (std::isfinite(v)) scale = std::max(scale, std::abs(v));
    }
    aug[i * width + m] = b[i];
  }
  const double negligible = 1e-10 * scale;
  std::vector<std::size_t> pivot_col;  // the column of pivot row 0, 1, ...
  pivot_col.reserve(m);
  for (std::size_t col = 0; col < m; ++col) {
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
    // Negligible against the matrix's scale: the column depends on those before it.
    if (!std::isnan(best_abs) && best_abs <= negligible) continue;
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
