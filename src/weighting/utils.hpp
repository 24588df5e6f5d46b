// What the weight adjustments share: their error type, read-only views of the caller's arrays,
// the owned result matrix, the positivity threshold, group numbering and per-group column sums.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "frame/error.hpp"  // QEL_TRY, QEL_ASSIGN_OR_RETURN
#include "parallel/memory.hpp"
#include "parallel/parallel.hpp"

namespace qel::weighting {

// A sum, target or weight counts as positive above this; at or below it (or NaN) as zero.
inline constexpr double kPositive = 1e-10;

class [[nodiscard]] WeightingError {
 public:
  enum class Kind : std::uint8_t { InvalidInput, DimensionMismatch, ZeroGroupTotal };

  // display: "Invalid input: " + message
  static WeightingError invalid_input(std::string message) {
    return WeightingError(Kind::InvalidInput, std::move(message), 0, 0);
  }
  // display: "Dimension mismatch: expected {expected}, got {got}"
  static WeightingError dimension_mismatch(std::uint64_t expected, std::uint64_t got) {
    return WeightingError(Kind::DimensionMismatch, {}, expected, got);
  }
  // display: "All weights are zero in group {group}"
  static WeightingError zero_group_total(std::uint64_t group) {
    return WeightingError(Kind::ZeroGroupTotal, {}, group, 0);
  }

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  std::string display() const;

 private:
  WeightingError(Kind kind, std::string message, std::uint64_t a, std::uint64_t b)
      : kind_(kind), message_(std::move(message)), a_(a), b_(b) {}
  Kind kind_;
  std::string message_;
  std::uint64_t a_;  // expected, or the group
  std::uint64_t b_;  // got
};

template <class T>
using Result = std::expected<T, WeightingError>;
using Status = std::expected<void, WeightingError>;

inline std::unexpected<WeightingError> fail(WeightingError e) { return std::unexpected(std::move(e)); }

// `a` elements of `b` each; throws std::bad_alloc when the count overflows (an impossible size
// is reported as the allocation failure it would be).
std::size_t checked_size(std::size_t a, std::size_t b);

// A read-only view of a rows x cols matrix of doubles owned elsewhere: element (i, j) at
// data[i * row_stride + j * col_stride]. Strides are in elements and may be zero or negative.
struct MatrixView {
  const double* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t col_stride = 0;

  double operator()(std::size_t i, std::size_t j) const noexcept {
    return data[static_cast<std::ptrdiff_t>(i) * row_stride + static_cast<std::ptrdiff_t>(j) * col_stride];
  }
  // Rows [begin, end) (begin <= end <= rows).
  MatrixView row_range(std::size_t begin, std::size_t end) const noexcept {
    MatrixView v = *this;
    v.rows = end - begin;
    if (v.rows > 0) v.data = data + static_cast<std::ptrdiff_t>(begin) * row_stride;
    return v;
  }
  // Whether the elements of a column lie next to each other.
  bool column_major() const noexcept { return rows <= 1 || row_stride == 1; }
};

// A read-only view of n doubles: element i at data[i * stride].
struct VectorView {
  const double* data = nullptr;
  std::size_t size = 0;
  std::ptrdiff_t stride = 1;

  double operator[](std::size_t i) const noexcept { return data[static_cast<std::ptrdiff_t>(i) * stride]; }
};

inline VectorView column_of(const MatrixView& m, std::size_t j) {
  return {m.data + static_cast<std::ptrdiff_t>(j) * m.col_stride, m.rows, m.row_stride};
}

inline VectorView view_of(std::span<const double> v) { return {v.data(), v.size(), 1}; }

// An owned rows x cols matrix, stored column by column (column j at values[j * rows]).
struct WeightMatrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  parallel::UninitVector<double> values;

  static WeightMatrix filled(std::size_t rows, std::size_t cols, double value) {
    return {rows, cols, parallel::UninitVector<double>(checked_size(rows, cols), value)};
  }
  // Every element is left uninitialised (large storage mapped in parallel): the caller writes
  // each one.
  static WeightMatrix uninit(std::size_t rows, std::size_t cols);
  // The same with the storage not yet mapped: map_pages() maps it (in parallel, for instance
  // beside other work); writing it first maps it page by page.
  static WeightMatrix unmapped(std::size_t rows, std::size_t cols);
  void map_pages();
  // A column-major copy of the view.
  static WeightMatrix copy_of(const MatrixView& m);
  // out(i, j) = f(i, j, m(i, j)) for every element, in parallel over blocks of rows (f is
  // called from several threads), read so that a view stored row by row is read line by line.
  template <class F>
  static WeightMatrix map_of(const MatrixView& m, F&& f);

  double* column(std::size_t j) noexcept { return values.data() + j * rows; }
  const double* column(std::size_t j) const noexcept { return values.data() + j * rows; }
  double& operator()(std::size_t i, std::size_t j) noexcept { return values[j * rows + i]; }
  double operator()(std::size_t i, std::size_t j) const noexcept { return values[j * rows + i]; }
  MatrixView view() const noexcept {
    return {values.data(), rows, cols, 1, static_cast<std::ptrdiff_t>(rows)};
  }
};

template <class F>
WeightMatrix WeightMatrix::map_of(const MatrixView& m, F&& f) {
  constexpr std::size_t kBlock = 256;     // rows of a view stored row by row read at a time
  constexpr std::size_t kTask = 1 << 14;  // rows per parallel task (the cut changes no value)
  WeightMatrix out = uninit(m.rows, m.cols);
  const bool by_column = m.column_major();
  parallel::for_fixed_blocks(m.rows, kTask, [&](std::size_t, std::size_t t0, std::size_t t1) {
    for (std::size_t i0 = t0; i0 < t1; i0 += (by_column ? t1 - t0 : kBlock)) {
      const std::size_t i1 = by_column ? t1 : std::min(t1, i0 + kBlock);
      for (std::size_t j = 0; j < m.cols; ++j) {
        const VectorView src = column_of(m, j);
        double* dst = out.column(j);
        for (std::size_t i = i0; i < i1; ++i) dst[i] = f(i, j, src[i]);
      }
    }
  });
  return out;
}

// The distinct codes in ascending order and, per row, the position of its code among them.
struct GroupMapping {
  std::vector<std::int64_t> groups;
  parallel::UninitVector<std::size_t> positions;
};
GroupMapping create_group_mapping(std::span<const std::int64_t> codes);

// The G x R matrix whose row g holds, per column, the sum of the weights of the rows with
// index g, added in row order. Every index must be below G and there must be one per row.
WeightMatrix sum_by_group_2d(const MatrixView& w, std::span<const std::size_t> index, std::size_t n_groups);

// Whether every new / initial ratio over the cells with initial weight above kPositive lies
// within the bounds that are given (a NaN ratio violates nothing, a ratio on a bound is within).
bool check_bounds(const WeightMatrix& updated, const MatrixView& initial, std::optional<double> lower,
                  std::optional<double> upper);

}  // namespace qel::weighting
