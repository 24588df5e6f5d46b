// The weighted cross-product X' diag(v) X of a design matrix given by its columns, in a fixed
// order, and the engine behind it that also serves the fused IRLS step and the meat.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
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
// The same for the runs of crossprod_runs: the blocks [q0, q1) of a subset whose block q is its
// rows [starts[q], starts[q + 1]).
using RunsKernel = void (*)(const std::uint32_t* starts, std::size_t q0, std::size_t q1, const double* v,
                            const double* const* cols, const double* z, double* zs, double* acc);
struct BlockKernels {
  BlockKernel by_columns[kTiledColumns][3];
  RunsKernel runs[kTiledColumns][3];
};
// The sets this processor runs, the baseline first and the widest last.
std::vector<const BlockKernels*> runnable_block_kernels();
// The block sums in plain scalar code (any column count), the reference of the vector kernels.
void crossprod_block_scalar(std::size_t m, std::size_t k, const double* v, const double* const* cols,
                            const double* z, double* zs, double* acc, bool with_xtx);

class RowBlocks;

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
// The same over the rows of `rb` (x and v hold rb.rows() values), chunks and blocks as rb cuts them.
void accumulate_weighted_crossprod(std::span<const double* const> x, std::span<const double> v, const RowBlocks& rb,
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

// The blocks and chunks that the sums over the rows of a fit follow. The rows of a frame: blocks of
// kCrossprodBlock rows, chunks of kCrossprodChunk rows. A subset of a frame's rows laid one after
// the other in row order (the rows of one level of a grouping column): a block is a run of them
// that lies in one block of the frame, a chunk a run of such blocks in one chunk of the frame. A
// sum over the subset then groups its rows as the same sum over the whole frame groups them there,
// where the other rows add only exact zeros (which change no sum that starts from +0).
class RowBlocks {
 public:
  RowBlocks() = default;
  // The n rows of a frame.
  explicit RowBlocks(std::size_t n) : n_(n) {}
  // The subset whose row t is row frame_rows[t] of the frame (ascending).
  static RowBlocks of_subset(std::span<const std::uint32_t> frame_rows);

  std::size_t rows() const noexcept { return n_; }
  bool subset() const noexcept { return subset_; }
  std::size_t blocks() const noexcept {
    return subset_ ? block_start_.size() - 1 : (n_ + kCrossprodBlock - 1) / kCrossprodBlock;
  }
  std::size_t block_begin(std::size_t q) const noexcept { return subset_ ? block_start_[q] : q * kCrossprodBlock; }
  std::size_t block_end(std::size_t q) const noexcept {
    return subset_ ? block_start_[q + 1] : std::min(n_, (q + 1) * kCrossprodBlock);
  }
  std::size_t chunks() const noexcept {
    return subset_ ? chunk_block_.size() - 1 : (n_ + kCrossprodChunk - 1) / kCrossprodChunk;
  }
  // The blocks [chunk_first(c), chunk_last(c)) of chunk c.
  std::size_t chunk_first(std::size_t c) const noexcept { return subset_ ? chunk_block_[c] : c * kBlocksPerChunk; }
  std::size_t chunk_last(std::size_t c) const noexcept {
    return subset_ ? chunk_block_[c + 1] : std::min(blocks(), (c + 1) * kBlocksPerChunk);
  }
  std::size_t chunk_begin(std::size_t c) const noexcept { return block_begin(chunk_first(c)); }
  std::size_t chunk_end(std::size_t c) const noexcept { return block_end(chunk_last(c) - 1); }
  // Whether the chunks are better taken one after the other than as tasks: a subset whose chunks
  // hold too few rows each to be worth a task (a level of many, fitted beside the others).
  bool chunks_in_turn() const noexcept { return subset_ && n_ < kTaskChunkRows * chunks(); }
  // A subset's first row of every block, then its row count.
  const std::uint32_t* block_starts() const noexcept { return block_start_.data(); }

 private:
  static constexpr std::size_t kBlocksPerChunk = kCrossprodChunk / kCrossprodBlock;
  static constexpr std::size_t kTaskChunkRows = 512;  // fewest rows per chunk, on average, of chunk tasks
  static_assert(kCrossprodChunk % kCrossprodBlock == 0);
  std::size_t n_ = 0;
  bool subset_ = false;
  std::vector<std::uint32_t> block_start_;  // subset: the first row of every block, then n
  std::vector<std::uint32_t> chunk_block_;  // subset: the first block of every chunk, then the blocks
};

// A block presented with a second right-hand side: its m rows, z of those rows and where the
// block's sums against z go (see crossprod_block).
struct PackedBlock {
  std::size_t m = 0;
  const double* z = nullptr;
  double* zs = nullptr;
};

// The packing buffers of one block, for the blocks of one task in turn.
struct BlockScratch {
  explicit BlockScratch(std::size_t k) : xb((k + 1) * kCrossprodBlock), vb(kCrossprodBlock), cols(k) {}
  std::vector<double> xb, vb;
  std::vector<const double*> cols;
};

// The blocks of chunk c in order, their sums added to acc (see crossprod_packed for `pack`, which
// may also return a PackedBlock).
template <class Pack>
void crossprod_chunk(const RowBlocks& rb, std::size_t c, std::size_t k, double* acc, Pack&& pack,
                     BlockScratch& scratch) {
  for (std::size_t q = rb.chunk_first(c); q < rb.chunk_last(c); ++q) {
    const auto packed = pack(rb.block_begin(q), rb.block_end(q), q, scratch.vb.data(), scratch.xb.data(),
                             scratch.cols.data());
    if constexpr (std::is_same_v<std::decay_t<decltype(packed)>, PackedBlock>) {
      if (packed.m > 0)
        crossprod_block(packed.m, k, scratch.vb.data(), scratch.cols.data(), packed.z, packed.zs, acc);
    } else {
      if (packed > 0) crossprod_block(packed, k, scratch.vb.data(), scratch.cols.data(), nullptr, nullptr, acc);
    }
  }
}

template <class Pack>
void crossprod_chunk(const RowBlocks& rb, std::size_t c, std::size_t k, double* acc, Pack&& pack) {
  BlockScratch scratch(k);
  crossprod_chunk(rb, c, k, acc, pack, scratch);
}

// One zeroed k x k buffer per chunk.
inline std::vector<double> chunk_buffers(const RowBlocks& rb, std::size_t k) {
  return std::vector<double>(rb.chunks() * k * k, 0.0);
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

// The engine: chunks and blocks of `rb`. `pack(b, e, q, vb, xb, cols)` presents the rows of block
// q, [b, e), that enter, in row order: their weights in vb[0 .. m) and column c at cols[c] (rows
// copied into xb + c * kCrossprodBlock, or the column's own values when every row of the block
// enters); it returns m, or a PackedBlock whose z may be kept at xb + k * kCrossprodBlock. One
// chunk is summed into out directly; several each into a zeroed buffer of its own (as tasks on
// the worker pool but for a small subset), the buffers added onto out in chunk order.
template <class Pack>
void crossprod_packed(const RowBlocks& rb, std::size_t k, std::span<double> out, Pack&& pack) {
  if (k == 0 || rb.rows() == 0) return;
  const std::size_t nc = rb.chunks();
  if (nc == 1) {
    crossprod_chunk(rb, 0, k, out.data(), pack);
    return;
  }
  std::vector<double> buffers = chunk_buffers(rb, k);
  if (rb.chunks_in_turn()) {
    BlockScratch scratch(k);
    for (std::size_t c = 0; c < nc; ++c) crossprod_chunk(rb, c, k, buffers.data() + c * k * k, pack, scratch);
  } else {
    parallel::for_fixed_blocks(nc, 1, [&](std::size_t c, std::size_t, std::size_t) {
      crossprod_chunk(rb, c, k, buffers.data() + c * k * k, pack);
    });
  }
  add_chunk_buffers(buffers, k, out);
}

// The sums of the blocks [q0, q1) of rb as crossprod_block forms them, for blocks of a few rows
// (a level's rows spread over the frame), one walk over their rows with no packing: the rows of
// v = 0 left out, with_xtx acc[i * k + j] += the block's sum_t (v_t x_ti) x_tj for i <= j, with z
// zs[q * k + j] = the block's sum_t (v_t x_tj) z_t; a block without a row that enters leaves both
// as they are. Row t of the rows is v[t], x[c][t], z[t].
void crossprod_runs(const RowBlocks& rb, std::size_t q0, std::size_t q1, std::size_t k, const double* v,
                    const double* const* x, const double* z, double* zs, double* acc, bool with_xtx);

// compute(c, lo, hi) for the chunks c of rb (rows [lo, hi)) side by side and consume(c, lo, hi) in
// chunk order on one thread, as parallel::for_fixed_blocks_consumed_in_order runs them; a single
// chunk, or the chunks of a small subset, in turn on the calling thread.
template <class Compute, class Consume>
void for_chunks_consumed_in_order(const RowBlocks& rb, Compute&& compute, Consume&& consume) {
  const std::size_t nc = rb.chunks();
  if (nc <= 1 || rb.chunks_in_turn()) {
    for (std::size_t c = 0; c < nc; ++c) {
      compute(c, rb.chunk_begin(c), rb.chunk_end(c));
      consume(c, rb.chunk_begin(c), rb.chunk_end(c));
    }
    return;
  }
  if (!rb.subset()) {
    parallel::for_fixed_blocks_consumed_in_order(rb.rows(), kCrossprodChunk, compute, consume);
    return;
  }
  parallel::for_fixed_blocks_consumed_in_order(
      nc, 1, [&](std::size_t c, std::size_t, std::size_t) { compute(c, rb.chunk_begin(c), rb.chunk_end(c)); },
      [&](std::size_t c, std::size_t, std::size_t) { consume(c, rb.chunk_begin(c), rb.chunk_end(c)); });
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
