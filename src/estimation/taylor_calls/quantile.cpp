#include "estimation/taylor_calls/quantile.hpp"

#include <cmath>
#include <exception>
#include <limits>
#include <optional>

#include "estimation/basics.hpp"
#include "estimation/strings.hpp"
#include "estimation/taylor/degrees_of_freedom.hpp"
#include "estimation/taylor/grouped_quantile.hpp"
#include "estimation/taylor/groups.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::taylor_calls {

namespace {

// The rows of a quantile frame: [group] y prob est se var df n, one row per probability of each
// group or variable; an undefined quantile (NaN) has est, se and var NaN.
EstimateFrameBuilder quantile_rows(const std::optional<std::string>& group) {
  EstimateShape shape;
  shape.group = group;
  shape.prob = true;
  return EstimateFrameBuilder(std::move(shape));
}

void add_quantiles(EstimateFrameBuilder& rows, std::string_view group, std::string_view y, std::span<const double> probs,
                   const std::vector<taylor::WoodruffTriple>& t, std::uint32_t df, std::uint32_t n) {
  for (std::size_t k = 0; k < probs.size(); ++k) {
    const RowLabels labels{.group = group, .y = y, .prob = probs[k]};
    if (std::isnan(t[k].q))
      rows.add_undefined(labels, df, n);
    else
      rows.add(labels, t[k].q, t[k].var, df, n);
  }
}

}  // namespace

Result<ResolvedQuantileCols> resolve_quantile_cols(const frame::Frame& frame, const DesignArgs& design,
                                                   std::optional<CalibSweep> sweep) {
  QEL_ASSIGN_OR_RETURN(const DesignColumns cols, read_design_columns(frame, design));
  QEL_ASSIGN_OR_RETURN(taylor::TaylorDesign built, build_design_from(cols, design));
  return ResolvedQuantileCols{std::move(built).with_calib(std::move(sweep)), *cols.weight, cols.strata, cols.psu};
}

Result<frame::Frame> compute_quantile(const frame::Frame& frame, const std::string& value_col,
                                      const DesignArgs& design, const std::optional<std::string>& by_col,
                                      std::optional<CalibSweep> sweep, std::span<const double> probs,
                                      taylor::QelQuantileMethod method) {
  QEL_ASSIGN_OR_RETURN(const Column* y_col, frame.column(value_col));
  QEL_ASSIGN_OR_RETURN(const frame::Float64View y, y_col->f64());
  EstimateFrameBuilder rows = quantile_rows(by_col);

  if (!by_col) {
    // The sorted sample does not need the design: the two are built side by side. The sample
    // reads the weight column that resolve_quantile_cols looks up first, so when that lookup
    // fails the resolution reports it and there is no sample to build. A failure to build the
    // sample (no memory) is raised only when the resolution succeeds, which keeps the order of
    // the errors.
    std::optional<Result<ResolvedQuantileCols>> resolved;
    std::optional<taylor::QuantileSample> sample;
    std::exception_ptr sample_failure;
    parallel::fork_join([&] { resolved.emplace(resolve_quantile_cols(frame, design, std::move(sweep))); },
                        [&] {
                          const auto w_col = frame.column(design.weight_col);
                          if (!w_col) return;
                          const auto w = (*w_col)->f64();
                          if (!w) return;
                          try {
                            sample.emplace(y, *w, nullptr);
                          } catch (...) {
                            sample_failure = std::current_exception();
                          }
                        });
    if (!*resolved) return frame::fail(std::move(*resolved).error());
    if (sample_failure) std::rethrow_exception(sample_failure);
    const ResolvedQuantileCols& r = **resolved;
    if (!sample) sample.emplace(y, r.weights, nullptr);
    std::vector<taylor::WoodruffTriple> t;
    std::uint32_t df = 0;
    parallel::fork_join([&] { t = taylor::quantiles_woodruff(std::move(*sample), r.design, probs, method); },
                        [&] { df = taylor::degrees_of_freedom_from_design(r.weights, r.design, nullptr); });
    QEL_ASSIGN_OR_RETURN(const std::uint32_t n, rows_as_u32(y.length()));
    add_quantiles(rows, {}, value_col, probs, t, df, n);
    return std::move(rows).finish();
  }

  // The groups are coded and their samples sorted beside the design build (they do not need it);
  // the design's errors come first, then the by-column's. The samples read the weight column
  // that the design's columns start with: when its lookup fails that error is reported. A failure
  // to form the samples (no memory) is raised only after the errors, which keeps their order.
  std::optional<Result<ResolvedQuantileCols>> resolved;
  std::optional<Result<taylor::GroupIndex>> groups_r;
  std::optional<taylor::GroupedQuantileSample> sample;
  std::exception_ptr sample_failure;
  parallel::fork_join([&] { resolved.emplace(resolve_quantile_cols(frame, design, std::move(sweep))); },
                      [&] {
                        groups_r.emplace([&]() -> Result<taylor::GroupIndex> {
                          QEL_ASSIGN_OR_RETURN(const Column* by_column, frame.column(*by_col));
                          return taylor::index_groups(*by_column);
                        }());
                        const auto w = frame.f64(design.weight_col);
                        if (!*groups_r || !w || !rows_as_u32(y.length())) return;
                        try {
                          sample.emplace(y, *w, (**groups_r).codes, (**groups_r).size(), probs, method);
                        } catch (...) {
                          sample_failure = std::current_exception();
                        }
                      });
  if (!*resolved) return frame::fail(std::move(*resolved).error());
  if (!*groups_r) return frame::fail(std::move(*groups_r).error());
  if (sample_failure) std::rethrow_exception(sample_failure);
  // Row numbers of the samples are 32-bit.
  QEL_TRY(rows_as_u32(y.length()));
  const ResolvedQuantileCols& r = **resolved;
  const taylor::GroupIndex& groups = **groups_r;
  taylor::GroupCounts counts;
  std::vector<std::vector<taylor::WoodruffTriple>> t;
  parallel::fork_join([&] { counts = taylor::count_groups(r.weights, r.design, groups); },
                      [&] { t = taylor::quantiles_woodruff_by_group(*sample, r.design); });
  for (std::uint32_t g = 0; g < groups.size(); ++g) {
    QEL_ASSIGN_OR_RETURN(const std::uint32_t n, rows_as_u32(static_cast<std::int64_t>(counts.rows[g])));
    add_quantiles(rows, groups.labels[g], value_col, probs, t[g], counts.df[g], n);
  }
  return std::move(rows).finish();
}

Result<frame::Frame> compute_quantile_multi(const frame::Frame& frame, const std::vector<std::string>& value_cols,
                                            const DesignArgs& design, std::optional<CalibSweep> sweep,
                                            std::span<const double> probs, taylor::QelQuantileMethod method) {
  QEL_ASSIGN_OR_RETURN(const ResolvedQuantileCols r, resolve_quantile_cols(frame, design, std::move(sweep)));
  const std::uint32_t df = taylor::degrees_of_freedom_from_design(r.weights, r.design, nullptr);
  QEL_ASSIGN_OR_RETURN(const std::vector<frame::Float64View> ys, collect_f64_columns(frame, value_cols));
  std::vector<std::uint32_t> ns;
  ns.reserve(ys.size());
  for (const auto& y : ys) {
    QEL_ASSIGN_OR_RETURN(const std::uint32_t n, rows_as_u32(y.length()));
    ns.push_back(n);
  }
  const auto triples = parallel::ordered_map<std::vector<taylor::WoodruffTriple>>(ys.size(), [&](std::size_t v) {
    return taylor::quantiles_woodruff(ys[v], r.weights, nullptr, r.design, probs, method);
  });
  EstimateFrameBuilder rows = quantile_rows(std::nullopt);
  for (std::size_t v = 0; v < ys.size(); ++v) add_quantiles(rows, {}, value_cols[v], probs, triples[v], df, ns[v]);
  return std::move(rows).finish();
}

}  // namespace qel::estimation::taylor_calls
