// The first stage of score vectors that are zero outside their own rows, without forming them.
// Internal to the design variance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "estimation/taylor/stages.hpp"

namespace qel::estimation::taylor::detail {

// Score vectors that are zero outside their own rows, laid out by row: row i belongs to group
// group[i] (NULL_CODE: none) and its group's per_group vectors, group g's being g * per_group ..,
// take the values z[i * per_group ..] there.
struct OwnRows {
  std::span<const std::uint32_t> group;
  std::span<const double> z;
  std::size_t per_group = 1;
};

// The first stage of such k vectors of length n where rows are the units (no PSU codes, no
// sweep), added to m: add_first_stage on the full-length vectors, bit for bit, without forming
// them.
void add_first_stage_own_rows(const TaylorDesign& d, std::size_t n, const OwnRows& own, std::size_t k, Matrix& m);

}  // namespace qel::estimation::taylor::detail
