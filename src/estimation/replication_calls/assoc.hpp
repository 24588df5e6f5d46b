// Replicate-weight covariances and correlations of column pairs, for the whole sample (optionally
// restricted by a domain multiplier column) or for every group of a String column.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "estimation/association.hpp"
#include "estimation/replication_calls/request.hpp"
#include "frame/error.hpp"
#include "frame/frame.hpp"

namespace qel::estimation::replication_calls {

// Reads weight, the y then the x columns, the replicate weights (in place when every column is
// one chunk without missing values, else copied with missing as 0.0), the by-column and the
// mask, in that order. Frame `[{by_col}] y x kind est se var df n`, one row per (group, pair),
// group-major, groups in order of first appearance. The lists are expected to be equally long.
frame::Result<frame::Frame> compute_replicate_assoc(const frame::Frame& data, const std::vector<std::string>& y_cols,
                                                    const std::vector<std::string>& x_cols,
                                                    association::AssocKind kind, const ReplicateRequest& req,
                                                    const std::optional<std::string>& by_col,
                                                    const std::optional<std::string>& domain_mask_col);

}  // namespace qel::estimation::replication_calls
