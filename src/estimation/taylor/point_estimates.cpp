/*
 * Weighted sums and the point estimates built on them, with one shared walk of rows. The four
 * linear_sums_* functions each fold the inputs once through weighted_sums with a row filter. That
 * filter wants value and weight present for a mean, the denominator as well for a ratio, and
 * domain membership for the domain forms. The point_estimate_* overloads on views form those sums
 * and hand them to the overloads on LinearSums, which divide num by den. So a caller holding sums
 * gets the same bits as one passing columns.
 */
#include "estimation/taylor/point_estimates.hpp"

#include "estimation/taylor/linear_rows.hpp"

namespace qel::estimation::taylor {

using detail::kMeanDomain;
using detail::kMeanWhole;
using detail::kRatioDomain;
using detail::kRatioWhole;
using detail::weighted_sums;
using detail::zero_denominator;
using detail::zero_weights;

// Rows with value and weight both present. For example, y = 2, w = 1 and y = 4, w = 3 give num = 2
// + 12 = 14 and den = 1 + 3 = 4.
LinearSums linear_sums_mean(const frame::Float64View& y, const frame::Float64View& w) {
  return weighted_sums(y, nullptr, w, nullptr, kMeanWhole);
}

// The denominator sum is Σ x w, and a row counts only when y, x and w are all present.
LinearSums linear_sums_ratio(const frame::Float64View& y, const frame::Float64View& x, const frame::Float64View& w) {
  return weighted_sums(y, &x, w, nullptr, kRatioWhole);
}

// Rows outside the mask, or with a missing mask entry, add +0.0 to both sums. They are skipped
// without a branch.
LinearSums linear_sums_mean_domain(const frame::Float64View& y, const frame::Float64View& w,
                                   const frame::BoolView& mask) {
  return weighted_sums(y, nullptr, w, &mask, kMeanDomain);
}

LinearSums linear_sums_ratio_domain(const frame::Float64View& y, const frame::Float64View& x,
                                    const frame::Float64View& w, const frame::BoolView& mask) {
  return weighted_sums(y, &x, w, &mask, kRatioDomain);
}

// Division happens only when den is nonzero. With the rows above, 14 / 4 = 3.5.
frame::Result<double> point_estimate_mean(const LinearSums& sums) {
  if (sums.den == 0) return frame::fail(zero_weights());
  return sums.num / sums.den;
}

frame::Result<double> point_estimate_ratio(const LinearSums& sums) {
  if (sums.den == 0) return frame::fail(zero_denominator());
  return sums.num / sums.den;
}

frame::Result<double> point_estimate_mean_domain(const LinearSums& sums) {
  if (sums.den == 0) return frame::fail(frame::Error::compute("Sum of weights is zero in domain"));
  return sums.num / sums.den;
}

frame::Result<double> point_estimate_ratio_domain(const LinearSums& sums) {
  if (sums.den == 0) return frame::fail(frame::Error::compute("Weighted sum of denominator (x) is zero in domain"));
  return sums.num / sums.den;
}

frame::Result<double> point_estimate_mean(const frame::Float64View& y, const frame::Float64View& w) {
  return point_estimate_mean(linear_sums_mean(y, w));
}

frame::Result<double> point_estimate_ratio(const frame::Float64View& y, const frame::Float64View& x,
                                           const frame::Float64View& w) {
  // Numerator and denominator over the same rows: value, denominator and weight present.
  return point_estimate_ratio(linear_sums_ratio(y, x, w));
}

// Totals have no denominator and never fail. With no usable rows the result is the starting 0.0.
double point_estimate_total(const frame::Float64View& y, const frame::Float64View& w) {
  return weighted_sums(y, nullptr, w, nullptr, kMeanWhole).num;
}

frame::Result<double> point_estimate_mean_domain(const frame::Float64View& y, const frame::Float64View& w,
                                                 const frame::BoolView& mask) {
  // The weight sum counts only domain rows whose value is present, as the domain scores do.
  return point_estimate_mean_domain(linear_sums_mean_domain(y, w, mask));
}

frame::Result<double> point_estimate_ratio_domain(const frame::Float64View& y, const frame::Float64View& x,
                                                  const frame::Float64View& w, const frame::BoolView& mask) {
  return point_estimate_ratio_domain(linear_sums_ratio_domain(y, x, w, mask));
}

// Only num of the domain mean sums is used. Domain rows with a missing value or weight add
// nothing.
double point_estimate_total_domain(const frame::Float64View& y, const frame::Float64View& w,
                                   const frame::BoolView& mask) {
  return weighted_sums(y, nullptr, w, &mask, kMeanDomain).num;
}

}  // namespace qel::estimation::taylor
