/*
 * Computes replicate-weight quantiles at each requested probability, over the whole sample or by
 * group. Values are read with missing as NaN, weights with missing as 0.0, and there is no domain
 * mask or row-multiplier step. The replicate weights are read in place only when every column
 * covers the frame; otherwise they are taken as a dense copy. check_sizes bounds the count of
 * estimates before any kernel allocates. quantile_frame writes the rows through four callables, so
 * the whole-sample and grouped calls share one writer.
 */
#include "estimation/replication_calls/quantile.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "estimation/basics.hpp"
#include "estimation/readers.hpp"
#include "estimation/replication/quantile.hpp"
#include "estimation/replication/replication.hpp"
#include "frame/column.hpp"

namespace qel::estimation::replication_calls {
namespace {

using frame::Column;
using frame::Error;
using frame::Result;

// Groups x probabilities x replicates estimates must be representable before any is computed.
frame::Status check_sizes(std::size_t groups, std::size_t probs, std::size_t reps) {
  // The largest count of doubles whose byte size fits in size_t.
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max() / sizeof(double);
  // Dividing rather than multiplying avoids overflow; for example, with 4 groups and 3
  // probabilities, `reps` must be at most kMax / 12, and zero groups or zero probabilities always
  // fit.
  const bool fits = (groups == 0 || probs <= kMax / groups) &&
                    (groups * probs == 0 || reps <= kMax / (groups * probs));
  if (fits) return {};
  return frame::fail(Error::compute(std::to_string(groups) + " groups x " + std::to_string(probs) +
                                    " probabilities x " + std::to_string(reps) + " replicates is too many estimates"));
}

// [group] y prob est se var df n, rows group-major: est the full-sample quantile of (g, j), var its
// replicate variance; `label(g)` the group's label, `n(g)` its row count.
template <class Full, class Reps, class Label, class Count>
Result<frame::Frame> quantile_frame(const std::string* group, const std::string& value_col,
                                    std::span<const double> probs, std::size_t groups, const ReplicateRequest& req,
                                    Full full, Reps reps, Label label, Count n) {
  EstimateShape shape = replicate_shape(group);
  shape.prob = true;
  // groups * probs cannot overflow here because check_sizes has already bounded it.
  EstimateFrameBuilder out(std::move(shape), groups * probs.size());
  for (std::size_t g = 0; g < groups; ++g)
    for (std::size_t j = 0; j < probs.size(); ++j) {
      // Computed once, it serves both as the estimate and as the center that the variance needs.
      const double est = full(g, j);
      out.add({.group = label(g), .y = value_col, .prob = probs[j]}, est,
              replication::variance_from_replicates(reps(g, j), req.rep_coefs, req.center, est), req.df, n(g));
    }
  return std::move(out).finish();
}

// The replicate weights read in place when every column is one chunk without missing values
// that covers the frame, else the dense copy (which gives the same estimates). A frame without
// rows, or a call without replicate columns, looks no name up.
struct RepWeights {
  std::optional<replication::RepColumns> cols;
  replication::RepWeightMatrix matrix;
  // Read by check_sizes before any kernel runs, whichever form was chosen.
  std::size_t n_reps() const { return cols ? cols->size() : matrix.n_reps; }
};

Result<RepWeights> read_rep_weights(const frame::Frame& data, const std::vector<std::string>& names) {
  RepWeights rw;
  const auto height = static_cast<std::size_t>(data.height());
  // When the frame is empty or no names are given, no lookup is made, so the dense path handles
  // those cases.
  if (height > 0 && !names.empty()) {
    QEL_ASSIGN_OR_RETURN(rw.cols, replication::get_cont_rep_cols(data, names));
    // A column shorter than the frame sends every replicate to the dense copy.
    if (rw.cols && std::any_of(rw.cols->begin(), rw.cols->end(), [&](const auto& c) { return c.size() < height; }))
      rw.cols.reset();
  }
  if (!rw.cols) {
    QEL_ASSIGN_OR_RETURN(rw.matrix, replication::extract_rep_weights_matrix(data, names));
  }
  return rw;
}

}  // namespace

Result<frame::Frame> compute_replicate_quantile_ungrouped(const frame::Frame& data, const std::string& value_col,
                                                          const ReplicateRequest& req, std::span<const double> probs,
                                                          taylor::QelQuantileMethod rule) {
  QEL_ASSIGN_OR_RETURN(const frame::Float64View value, data.f64(value_col));
  QEL_ASSIGN_OR_RETURN(const frame::Float64View weight, data.f64(req.weight_col));
  // A missing value becomes NaN, unlike the weights, which become 0.0.
  const std::vector<double> y = collect_f64_or_nan(value);
  const std::vector<double> w = collect_f64_or_zero(weight);
  QEL_ASSIGN_OR_RETURN(const RepWeights rw, read_rep_weights(data, req.rep_weight_cols));
  // Reused as `n` for the single row; it counts every row, including those with NaN values or zero
  // weights.
  QEL_ASSIGN_OR_RETURN(const std::uint32_t height, rows_as_u32(value.length()));
  // The whole sample counts as one group.
  QEL_TRY(check_sizes(1, probs.size(), rw.n_reps()));

  const auto rows = static_cast<std::size_t>(value.length());
  const replication::QuantileEstimates e =
      rw.cols ? replication::column_quantile_estimates(y, w, *rw.cols, rows, probs, rule)
              : replication::matrix_quantile_estimates(y, w, rw.matrix, rows, rw.matrix.n_reps, probs, rule);
  // These callables ignore the group index because there is only one group.
  return quantile_frame(
      nullptr, value_col, probs, 1, req, [&](std::size_t, std::size_t j) { return e.full[j]; },
      [&](std::size_t, std::size_t j) { return e.replicates(j); }, [](std::size_t) { return std::string_view(); },
      [height](std::size_t) { return height; });
}

Result<frame::Frame> compute_replicate_quantile_grouped(const frame::Frame& data, const std::string& value_col,
                                                        const ReplicateRequest& req, const std::string& by_col,
                                                        std::span<const double> probs,
                                                        taylor::QelQuantileMethod rule) {
  QEL_ASSIGN_OR_RETURN(const frame::Float64View value, data.f64(value_col));
  QEL_ASSIGN_OR_RETURN(const frame::Float64View weight, data.f64(req.weight_col));
  QEL_ASSIGN_OR_RETURN(const frame::StringView by, data.str(by_col));
  const std::vector<double> y = collect_f64_or_nan(value);
  const std::vector<double> w = collect_f64_or_zero(weight);
  QEL_ASSIGN_OR_RETURN(const replication::DomainIndex groups, replication::index_domains(by));
  QEL_ASSIGN_OR_RETURN(const RepWeights rw, read_rep_weights(data, req.rep_weight_cols));
  // Only the limit matters here; the converted value is discarded.
  QEL_TRY(rows_as_u32(value.length()));
  QEL_TRY(check_sizes(groups.n_domains, probs.size(), rw.n_reps()));

  const auto rows = static_cast<std::size_t>(value.length());
  const replication::DomainQuantileEstimates e =
      rw.cols ? replication::column_quantile_by_domain(y, w, *rw.cols, groups.row_domain, groups.n_domains, rows,
                                                       probs, rule)
              : replication::matrix_quantile_by_domain(y, w, rw.matrix, groups.row_domain, groups.n_domains, rows,
                                                       rw.matrix.n_reps, probs, rule);
  // Per-group `n` comes from the kernel's counts, and labels follow first-appearance order.
  return quantile_frame(
      &by_col, value_col, probs, groups.n_domains, req, [&](std::size_t g, std::size_t j) { return e.full_at(g, j); },
      [&](std::size_t g, std::size_t j) { return e.replicates(g, j); },
      [&](std::size_t g) { return std::string_view(groups.labels[g]); }, [&](std::size_t g) { return e.counts[g]; });
}

}  // namespace qel::estimation::replication_calls
