#include "estimation/taylor_calls/prop.hpp"

#include <algorithm>
#include <limits>
#include <ranges>
#include <string_view>
#include <utility>

#include "estimation/basics.hpp"
#include "estimation/null_code.hpp"
#include "estimation/strings.hpp"
#include "estimation/taylor/batch.hpp"
#include "estimation/taylor/degrees_of_freedom.hpp"
#include "estimation/taylor/design.hpp"
#include "estimation/taylor/grouped.hpp"
#include "estimation/taylor/grouped_levels.hpp"
#include "estimation/taylor/groups.hpp"
#include "estimation/taylor/point_estimates.hpp"
#include "estimation/taylor/psu_totals.hpp"
#include "estimation/taylor/scores.hpp"
#include "estimation/taylor/variance.hpp"
#include "estimation/taylor_calls/multi.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::taylor_calls {
namespace {

// The rows of a proportion frame: [group] y level est se var df n deff.
EstimateFrameBuilder prop_rows(const std::string* group_col, std::size_t rows) {
  EstimateShape shape = linearization_shape(group_col, false);
  shape.level = true;
  return EstimateFrameBuilder(std::move(shape), rows);
}

// r estimates over n rows keep r score vectors of n values and an r x r covariance: sizes that
// cannot be held are refused before anything is allocated.
frame::Status check_covariance_size(std::size_t r, std::int64_t n) {
  constexpr std::size_t kMaxDoubles = std::numeric_limits<std::size_t>::max() / sizeof(double);
  std::size_t rr = 0, rn = 0;
  if (__builtin_mul_overflow(r, r, &rr) || __builtin_mul_overflow(r, static_cast<std::size_t>(n), &rn) ||
      rr > kMaxDoubles || rn > kMaxDoubles)
    return frame::fail(Error::compute("the covariance of " + std::to_string(r) + " estimates over " +
                                      std::to_string(n) + " rows is too large"));
  return {};
}

bool has_missing(const std::vector<std::uint32_t>& codes) {
  return std::find(codes.begin(), codes.end(), NULL_CODE) != codes.end();
}

// The whole-sample estimate of every level, in level order. The levels are independent
// estimates (every one of them fails alike, on the weight sum), so they run side by side.
Result<std::vector<VariableEstimate>> whole_sample_levels(const std::vector<std::uint32_t>& codes, std::size_t k,
                                                          bool missing, const Float64View& w,
                                                          const taylor::TaylorDesign& d,
                                                          const taylor::SrsReference& ref, bool keep_scores) {
  return parallel::try_ordered_map<VariableEstimate, Error>(k, [&](std::size_t l) -> Result<VariableEstimate> {
    const Column ind = level_indicator(codes, static_cast<std::uint32_t>(l), missing);
    QEL_ASSIGN_OR_RETURN(const Float64View iv, ind.f64());
    return estimate_whole_sample(Estimator::Mean, iv, nullptr, w, d, ref, keep_scores);
  });
}

// The estimates of every level from the level codes, formed together (level_mean_batch) and
// their variances from the PSU score totals, when the weight is read in place and the design's
// variance goes by PSU totals alone; nullopt otherwise. `weights`, when given, are the batch
// weights of the codes. With `cov`, also the levels' design covariance, row-major.
struct LevelEstimates {
  std::vector<VariableEstimate> levels;
  std::vector<double> cov;
};

std::optional<Result<LevelEstimates>> batched_levels(const std::vector<std::uint32_t>& codes, std::size_t k,
                                                     const Float64View& w, const taylor::TaylorDesign& d,
                                                     const taylor::SrsReference& ref,
                                                     const taylor::BatchWeights* weights, bool cov) {
  const auto w_in = w.contiguous();
  if (k == 0 || k > taylor::kMaxBatchLevels || !w_in || w_in->size() != codes.size()) return std::nullopt;
  const auto layout = taylor::psu_totals_layout(d, codes.size(), true);
  if (!layout || layout->codes.size() != codes.size()) return std::nullopt;
  std::optional<taylor::BatchWeights> own;
  if (weights == nullptr) weights = &own.emplace(taylor::batch_weights(*w_in, codes));
  auto batch = taylor::level_mean_batch(codes, k, *w_in, *weights, ref, *layout);
  if (!batch) return Result<LevelEstimates>(frame::fail(std::move(batch).error()));
  LevelEstimates out;
  out.levels.resize(k);
  const std::span<const double> totals = batch->totals;
  for (std::size_t l = 0; l < k; ++l) {
    VariableEstimate& v = out.levels[l];
    v.est = batch->est[l];
    v.var = taylor::variance_from_psu_totals(d, *layout, totals.subspan(l * layout->size, layout->size));
    v.deff = design_effect(v.var, batch->srs[l]);
  }
  if (cov) out.cov = flatten(taylor::covariance_from_psu_totals(d, *layout, totals, k));
  return Result<LevelEstimates>(std::move(out));
}

}  // namespace

Result<FrameWithCovariance> compute_prop_ungrouped(const frame::Frame& frame, const std::string& value_col,
                                             const DesignArgs& design, const taylor::SrsReference& ref,
                                             const std::optional<CalibSweep>& sweep) {
  QEL_ASSIGN_OR_RETURN(const DesignColumns dc, read_design_columns(frame, design));
  QEL_ASSIGN_OR_RETURN(const Column text, category_as_text(frame, value_col));
  QEL_ASSIGN_OR_RETURN(const frame::StringView view, text.str());
  const Float64View& w = *dc.weight;
  // The levels and the rows' level codes are found beside the design build; the levels'
  // failure comes first. Without a missing category the proportions' weight sums are those of
  // every row, formed meanwhile too.
  const auto w_in = w.contiguous();
  const bool every_row = w_in && text.null_count() == 0 && w.length() == text.length();
  CodedCategory coded;
  std::optional<Result<taylor::TaylorDesign>> built;
  std::optional<taylor::BatchWeights> weights;
  parallel::fork_join(
      [&] { coded = code_category(view); },
      [&] {
        parallel::fork_join([&] { built.emplace(build_design_from(dc, design)); },
                            [&] {
                              if (every_row) weights = taylor::batch_weights(*w_in, {});
                            });
      });
  if (!*built) return frame::fail(std::move(*built).error());
  const std::vector<std::string> levels = std::move(coded.levels);
  const std::vector<std::uint32_t> codes = std::move(coded.codes);
  const taylor::TaylorDesign d = std::move(**built).with_calib(sweep);
  QEL_ASSIGN_OR_RETURN(const std::uint32_t n, rows_as_u32(text.length()));
  const std::size_t k = levels.size();
  QEL_TRY(check_covariance_size(k, text.length()));

  std::uint32_t df = 0;
  std::optional<Result<LevelEstimates>> batched;
  parallel::fork_join([&] { df = taylor::degrees_of_freedom_from_design(w, d, nullptr); },
                      [&] { batched = batched_levels(codes, k, w, d, ref, weights ? &*weights : nullptr, true); });
  if (batched) {
    if (!*batched) return frame::fail(std::move(*batched).error());
    EstimateFrameBuilder rows = prop_rows(nullptr, k);
    for (std::size_t l = 0; l < k; ++l) {
      const VariableEstimate& e = (*batched)->levels[l];
      rows.add({.y = value_col, .level = levels[l]}, e.est, e.var, df, n, e.deff);
    }
    QEL_ASSIGN_OR_RETURN(frame::Frame out, std::move(rows).finish());
    return FrameWithCovariance{std::move(out), std::move((*batched)->cov)};
  }

  // Otherwise every level's indicator and score vector, kept for the covariance.
  const bool missing = has_missing(codes);
  QEL_ASSIGN_OR_RETURN(std::vector<VariableEstimate> est, whole_sample_levels(codes, k, missing, w, d, ref, true));
  EstimateFrameBuilder rows = prop_rows(nullptr, k);
  std::vector<std::vector<double>> scores;
  scores.reserve(k);
  for (std::size_t l = 0; l < k; ++l) {
    rows.add({.y = value_col, .level = levels[l]}, est[l].est, est[l].var, df, n, est[l].deff);
    scores.push_back(std::move(est[l].scores));
  }
  est.clear();
  std::vector<double> cov = k == 0 ? std::vector<double>{} : flatten(taylor::taylor_covariance_apply(scores, d));
  scores.clear();
  QEL_ASSIGN_OR_RETURN(frame::Frame out, std::move(rows).finish());
  return FrameWithCovariance{std::move(out), std::move(cov)};
}

Result<FrameWithCovariance> compute_prop_grouped(const frame::Frame& frame, const std::string& value_col,
                                                 const DesignArgs& design, const std::string& by_col,
                                                 const taylor::SrsReference& ref, const std::optional<CalibSweep>& sweep) {
  QEL_ASSIGN_OR_RETURN(const DesignColumns dc, read_design_columns(frame, design));
  QEL_ASSIGN_OR_RETURN(const Column text, category_as_text(frame, value_col));
  QEL_ASSIGN_OR_RETURN(const Column* by_column, frame.column(by_col));
  QEL_ASSIGN_OR_RETURN(const frame::StringView by, by_column->str());
  QEL_ASSIGN_OR_RETURN(const frame::StringView view, text.str());
  // The levels with their codes and the groups are found beside the design build; their
  // failures come first, in that order.
  CodedCategory coded;
  std::optional<Result<taylor::GroupIndex>> groups_r;
  std::optional<Result<taylor::TaylorDesign>> built;
  parallel::fork_join(
      [&] {
        parallel::fork_join([&] { coded = code_category(view); },
                            [&] { groups_r.emplace(taylor::index_groups(*by_column)); });
      },
      [&] { built.emplace(build_design_from(dc, design)); });
  if (!*groups_r) return frame::fail(std::move(*groups_r).error());
  if (!*built) return frame::fail(std::move(*built).error());
  const std::vector<std::string>& levels = coded.levels;
  const taylor::GroupIndex groups = std::move(**groups_r);
  const taylor::TaylorDesign d = std::move(**built).with_calib(sweep);
  const Float64View& w = *dc.weight;
  QEL_TRY(rows_as_u32(by.length()));
  const std::uint32_t g_count = groups.size();
  const std::size_t k = levels.size();
  std::size_t r = 0;
  if (__builtin_mul_overflow(std::size_t{g_count}, k, &r))
    return frame::fail(Error::compute("too many groups and levels: " + std::to_string(g_count) + " x " +
                                      std::to_string(k)));
  QEL_TRY(check_covariance_size(r, by.length()));

  // Every (group, level) item's sums, SRS variance and, where the design's variance goes by PSU
  // totals alone, the PSU totals of its scores, in a few passes for all items (item g * k + l is
  // level l of group g: row order); the groups' rows and degrees of freedom meanwhile.
  const taylor::GroupedLevelInputs in{coded.codes, k, &w, groups.codes, g_count};
  const std::size_t rows = std::min({static_cast<std::size_t>(w.length()), coded.codes.size(), groups.codes.size()});
  const auto layout = k == 0 ? std::nullopt : taylor::layout_for_rows(d, rows);
  taylor::GroupCounts counts;
  taylor::GroupedLevels est;
  parallel::fork_join([&] { counts = taylor::count_groups(w, d, groups); },
                      [&] { est = taylor::level_means_by_group(in, ref, layout ? &*layout : nullptr); });
  // A group without any row with a present category (and weight) has no estimates; a group whose
  // rows with a category have no weight fails as the domain mean does.
  std::vector<char> empty(r, 0);
  for (std::uint32_t g = 0; g < g_count && k > 0; ++g) {
    if (est.used[g] == 0) {
      std::fill_n(empty.begin() + static_cast<std::ptrdiff_t>(g * k), k, 1);
      continue;
    }
    if (est.den[g] == 0) return frame::fail(Error::compute("Sum of weights is zero in domain"));
  }

  std::vector<double> var(r);
  std::vector<double> cov;
  if (layout) {
    // Every item's variance is its own sum: the items side by side, beside the covariance.
    const std::span<const double> totals = est.totals;
    parallel::fork_join(
        [&] {
          parallel::for_fixed_blocks(r, 16, [&](std::size_t, std::size_t lo, std::size_t hi) {
            for (std::size_t j = lo; j < hi; ++j)
              var[j] = taylor::variance_from_psu_totals(d, *layout, totals.subspan(j * layout->size, layout->size));
          });
        },
        [&] { cov = flatten(taylor::covariance_from_psu_totals(d, *layout, totals, r)); });
  } else if (r > 0) {
    taylor::ItemVariances v = taylor::item_variances(est.scores(rows, k), d, true);
    var = std::move(v.var);
    cov = flatten(v.cov);
  }

  blank_covariance(cov, empty);
  EstimateFrameBuilder out = prop_rows(&by_col, r);
  for (std::uint32_t g = 0; g < g_count; ++g)
    for (std::size_t l = 0; l < k; ++l) {
      const std::size_t j = g * k + l;
      const RowLabels labels{.group = groups.labels[g], .y = value_col, .level = levels[l]};
      if (empty[j]) {
        out.add_undefined(labels, counts.df[g], 0);
        continue;
      }
      // The rows of a group fit in UInt32: the frame's do.
      out.add(labels, est.num[j] / est.den[g], var[j], counts.df[g], static_cast<std::uint32_t>(counts.rows[g]),
              design_effect(var[j], est.srs[j]));
    }
  QEL_ASSIGN_OR_RETURN(frame::Frame f, std::move(out).finish());
  return FrameWithCovariance{std::move(f), std::move(cov)};
}

Result<frame::Frame> compute_prop_multi(const frame::Frame& frame, const std::vector<std::string>& value_cols,
                                        const DesignArgs& design, const taylor::SrsReference& ref) {
  QEL_ASSIGN_OR_RETURN(const DesignColumns dc, read_design_columns(frame, design));
  const Float64View& w = *dc.weight;
  // The weight sums of a variable without a missing category are those of every row: formed
  // once, beside the design build.
  std::optional<Result<taylor::TaylorDesign>> built;
  std::optional<taylor::BatchWeights> every_row;
  parallel::fork_join([&] { built.emplace(build_design_from(dc, design)); },
                      [&] {
                        const auto w_in = w.contiguous();
                        if (w_in && !value_cols.empty()) every_row = taylor::batch_weights(*w_in, {});
                      });
  if (!*built) return frame::fail(std::move(*built).error());
  const taylor::TaylorDesign& d = **built;
  const std::uint32_t df = taylor::degrees_of_freedom_from_design(w, d, nullptr);
  std::vector<Column> texts;
  texts.reserve(value_cols.size());
  for (const std::string& name : value_cols) {
    QEL_ASSIGN_OR_RETURN(Column t, category_as_text(frame, name));
    QEL_TRY(t.str());
    texts.push_back(std::move(t));
  }
  QEL_ASSIGN_OR_RETURN(const std::uint32_t n, rows_as_u32(frame.height()));

  struct Variable {
    std::vector<std::string> levels;
    std::vector<VariableEstimate> estimates;
  };
  QEL_ASSIGN_OR_RETURN(
      std::vector<Variable> vars,
      (parallel::try_ordered_map<Variable, Error>(texts.size(), [&](std::size_t i) -> Result<Variable> {
        Variable v;
        QEL_ASSIGN_OR_RETURN(const frame::StringView view, texts[i].str());
        CodedCategory coded = code_category(view);
        v.levels = std::move(coded.levels);
        if (v.levels.empty()) return v;
        const std::vector<std::uint32_t>& codes = coded.codes;
        const bool full = texts[i].null_count() == 0 && texts[i].length() == w.length();
        if (auto batched = batched_levels(codes, v.levels.size(), w, d, ref,
                                          full && every_row ? &*every_row : nullptr, false)) {
          if (!*batched) return frame::fail(std::move(*batched).error());
          v.estimates = std::move((*batched)->levels);
          return v;
        }
        QEL_ASSIGN_OR_RETURN(v.estimates,
                             whole_sample_levels(codes, v.levels.size(), has_missing(codes), w, d, ref, false));
        return v;
      })));

  EstimateFrameBuilder rows = prop_rows(nullptr, 0);
  for (std::size_t i = 0; i < vars.size(); ++i)
    for (std::size_t l = 0; l < vars[i].levels.size(); ++l) {
      const VariableEstimate& e = vars[i].estimates[l];
      rows.add({.y = value_cols[i], .level = vars[i].levels[l]}, e.est, e.var, df, n, e.deff);
    }
  return std::move(rows).finish();
}

}  // namespace qel::estimation::taylor_calls
