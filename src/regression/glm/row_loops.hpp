// Per-row loops of the regression: independent rows run in parallel over fixed ranges, sums
// that define a result run over the rows in order on one thread; and the uninitialised per-row
// buffers those loops fill, first touched by the parallel loop that writes them.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <vector>

#include "parallel/memory.hpp"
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

// Buffers of `len` doubles, taken by the task that fills one and given back once it is read: the
// few in use at a time stay in the caches, where a buffer of every row would go through memory.
class BlockBuffers {
 public:
  explicit BlockBuffers(std::size_t len) : len_(len) {}
  double* take() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (free_.empty()) {
      all_.emplace_back(new double[len_]);
      return all_.back().get();
    }
    double* p = free_.back();
    free_.pop_back();
    return p;
  }
  void give(double* p) {
    const std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(p);
  }

 private:
  std::mutex mutex_;
  std::size_t len_;
  std::vector<std::unique_ptr<double[]>> all_;
  std::vector<double*> free_;
};

// rows(lo, hi, v) for the rows of each task in parallel (v: W doubles per row, row i at
// v[W (i - lo)]) and fold(i, v, acc) for every row in order on one thread, each after its task,
// through a buffer of the task's rows: for sums over the rows in order of values computed per
// row. Returns the A sums, from 0. They are kept in a local array over each task's rows, which
// the compiler holds in registers: sums kept in the caller's variables would be stored and read
// again at every row (v might point to them), and the thread that sums would fall behind the
// others.
template <std::size_t W, std::size_t A, class Rows, class Fold>
std::array<double, A> fold_ranges_through(std::size_t n, Rows&& rows, Fold&& fold) {
  std::array<double, A> total{};
  if (n == 0) return total;
  BlockBuffers pool(W * kTaskRows);
  std::vector<double*> of((n + kTaskRows - 1) / kTaskRows, nullptr);
  parallel::for_fixed_blocks_consumed_in_order(
      n, kTaskRows,
      [&](std::size_t b, std::size_t lo, std::size_t hi) {
        double* v = pool.take();
        of[b] = v;
        rows(lo, hi, v);
      },
      [&](std::size_t b, std::size_t lo, std::size_t hi) {
        const double* v = of[b];
        std::array<double, A> acc = total;
        for (std::size_t i = lo; i < hi; ++i) fold(i, v + W * (i - lo), acc);
        total = acc;
        pool.give(of[b]);
      });
  return total;
}

// fold_ranges_through with the values formed by row(i, v), row by row.
template <std::size_t W, std::size_t A, class Row, class Fold>
std::array<double, A> fold_rows_through(std::size_t n, Row&& row, Fold&& fold) {
  return fold_ranges_through<W, A>(
      n,
      [&](std::size_t lo, std::size_t hi, double* v) {
        for (std::size_t i = lo; i < hi; ++i) row(i, v + W * (i - lo));
      },
      std::forward<Fold>(fold));
}

// The values of a function at the last arguments met, one per slot of a small table, an argument
// known by its bits (so -0.0 and each NaN are their own).
class RecentValues {
 public:
  template <class F>
  double get(double x, F&& f) {
    const auto bits = std::bit_cast<std::uint64_t>(x);
    const std::size_t slot = static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> 58);
    if (!used_[slot] || key_[slot] != bits) {
      used_[slot] = true;
      key_[slot] = bits;
      value_[slot] = f(x);
    }
    return value_[slot];
  }

 private:
  std::uint64_t key_[64] = {};
  double value_[64] = {};
  bool used_[64] = {};
};

// The values added in order to `from` (0 by default). The running sum is a local, held in a
// register: a caller's variable added to directly would be stored and read again at every value.
inline double sum_in_order(std::span<const double> v, double from = 0.0) {
  double s = from;
  for (const double x : v) s += x;
  return s;
}

// n values of T, not initialised: every element is written before it is read. A buffer of
// 2 MiB or more starts on a 2 MiB boundary and asks for large pages, so that its first writes
// take one page fault per 2 MiB instead of one per 4 KiB.
template <class T>
class RowBuffer {
 public:
  RowBuffer() = default;
  explicit RowBuffer(std::size_t n) : n_(n) {
    if (n == 0) return;
    const std::size_t bytes = n * sizeof(T);
    const std::size_t align = bytes >= parallel::kLargePage ? parallel::kLargePage : alignof(std::max_align_t);
    p_.reset(static_cast<T*>(::operator new(bytes, std::align_val_t{align})));
    p_.get_deleter().align = align;
    if (align == parallel::kLargePage) parallel::advise_large_pages(p_.get(), bytes);
  }
  T* data() noexcept { return p_.get(); }
  const T* data() const noexcept { return p_.get(); }
  T& operator[](std::size_t i) noexcept { return p_[i]; }
  const T& operator[](std::size_t i) const noexcept { return p_[i]; }
  std::size_t size() const noexcept { return n_; }
  operator std::span<T>() noexcept { return {p_.get(), n_}; }
  operator std::span<const T>() const noexcept { return {p_.get(), n_}; }

 private:
  struct Free {
    std::size_t align = alignof(std::max_align_t);
    void operator()(T* p) const noexcept { ::operator delete(p, std::align_val_t{align}); }
  };
  std::unique_ptr<T[], Free> p_;
  std::size_t n_ = 0;
};

}  // namespace qel::regression::glm
