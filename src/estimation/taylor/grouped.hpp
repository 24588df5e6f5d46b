// Means, totals and ratios of every group of a coded by-column, formed together: the rows each
// group takes are gathered once, group by group in row order, and the groups' sums then run side
// by side, each over its own rows. Every sum is a plain sum in row order over the group's rows,
// so each group's numbers are bit for bit those of the domain routines on the group's mask:
// linear_sums_*_domain, srs_variance_*_domain, and the scores_*_domain_arr vector (summed by PSU
// as its design variance sums it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "estimation/taylor/grouped_variance.hpp"
#include "estimation/taylor/groups.hpp"
#include "estimation/taylor/point_estimates.hpp"
#include "estimation/taylor/psu_totals.hpp"
#include "estimation/taylor/srs.hpp"
#include "frame/column.hpp"
#include "parallel/memory.hpp"

namespace qel::estimation::taylor {

// The design's PSU-totals layout for score vectors of exactly `rows` rows, as the grouped kernels
// take it; nullopt where the variance does not go by PSU totals alone.
std::optional<PsuTotalsLayout> layout_for_rows(const TaylorDesign& design, std::size_t rows);

// The domain of group g is the rows whose code is g (NULL_CODE: no group); y the value, x the
// ratio's denominator (null otherwise), w the weight.
struct GroupedInputs {
  LinearKind kind = LinearKind::Mean;
  const frame::Float64View* y = nullptr;
  const frame::Float64View* x = nullptr;
  const frame::Float64View* w = nullptr;
  std::span<const std::uint32_t> groups;
  std::uint32_t n_groups = 0;
  // Given, the groups' rows and degrees of freedom are taken from the gathered rows where they
  // hold every row of a group with a weight (counts_from_rows).
  const TaylorDesign* design = nullptr;
};

// Whether linear_by_group forms the rows and degrees of freedom of every group itself (as
// count_groups gives them): with a layout and a design, when no value, denominator or weight is
// missing and every column has the by-column's length.
bool counts_from_rows(const GroupedInputs& in, const PsuTotalsLayout* layout);

struct GroupedLinear {
  std::vector<LinearSums> sums;              // per group: the estimate's sums (num / den the estimate)
  std::vector<std::uint64_t> used;           // per group: the rows in those sums (every input present)
  std::vector<double> srs;                   // per group: the SRS variance of the design effect
  GroupCounts counts;                        // with counts_from_rows: every group's rows and df
  std::vector<double> totals;                // with a layout: the scores' PSU totals, group g from g * size
  // Without: every group's domain scores on its rows (zero elsewhere), as item_variances takes them.
  std::vector<std::size_t> start;
  parallel::UninitVector<std::uint32_t> rows;
  std::vector<double> z;
  ItemScores scores(std::size_t n) const { return ItemScores{n, 1, start, rows, z}; }
};

// `layout`, when given, is the design's for score vectors of exactly the inputs' rows. A group
// whose sums have den 0 has zero scores, as the domain scores of a mean or ratio without weight.
GroupedLinear linear_by_group(const GroupedInputs& in, const SrsReference& ref, const PsuTotalsLayout* layout);

}  // namespace qel::estimation::taylor
