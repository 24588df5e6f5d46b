/*
 * Computes the upper triangle of X' diag(v) X, optionally with the sums of v x_j against a second
 * vector z, block by block of rows in a fixed order of additions. The same kernel file is compiled
 * once per instruction set with its own vector width and broadcast, and the widest set the
 * processor runs is picked once. Chunks of rows are summed into separate buffers that are added in
 * chunk order. RowBlocks::of_subset cuts a subset of a frame's rows so that its grouping matches
 * the whole frame's.
 */
#include "regression/glm/crossprod.hpp"

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <utility>

#include "parallel/vector_isa.hpp"

#ifdef QEL_VECTOR_ISAS
#include <immintrin.h>
#endif

namespace qel::regression::glm {

namespace {

// Entries (i, j) .. (i, j + W - 1) of one block: W independent sums, each over the rows in order,
// added to out[0 .. W).
template <std::size_t W>
void block_entries(std::size_t m, const double* sb, const double* const* xj, double* out) {
  // W running sums, each over the block's rows in order, added to out only once at the end.
  double s[W] = {};
  for (std::size_t t = 0; t < m; ++t) {
    const double v = sb[t];
#pragma GCC unroll 8
    // Lane q uses column xj[q], which is column j + q of the caller's columns.
    for (std::size_t q = 0; q < W; ++q) s[q] += v * xj[q][t];
  }
  for (std::size_t q = 0; q < W; ++q) out[q] += s[q];
}

// broadcast(p): *p in every lane as one load (built from scalars, the compiler may load
// neighbouring values together and shuffle them apart, which costs more than the loads).
namespace baseline {
using V = double __attribute__((vector_size(16)));
// Two doubles per 16-byte vector.
constexpr std::size_t kWidth = 2;
inline V broadcast(const double* p) { return V{*p, *p}; }
#include "regression/glm/crossprod_kernels.inc"
}  // namespace baseline

#ifdef QEL_VECTOR_ISAS
#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
using V = double __attribute__((vector_size(32)));
constexpr std::size_t kWidth = 4;
// One broadcast load puts *p into all four lanes.
inline V broadcast(const double* p) { return reinterpret_cast<V>(_mm256_broadcast_sd(p)); }
#include "regression/glm/crossprod_kernels.inc"
}  // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f")
namespace avx512 {
using V = double __attribute__((vector_size(64)));
constexpr std::size_t kWidth = 8;
// All eight lanes are set from *p.
inline V broadcast(const double* p) { return reinterpret_cast<V>(_mm512_set1_pd(*p)); }
#include "regression/glm/crossprod_kernels.inc"
}  // namespace avx512
#pragma GCC pop_options
#endif

}  // namespace

std::vector<const BlockKernels*> runnable_block_kernels() {
#ifdef QEL_VECTOR_ISAS
  // Baseline first and widest last; the callers take back().
  return parallel::for_runnable_isas(&baseline::kKernels, &avx2::kKernels, &avx512::kKernels);
#else
  return {&baseline::kKernels};
#endif
}

void crossprod_block_scalar(std::size_t m, std::size_t k, const double* vb, const double* const* cols,
                            const double* z, double* zs, double* acc, bool with_xtx) {
  // One block's products v_t x_ti. m must not exceed kCrossprodBlock, the size of this stack
  // buffer.
  double sb[kCrossprodBlock];
  for (std::size_t i = 0; i < k; ++i) {
    const double* xi = cols[i];
    // Row i's factor v_t x_ti, shared by the z sum and row i of the triangle.
    for (std::size_t t = 0; t < m; ++t) sb[t] = vb[t] * xi[t];
    // zs[i] is overwritten, not added to.
    if (z) {
      double s = 0.0;
      for (std::size_t t = 0; t < m; ++t) s += sb[t] * z[t];
      zs[i] = s;
    }
    // Without with_xtx only the z sums are formed.
    if (!with_xtx) continue;
    // Up to eight entries of row i of the triangle in one walk over the rows.
    std::size_t j = i;
    // Row i covers columns i .. k-1: eight at a time, then the remaining 0 to 7 through the
    // switch. Example: k = 11, i = 1 takes j = 1..8 as one block of 8, then case 2 for j = 9, 10.
    for (; j + 8 <= k; j += 8) block_entries<8>(m, sb, cols + j, acc + i * k + j);
    double* out = acc + i * k + j;
    switch (k - j) {
      case 7: block_entries<7>(m, sb, cols + j, out); break;
      case 6: block_entries<6>(m, sb, cols + j, out); break;
      case 5: block_entries<5>(m, sb, cols + j, out); break;
      case 4: block_entries<4>(m, sb, cols + j, out); break;
      case 3: block_entries<3>(m, sb, cols + j, out); break;
      case 2: block_entries<2>(m, sb, cols + j, out); break;
      case 1: block_entries<1>(m, sb, cols + j, out); break;
      default: break;
    }
  }
}

void crossprod_block(std::size_t m, std::size_t k, const double* v, const double* const* cols, const double* z,
                     double* zs, double* acc, bool with_xtx) {
  // A function-local static: chosen on the first call and kept from then on.
  static const BlockKernels* const best = runnable_block_kernels().back();
  // The scalar code takes the column counts the vector kernels do not cover (0, or above
  // kTiledColumns) and the case with nothing to compute.
  if (k == 0 || k > kTiledColumns || (!with_xtx && !z)) {
    crossprod_block_scalar(m, k, v, cols, z, zs, acc, with_xtx);
    return;
  }
  // Indexed by k - 1 for the column count, then 0 for the triangle alone, 1 for the triangle with
  // z, 2 for z alone.
  best->by_columns[k - 1][with_xtx ? (z ? 1 : 0) : 2](m, v, cols, z, zs, acc);
}

std::vector<const double*> column_pointers(std::span<const double> x, std::size_t n, std::size_t k) {
  std::vector<const double*> cols(k);
  // x is column-major, so column j starts at offset j * n.
  for (std::size_t j = 0; j < k; ++j) cols[j] = x.data() + j * n;
  return cols;
}

void accumulate_weighted_crossprod(std::span<const double* const> x, std::span<const double> v, std::size_t n,
                                   std::size_t k, std::span<double> out) {
  // The whole frame's rows, as RowBlocks(n).
  accumulate_weighted_crossprod(x, v, RowBlocks(n), k, out);
}

void accumulate_weighted_crossprod(std::span<const double* const> x, std::span<const double> v, const RowBlocks& rb,
                                   std::size_t k, std::span<double> out) {
  // A subset with few rows per chunk is walked with crossprod_runs on this thread, with no
  // packing. One chunk sums straight into out; several chunks each sum into their own zeroed
  // buffer.
  if (rb.chunks_in_turn() && k > 0) {
    std::vector<double> buffers = chunk_buffers(rb, k);
    const bool one = rb.chunks() == 1;
    for (std::size_t c = 0; c < rb.chunks(); ++c)
      crossprod_runs(rb, rb.chunk_first(c), rb.chunk_last(c), k, v.data(), x.data(), nullptr, nullptr,
                     one ? out.data() : buffers.data() + c * k * k, true);
    if (!one) add_chunk_buffers(buffers, k, out);
    return;
  }
  // Otherwise the packed engine. Passing v.data() + b makes v[0] row b's weight, and pack_rows
  // leaves out rows of weight 0.
  crossprod_packed(rb, k, out,
                   [&](std::size_t b, std::size_t e, std::size_t, double* vb, double* xb, const double** cols) {
                     return pack_rows(x, v.data() + b, b, e, vb, xb, cols);
                   });
}

void crossprod_runs(const RowBlocks& rb, std::size_t q0, std::size_t q1, std::size_t k, const double* v,
                    const double* const* x, const double* z, double* zs, double* acc, bool with_xtx) {
  // The vector kernels where the block kernels have them (the same additions lane by lane).
  static const BlockKernels* const best = runnable_block_kernels().back();
  // The vector runs kernels apply only to a subset with 1 .. kTiledColumns columns and something
  // to compute.
  if (rb.subset() && k > 0 && k <= kTiledColumns && (with_xtx || z)) {
    best->runs[k - 1][with_xtx ? (z ? 1 : 0) : 2](rb.block_starts(), q0, q1, v, x, z, zs, acc);
    return;
  }
  // The block's sums from 0 in registers' stead: the same additions in the same order as the
  // block kernels (lane i of column j's sum is entry (i, j)).
  std::vector<double> s(with_xtx ? k * k : 0), sz(z ? k : 0), sb(k);
  for (std::size_t q = q0; q < q1; ++q) {
    bool any = false;
    for (std::size_t t = rb.block_begin(q); t < rb.block_end(q); ++t) {
      const double vt = v[t];
      // Rows of weight 0 are skipped, not multiplied, so a non-finite x on such a row changes
      // nothing.
      if (vt == 0.0) continue;
      // The sums are zeroed at a block's first entering row, so a block with no entering row
      // leaves acc and zs untouched.
      if (!any) {
        any = true;
        std::fill(s.begin(), s.end(), 0.0);
        std::fill(sz.begin(), sz.end(), 0.0);
      }
      for (std::size_t i = 0; i < k; ++i) sb[i] = vt * x[i][t];
      if (z)
        for (std::size_t i = 0; i < k; ++i) sz[i] += sb[i] * z[t];
      if (with_xtx)
        for (std::size_t j = 0; j < k; ++j) {
          const double xj = x[j][t];
          // Entry (i, j) gets sb[i] * x_j row by row, the same order of additions per entry as the
          // kernels.
          for (std::size_t i = 0; i <= j; ++i) s[i * k + j] += sb[i] * xj;
        }
    }
    if (!any) continue;
    if (with_xtx)
      for (std::size_t i = 0; i < k; ++i)
        for (std::size_t j = i; j < k; ++j) acc[i * k + j] += s[i * k + j];
    if (z)
      for (std::size_t j = 0; j < k; ++j) zs[q * k + j] = sz[j];
  }
}

// Example: frame rows {3, 10, 300, 9000} fall in frame blocks 0, 0, 1, 35 and chunks 0, 0, 0, 1.
// This gives block_start {0, 2, 3, 4} and chunk_block {0, 2, 3}.
RowBlocks RowBlocks::of_subset(std::span<const std::uint32_t> frame_rows) {
  RowBlocks rb;
  rb.n_ = frame_rows.size();
  rb.subset_ = true;
  // SIZE_MAX is a block and a chunk that no row reaches, so the first row opens both.
  std::size_t block = SIZE_MAX, chunk = SIZE_MAX;
  for (std::size_t t = 0; t < frame_rows.size(); ++t) {
    const std::size_t b = frame_rows[t] / kCrossprodBlock;
    // Rows are ascending, so a row in the same frame block as the previous one extends the current
    // block.
    if (b == block) continue;
    block = b;
    const std::size_t c = frame_rows[t] / kCrossprodChunk;
    if (c != chunk) {
      chunk = c;
      rb.chunk_block_.push_back(static_cast<std::uint32_t>(rb.block_start_.size()));
    }
    rb.block_start_.push_back(static_cast<std::uint32_t>(t));
  }
  // Closing entries: the block count ends the last chunk and the row count ends the last block, so
  // blocks() and chunks() are each size - 1.
  rb.chunk_block_.push_back(static_cast<std::uint32_t>(rb.block_start_.size()));
  rb.block_start_.push_back(static_cast<std::uint32_t>(frame_rows.size()));
  return rb;
}

}  // namespace qel::regression::glm
