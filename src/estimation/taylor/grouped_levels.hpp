// The proportions of the levels of a coded category in every group of a coded by-column, formed
// together: the rows each group takes are gathered once, group by group in row order, and the
// groups' sums then run side by side over their own rows. Level l's proportion in group g is the
// domain mean of
// its indicator (1.0 where the row's level is l, 0.0 at another level, missing where the category
// is missing) over the rows of g; every sum is a plain sum in row order over the group's rows, so
// the numbers are bit for bit those of point_estimate_mean_domain, srs_variance_mean_domain and
// the scores_mean_domain_arr vector (summed by PSU as its design variance sums it) on that
// indicator and the group's mask.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "estimation/taylor/grouped_variance.hpp"
#include "estimation/taylor/psu_totals.hpp"
#include "estimation/taylor/srs.hpp"
#include "frame/column.hpp"
#include "parallel/memory.hpp"

namespace qel::estimation::taylor {

// levels[i] the level of row i (NULL_CODE where the category is missing), of k levels; groups[i]
// its group (NULL_CODE: none), of n_groups groups; w the weight. Item g * k + l is level l of
// group g.
struct GroupedLevelInputs {
  std::span<const std::uint32_t> levels;
  std::size_t k = 0;
  const frame::Float64View* w = nullptr;
  std::span<const std::uint32_t> groups;
  std::uint32_t n_groups = 0;
};

struct GroupedLevels {
  std::vector<double> num;                  // per item: Σ indicator × w
  std::vector<double> den;                  // per group: Σ w over its rows with the category and weight present
  std::vector<std::uint64_t> used;          // per group: those rows
  std::vector<double> srs;                  // per item: the SRS variance of the design effect
  std::vector<double> totals;               // with a layout: the scores' PSU totals, item j from j * size
  // Without: every item's domain scores on its group's rows (zero elsewhere), as item_variances
  // takes them.
  std::vector<std::size_t> start;
  parallel::UninitVector<std::uint32_t> rows;
  std::vector<double> z;
  ItemScores scores(std::size_t n, std::size_t k) const { return ItemScores{n, k, start, rows, z}; }
};

// `layout`, when given, is the design's for score vectors of exactly the inputs' rows. A group
// whose den is 0 has zero scores, as the domain mean of a group without weight.
GroupedLevels level_means_by_group(const GroupedLevelInputs& in, const SrsReference& ref,
                                   const PsuTotalsLayout* layout);

}  // namespace qel::estimation::taylor
