// Woodruff quantiles of every group of a coded by-column: each group's usable rows are gathered
// once, in row order, and sorted on their own; its sums and, where the design's variance goes by
// PSU totals alone, the PSU totals of its scores run over its own rows only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "estimation/taylor/design.hpp"
#include "estimation/taylor/quantile_rule.hpp"
#include "estimation/taylor/woodruff.hpp"
#include "frame/column.hpp"

namespace qel::estimation::taylor {

// The part of the grouped quantiles that does not need the design, so that a caller can form it
// while the design is built: every group's usable rows (value and weight present; NULL_CODE: no
// group) gathered in row order, their quantiles at `probs` from the group's sorted sample, and the
// sums of the scores' terms. It keeps the gathered rows, not the columns.
class GroupedQuantileSample {
 public:
  GroupedQuantileSample(const frame::Float64View& y, const frame::Float64View& w, std::span<const std::uint32_t> groups,
                        std::uint32_t n_groups, std::span<const double> probs, QelQuantileMethod method);
  GroupedQuantileSample(GroupedQuantileSample&&) noexcept;
  GroupedQuantileSample& operator=(GroupedQuantileSample&&) noexcept;
  ~GroupedQuantileSample();

 private:
  struct Data;
  std::unique_ptr<Data> data_;
  friend std::vector<std::vector<WoodruffTriple>> quantiles_woodruff_by_group(const GroupedQuantileSample& sample,
                                                                              const TaylorDesign& design);
};

// Per group g the triples of quantiles_woodruff(y, w, mask of g, design, probs, method), bit for
// bit, in the order of `probs`.
std::vector<std::vector<WoodruffTriple>> quantiles_woodruff_by_group(const GroupedQuantileSample& sample,
                                                                     const TaylorDesign& design);

}  // namespace qel::estimation::taylor
