/*
 * Fits GLMs on domains of rows: the rows where a Boolean column is true, or each level of a
 * grouping column. The fitters get a row mask or level codes, while the design stays that of all
 * rows. fit_glm_by builds the design once and shares it through a copy of the columns. It fits the
 * levels in parallel, collects the results in level order, and reports one combined error when any
 * level fails.
 */
#include "regression/drivers.hpp"

#include <cstdint>
#include <limits>
#include <span>

#include "estimation/readers.hpp"
#include "estimation/strings.hpp"
#include "estimation/taylor/groups.hpp"
#include "parallel/parallel.hpp"
#include "regression/negbin.hpp"

namespace qel::regression {

frame::Result<glm::GlmResult> fit_glm_where(const glm::GlmColumns& cols, const frame::Column& domain,
                                            const glm::GlmSpec& spec, const estimation::CalibSweep* sweep) {
  // A strict cast: a column that cannot become Boolean is an error returned to the caller.
  QEL_ASSIGN_OR_RETURN(const frame::Column cast, frame::strict_cast(domain, frame::DType::of(frame::TypeId::Boolean)));
  QEL_ASSIGN_OR_RETURN(const frame::BoolView view, cast.boolean());
  // Missing values become false, so their rows fall outside the domain.
  const std::vector<bool> mask = estimation::collect_bool_or_false(view);
  return fit_one(cols, spec, &mask, sweep);
}

namespace {

// The level of each row of the cast column (NULL_CODE where missing) and the level texts, in the
// column engine's order of unique values, which is the order of first appearance.
struct Levels {
  std::vector<std::uint32_t> codes;
  std::vector<std::string> texts;
};

// Reuses the Taylor grouping index, keeping its per-row codes and its per-level labels.
frame::Result<Levels> code_levels(const frame::Column& text) {
  QEL_ASSIGN_OR_RETURN(estimation::taylor::GroupIndex groups, estimation::taylor::index_groups(text));
  return Levels{std::move(groups.codes), std::move(groups.labels)};
}

}  // namespace

frame::Result<std::vector<std::pair<std::string, glm::GlmResult>>> fit_glm_by(const glm::GlmColumns& cols,
                                                                             const frame::Column& by,
                                                                             const glm::GlmSpec& spec,
                                                                             const estimation::CalibSweep* sweep) {
  // A plain cast to String, not the strict cast used for the Boolean domain.
  QEL_ASSIGN_OR_RETURN(const frame::Column text, frame::cast(by, frame::DType::of(frame::TypeId::String)));
  QEL_ASSIGN_OR_RETURN(const frame::StringView view, text.str());
  QEL_ASSIGN_OR_RETURN(const Levels coded, code_levels(text));
  const std::vector<std::string>& levels = coded.texts;
  // A column with no levels gives an empty list, not an error.
  if (levels.empty()) return std::vector<std::pair<std::string, glm::GlmResult>>{};
  const std::size_t n = static_cast<std::size_t>(cols.y->length());

  // The design of all rows is the same for every level: built once.
  const frame::Result<glm::FitDesign> design = glm::fit_design_of(cols, n);
  glm::GlmColumns shared = cols;
  shared.design = &design;
  std::vector<frame::Result<glm::GlmResult>> fits;
  // The level-code path needs one code per row and a row count below the uint32 maximum. Otherwise
  // each level builds a Boolean mask from the string view.
  if (coded.codes.size() == n && n < std::numeric_limits<std::uint32_t>::max()) {
    // Each level fitted on its own rows (the columns prepared once for all levels).
    const LevelFits by_level(shared, spec, sweep, coded.codes, static_cast<std::uint32_t>(levels.size()));
    // ordered_map_all keeps the results indexed by level, l from 0.
    fits = parallel::ordered_map_all<glm::GlmResult, frame::Error>(levels.size(),
                                                                   [&](std::size_t l) { return by_level.fit(l); });
  } else {
    fits = parallel::ordered_map_all<glm::GlmResult, frame::Error>(levels.size(), [&](std::size_t l) {
      // True on the rows whose text equals levels[l].
      const std::vector<bool> mask = estimation::collect_level_mask(view, levels[l]);
      return fit_one(shared, spec, &mask, sweep);
    });
  }

  // The indices of the failed fits. The message joins their level texts in this order.
  const std::vector<std::size_t> failed = parallel::failed_items(fits);
  if (failed.empty()) {
    std::vector<std::pair<std::string, glm::GlmResult>> out;
    out.reserve(levels.size());
    for (std::size_t l = 0; l < levels.size(); ++l) out.emplace_back(levels[l], std::move(*fits[l]));
    return out;
  }
  std::string names;
  for (std::size_t f = 0; f < failed.size(); ++f) {
    if (f > 0) names += ", ";
    names += levels[failed[f]];
  }
  // Example: levels "a", "b", "c" of column g with only b failing give "GLM failed on 1 of 3
  // levels of 'g' (b): " followed by b's error.
  return frame::fail(frame::Error::compute("GLM failed on " + std::to_string(failed.size()) + " of " +
                                           std::to_string(levels.size()) + " levels of '" + by.name() + "' (" +
                                           names + "): " + fits[failed.front()].error().display()));
}

}  // namespace qel::regression
