// Linear (generalized regression) calibration of weight columns to control totals, overall or
// separately within domains, and the dense solver it uses.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <tsl/robin_map.h>

#include "linalg/matrix.hpp"
#include "weighting/utils.hpp"

namespace qel::weighting::calibration {

// Every column w of the n x R weights becomes w g (or g itself when `additive`), with
// g_i = 1 + x_i' lambda / s_i and lambda solving T lambda = t - X'w, T = sum_i x_i x_i' w_i / s_i:
// the column's weighted totals of the k auxiliaries then equal `totals`. A scale at or below 0
// is used as 1e-10; without one every s_i is 1. One task per column.
Result<WeightMatrix> calibrate_linear(const MatrixView& w, const MatrixView& x, std::span<const double> totals,
                                      std::optional<std::span<const double>> scale, bool additive);

// Controls of each calibrated domain, by domain code, in the column order of X.
using DomainControls = tsl::robin_map<std::int64_t, std::vector<double>>;

// calibrate_linear within every domain that has controls, on its own rows in input order; the
// rows of other domains keep their weights (1 when `additive`). One task per domain.
Result<WeightMatrix> calibrate_by_domain(const MatrixView& w, const MatrixView& x, std::span<const std::int64_t> domain,
                                         const DomainControls& controls, std::optional<std::span<const double>> scale,
                                         bool additive);

// The solution of A x = b by Gaussian elimination with partial pivoting (the first of equal
// candidates wins, a NaN never displaces a pivot). A column that depends on the columns before
// it, judged in A scaled symmetrically by powers of two to a diagonal in [1, 4) (its best pivot
// there at most 1e-12), has the unknown 0 and takes no pivot row; so does a column whose
// candidates are all zero. Without such a column the result is that of the plain elimination.
// Fails when A is not square or b does not match it.
Result<std::vector<double>> solve_linear_system(const linalg::Matrix& a, std::span<const double> b);

}  // namespace qel::weighting::calibration
