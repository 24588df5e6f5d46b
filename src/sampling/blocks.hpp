// Passes over the units of a set in blocks: the per-unit values of a block (gathered sizes,
// quotients) are computed first, two at a time, into a buffer that stays in cache, and the
// latency-bound part of the pass (a running sum in position order) then walks the buffer.
// The arithmetic of every value and the order of every sum are those of a plain loop.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "sampling/selection.hpp"

namespace qel::sampling {

inline constexpr std::size_t kPassBlock = 2048;

// fill(lo, hi, out) writes the values of units lo .. hi - 1 to out[0 ..]; consume(lo, hi,
// values) takes them in order and returns false to end the pass early.
template <class Fill, class Consume>
void blocked_pass(std::size_t n, Fill&& fill, Consume&& consume) {
  double values[kPassBlock];
  for (std::size_t lo = 0; lo < n; lo += kPassBlock) {
    const std::size_t hi = std::min(n, lo + kPassBlock);
    fill(lo, hi, values);
    if (!consume(lo, hi, values)) return;
  }
}

// out[i] = x[i] / d for i < count, two quotients per instruction (each rounds as alone).
inline void divide(const double* x, std::size_t count, double d, double* out) noexcept {
  typedef double Pair __attribute__((vector_size(16)));
  std::size_t i = 0;
  for (; i + 2 <= count; i += 2) {
    Pair v;
    std::memcpy(&v, x + i, sizeof v);
    v = v / d;
    std::memcpy(out + i, &v, sizeof v);
  }
  for (; i < count; ++i) out[i] = x[i] / d;
}

// out[i] = (x[i] / d) / e for i < count, two at a time.
inline void divide_twice(const double* x, std::size_t count, double d, double e, double* out) noexcept {
  typedef double Pair __attribute__((vector_size(16)));
  std::size_t i = 0;
  for (; i + 2 <= count; i += 2) {
    Pair v;
    std::memcpy(&v, x + i, sizeof v);
    v = (v / d) / e;
    std::memcpy(out + i, &v, sizeof v);
  }
  for (; i < count; ++i) out[i] = (x[i] / d) / e;
}

// The sizes of units lo .. hi - 1 (frame rows positions[k]) into out[0 ..].
inline void gather(std::span<const double> sizes, Positions positions, std::size_t lo, std::size_t hi,
                   double* out) noexcept {
  if (positions.identity()) {
    if (hi > lo) std::memcpy(out, sizes.data() + lo, (hi - lo) * sizeof(double));
    return;
  }
  for (std::size_t k = lo; k < hi; ++k) out[k - lo] = sizes[positions[k]];
}

}  // namespace qel::sampling
