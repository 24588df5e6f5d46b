// Domain masks for the fits: the rows where a Boolean column is true, or each level of a
// grouping column. The design stays that of all rows.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "estimation/calib_sweep.hpp"
#include "frame/column.hpp"
#include "frame/error.hpp"
#include "regression/glm/irls.hpp"

namespace qel::regression {

// One fit of the rows where `domain` (cast to Boolean; missing read as false) is true.
frame::Result<glm::GlmResult> fit_glm_where(const glm::GlmColumns& cols, const frame::Column& domain,
                                            const glm::GlmSpec& spec, const estimation::CalibSweep* sweep);

// One fit per level of `by` (cast to String; missing values belong to no level), levels in the
// column engine's unique-value order, fitted in parallel. Every level is fitted; when any fails,
// "GLM failed on {} of {} levels of '{}' ({}): {}" names the failed levels in level order and
// shows the first one's error.
frame::Result<std::vector<std::pair<std::string, glm::GlmResult>>> fit_glm_by(const glm::GlmColumns& cols,
                                                                             const frame::Column& by,
                                                                             const glm::GlmSpec& spec,
                                                                             const estimation::CalibSweep* sweep);

}  // namespace qel::regression
