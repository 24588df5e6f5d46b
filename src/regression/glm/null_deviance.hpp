// The deviance of the null model, the intercept-only fit of the counted rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "regression/glm/irls_rows.hpp"

namespace qel::regression::glm {

// The deviance of the intercept-only model without an offset, over the domain rows whose
// weight is not <= 0 (a NaN weight enters): d(y, ybar) with the weighted mean ybar.
double null_deviance_plain(const IrlsData& d);

// The start of the intercept-only model with the offset: alpha0 = g(mu0) - obar, with ybar and obar
// the weighted means of y and the offset over the counted rows and mu0 = ybar, moved by the
// family's starting mean (at the weight of all counted rows) where ybar lies on or beyond the
// edge of the family's means; 0 when alpha0 is not finite. Newton's steps for the intercept
// alone overshoot from a start far below it (from 0 with a log link and means above e^3.4 the
// first step passes the clamp of eta at 30, where the search stops). This start is the root
// itself for the Gaussian family with the identity link and for an offset of zeros, and lies
// above the root of the Poisson family's log link (g(ybar) - obar >= log(sum w y / sum w e^o)),
// from where its steps come down without overshooting.
double null_intercept_start(const IrlsData& d, std::span<const std::uint8_t> counted);

// The deviance of the intercept-only model with the offset, fitted by its own IRLS on the
// counted rows (Kahan sums) from null_intercept_start; when that search ends unconverged, the
// smaller of its deviance and that of the same search from 0. 0.0 when max_iter is 0 or there
// are no rows, and when no finite deviance is met.
double null_deviance_with_offset(const IrlsData& d, std::span<const std::uint8_t> counted, double tol,
                                 std::uint64_t max_iter);

}  // namespace qel::regression::glm
