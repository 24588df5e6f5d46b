// The row loops that the batches share: groups of items about one per thread, blocks of
// quotients, totals by code carried in registers. Internal to the batches.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "estimation/null_code.hpp"
#include "estimation/taylor/psu_totals.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::taylor::detail {

// Rows per block of a pass whose terms need a division: a block's quotients are formed first,
// apart from the chains of additions, so that the divisions overlap.
inline constexpr std::size_t kDivBlock = 64;

// Items 0 .. k-1 cut into consecutive groups of at most `max_group`, about one group per thread.
// The cut changes no sum.
inline std::vector<std::pair<std::size_t, std::size_t>> item_groups(std::size_t k, std::size_t max_group) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (k == 0) return out;
  std::size_t ng = std::min(k, parallel::concurrency());
  if ((k + ng - 1) / ng > max_group) ng = (k + max_group - 1) / max_group;
  out.reserve(ng);
  for (std::size_t g = 0; g < ng; ++g) out.emplace_back(g * k / ng, (g + 1) * k / ng);
  return out;
}

// w > 0, tested on the bits (the same answer for every double, NaN included: the doubles above 0
// are those whose bits are 1 .. the bits of +inf); a comparison of doubles into a mask is
// slower.
inline bool above_zero(double w) {
  return std::bit_cast<std::uint64_t>(w) - 1 < std::bit_cast<std::uint64_t>(std::numeric_limits<double>::infinity());
}

// q[b] = w[b] / d for the m rows of a block.
inline void divide_block(const double* w, std::size_t m, double d, double* q) {
  if (m == kDivBlock) {
    for (std::size_t b = 0; b < kDivBlock; ++b) q[b] = w[b] / d;
  } else {
    for (std::size_t b = 0; b < m; ++b) q[b] = w[b] / d;
  }
}

// Totals by code of G values per row, added row by row in row order: t[j][c] += v[j] for the
// row's code c. The totals of the code of the current run of rows are carried in registers.
template <std::size_t G>
struct RunTotals {
  std::array<double*, G> t{};
  std::size_t lim = 0;  // codes at or above take no part
  std::uint32_t cur = NULL_CODE;
  std::array<double, G> acc{};

  void add(std::uint32_t p, const std::array<double, G>& v) {
    if (p != cur) {
      flush();
      cur = std::size_t{p} < lim ? p : NULL_CODE;
      if (cur != NULL_CODE)
#pragma GCC unroll 4
        for (std::size_t j = 0; j < G; ++j) acc[j] = t[j][cur];
    }
    if (cur != NULL_CODE)
#pragma GCC unroll 4
      for (std::size_t j = 0; j < G; ++j) acc[j] += v[j];
  }
  void flush() {
    if (cur != NULL_CODE)
#pragma GCC unroll 4
      for (std::size_t j = 0; j < G; ++j) t[j][cur] = acc[j];
  }
};

inline std::size_t layout_limit(const PsuTotalsLayout& l) { return std::min<std::size_t>(l.limit, l.size); }

}  // namespace qel::estimation::taylor::detail
