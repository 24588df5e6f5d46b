// Covariances and correlations of column pairs under one linearization design.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "estimation/association.hpp"
#include "estimation/taylor/srs.hpp"
#include "estimation/taylor_calls/compute.hpp"
#include "frame/error.hpp"
#include "frame/frame.hpp"

namespace qel::estimation::taylor_calls {

// The (group, pair) work items, group-major: every pair of group 0, then of group 1, ...
// Empty when either count is 0; refused when G * P does not fit in memory sizes.
frame::Result<std::vector<std::pair<std::size_t, std::size_t>>> collect_group_pairs(std::size_t n_groups,
                                                                                    std::size_t n_pairs);

// The EstimateFrame of the pairs (y_cols[i], x_cols[i]) for the whole sample, or for every
// present value of `by_col` in order of first appearance. Lists of equal length are expected.
frame::Result<frame::Frame> compute_assoc(const frame::Frame& frame, const std::vector<std::string>& y_cols,
                                          const std::vector<std::string>& x_cols, association::AssocKind kind,
                                          const DesignArgs& design, const std::optional<std::string>& by_col,
                                          const taylor::SrsReference& ref);

// The whole computation below the entry: kind, pair-list checks, then compute_assoc.
frame::Result<frame::Frame> taylor_assoc_compute(const frame::Frame& frame, const std::vector<std::string>& y_cols,
                                                 const std::vector<std::string>& x_cols, std::string_view kind,
                                                 const DesignArgs& design, const std::optional<std::string>& by_col,
                                                 const taylor::SrsReference& ref);

}  // namespace qel::estimation::taylor_calls
