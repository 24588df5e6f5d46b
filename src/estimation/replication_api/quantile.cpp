/*
 * Computes replicate-weight quantile estimates for one value column, over the whole sample or per
 * group of a String column, and builds the result frame. Each entry reads the value, weight and
 * replicate-weight columns, checks that the row count fits in 32 bits and that the estimate count
 * fits in memory, then gets full-sample and per-replicate quantiles from the replication layer.
 * estimate_columns turns those into est, var and se in group-major order, and quantile_frame adds
 * the prob, y, df and n columns around them.
 */
#include "estimation/replication_api/quantile.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "estimation/basics.hpp"
#include "estimation/readers.hpp"
#include "estimation/replication/quantile.hpp"
#include "estimation/replication/replication.hpp"
#include "estimation/taylor_api/compute.hpp"
#include "frame/column.hpp"

namespace qel::estimation::replication_api {
namespace {

using frame::Column;
using frame::Error;
using frame::Result;

// Groups x probabilities x replicates estimates must be representable before any is computed.
frame::Status check_sizes(std::size_t groups, std::size_t probs, std::size_t reps) {
  // groups*probs*reps is proved to be at most kMax without forming the product first: each factor
  // is compared with kMax divided by the factors before it, and a zero product passes at once. For
  // example, 2 groups and 3 probabilities require reps <= kMax/6.
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max() / sizeof(double);
  const bool fits = (groups == 0 || probs <= kMax / groups) &&
                    (groups * probs == 0 || reps <= kMax / (groups * probs));
  if (fits) return {};
  return frame::fail(Error::compute(std::to_string(groups) + " groups x " + std::to_string(probs) +
                                    " probabilities x " + std::to_string(reps) + " replicates is too many estimates"));
}

// Three parallel vectors with one entry per (group, probability) row, keeping se and var aligned
// with est.
struct Columns {
  std::vector<double> est, se, var;
};

// est, var = the replicate variance of (g, j) and se its plain square root, rows group-major.
template <class Full, class Reps>
Columns estimate_columns(std::size_t groups, std::size_t n_probs, const ReplicateRequest& req, Full full, Reps reps) {
  Columns c;
  // Row g*n_probs + j holds group g and probability j; with 3 probabilities, for example, group
  // 1's second probability is row 4.
  const std::size_t rows = groups * n_probs;
  c.est.reserve(rows);
  c.se.reserve(rows);
  c.var.reserve(rows);
  for (std::size_t g = 0; g < groups; ++g)
    for (std::size_t j = 0; j < n_probs; ++j) {
      const double est = full(g, j);
      // The full-sample estimate goes in alongside the replicates and req's coefficients and
      // centre.
      const double var = replication::variance_from_replicates(reps(g, j), req.rep_coefs, req.center, est);
      c.est.push_back(est);
      c.var.push_back(var);
      c.se.push_back(replication::replicate_se(var));
    }
  return c;
}

// [group] y prob est se var df n; `group` (when given) is the label column, already built.
Result<frame::Frame> quantile_frame(std::optional<Column> group, const std::string& value_col,
                                    std::span<const double> probs, std::size_t groups, Columns c, std::uint32_t df,
                                    std::vector<std::uint32_t> n) {
  const std::size_t rows = c.est.size();
  std::vector<double> prob;
  prob.reserve(rows);
  // prob repeats the whole probs list once per group to follow the group-major rows: 2 groups with
  // probs {0.25, 0.5} give 0.25, 0.5, 0.25, 0.5.
  for (std::size_t g = 0; g < groups; ++g) prob.insert(prob.end(), probs.begin(), probs.end());
  std::vector<Column> cols;
  // Eight is the most columns the frame can have, reached when a group column is present.
  cols.reserve(8);
  if (group) cols.push_back(std::move(*group));
  cols.push_back(frame::string_column_repeat("y", value_col, rows));
  cols.push_back(frame::f64_column("prob", std::move(prob)));
  cols.push_back(frame::f64_column("est", std::move(c.est)));
  cols.push_back(frame::f64_column("se", std::move(c.se)));
  cols.push_back(frame::f64_column("var", std::move(c.var)));
  cols.push_back(frame::u32_column("df", std::vector<std::uint32_t>(rows, df)));
  cols.push_back(frame::u32_column("n", std::move(n)));
  return frame::Frame::make(std::move(cols));
}

}  // namespace

Result<frame::Frame> compute_replicate_quantile_ungrouped(const frame::Frame& data, const std::string& value_col,
                                                          const ReplicateRequest& req, std::span<const double> probs,
                                                          taylor::QelQuantileMethod rule) {
  QEL_ASSIGN_OR_RETURN(const frame::Float64View value, data.f64(value_col));
  QEL_ASSIGN_OR_RETURN(const frame::Float64View weight, data.f64(req.weight_col));
  const std::vector<double> y = collect_f64_or_nan(value);
  const std::vector<double> w = collect_f64_or_zero(weight);
  QEL_ASSIGN_OR_RETURN(const replication::RepWeightMatrix m,
                       replication::extract_rep_weights_matrix(data, req.rep_weight_cols));
  // height must fit in 32 bits because it becomes the n of every row: the ungrouped n is the full
  // row count, however many values are missing.
  QEL_ASSIGN_OR_RETURN(const std::uint32_t height, rows_as_u32(value.length()));
  QEL_TRY(check_sizes(1, probs.size(), m.n_reps));

  const replication::QuantileEstimates e = replication::matrix_quantile_estimates(
      y, w, m, static_cast<std::size_t>(value.length()), m.n_reps, probs, rule);
  Columns c = estimate_columns(
      1, probs.size(), req, [&](std::size_t, std::size_t j) { return e.full[j]; },
      [&](std::size_t, std::size_t j) { return e.replicates(j); });
  return quantile_frame(std::nullopt, value_col, probs, 1, std::move(c), req.df,
                        std::vector<std::uint32_t>(probs.size(), height));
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
  const replication::DomainIndex groups = replication::index_domains(by);
  QEL_ASSIGN_OR_RETURN(const replication::RepWeightMatrix m,
                       replication::extract_rep_weights_matrix(data, req.rep_weight_cols));
  // Only the check matters here; the grouped n comes from the per-group counts in the estimates.
  QEL_TRY(rows_as_u32(value.length()));
  // Groups are indexed before any estimate, so check_sizes can use the real group count.
  QEL_TRY(check_sizes(groups.n_domains, probs.size(), m.n_reps));

  const replication::DomainQuantileEstimates e =
      replication::matrix_quantile_by_domain(y, w, m, groups.row_domain, groups.n_domains,
                                             static_cast<std::size_t>(value.length()), m.n_reps, probs, rule);
  const std::size_t n_groups = groups.n_domains;
  Columns c = estimate_columns(
      n_groups, probs.size(), req, [&](std::size_t g, std::size_t j) { return e.full_at(g, j); },
      [&](std::size_t g, std::size_t j) { return e.replicates(g, j); });

  const std::size_t rows = n_groups * probs.size();
  frame::StringBuilder labels(rows);
  std::vector<std::uint32_t> n;
  n.reserve(rows);
  // Labels and counts are repeated per probability to line up with the group-major est rows.
  for (std::size_t g = 0; g < n_groups; ++g)
    for (std::size_t j = 0; j < probs.size(); ++j) {
      labels.append(groups.labels[g]);
      n.push_back(e.counts[g]);
    }
  return quantile_frame(std::move(labels).finish(by_col), value_col, probs, n_groups, std::move(c), req.df,
                        std::move(n));
}

}  // namespace qel::estimation::replication_api
