// The design covariance of the totals of already-weighted columns (influence values).
#pragma once

#include <span>
#include <vector>

#include "frame/column.hpp"
#include "frame/error.hpp"

namespace qel::regression {

// `values`: p columns of n values each (missing values already 0). The design of all n rows from
// the optional strata, PSU and FPC columns (FPC cast to Float64, missing read as 1.0); the result
// is the p x p matrix row-major. Errors: the design coding's and the FPC cast's.
frame::Result<std::vector<double>> design_vcov(std::span<const double* const> values, std::size_t n,
                                               const frame::Column* strata, const frame::Column* psu,
                                               const frame::Column* fpc);

}  // namespace qel::regression
