// Replicate-weight quantiles of one Float64 variable, for the whole sample or by the groups of a
// String column: one row per probability (group-major when grouped).
#pragma once

#include <span>
#include <string>

#include "estimation/replication_calls/request.hpp"
#include "estimation/taylor/quantile_rule.hpp"
#include "frame/error.hpp"
#include "frame/frame.hpp"

namespace qel::estimation::replication_calls {

// Reads value (Float64, missing as NaN), weight (Float64, missing as 0.0), then the replicate
// weight matrix; frame `y prob est se var df n`, `n` the frame height on every row.
frame::Result<frame::Frame> compute_replicate_quantile_ungrouped(const frame::Frame& data, const std::string& value_col,
                                                                 const ReplicateRequest& req,
                                                                 std::span<const double> probs,
                                                                 taylor::QelQuantileMethod rule);

// Reads value, weight, the String by-column, then the matrix; frame `{by_col} y prob est se var
// df n`, groups in order of first appearance, `n` the group's row count.
frame::Result<frame::Frame> compute_replicate_quantile_grouped(const frame::Frame& data, const std::string& value_col,
                                                               const ReplicateRequest& req, const std::string& by_col,
                                                               std::span<const double> probs,
                                                               taylor::QelQuantileMethod rule);

}  // namespace qel::estimation::replication_calls
