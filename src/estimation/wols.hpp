// The weighted least squares fit and the design standard errors of its coefficients.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "estimation/calib_sweep.hpp"
#include "frame/column.hpp"
#include "frame/error.hpp"

namespace qel::estimation {

struct WolsResult {
  std::vector<double> coef;       // k coefficients
  std::vector<double> fitted;     // x_i' coef, every row
  std::vector<double> resid;      // y_i - fitted_i, every row
  std::vector<double> xtwx_inv;   // (X'WX)^-1, k x k row-major
  std::vector<double> influence;  // row i: resid_i x_i' (X'WX)^-1, n x k row-major
  std::size_t n_rows = 0;
  std::size_t n_coef = 0;
};

// Weighted least squares of y on X (n x k row-major) over the rows with w > 0 (a NaN weight is
// not left out); fitted values and residuals for every row. Errors are plain texts:
// "Empty data or no predictors", "Singular X'WX matrix", "Cannot invert X'WX", and
// "inputs do not match n and k" for buffers shorter than n, n x k and n.
std::expected<WolsResult, std::string> fit_wols(std::span<const double> y, std::span<const double> x,
                                                std::span<const double> w, std::size_t n, std::size_t k);

// Standard error of each coefficient: sqrt(max(V_j, 0)), V_j the design variance of the
// influence column j times the weights (calibration sweep applied when given); the first
// design error is returned.
frame::Result<std::vector<double>> influence_se(std::span<const double> influence, std::span<const double> w,
                                                std::size_t n, std::size_t k, const frame::Column* strata,
                                                const frame::Column* psu, const frame::Column* ssu,
                                                const frame::Float64View* fpc, const frame::Float64View* fpc_ssu,
                                                const std::optional<std::string>& singleton_method,
                                                const estimation::CalibSweep* sweep);

}  // namespace qel::estimation
