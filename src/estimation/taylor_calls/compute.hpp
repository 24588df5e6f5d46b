// Native computations behind the linearization functions: they take the call's frame and
// converted options and return result frames or error values; they never touch Python.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "estimation/association.hpp"
#include "estimation/calib_sweep.hpp"
#include "estimation/design_args.hpp"
#include "estimation/design_columns.hpp"
#include "estimation/estimate_frame.hpp"
#include "estimation/taylor/design.hpp"
#include "estimation/taylor/point_estimates.hpp"
#include "estimation/taylor/srs.hpp"
#include "frame/column.hpp"
#include "frame/error.hpp"
#include "frame/frame.hpp"

namespace qel::estimation::taylor_calls {

using estimation::CalibArgs;
using association::collect_f64_columns;
using estimation::DesignArgs;
using estimation::EstimateFrameBuilder;
using estimation::EstimateShape;
using estimation::FrameWithCovariance;
using estimation::RowLabels;
using frame::Column;
using frame::Error;
using frame::Float64View;
using frame::Result;

// Shared frame helpers.
frame::Result<frame::Float64View> column_as_f64(const frame::Frame& frame, std::string_view name);
frame::Result<frame::StringView> column_as_str(const frame::Frame& frame, std::string_view name);

// deff = var / srs when srs > 0, else NaN.
double design_effect(double var, double srs_var);

// The weight and design columns of a call, read in the order weight (Float64), then the design
// columns as read_design_columns reads them; the first failure ends the reading.
struct DesignColumns : estimation::DesignColumns {
  std::optional<frame::Float64View> weight;
};
frame::Result<DesignColumns> read_design_columns(const frame::Frame& frame, const DesignArgs& design);
frame::Result<taylor::TaylorDesign> build_design_from(const DesignColumns& cols, const DesignArgs& design);

// The result frame of a linearization estimate: [group] y [x] ... est se var df n deff.
EstimateShape linearization_shape(const std::string* group, bool x);

// A square matrix flattened row by row.
std::vector<double> flatten(const std::vector<std::vector<double>>& m);
// The rows and columns of the estimates marked undefined set to NaN in a flattened r x r
// covariance (r the number of marks).
void blank_covariance(std::vector<double>& flat, const std::vector<char>& undefined);


// Estimate kinds sharing one driver.
enum class Estimator { Mean, Total, Ratio };
taylor::LinearKind linear_kind(Estimator kind);

// Whole sample: the one-row EstimateFrame. For a ratio `value_col` is the numerator and
// `denominator_col` is set.
frame::Result<frame::Frame> compute_ungrouped(Estimator kind, const frame::Frame& frame,
                                              const std::string& value_col,
                                              const std::optional<std::string>& denominator_col,
                                              const DesignArgs& design, const taylor::SrsReference& ref,
                                              const std::optional<CalibSweep>& sweep);

// By the groups of a String column, with the domain covariance.
frame::Result<FrameWithCovariance> compute_grouped(Estimator kind, const frame::Frame& frame,
                                             const std::string& value_col,
                                             const std::optional<std::string>& denominator_col,
                                             const DesignArgs& design, const std::string& by_col,
                                             const taylor::SrsReference& ref,
                                             const std::optional<CalibSweep>& sweep);

}  // namespace qel::estimation::taylor_calls
