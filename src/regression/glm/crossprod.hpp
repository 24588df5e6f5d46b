// The weighted cross-product X' diag(v) X of a design matrix given by its columns, in a fixed
// order, and the engine behind it that also serves the fused IRLS step and the meat.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "parallel/parallel.hpp"

namespace qel::regression::glm {

inline constexpr std::size_t kCrossprodChunk = 8192;  // rows of one task
inline constexpr std::size_t kCrossprodBlock = 256;   // rows of one block sum

// Adds sum_r v_r x_ri x_rj to out[i * k + j] for every i <= j (the upper triangle, row-major);
// the caller zeroes `out` first and mirrors the triangle. `x` holds the k columns (n values
// each). A row whose v_r is 0 is skipped, not multiplied, so that a non-finite predictor value
// on a row of zero weight changes nothing.
//
// Order: rows in chunks of 8192 (one task each on the worker pool when n > 8192, each into its
// own zeroed buffer, buffers added onto `out` in chunk order); within a chunk, blocks of 256
// rows whose block sums sum_r (v_r x_ri) x_rj, rows in order, are added to the entry. The result
// does not depend on the number of threads.
void accumulate_weighted_crossprod(std::span<const double* const> x, std::span<const double> v, std::size_t n,
                                   std::size_t k, std::span<double> out);

// The k columns of a column-major n x k buffer.
std::vector<const double*> column_pointers(std::span<const double> x, std::size_t n, std::size_t k);

// The sums of one block of m rows: acc[i * k + j] += sum_t (v_t x_ti) x_tj for i <= j, rows in
// order, column c of the block at cols[c][0 .. m). `sb` is scratch for m values.
void crossprod_block(std::size_t m, std::size_t k, const double* v, const double* const* cols, double* sb,
                     double* acc);

// The engine: chunks and blocks as above. `pack(b, e, vb, xb, cols)` presents the rows of [b, e)
// that enter, in row order: their weights in vb[0 .. m) and column c at cols[c] (rows copied into
// xb + c * kCrossprodBlock, or the column's own values when every row of the block enters); it
// returns m.
template <class Pack>
void crossprod_packed(std::size_t n, std::size_t k, std::span<double> out, Pack&& pack) {
  if (k == 0 || n == 0) return;
  auto run = [&](std::size_t lo, std::size_t hi, double* acc) {
    std::vector<double> xb(k * kCrossprodBlock), vb(kCrossprodBlock), sb(kCrossprodBlock);
    std::vector<const double*> cols(k);
    for (std::size_t b = lo; b < hi; b += kCrossprodBlock) {
      const std::size_t e = b + kCrossprodBlock < hi ? b + kCrossprodBlock : hi;
      const std::size_t m = pack(b, e, vb.data(), xb.data(), cols.data());
      if (m > 0) crossprod_block(m, k, vb.data(), cols.data(), sb.data(), acc);
    }
  };
  if (n <= kCrossprodChunk) {
    run(0, n, out.data());
    return;
  }
  const std::size_t n_chunks = (n + kCrossprodChunk - 1) / kCrossprodChunk;
  std::vector<double> buffers(n_chunks * k * k, 0.0);
  parallel::for_fixed_blocks(n, kCrossprodChunk, [&](std::size_t c, std::size_t lo, std::size_t hi) {
    run(lo, hi, buffers.data() + c * k * k);
  });
  for (std::size_t c = 0; c < n_chunks; ++c) {
    const double* buf = buffers.data() + c * k * k;
    for (std::size_t i = 0; i < k; ++i)
      for (std::size_t j = i; j < k; ++j) out[i * k + j] += buf[i * k + j];
  }
}

// Presents the rows of [b, e) whose weight is not 0 (see crossprod_packed; `v` holds the weights
// of the block's rows, v[0] that of row b), the columns read in place when no row of the block
// is left out.
inline std::size_t pack_rows(std::span<const double* const> x, const double* v, std::size_t b, std::size_t e,
                             double* vb, double* xb, const double** cols) {
  const std::size_t k = x.size(), len = e - b;
  std::size_t m = 0;
  for (std::size_t t = 0; t < len; ++t)
    if (v[t] != 0.0) vb[m++] = v[t];
  if (m == len) {
    for (std::size_t c = 0; c < k; ++c) cols[c] = x[c] + b;
    return m;
  }
  for (std::size_t c = 0; c < k; ++c) {
    double* dst = xb + c * kCrossprodBlock;
    const double* src = x[c] + b;
    std::size_t q = 0;
    for (std::size_t t = 0; t < len; ++t)
      if (v[t] != 0.0) dst[q++] = src[t];
    cols[c] = dst;
  }
  return m;
}

}  // namespace qel::regression::glm
