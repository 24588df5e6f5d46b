/*
 * Builds an estimator's result frame one row at a time. The shape fixes which optional columns
 * exist; add and add_undefined append labels and numbers to parallel vectors. finish turns those
 * vectors into columns in the shape's order. An optional vector grows only when the shape has its
 * column, so all columns stay equal in length and the row count is the number of estimates added.
 */
#include "estimation/estimate_frame.hpp"

#include <cmath>
#include <utility>

#include "estimation/basics.hpp"

namespace qel::estimation {

double standard_error(SeRule rule, double var) {
  // For Linearization, any variance that is not positive, NaN included, gives 0.
  return rule == SeRule::Linearization ? (var > 0 ? std::sqrt(var) : 0.0) : std::sqrt(var);
}

// rows is only a reservation hint; 0 is allowed.
EstimateFrameBuilder::EstimateFrameBuilder(EstimateShape shape, std::size_t rows) : shape_(std::move(shape)) {
  if (shape_.group) group_.reserve(rows);
  y_.reserve(rows);
  if (shape_.x) x_.reserve(rows);
  if (shape_.level) level_.reserve(rows);
  if (shape_.prob) prob_.reserve(rows);
  est_.reserve(rows);
  se_.reserve(rows);
  var_.reserve(rows);
  df_.reserve(rows);
  n_.reserve(rows);
  if (shape_.deff) deff_.reserve(rows);
}

void EstimateFrameBuilder::labels(const RowLabels& l) {
  if (shape_.group) group_.emplace_back(l.group);
  y_.emplace_back(l.y);
  if (shape_.x) x_.emplace_back(l.x);
  if (shape_.level) level_.emplace_back(l.level);
  if (shape_.prob) prob_.push_back(l.prob);
}

void EstimateFrameBuilder::add(const RowLabels& l, double est, double var, std::uint32_t df, std::uint32_t n,
                               double deff) {
  labels(l);
  est_.push_back(est);
  // The maximum with 0 takes 0 for a NaN variance: `var > 0` is false then.
  se_.push_back(standard_error(shape_.se, var));
  var_.push_back(var);
  df_.push_back(df);
  n_.push_back(n);
  if (shape_.deff) deff_.push_back(deff);
}

void EstimateFrameBuilder::add_undefined(const RowLabels& l, std::uint32_t df, std::uint32_t n) {
  labels(l);
  // There is no estimate, but df and n are still recorded for the row.
  est_.push_back(kNaN);
  se_.push_back(kNaN);
  var_.push_back(kNaN);
  df_.push_back(df);
  n_.push_back(n);
  if (shape_.deff) deff_.push_back(kNaN);
}

frame::Result<frame::Frame> EstimateFrameBuilder::finish() && {
  const std::size_t rows = est_.size();
  std::vector<frame::Column> cols;
  // Twelve is the most columns any shape produces.
  cols.reserve(12);
  if (shape_.group) cols.push_back(frame::string_column(*shape_.group, group_));
  cols.push_back(frame::string_column("y", y_));
  if (shape_.x) cols.push_back(frame::string_column("x", x_));
  if (shape_.level) cols.push_back(frame::string_column("level", level_));
  if (shape_.prob) cols.push_back(frame::f64_column("prob", std::move(prob_)));
  // The kind text has no per-row vector; it is repeated once per row.
  if (shape_.kind) cols.push_back(frame::string_column_repeat("kind", *shape_.kind, rows));
  cols.push_back(frame::f64_column("est", std::move(est_)));
  cols.push_back(frame::f64_column("se", std::move(se_)));
  cols.push_back(frame::f64_column("var", std::move(var_)));
  cols.push_back(frame::u32_column("df", std::move(df_)));
  cols.push_back(frame::u32_column("n", std::move(n_)));
  if (shape_.deff) cols.push_back(frame::f64_column("deff", std::move(deff_)));
  return frame::Frame::make(std::move(cols));
}

}  // namespace qel::estimation
