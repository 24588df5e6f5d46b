// Per-row loops of the regression: independent rows run in parallel over fixed ranges, sums
// that define a result run over the rows in order on one thread; and the uninitialised per-row
// buffers those loops fill, first touched by the parallel loop that writes them.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <span>

#include "parallel/parallel.hpp"

namespace qel::regression::glm {

// Rows of one task of a per-row loop (a multiple of the 256-row blocks of the sums).
inline constexpr std::size_t kTaskRows = 16384;

// f(lo, hi) over the fixed ranges [lo, hi) of kTaskRows rows, in parallel. Only for loops whose
// rows do not depend on one another.
template <class F>
void for_rows(std::size_t n, F&& f) {
  parallel::for_fixed_blocks(n, kTaskRows, [&](std::size_t, std::size_t lo, std::size_t hi) { f(lo, hi); });
}

// The values summed in order, from 0.
inline double sum_in_order(std::span<const double> v) {
  double s = 0.0;
  for (const double x : v) s += x;
  return s;
}

// n values of T, not initialised: every element is written before it is read.
template <class T>
class RowBuffer {
 public:
  RowBuffer() = default;
  explicit RowBuffer(std::size_t n) : p_(n > 0 ? new T[n] : nullptr), n_(n) {}
  T* data() noexcept { return p_.get(); }
  const T* data() const noexcept { return p_.get(); }
  T& operator[](std::size_t i) noexcept { return p_[i]; }
  const T& operator[](std::size_t i) const noexcept { return p_[i]; }
  std::size_t size() const noexcept { return n_; }
  operator std::span<T>() noexcept { return {p_.get(), n_}; }
  operator std::span<const T>() const noexcept { return {p_.get(), n_}; }

 private:
  std::unique_ptr<T[]> p_;
  std::size_t n_ = 0;
};

}  // namespace qel::regression::glm
