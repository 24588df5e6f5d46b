// The replicate-weight proportions of a category column's levels, for the whole sample or by the
// groups of a String column, with the covariance of all result rows.
//
// Category types: String and Categorical are read as text (a categorical value as its category
// name); every integer type as Int64 and Boolean as 1 (true) / 0 (false), written in decimal in
// the `level` column; any other type fails with "prop() does not support dtype {type} for column
// '{name}'. Use a String, Categorical, Boolean, or integer column.". An integer that 64 bits
// cannot hold fails too. A missing category is no level: its row is left out of the full sample
// and of every replicate. The domain mask multiplies the full-sample and the replicate weights
// (by group too), and `n` counts the rows whose mask value is not 0.0 (per group when grouped).
//
// Columns are read in this order, the first failure returned unchanged. Whole sample: the value
// column, the weight column (Float64), the replicate columns as far as the column form examines
// them, the mask (Float64), the category type, then (matrix form) the remaining replicate
// columns. By group: the value column, the weight column, the by-column (String), the mask, the
// replicate columns, the category type.
#pragma once

#include <optional>
#include <string>

#include "estimation/replication_calls/request.hpp"
#include "frame/error.hpp"
#include "frame/frame.hpp"

namespace qel::estimation::replication_calls {

// Columns `y`, `level`, `est`, `se`, `var`, `df`, `n`; one row per level in level order.
frame::Result<FrameWithCovariance> compute_replicate_prop_ungrouped(const frame::Frame& data,
                                                                    const std::string& value_col,
                                                                    const ReplicateRequest& req,
                                                                    const std::optional<std::string>& domain_mask_col);
// The group column (named after `by_col`) first, then the columns above; rows group-major,
// groups in order of first appearance (rows with a missing group value in none), every group
// listing every level.
frame::Result<FrameWithCovariance> compute_replicate_prop_grouped(const frame::Frame& data,
                                                                  const std::string& value_col,
                                                                  const ReplicateRequest& req,
                                                                  const std::string& by_col,
                                                                  const std::optional<std::string>& domain_mask_col);

}  // namespace qel::estimation::replication_calls
