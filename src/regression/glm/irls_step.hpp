// The passes over the rows of one IRLS step: the fit at new coefficients (linear predictor, mean,
// deviance terms) and the normal equations at a fit, alone or in one pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "linalg/matrix.hpp"
#include "regression/glm/irls_rows.hpp"

namespace qel::regression::glm {

// The starting values of every row (eta and mu each kept only when its span is not empty), then the normal
// equations of an IRLS step at them: X'WX
// (full symmetric k x k, k > 0) and X'Wz (k), from the working values of every row (rows of W =
// 0 skipped in both sums), in one pass over the rows. X'WX is summed as
// accumulate_weighted_crossprod orders it, X'Wz in blocks of 256 rows (each in row order, the
// block sums added in order). With `check` (the counted flags), returns the first non-finite
// value of a counted row, if any (the equations are then of no use).
std::optional<NonFinite> start_and_normal_eqs(const IrlsData& d, const std::uint8_t* check, std::span<double> eta,
                                              std::span<double> mu, linalg::Matrix& xtwx, linalg::Vector& xtwz);

// eta = offset + X beta (terms of a zero coefficient skipped) and mu = g^-1(eta), every row, each
// kept only when its span is not empty; and
// the deviance term w d(y, mu) of every counted row into `term` (0 elsewhere).
void update_fit(const IrlsData& d, std::span<const double> beta, std::span<const std::uint8_t> counted,
                std::span<double> eta, std::span<double> mu, std::span<double> term);

// update_fit, then the normal equations (as start_and_normal_eqs forms them) at the new eta and
// mu, in one pass over the rows by the chunks of the cross-products; returns the deviance, the
// terms summed over the rows in order. mu is written for every row where `mu` is not empty, eta
// only where the link's mu_eta reads it (`eta` then holds every row), the deviance terms nowhere
// (they are summed from the chunk that forms them).
double update_fit_and_normal_eqs(const IrlsData& d, std::span<const double> beta, std::span<const std::uint8_t> counted,
                                 std::span<double> eta, std::span<double> mu, linalg::Matrix& xtwx,
                                 linalg::Vector& xtwz);

// update_fit_and_normal_eqs with X'Wz alone, for a fit whose X'WX does not change.
double update_fit_and_xtwz(const IrlsData& d, std::span<const double> beta, std::span<const std::uint8_t> counted,
                           std::span<double> eta, std::span<double> mu, linalg::Vector& xtwz);

// eta and mu of the rows [lo, hi) at beta, row i at [i - lo], as update_fit forms them: the
// same bits, for a pass that rebuilds the means where a fit did not keep them.
void means_of_rows(const IrlsData& d, std::span<const double> beta, std::size_t lo, std::size_t hi, double* eta,
                   double* mu);

}  // namespace qel::regression::glm
