// Sets of the codes met among the active rows of a design, marked in parallel. Internal to the
// design variance and degrees of freedom.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "estimation/null_code.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::taylor::detail {

inline constexpr std::size_t kMarkBlock = std::size_t{1} << 16;

// The largest present code of rows 0 .. n-1 plus 1 (the size of a table indexed by them); 0 when
// every code is NULL_CODE.
inline std::size_t code_span(const std::uint32_t* codes, std::size_t n) {
  std::size_t span = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (codes[i] != NULL_CODE) span = std::max(span, std::size_t{codes[i]} + 1);
  return span;
}

// Marks, in parallel, every present code among the active rows (a set, so the cut of the rows
// into blocks does not matter).
template <class Active>
std::vector<char> mark_codes(std::size_t n, Active&& active, const std::uint32_t* codes, std::size_t n_codes) {
  std::unique_ptr<std::atomic<std::uint8_t>[]> seen(new std::atomic<std::uint8_t>[n_codes]());
  parallel::for_fixed_blocks(n, kMarkBlock, [&](std::size_t, std::size_t lo, std::size_t hi) {
    // A row of the code marked last adds nothing: runs of one code are passed over.
    std::uint32_t last = NULL_CODE;
    for (std::size_t i = lo; i < hi; ++i) {
      const std::uint32_t p = codes[i];
      if (p == last || p == NULL_CODE || p >= n_codes || !active(i)) continue;
      last = p;
      if (!seen[p].load(std::memory_order_relaxed)) seen[p].store(1, std::memory_order_relaxed);
    }
  });
  std::vector<char> out(n_codes);
  for (std::size_t p = 0; p < n_codes; ++p) out[p] = static_cast<char>(seen[p].load(std::memory_order_relaxed));
  return out;
}

}  // namespace qel::estimation::taylor::detail
