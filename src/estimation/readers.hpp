// Shared column readers: one typed column to a plain vector in row order, each reader with its
// own fixed substitute for a missing value. Readers never cast and never fail.
#pragma once

#include <span>
#include <vector>

#include "frame/column.hpp"

namespace qel::estimation {

std::vector<double> collect_f64_or_zero(const frame::Float64View& col);
std::vector<double> collect_f64_or_one(const frame::Float64View& col);
std::vector<double> collect_f64_or_nan(const frame::Float64View& col);
std::vector<bool> collect_bool_or_false(const frame::BoolView& col);
// values[i] / divisor by plain division (a zero divisor gives infinities or NaN).
std::vector<double> divide_by_scalar(std::span<const double> values, const double& divisor);

}  // namespace qel::estimation
