// The weighted cross-product X' diag(v) X of a design matrix given by its columns, in a fixed
// order, and the engine behind it that also serves the fused IRLS step and the meat.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <type_traits>
#include <vector>

#include "parallel/parallel.hpp"

namespace qel::regression::glm {

inline constexpr std::size_t kCrossprodChunk = 8192;  // rows of one task
inline constexpr std::size_t kCrossprodBlock = 256;   // rows of one block sum
inline constexpr std::size_t kTiledColumns = 8;       // most columns of the vector block sums

// The vector block sums of one instruction set for 1 .. kTiledColumns columns (see
// crossprod_block), by column count - 1 and then: X'VX alone, X'VX and the sums against z, those
// alone.
using BlockKernel = void (*)(std::size_t m, const double* v, const double* const* cols, const double* z,
                             double* zs, double* acc);
struct BlockKernels {
  BlockKernel by_columns[kTiledColumns][3];
};
// The sets this processor runs, the baseline first and the widest last.
std::vector<const BlockKernels*> runnable_block_kernels();
// The block sums in plain scalar code (any column count), the reference of the vector kernels.
void crossprod_block_scalar(std::size_t m, std::size_t k, const double* v, const double* const* cols,
                            const double* z, double* zs, double* acc, bool with_xtx);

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

// The sums of one block of m rows (m <= kCrossprodBlock), column c of the block at
// cols[c][0 .. m), each sum over the rows in order from 0: with_xtx, acc[i * k + j] += sum_t
// (v_t x_ti) x_tj for i <= j; with z (m values), zs[j] = sum_t (v_t x_tj) z_t for every j. Up to
// kTiledColumns columns the sums of a row are formed side by side in vectors of the widest
// instruction set the processor runs (the same operations in each lane: the same bits).
void crossprod_block(std::size_t m, std::size_t k, const double* v, const double* const* cols, const double* z,
                     double* zs, double* acc, bool with_xtx = true);

// A block presented with a second right-hand side: its m rows, z of those rows and where the
// block's sums against z go (see crossprod_block).
struct PackedBlock {
  std::size_t m = 0;
  const double* z = nullptr;
  double* zs = nullptr;
};

// The rows [lo, hi) of one chunk in blocks of kCrossprodBlock, their sums added to acc (see
// crossprod_packed for `pack`, which may also return a PackedBlock).
template <class Pack>
void crossprod_chunk(std::size_t lo, std::size_t hi, std::size_t k, double* acc, Pack&& pack) {
  std::vector<double> xb((k + 1) * kCrossprodBlock), vb(kCrossprodBlock);
  std::vector<const double*> cols(k);
  for (std::size_t b = lo; b < hi; b += kCrossprodBlock) {
    const std::size_t e = b + kCrossprodBlock < hi ? b + kCrossprodBlock : hi;
    const auto packed = pack(b, e, vb.data(), xb.data(), cols.data());
    if constexpr (std::is_same_v<std::decay_t<decltype(packed)>, PackedBlock>) {
      if (packed.m > 0) crossprod_block(packed.m, k, vb.data(), cols.data(), packed.z, packed.zs, acc);
    } else {
      if (packed > 0) crossprod_block(packed, k, vb.data(), cols.data(), nullptr, nullptr, acc);
    }
  }
}

// One zeroed k x k buffer per chunk of n rows.
inline std::vector<double> chunk_buffers(std::size_t n, std::size_t k) {
  return std::vector<double>((n + kCrossprodChunk - 1) / kCrossprodChunk * k * k, 0.0);
}

// The chunk buffers' upper triangles added onto out in chunk order.
inline void add_chunk_buffers(std::span<const double> buffers, std::size_t k, std::span<double> out) {
  if (k == 0) return;
  for (std::size_t c = 0; c * k * k < buffers.size(); ++c) {
    const double* buf = buffers.data() + c * k * k;
    for (std::size_t i = 0; i < k; ++i)
      for (std::size_t j = i; j < k; ++j) out[i * k + j] += buf[i * k + j];
  }
}

// The engine: chunks and blocks as above. `pack(b, e, vb, xb, cols)` presents the rows of [b, e)
// that enter, in row order: their weights in vb[0 .. m) and column c at cols[c] (rows copied into
// xb + c * kCrossprodBlock, or the column's own values when every row of the block enters); it
// returns m, or a PackedBlock whose z may be kept at xb + k * kCrossprodBlock.
template <class Pack>
void crossprod_packed(std::size_t n, std::size_t k, std::span<double> out, Pack&& pack) {
  if (k == 0 || n == 0) return;
  if (n <= kCrossprodChunk) {
    crossprod_chunk(0, n, k, out.data(), pack);
    return;
  }
  std::vector<double> buffers = chunk_buffers(n, k);
  parallel::for_fixed_blocks(n, kCrossprodChunk, [&](std::size_t c, std::size_t lo, std::size_t hi) {
    crossprod_chunk(lo, hi, k, buffers.data() + c * k * k, pack);
  });
  add_chunk_buffers(buffers, k, out);
}

// Presents the rows of [b, e) whose weight is not 0 (see crossprod_packed; `v` holds the weights
// of the block's rows, v[0] that of row b), the columns read in place when no row of the block
// is left out.
inline std::size_t pack_rows(std::span<const double* const> x, const double* v, std::size_t b, std::size_t e,
                             double* vb, double* xb, const double** cols) {
  const std::size_t k = x.size(), len = e - b;
  // The rows that enter counted first (a count the compiler can take several rows at a time):
  // when every row enters, which is the common case, the weights are copied as they stand.
  std::size_t m = 0;
  for (std::size_t t = 0; t < len; ++t) m += v[t] != 0.0;
  if (m == len) {
    std::copy(v, v + len, vb);
    for (std::size_t c = 0; c < k; ++c) cols[c] = x[c] + b;
    return m;
  }
  m = 0;
  for (std::size_t t = 0; t < len; ++t)
    if (v[t] != 0.0) vb[m++] = v[t];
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
