// Woodruff quantiles of every group of a coded by-column: each group's usable rows are gathered
// once, in row order, and sorted on their own; its sums and, where the design's variance goes by
// PSU totals alone, the PSU totals of its scores run over its own rows only.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "estimation/taylor/design.hpp"
#include "estimation/taylor/quantile_rule.hpp"
#include "estimation/taylor/woodruff.hpp"
#include "frame/column.hpp"

namespace qel::estimation::taylor {

// Per group g (rows whose code is g; NULL_CODE: none) the triples of
// quantiles_woodruff(y, w, mask of g, design, probs, method), bit for bit, in the same order.
std::vector<std::vector<WoodruffTriple>> quantiles_woodruff_by_group(const frame::Float64View& y,
                                                                     const frame::Float64View& w,
                                                                     std::span<const std::uint32_t> groups,
                                                                     std::uint32_t n_groups, const TaylorDesign& design,
                                                                     std::span<const double> probs,
                                                                     QelQuantileMethod method);

}  // namespace qel::estimation::taylor
