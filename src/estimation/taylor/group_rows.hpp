// The rows of every group gathered next to each other, each group's in row order, so that a
// group's sums can run over its own rows while the groups run side by side. Internal to the
// grouped estimates.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "parallel/memory.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::taylor::detail {

using parallel::size_for_scatter;

// The counts of rows per (block, group), count[b * n_groups + g], turned in place into the first
// place of each (group, block) run, the rows laid out group by group and each group's blocks in
// order. Returns the first place of every group (n_groups + 1 entries, the last the row count).
inline std::vector<std::size_t> group_block_starts(std::vector<std::size_t>& count, std::size_t n_blocks,
                                                   std::size_t n_groups) {
  std::vector<std::size_t> start(n_groups + 1, 0);
  std::size_t at = 0;
  for (std::size_t g = 0; g < n_groups; ++g) {
    start[g] = at;
    for (std::size_t b = 0; b < n_blocks; ++b) {
      const std::size_t c = count[b * n_groups + g];
      count[b * n_groups + g] = at;
      at += c;
    }
  }
  start[n_groups] = at;
  return start;
}

// The places of a stable counting sort of the rows i < n with keep(i) by their group groups[i]
// (below n_groups), in blocks of block rows: every block counts its rows per group, side by
// side, and next[b * n_groups + g] is then the first place of block b's rows of group g. start
// is the first place of every group (n_groups + 1 entries, the last the number of rows kept).
// Blocks are cut long enough that their counts stay within a few per row.
struct GroupPlaces {
  std::size_t block = 0, n_blocks = 0;
  std::vector<std::size_t> next, start;
};

template <class Keep>
GroupPlaces group_places(std::size_t n, const std::uint32_t* groups, std::uint32_t n_groups, Keep&& keep) {
  const std::size_t G = n_groups;
  GroupPlaces out;
  out.block = std::max<std::size_t>(std::size_t{1} << 16, G / 4 + 1);
  out.n_blocks = (n + out.block - 1) / out.block;
  out.next.assign(out.n_blocks * G, 0);
  parallel::for_fixed_blocks(n, out.block, [&](std::size_t b, std::size_t lo, std::size_t hi) {
    std::size_t* c = out.next.data() + b * G;
    for (std::size_t i = lo; i < hi; ++i)
      if (groups[i] < n_groups && keep(i)) ++c[groups[i]];
  });
  out.start = group_block_starts(out.next, out.n_blocks, G);
  return out;
}

// The stable counting sort itself, block-parallel: size(total) is told how many rows are kept,
// and every block hands its rows to put(p, i) in row order, p running through the group's
// places. Returns the first place of every group (n_groups + 1 entries, the last the number of
// rows kept).
template <class Keep, class Size, class Put>
std::vector<std::size_t> scatter_by_group(std::size_t n, const std::uint32_t* groups, std::uint32_t n_groups,
                                          Keep&& keep, Size&& size, Put&& put) {
  const std::size_t G = n_groups;
  GroupPlaces places = group_places(n, groups, n_groups, keep);
  size(places.start[G]);
  parallel::for_fixed_blocks(n, places.block, [&](std::size_t b, std::size_t lo, std::size_t hi) {
    std::size_t* next = places.next.data() + b * G;
    for (std::size_t i = lo; i < hi; ++i)
      if (groups[i] < n_groups && keep(i)) put(next[groups[i]]++, i);
  });
  return std::move(places.start);
}

}  // namespace qel::estimation::taylor::detail
