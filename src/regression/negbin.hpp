// The family dispatch of every fit, and the negative binomial with theta estimated by
// alternating IRLS fits at fixed theta with a Newton solution of the profile likelihood in
// theta, and its joint design-based sandwich of (beta, theta).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "estimation/calib_sweep.hpp"
#include "frame/error.hpp"
#include "regression/glm/irls.hpp"
#include "regression/glm/prepared_fit.hpp"

namespace qel::regression {

// Every family but the negative binomial: the IRLS fit. The negative binomial at a given theta:
// the IRLS fit at that theta (`theta` set, `theta_se` empty). Without theta: `fit_negbin`. The
// sandwich is always computed.
frame::Result<glm::GlmResult> fit_one(const glm::GlmColumns& cols, const glm::GlmSpec& spec,
                                      const std::vector<bool>* mask, const estimation::CalibSweep* sweep);

// The negative binomial with theta estimated; its covariance is the beta block of the joint
// sandwich, and `theta_se` the standard error of theta.
frame::Result<glm::GlmResult> fit_negbin(const glm::GlmColumns& cols, const glm::GlmSpec& spec,
                                         const std::vector<bool>* mask, const estimation::CalibSweep* sweep);

// Sums over the rows with w_i > 0, in row order, with m_i = max(mu_i, 1e-10) (NaN gives 1e-10).
//
// theta by Newton steps on the profile score U(theta) = sum w [ln theta + psi(theta + y)
// - psi(theta) + 1 - ln(theta + m) - (theta + y)/(theta + m)] from the moment start
// sum w / sum w (y/m - 1)^2, until a step is at most `tol` or `max_iter` steps are taken.
frame::Result<double> theta_ml(std::span<const double> y, std::span<const double> mu, std::span<const double> w,
                               double tol, std::uint64_t max_iter);

// sum w [lgamma(theta + y) - lgamma(theta) - lgamma(y + 1) + theta ln theta + y ln(m + e)
// - (theta + y) ln(theta + m)], e = 1 when y = 0 (so that the y ln m term is 0 there).
double loglik(std::span<const double> y, std::span<const double> mu, std::span<const double> w, double theta);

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

// The fits of the levels of a grouping column, each the fit of fit_one with its level as the
// domain mask, to the bit: the columns are cast, checked and read once for all of them and the
// rows sorted by level with their values, and every level's fit runs on its own rows. Errors that
// do not depend on the level (family, theta, link, casts, missing values) are found once and
// returned by every level's fit, in the order fit_one meets them.
class LevelFits {
 public:
  // codes[i]: the level of row i (n_levels or more: none). cols.design must hold the design of
  // all rows.
  LevelFits(const glm::GlmColumns& cols, const glm::GlmSpec& spec, const estimation::CalibSweep* sweep,
            std::span<const std::uint32_t> codes, std::uint32_t n_levels);
  ~LevelFits();
  frame::Result<glm::GlmResult> fit(std::size_t level) const;

 private:
  const glm::GlmColumns& cols_;
  glm::GlmSpec spec_;
  const estimation::CalibSweep* sweep_;
  bool estimate_theta_ = false;
  glm::Family family_;
  glm::Link link_;
  std::optional<frame::Error> common_;
  std::unique_ptr<glm::PreparedFit> frame_;
  glm::LevelRows levels_;
};

}  // namespace qel::regression
