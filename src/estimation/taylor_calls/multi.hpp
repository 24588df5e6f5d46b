// Batched whole-sample mean, total and ratio: many variables of one frame under one design,
// one row per variable (or numerator/denominator pair) in input order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "estimation/taylor/design.hpp"
#include "estimation/taylor/srs.hpp"
#include "estimation/taylor_calls/compute.hpp"
#include "frame/column.hpp"
#include "frame/error.hpp"
#include "frame/frame.hpp"

namespace qel::estimation::taylor_calls {

// The whole-sample estimate of one variable under a finished design: the numbers of one row of
// the single-variable functions, and the score vector behind `var`.
struct VariableEstimate {
  double est = 0.0;
  double var = 0.0;
  double deff = 0.0;
  std::vector<double> scores;  // empty unless asked for
};

// Point estimate, scores, design variance and SRS variance of y (ratio: y over *x) with
// weight w. The same routines as the single-variable computation, so the numbers are the same
// bit for bit. The score vector is returned only when `keep_scores`; `srs_known`, when given,
// is the SRS variance already formed with srs_variance_of. Fails with the point estimate's or
// the scores' error.
frame::Result<VariableEstimate> estimate_whole_sample(Estimator kind, const frame::Float64View& y,
                                                      const frame::Float64View* x, const frame::Float64View& w,
                                                      const taylor::TaylorDesign& design,
                                                      const taylor::SrsReference& ref, bool keep_scores,
                                                      std::optional<double> srs_known = std::nullopt);
// The SRS variance of the design effect of y (ratio: y over *x).
double srs_variance_of(Estimator kind, const frame::Float64View& y, const frame::Float64View* x,
                       const frame::Float64View& w, const taylor::SrsReference& ref);

// Result frames: y, est, se, var, df, n, deff (ratio: y, x, est, ...).
frame::Result<frame::Frame> compute_mean_multi(const frame::Frame& frame, const std::vector<std::string>& value_cols,
                                               const DesignArgs& design, const taylor::SrsReference& ref);
frame::Result<frame::Frame> compute_total_multi(const frame::Frame& frame, const std::vector<std::string>& value_cols,
                                                const DesignArgs& design, const taylor::SrsReference& ref);
// Numerator i over denominator i; lists of different lengths fail with
// "pair columns must be equal length, got {} and {}" before any column is read.
frame::Result<frame::Frame> compute_ratio_multi(const frame::Frame& frame,
                                                const std::vector<std::string>& numerator_cols,
                                                const std::vector<std::string>& denominator_cols,
                                                const DesignArgs& design, const taylor::SrsReference& ref);

}  // namespace qel::estimation::taylor_calls
