// Generalized linear models of one domain of a frame by iteratively reweighted least squares,
// with the design-based sandwich covariance of the coefficients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "estimation/calib_sweep.hpp"
#include "frame/column.hpp"
#include "frame/error.hpp"
#include "regression/glm/family.hpp"
#include "regression/glm/sandwich.hpp"

namespace qel::regression::glm {

// The result of one fit. Without variance: vcov and xtwx_inv empty, dispersion and design_df
// 1.0, null_deviance 0.0. theta and theta_se are filled by the negative binomial only.
struct GlmResult {
  std::optional<double> theta;
  std::optional<double> theta_se;
  std::vector<double> coef;      // k coefficients, in predictor order
  std::vector<double> vcov;      // k x k sandwich covariance, row-major
  std::vector<double> xtwx_inv;  // k x k inverse of the final X'WX, unscaled, row-major
  double dispersion = 1.0;       // Pearson statistic / (n_obs - k)
  double design_df = 1.0;
  double deviance = 0.0;
  double null_deviance = 0.0;
  std::size_t n_obs = 0;  // counted rows: in the domain with normalised weight > 0
  std::uint32_t iterations = 0;
  bool converged = false;
};

// The columns of a fit, all of one frame (n rows, n the response's length). The model is exactly
// the predictor columns: no intercept is added.
struct GlmColumns {
  const frame::Column* y = nullptr;
  std::vector<const frame::Column*> x;
  const frame::Column* w = nullptr;
  const frame::Column* strata = nullptr;
  const frame::Column* psu = nullptr;
  const frame::Column* fpc = nullptr;
  const frame::Column* offset = nullptr;
  // The design of all rows (from strata, psu and fpc) when a caller has built it for several
  // fits; its error is reported in its turn. Null: the fit builds it.
  const frame::Result<FitDesign>* design = nullptr;
};

// The design of the columns' strata, PSU and FPC, or its error.
frame::Result<FitDesign> fit_design_of(const GlmColumns& cols, std::size_t n);

// The model and the iteration controls.
struct GlmSpec {
  std::string family;  // a family word in any letter case
  std::string link;
  std::optional<double> theta;  // the negative binomial's theta
  double tol = 1e-8;
  std::uint64_t max_iter = 100;
};

// The fit of the rows in the domain (every row without a mask). Rows outside it keep their
// strata and PSUs in the design but add nothing to the fit. Errors are compute errors (the
// column engine's own for casts), in the order: family, theta, link, casts, nulls, offset, the
// observation count, non-finite values, rank, non-finite coefficients, design, inversion.
frame::Result<GlmResult> fit_glm_domain(const GlmColumns& cols, const GlmSpec& spec, const std::vector<bool>* mask,
                                        const estimation::CalibSweep* sweep);


// The family a `GlmSpec` asks for: its word (any letter case), and for the negative binomial a theta that
// is finite and > 0: "Unsupported family: {}", "negative binomial theta must be finite and
// positive, got {}".
frame::Result<Family> parse_family(const GlmSpec& spec);

}  // namespace qel::regression::glm
