// The replicate-weight mean, total and ratio: for the whole sample (one-row frame) or by the
// groups of a String column (one row per group, with the covariance of the group estimates).
//
// Columns are read in this order, the first failure returned unchanged: the value column (ratio:
// numerator, then denominator) and the weight column, each looked up and taken as Float64
// without a cast; by-column (grouped: String, no cast); the domain mask (Float64); the replicate
// weight columns. A row whose value (ratio: numerator or denominator) is missing is left out of
// the full sample and of every replicate; the domain mask multiplies the full-sample and the
// replicate weights and `n` counts the rows whose mask value is not 0.0 (per group when grouped).
#pragma once

#include <optional>
#include <string>

#include "estimation/replication_calls/request.hpp"
#include "frame/error.hpp"
#include "frame/frame.hpp"

namespace qel::estimation::replication_calls {

// Columns `y`, `est`, `se`, `var`, `df`, `n` (ratio: `y`, `x`, `est`, ...).
frame::Result<frame::Frame> compute_replicate_mean_ungrouped(const frame::Frame& data, const std::string& value_col,
                                                             const ReplicateRequest& req,
                                                             const std::optional<std::string>& domain_mask_col);
frame::Result<frame::Frame> compute_replicate_total_ungrouped(const frame::Frame& data, const std::string& value_col,
                                                              const ReplicateRequest& req,
                                                              const std::optional<std::string>& domain_mask_col);
frame::Result<frame::Frame> compute_replicate_ratio_ungrouped(const frame::Frame& data,
                                                              const std::string& numerator_col,
                                                              const std::string& denominator_col,
                                                              const ReplicateRequest& req,
                                                              const std::optional<std::string>& domain_mask_col);

// The group column (named after `by_col`) first, then the columns above; groups in order of
// first appearance, rows with a missing group value in none.
frame::Result<FrameWithCovariance> compute_replicate_mean_grouped(const frame::Frame& data,
                                                                  const std::string& value_col,
                                                                  const ReplicateRequest& req,
                                                                  const std::string& by_col,
                                                                  const std::optional<std::string>& domain_mask_col);
frame::Result<FrameWithCovariance> compute_replicate_total_grouped(const frame::Frame& data,
                                                                   const std::string& value_col,
                                                                   const ReplicateRequest& req,
                                                                   const std::string& by_col,
                                                                   const std::optional<std::string>& domain_mask_col);
frame::Result<FrameWithCovariance> compute_replicate_ratio_grouped(const frame::Frame& data,
                                                                   const std::string& numerator_col,
                                                                   const std::string& denominator_col,
                                                                   const ReplicateRequest& req,
                                                                   const std::string& by_col,
                                                                   const std::optional<std::string>& domain_mask_col);

}  // namespace qel::estimation::replication_calls
