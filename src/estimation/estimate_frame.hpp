// The estimate result frame of the linearization and replicate-weight estimators, and what an
// estimator hands back: the frame and, for several domains or levels, the covariance of the row
// estimates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/column.hpp"
#include "frame/error.hpp"
#include "frame/frame.hpp"

namespace qel::estimation {

// The covariance is K x K for the K rows of the frame, flattened row-major in row order.
struct FrameWithCovariance {
  frame::Frame frame;
  std::vector<double> covariance;
};

// The standard error of a row from its variance.
enum class SeRule {
  Linearization,  // sqrt(max(var, 0)): a NaN or negative variance gives 0
  Replicate,      // the plain square root: a NaN or negative variance gives NaN
};
double standard_error(SeRule rule, double var);
inline double linearization_se(double var) { return standard_error(SeRule::Linearization, var); }

// The columns of a result frame: the label columns it has, in the order group, y, x, level, prob,
// kind, then est, se, var, df, n and, with `deff`, deff.
struct EstimateShape {
  std::optional<std::string> group;  // the group column's name (the by-column's), when grouped
  bool x = false;                    // ratio: the denominator; association: the pair's second column
  bool level = false;                // proportions
  bool prob = false;                 // quantiles
  std::optional<std::string> kind;   // association: the text of the kind column on every row
  bool deff = false;
  SeRule se = SeRule::Linearization;
};

// The labels of one row; those the shape has no column for are not read.
struct RowLabels {
  std::string_view group{}, y{}, x{}, level{};
  double prob = 0.0;
};

// Builds a result frame row by row.
class EstimateFrameBuilder {
 public:
  explicit EstimateFrameBuilder(EstimateShape shape, std::size_t rows = 0);

  // A row whose se follows the shape's rule from var.
  void add(const RowLabels& labels, double est, double var, std::uint32_t df, std::uint32_t n,
           double deff = std::numeric_limits<double>::quiet_NaN());
  // A row without an estimate: est, se, var and deff NaN.
  void add_undefined(const RowLabels& labels, std::uint32_t df, std::uint32_t n);

  std::size_t rows() const noexcept { return est_.size(); }
  // The frame; fails with the engine's duplicate-name error when the group column is named like
  // another column of the frame.
  frame::Result<frame::Frame> finish() &&;

 private:
  void labels(const RowLabels& l);

  EstimateShape shape_;
  std::vector<std::string> group_, y_, x_, level_;
  std::vector<double> prob_, est_, se_, var_, deff_;
  std::vector<std::uint32_t> df_, n_;
};

}  // namespace qel::estimation
