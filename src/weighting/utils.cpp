#include "weighting/utils.hpp"

#include <algorithm>
#include <atomic>
#include <new>
#include <stdexcept>

#include <tsl/robin_map.h>

#include "parallel/parallel.hpp"

namespace qel::weighting {
namespace {

// Storage of at least this size is advised to use large pages (NumPy's own threshold).
constexpr std::size_t kLargePageBytes = std::size_t{4} << 20;

}  // namespace

std::string WeightingError::display() const {
  switch (kind_) {
    case Kind::InvalidInput:
      return "Invalid input: " + message_;
    case Kind::DimensionMismatch:
      return "Dimension mismatch: expected " + std::to_string(a_) + ", got " + std::to_string(b_);
    case Kind::ZeroGroupTotal:
      return "All weights are zero in group " + std::to_string(a_);
  }
  return message_;
}

std::size_t checked_size(std::size_t a, std::size_t b) {
  std::size_t n = 0;
  if (__builtin_mul_overflow(a, b, &n) || n > std::vector<double>().max_size()) throw std::bad_alloc();
  return n;
}

WeightMatrix WeightMatrix::uninit(std::size_t rows, std::size_t cols) {
  WeightMatrix m = unmapped(rows, cols);
  m.map_pages();
  return m;
}

WeightMatrix WeightMatrix::unmapped(std::size_t rows, std::size_t cols) {
  WeightMatrix m{rows, cols, {}};
  const std::size_t n = checked_size(rows, cols);
  m.values.resize(n);  // leaves the elements, and so the pages, untouched
  // Results handed to NumPy are often large: they get its large-page policy.
  if (n * sizeof(double) >= kLargePageBytes) parallel::advise_large_pages(m.values.data(), n * sizeof(double));
  return m;
}

void WeightMatrix::map_pages() {
  parallel::prefault(values.data(), values.size() * sizeof(double));
}

WeightMatrix WeightMatrix::copy_of(const MatrixView& m) {
  return map_of(m, [](std::size_t, std::size_t, double v) { return v; });
}

GroupMapping create_group_mapping(std::span<const std::int64_t> codes) {
  constexpr std::size_t kBlock = 1 << 16;  // rows per parallel task (the cut changes no value)
  GroupMapping out;
  const std::size_t n = codes.size();
  out.positions = parallel::UninitVector<std::size_t>(n);
  if (n == 0) return out;
  // The smallest and largest code, from blocks of rows in parallel (exact).
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  std::vector<std::pair<std::int64_t, std::int64_t>> range(blocks);
  parallel::for_fixed_blocks(n, kBlock, [&](std::size_t b, std::size_t i0, std::size_t i1) {
    const auto [lo, hi] = std::minmax_element(codes.begin() + static_cast<std::ptrdiff_t>(i0),
                                              codes.begin() + static_cast<std::ptrdiff_t>(i1));
    range[b] = {*lo, *hi};
  });
  std::int64_t lo = range[0].first, hi = range[0].second;
  for (const auto& [a, b] : range) {
    lo = std::min(lo, a);
    hi = std::max(hi, b);
  }
  // The span of the codes, as an unsigned difference (exact for any two int64 values).
  const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
  const auto offset = [lo](std::int64_t c) { return static_cast<std::uint64_t>(c) - static_cast<std::uint64_t>(lo); };
  if (span < 2 * static_cast<std::uint64_t>(n) + 1024) {
    // Dense codes: a table over [lo, hi] marks the values present, then numbers them in order.
    constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);
    std::vector<std::size_t> table(static_cast<std::size_t>(span) + 1, kAbsent);
    parallel::for_fixed_blocks(n, kBlock, [&](std::size_t, std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i < i1; ++i) {
        std::atomic_ref<std::size_t> mark(table[offset(codes[i])]);  // set once; later rows only read it
        if (mark.load(std::memory_order_relaxed) == kAbsent) mark.store(0, std::memory_order_relaxed);
      }
    });
    for (std::size_t v = 0; v < table.size(); ++v) {
      if (table[v] == kAbsent) continue;
      table[v] = out.groups.size();
      out.groups.push_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + v));
    }
    parallel::for_fixed_blocks(n, kBlock, [&](std::size_t, std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i < i1; ++i) out.positions[i] = table[offset(codes[i])];
    });
    return out;
  }
  // Sparse codes: the distinct values through a hash map, sorted, then numbered.
  tsl::robin_map<std::int64_t, std::size_t> position;
  for (std::int64_t c : codes)
    if (position.try_emplace(c, 0).second) out.groups.push_back(c);
  std::sort(out.groups.begin(), out.groups.end());
  for (std::size_t g = 0; g < out.groups.size(); ++g) position[out.groups[g]] = g;
  parallel::for_fixed_blocks(n, kBlock, [&](std::size_t, std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) out.positions[i] = position.find(codes[i])->second;
  });
  return out;
}

WeightMatrix sum_by_group_2d(const MatrixView& w, std::span<const std::size_t> index, std::size_t n_groups) {
  if (index.size() != w.rows) throw std::logic_error("sum_by_group_2d: one group index per row is required");
  for (std::size_t g : index)
    if (g >= n_groups) throw std::logic_error("sum_by_group_2d: group index out of range");
  WeightMatrix sums = WeightMatrix::filled(n_groups, w.cols, 0.0);
  // Each group's sum accumulates in row order; the loops follow the layout of the weights.
  if (!w.column_major() && w.col_stride == 1) {
    for (std::size_t i = 0; i < w.rows; ++i) {
      const double* row = w.data + static_cast<std::ptrdiff_t>(i) * w.row_stride;
      const std::size_t g = index[i];
      for (std::size_t j = 0; j < w.cols; ++j) sums.values[j * n_groups + g] += row[j];
    }
    return sums;
  }
  for (std::size_t j = 0; j < w.cols; ++j) {
    const VectorView col = column_of(w, j);
    double* s = sums.column(j);
    if (col.stride == 1) {
      for (std::size_t i = 0; i < w.rows; ++i) s[index[i]] += col.data[i];
    } else {
      for (std::size_t i = 0; i < w.rows; ++i) s[index[i]] += col[i];
    }
  }
  return sums;
}

bool check_bounds(const WeightMatrix& updated, const MatrixView& initial, std::optional<double> lower,
                  std::optional<double> upper) {
  if (!lower && !upper) return true;
  constexpr std::size_t kBlock = 256;     // rows of all columns at a time: a view stored row by row is read line by line
  constexpr std::size_t kTask = 1 << 14;  // rows per parallel task
  // Whether a cell violates a bound depends on that cell alone, so any order of the cells gives
  // the same answer; tasks stop early once one has found a violation.
  std::atomic<bool> within{true};
  parallel::for_fixed_blocks(initial.rows, kTask, [&](std::size_t, std::size_t t0, std::size_t t1) {
    for (std::size_t i0 = t0; i0 < t1; i0 += kBlock) {
      if (!within.load(std::memory_order_relaxed)) return;
      const std::size_t i1 = std::min(t1, i0 + kBlock);
      for (std::size_t j = 0; j < initial.cols; ++j) {
        const VectorView o = column_of(initial, j);
        const double* u = updated.column(j);
        for (std::size_t i = i0; i < i1; ++i) {
          const double before = o[i];
          if (!(before > kPositive)) continue;  // also skips NaN
          const double r = u[i] / before;
          if ((lower && r < *lower) || (upper && r > *upper)) {
            within.store(false, std::memory_order_relaxed);
            return;
          }
        }
      }
    }
  });
  return within.load(std::memory_order_relaxed);
}

}  // namespace qel::weighting
