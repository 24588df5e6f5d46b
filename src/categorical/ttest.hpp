// Design-based t-tests: a weighted mean against a null value (whole sample or domain), and the
// difference of two group means by weighted least squares with a design-based standard error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "categorical/group_fit.hpp"
#include "categorical/two_sample.hpp"
#include "estimation/calib_sweep.hpp"
#include "estimation/design_columns.hpp"
#include "estimation/taylor/design.hpp"
#include "estimation/taylor/row_subsets.hpp"
#include "frame/column.hpp"
#include "frame/error.hpp"

namespace qel::categorical {

struct TTestOneResult {
  double estimate = 0.0, se = 0.0, diff = 0.0, t = 0.0, df = 0.0, p_value = 0.0;
  std::uint32_t n = 0;
};

// Both two-group tests: the t-test (ses per group) and the rank test (ses per coefficient).
struct TTestTwoResult {
  std::vector<std::string> labels;
  std::vector<double> means, ses;
  double diff = 0.0, se = 0.0, t = 0.0, df = 0.0, p_value = 0.0;
  std::uint32_t n = 0;
};

// Common rules: se = sqrt(max(V, 0)) (a NaN V gives 0); df = max(d - 1, 1) in floating point from
// the design degrees of freedom d over the rows of positive weight; t = diff / se when V > 0, else
// NaN; the p-value is two-sided in Student's t with df degrees of freedom.

// n = the rows of the columns. "Sum of weights is zero" before any design error.
frame::Result<TTestOneResult> ttest_one_sample(const frame::Float64View& y, const frame::Float64View& w,
                                               const estimation::DesignColumns& design, double null_value,
                                               const std::optional<estimation::CalibSweep>& sweep);

// The domain mean with its domain scores; df of the whole sample; n = the rows whose mask is true.
// "Sum of weights is zero in domain" before any design error.
frame::Result<TTestOneResult> ttest_one_sample_domain(const frame::Float64View& y, const frame::Float64View& w,
                                                      const frame::BoolView& mask, const estimation::DesignColumns& design,
                                                      double null_value,
                                                      const std::optional<estimation::CalibSweep>& sweep);

// y = b0 + b1 code by weighted least squares over the rows of positive weight; diff = b1 with the
// design standard error of its influence values; t = (b1 - null_value) / se; means b0, b0 + b1 and
// each group's standard error from its domain-mean scores; n = n_rows.
frame::Result<TTestTwoResult> ttest_two_sample(const TwoSampleData& data, const estimation::DesignColumns& design,
                                               double null_value,
                                               const std::optional<estimation::CalibSweep>& sweep);

// ---- the tests of many subsets of the rows of one frame (the levels of a by-column) ----

// The design of the frame, built once, laid out for the variances of row subsets.
struct SubsetDesign {
  const estimation::taylor::TaylorDesign* design = nullptr;
  const estimation::taylor::RowSubsets* subsets = nullptr;
};

// The rows of a one-sample test's domain in row order: each row's value and weight, and its flags:
// bit 0 whether it takes part (value and weight present, in the caller's domain), bit 1 whether
// it counts in n (in the caller's domain).
struct OneSampleRows {
  std::span<const double> y, w;
  std::span<const std::uint8_t> flags;
};

// ttest_one_sample_domain with the domain the rows of `subset` that the caller's domain holds,
// and `df` the degrees of freedom of the whole sample, from those rows alone; the same result bit
// for bit.
frame::Result<TTestOneResult> ttest_one_sample_rows(const OneSampleRows& rows,
                                                    const estimation::taylor::RowSubset& subset,
                                                    const SubsetDesign& design, std::uint32_t df, double null_value);

// ttest_two_sample on the data of a subset of the frame's rows (data.subset), the value of every
// other row at most `outside` in size: its result bit for bit, or none where that cannot be had
// from the subset's rows alone (a value or weight of the subset that is not finite, or a row
// outside it whose zero score would not be an exact zero).
std::optional<frame::Result<TTestTwoResult>> ttest_two_sample_rows(const TwoSampleData& data,
                                                                   const SubsetDesign& design, double null_value,
                                                                   double outside);

// ---- shared by the two-group and k-group tests ----

// df = max(d - 1, 1), never below 1, from an unsigned count.
double t_degrees_of_freedom(std::uint32_t d);

// Design standard error of each coefficient: sqrt(max(V_j, 0)) of the design variance of its
// influence scores (the design's sweep applied).
std::vector<double> coefficient_ses(const GroupFit& fit, const estimation::taylor::TaylorDesign& design);

// The influence scores of every coefficient of the fit, block by block.
std::vector<estimation::taylor::ScoreBlocks> influence_blocks(const GroupFit& fit);

// The design degrees of freedom over the rows of positive weight (over the rows of data.subset
// alone, of `subsets`, when it has one).
std::uint32_t positive_weight_df(const TwoSampleData& data, const estimation::taylor::TaylorDesign& design,
                                 const estimation::taylor::RowSubsets* subsets = nullptr);

}  // namespace qel::categorical
