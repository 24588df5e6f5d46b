/*
 * Computes the design covariance of totals by building the fit design from the optional strata,
 * PSU and FPC columns over n rows. It then hands the value columns, as score columns, to the GLM
 * sandwich's covariance of totals.
 */
#include "regression/design_vcov.hpp"

#include "regression/glm/sandwich.hpp"

namespace qel::regression {

frame::Result<std::vector<double>> design_vcov(std::span<const double* const> values, std::size_t n,
                                               const frame::Column* strata, const frame::Column* psu,
                                               const frame::Column* fpc) {
  QEL_ASSIGN_OR_RETURN(const glm::FitDesign design, glm::build_fit_design(strata, psu, fpc, n));
  return glm::design_vcov_of_totals(glm::ScoreColumns{{values.begin(), values.end()}}, design);
}

}  // namespace qel::regression
