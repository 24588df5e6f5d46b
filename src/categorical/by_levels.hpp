// The levels of a by-column and the rows of each, for running a test level by level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "estimation/taylor/row_subsets.hpp"
#include "frame/error.hpp"
#include "frame/frame.hpp"
#include "parallel/memory.hpp"

namespace qel::categorical {

// A by-column coded: its levels, the distinct texts of its present values (as the engine's String
// cast writes them) in byte order, and each row's group, a number that stands for one level
// (NULL_CODE for a missing value).
struct ByColumn {
  std::vector<std::string> levels;
  parallel::UninitVector<std::uint32_t> groups;
  std::size_t n_groups = 0;
  // The group of every level; empty where each group is its level's place.
  std::vector<std::uint32_t> group_of_level;
  // The rows of every (block, group), counts[b * n_groups + g] over fixed blocks of `block` rows,
  // where the coding counted them (else empty).
  std::vector<std::size_t> counts;
  std::size_t block = 0;
};

// The column cast to String (the engine's cast, its errors unchanged) and its texts coded. An
// Int64, Int32 or UInt32 column of values close enough together is coded from its values, each
// written in decimal as the cast writes it, without casting the column; values within a few
// thousand of each other are then grouped by their offset from the smallest, the rows counted
// by group as they are coded.
frame::Result<ByColumn> code_by_column(const frame::Frame& frame, const std::string& name);

// The block length of the counts of a column of n_groups groups.
std::size_t count_block(std::size_t n_groups);

// The rows of every level next to each other, each level's in row order (a counting sort): the
// rows of level l take the places start[l] .. start[l + 1] - 1. Rows without a level are left
// out. The coded column must outlive it.
struct LevelOrder {
  std::vector<std::size_t> start;
  // The first place of every (block, group), for rows() (see RowOrder).
  std::vector<std::size_t> block_start;
  std::size_t block = 1;
  const ByColumn* by = nullptr;
  estimation::taylor::RowOrder rows() const;
};
LevelOrder order_by_level(const ByColumn& by);

}  // namespace qel::categorical
