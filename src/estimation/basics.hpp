// Small helpers every estimator needs: the undefined number, true counts of masks, and the
// check that a row count fits the UInt32 columns of the result frames.
#pragma once

#include <cstdint>
#include <limits>

#include "frame/column.hpp"
#include "frame/error.hpp"

namespace qel::estimation {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The number of true entries of a mask (missing entries do not count).
std::uint64_t count_true(const frame::BoolView& mask);

// A row count as UInt32, or the compute error "row count {} does not fit in UInt32".
frame::Result<std::uint32_t> rows_as_u32(std::int64_t n);

}  // namespace qel::estimation
