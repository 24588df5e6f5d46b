// Proportions of the levels of a category column: whole sample, by the groups of a String
// column, and batched over several category columns. A level's proportion is the weighted
// mean of its 0/1 indicator, so the mean's scores, variances and design effects apply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "estimation/calib_sweep.hpp"
#include "estimation/taylor/srs.hpp"
#include "estimation/taylor_calls/compute.hpp"
#include "estimation/taylor_calls/levels.hpp"
#include "frame/column.hpp"
#include "frame/error.hpp"
#include "frame/frame.hpp"

namespace qel::estimation::taylor_calls {

// Frame y, level, est, se, var, df, n, deff (grouped: the group column first) and the design
// covariance of all its rows' estimates, row-major.
frame::Result<FrameWithCovariance> compute_prop_ungrouped(const frame::Frame& frame, const std::string& value_col,
                                                    const DesignArgs& design, const taylor::SrsReference& ref,
                                                    const std::optional<CalibSweep>& sweep);
frame::Result<FrameWithCovariance> compute_prop_grouped(const frame::Frame& frame, const std::string& value_col,
                                                  const DesignArgs& design, const std::string& by_col,
                                                  const taylor::SrsReference& ref,
                                                  const std::optional<CalibSweep>& sweep);
// One row per (variable, level), variable-major in input order; no covariance.
frame::Result<frame::Frame> compute_prop_multi(const frame::Frame& frame, const std::vector<std::string>& value_cols,
                                               const DesignArgs& design, const taylor::SrsReference& ref);

}  // namespace qel::estimation::taylor_calls
