// The groups (domains) of a String by-column, coded once, and what every grouped estimate needs of
// them besides its own sums: the row count and the design degrees of freedom of every group.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "estimation/taylor/design.hpp"
#include "frame/column.hpp"
#include "frame/error.hpp"

namespace qel::estimation::taylor {

// Every row's group, numbered from 0 by first appearance of the present values (NULL_CODE where
// the value is missing), and the groups' labels in that order.
struct GroupIndex {
  std::vector<std::uint32_t> codes;
  std::vector<std::string> labels;
  std::uint32_t size() const noexcept { return static_cast<std::uint32_t>(labels.size()); }
};

// The groups of a String column (the type error of `str()` otherwise).
frame::Result<GroupIndex> index_groups(const frame::Column& by);

// The domain mask of group g, for routines that take one: true on the rows of g, false elsewhere
// (a row whose by-value is missing included, as its missing mask entry would read).
frame::Column group_mask(std::span<const std::uint32_t> groups, std::uint32_t g);

// The number of rows of every group, whatever their values and weights.
std::vector<std::uint64_t> rows_per_group(std::span<const std::uint32_t> groups, std::uint32_t n_groups);

// For every group g, degrees_of_freedom_from_design(weights, design, mask of g) (the mask true on
// the rows of g), from the codes in one pass over the rows.
std::vector<std::uint32_t> degrees_of_freedom_by_group(const frame::Float64View& weights,
                                                       const TaylorDesign& design,
                                                       std::span<const std::uint32_t> groups,
                                                       std::uint32_t n_groups);

// The rows and the degrees of freedom of every group, as the two routines above give them.
struct GroupCounts {
  std::vector<std::uint64_t> rows;
  std::vector<std::uint32_t> df;
};
GroupCounts count_groups(const frame::Float64View& weights, const TaylorDesign& design, const GroupIndex& groups);

}  // namespace qel::estimation::taylor
