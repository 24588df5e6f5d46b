// Proportions of the levels of a category column: whole sample, by the groups of a String
// column, and batched over several category columns. A level's proportion is the weighted
// mean of its 0/1 indicator, so the mean's scores, variances and design effects apply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "estimation/calib_sweep.hpp"
#include "estimation/taylor/srs.hpp"
#include "estimation/taylor_api/compute.hpp"
#include "frame/column.hpp"
#include "frame/error.hpp"
#include "frame/frame.hpp"

namespace qel::estimation::taylor_api {

// The named column cast to String (the engine's cast; a missing value stays missing).
frame::Result<frame::Column> category_as_text(const frame::Frame& frame, const std::string& name);

// The distinct present texts of a String column, sorted ascending byte by byte ("10" < "2",
// "B" < "a"); the missing value is never a level.
frame::Result<std::vector<std::string>> category_levels(const frame::Column& text);

// The levels of a String column with every row's level code: the index of its text in the
// levels, NULL_CODE where the text is missing.
struct CodedCategory {
  std::vector<std::string> levels;
  std::vector<std::uint32_t> codes;
};
CodedCategory code_category(const frame::StringView& text);

// Float64 column "indicator": 1.0 where the row's code is `level`, 0.0 where it is another
// level, missing where the code is NULL_CODE.
frame::Column level_indicator(const std::vector<std::uint32_t>& codes, std::uint32_t level, bool has_missing);

// Frame y, level, est, se, var, df, n, deff (grouped: the group column first) and the design
// covariance of all its rows' estimates, row-major.
frame::Result<FrameWithCovariance> compute_prop_ungrouped(const frame::Frame& frame, const std::string& value_col,
                                                    const DesignArgs& design, const taylor::SrsReference& ref,
                                                    const std::optional<CalibSweep>& sweep);
frame::Result<FrameWithCovariance> compute_prop_grouped(const frame::Frame& frame, const std::string& value_col,
                                                  const DesignArgs& design, const std::string& by_col,
                                                  const taylor::SrsReference& ref,
                                                  const std::optional<CalibSweep>& sweep);
// One row per (variable, level), variable-major in input order; no covariance.
frame::Result<frame::Frame> compute_prop_multi(const frame::Frame& frame, const std::vector<std::string>& value_cols,
                                               const DesignArgs& design, const taylor::SrsReference& ref);

}  // namespace qel::estimation::taylor_api
