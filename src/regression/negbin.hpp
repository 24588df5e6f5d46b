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
