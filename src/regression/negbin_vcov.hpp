// The joint design-based sandwich of the negative binomial's (beta, theta).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "estimation/calib_sweep.hpp"
#include "frame/column.hpp"
#include "frame/error.hpp"
#include "regression/glm/crossprod.hpp"
#include "regression/glm/family.hpp"
#include "regression/glm/sandwich.hpp"
#include "regression/negbin_theta.hpp"

namespace qel::regression {

// The inputs of the joint sandwich: materialised per-row vectors (w is 0 outside the domain and
// where the weight is not positive) and the design columns. The rows are those of the frame, or a
// subset of them (see glm::DesignRows; the frame's other rows outside the domain).
struct NegbinData {
  std::span<const double> y;
  std::vector<const double*> x;  // k columns of n values
  std::span<const double> w;
  const double* offset = nullptr;  // null: no offset
  std::size_t n = 0, k = 0;
  glm::Link link;
  const frame::Column* strata = nullptr;
  const frame::Column* psu = nullptr;
  const frame::Column* fpc = nullptr;
  const frame::Result<glm::FitDesign>* design = nullptr;  // built from strata, PSU and FPC when null
  const glm::RowBlocks* blocks = nullptr;                 // null: the n rows of a frame
  glm::DesignRows subset;                                 // empty: the rows of the frame itself
};

struct JointVcov {
  std::vector<double> vcov_beta;  // k x k, row-major
  double theta_se = 0.0;
};

// The design covariance of the influence values of (beta, theta): the observed information A
// of the weighted likelihood (the negative Hessian), B = A^-1, Z_i = B (s_i x_i, u_i) with the
// beta and theta scores of row i, calibrated by the sweep when one is given, and V the design
// covariance of the totals of Z. Rows with w_i <= 0 (or NaN) are skipped in A and give zero
// rows of Z.
frame::Result<JointVcov> joint_vcov(const NegbinData& d, std::span<const double> beta, double theta,
                                    const estimation::CalibSweep* sweep);

namespace detail {

// eta = offset + X beta of the rows [b, b + len), every term added in order (no offset: 0).
inline void linear_predictors(std::span<const double* const> x, const double* offset,
                              std::span<const double> beta, std::size_t b, std::size_t len, double* eta) {
  for (std::size_t t = 0; t < len; ++t) {
    double e = offset ? offset[b + t] : 0.0;
    for (std::size_t j = 0; j < x.size(); ++j) e += beta[j] * x[j][b + t];
    eta[t] = e;
  }
}

// joint_vcov with the functions at theta + y of the rows of d.
frame::Result<JointVcov> joint_vcov_at(const NegbinData& d, std::span<const double> beta, double theta,
                                       const estimation::CalibSweep* sweep, AtTheta at);

}  // namespace detail
}  // namespace qel::regression
