// Point estimates of means, ratios and totals, whole sample and in a domain, and the two sums
// a linear estimate and its scores are both built from.
#pragma once

#include "frame/column.hpp"
#include "frame/error.hpp"

namespace qel::estimation::taylor {

enum class LinearKind { Mean, Total, Ratio };

// The sums a linear estimate and its scores are both built from, left to right in row order over
// the rows the estimate uses: num = Σ y w and den = Σ w for a mean, Σ x w for a ratio (rows with
// every input present, and in the domain for the domain forms). The functions that take the sums
// give bit for bit the values of those that form the sums themselves; a caller that needs both
// an estimate and its scores forms the sums once.
struct LinearSums {
  double num = 0.0;
  double den = 0.0;
};
LinearSums linear_sums_mean(const frame::Float64View& y, const frame::Float64View& w);
LinearSums linear_sums_ratio(const frame::Float64View& y, const frame::Float64View& x, const frame::Float64View& w);
LinearSums linear_sums_mean_domain(const frame::Float64View& y, const frame::Float64View& w,
                                   const frame::BoolView& mask);
LinearSums linear_sums_ratio_domain(const frame::Float64View& y, const frame::Float64View& x,
                                    const frame::Float64View& w, const frame::BoolView& mask);

frame::Result<double> point_estimate_mean(const frame::Float64View& y, const frame::Float64View& w);
frame::Result<double> point_estimate_ratio(const frame::Float64View& y, const frame::Float64View& x,
                                           const frame::Float64View& w);
double point_estimate_total(const frame::Float64View& y, const frame::Float64View& w);
frame::Result<double> point_estimate_mean_domain(const frame::Float64View& y, const frame::Float64View& w,
                                                 const frame::BoolView& mask);
frame::Result<double> point_estimate_ratio_domain(const frame::Float64View& y, const frame::Float64View& x,
                                                  const frame::Float64View& w, const frame::BoolView& mask);
double point_estimate_total_domain(const frame::Float64View& y, const frame::Float64View& w,
                                   const frame::BoolView& mask);
// The same estimates from sums formed once (num / den; den == 0 fails as above).
frame::Result<double> point_estimate_mean(const LinearSums& sums);
frame::Result<double> point_estimate_ratio(const LinearSums& sums);
frame::Result<double> point_estimate_mean_domain(const LinearSums& sums);
frame::Result<double> point_estimate_ratio_domain(const LinearSums& sums);

}  // namespace qel::estimation::taylor
