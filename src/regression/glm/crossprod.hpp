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

// One packed block: `pack(b, e, vb, xb)` writes the rows of [b, e) that enter (in row order) as
// vb[t] and xb[c * kCrossprodBlock + t], and returns their count.
void crossprod_block(std::size_t m, std::size_t k, const double* vb, const double* xb, double* sb, double* acc);

// The engine: chunks and blocks as above, each block packed by `pack` and accumulated.
template <class Pack>
void crossprod_packed(std::size_t n, std::size_t k, std::span<double> out, Pack&& pack) {
  if (k == 0 || n == 0) return;
  auto run = [&](std::size_t lo, std::size_t hi, double* acc) {
    std::vector<double> xb(k * kCrossprodBlock), vb(kCrossprodBlock), sb(kCrossprodBlock);
    for (std::size_t b = lo; b < hi; b += kCrossprodBlock) {
      const std::size_t e = b + kCrossprodBlock < hi ? b + kCrossprodBlock : hi;
      const std::size_t m = pack(b, e, vb.data(), xb.data());
      if (m > 0) crossprod_block(m, k, vb.data(), xb.data(), sb.data(), acc);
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

}  // namespace qel::regression::glm
