// Native computations of the quantile and median functions of the linearization family.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "estimation/calib_sweep.hpp"
#include "estimation/taylor/design.hpp"
#include "estimation/taylor/quantile_rule.hpp"
#include "estimation/taylor/woodruff.hpp"
#include "estimation/taylor_calls/compute.hpp"
#include "frame/column.hpp"
#include "frame/error.hpp"
#include "frame/frame.hpp"

namespace qel::estimation::taylor_calls {

// The design (with the call's sweep installed), the weight column, and the strata and psu
// columns; the columns are borrowed from the frame. The degrees of freedom over the strata and
// psu columns are counted on the design's codes, which are exactly the codes those columns give.
struct ResolvedQuantileCols {
  taylor::TaylorDesign design;
  frame::Float64View weights;
  const frame::Column* strata = nullptr;
  const frame::Column* psu = nullptr;
};

// Weight (lookup, Float64), strata, psu, ssu (lookup), fpc, fpc_ssu (lookup, Float64), the
// design, then the sweep; the first failure in that order. The sweep is dropped on failure.
frame::Result<ResolvedQuantileCols> resolve_quantile_cols(const frame::Frame& frame, const DesignArgs& design,
                                                          std::optional<CalibSweep> sweep);

// One variable: [group] y prob est se var df n, one row per probability (group-major).
frame::Result<frame::Frame> compute_quantile(const frame::Frame& frame, const std::string& value_col,
                                             const DesignArgs& design, const std::optional<std::string>& by_col,
                                             std::optional<CalibSweep> sweep, std::span<const double> probs,
                                             taylor::QelQuantileMethod method);

// Many variables, whole sample, one task per variable: y prob est se var df n, variable-major.
frame::Result<frame::Frame> compute_quantile_multi(const frame::Frame& frame, const std::vector<std::string>& value_cols,
                                                   const DesignArgs& design, std::optional<CalibSweep> sweep,
                                                   std::span<const double> probs, taylor::QelQuantileMethod method);

}  // namespace qel::estimation::taylor_calls
