/*
 * Computes design-based means, totals and ratios with Taylor-linearisation variances, either for
 * the whole sample (compute_ungrouped) or for each group of a by-column (compute_grouped); it also
 * holds shared helpers for reading design columns, se, design effect and output columns. Both
 * entry points read the value, denominator and design columns into Inputs, build a TaylorDesign
 * with the calibration sweep, and run independent steps through parallel::fork_join. Each strand
 * stores its Result in an optional, and the design's error is reported before the others. The
 * grouped path also returns the k x k covariance of the group estimates, flattened.
 * EstimateColumns collects rows through reserve/add, then moves six columns into the output in a
 * fixed order.
 */
#include "estimation/taylor_api/compute.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "estimation/basics.hpp"
#include "estimation/readers.hpp"
#include "estimation/row_cursor.hpp"
#include "estimation/strings.hpp"
#include "estimation/taylor/degrees_of_freedom.hpp"
#include "estimation/taylor/design.hpp"
#include "estimation/taylor/point_estimates.hpp"
#include "estimation/taylor/scores.hpp"
#include "estimation/taylor/variance.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::taylor_api {
namespace {

using frame::Column;
using frame::Error;
using frame::Float64View;
using frame::Result;

// The columns of one estimate, read in the order value, [denominator], then the design columns
// (weight, strata, psu, ssu, fpc, fpc_ssu); the first failure ends the reading.
struct Inputs {
  // y is set whenever read_inputs succeeds; x is read only for a ratio.
  std::optional<Float64View> y, x;
  DesignColumns design;
  // read_design_columns sets weight whenever it succeeds, so this dereference relies on Inputs
  // coming from read_inputs.
  const Float64View& w() const { return *design.weight; }
};

// Reads in order and stops at the first failure, so a missing value column is reported before a
// missing denominator or design column. A ratio without a denominator name fails as an invalid
// argument.
Result<Inputs> read_inputs(const frame::Frame& frame, Estimator kind, const std::string& value_col,
                           const std::optional<std::string>& denominator_col, const DesignArgs& design) {
  Inputs in;
  QEL_ASSIGN_OR_RETURN(in.y, frame.f64(value_col));
  if (kind == Estimator::Ratio) {
    if (!denominator_col) return frame::fail(Error::invalid("a ratio needs a denominator column"));
    QEL_ASSIGN_OR_RETURN(in.x, frame.f64(*denominator_col));
  }
  QEL_ASSIGN_OR_RETURN(in.design, read_design_columns(frame, design));
  return in;
}

// The whole-sample point estimate and its scores. A mean's or a ratio's estimate and scores are
// built from the same two sums, formed once. The scores are handed to the design variance block
// by block: no score vector is held.
struct Estimate {
  double est = 0.0;
  // Kept as blocks that the design variance consumes, rather than as one vector with a row per
  // observation.
  taylor::ScoreBlocks scores;
};

// Mean and ratio sums are formed once and feed both the point estimate and the scores; a total
// needs no sums. Any error from the estimate or the scores is returned at once.
Result<Estimate> whole_sample_estimate(Estimator kind, const Inputs& in) {
  const Float64View& y = *in.y;
  const Float64View& w = in.w();
  Estimate e;
  switch (kind) {
    case Estimator::Mean: {
      const taylor::LinearSums sums = taylor::linear_sums_mean(y, w);
      QEL_ASSIGN_OR_RETURN(e.est, taylor::point_estimate_mean(sums));
      QEL_ASSIGN_OR_RETURN(e.scores, taylor::scores_mean_blocks(y, w, sums));
      break;
    }
    case Estimator::Ratio: {
      const taylor::LinearSums sums = taylor::linear_sums_ratio(y, *in.x, w);
      QEL_ASSIGN_OR_RETURN(e.est, taylor::point_estimate_ratio(sums));
      QEL_ASSIGN_OR_RETURN(e.scores, taylor::scores_ratio_blocks(y, *in.x, w, sums));
      break;
    }
    case Estimator::Total:
      e.est = taylor::point_estimate_total(y, w);
      e.scores = taylor::scores_total_blocks(y, w);
      break;
  }
  return e;
}

// The final NaN is reached only for an Estimator value outside the three handled cases.
double whole_sample_srs(Estimator kind, const Inputs& in, const taylor::SrsReference& ref) {
  switch (kind) {
    case Estimator::Mean: return taylor::srs_variance_mean(*in.y, in.w(), ref);
    case Estimator::Total: return taylor::srs_variance_total(*in.y, in.w(), ref);
    case Estimator::Ratio: return taylor::srs_variance_ratio(*in.y, *in.x, in.w(), ref);
  }
  return kNaN;
}

// Unlike Estimate, this keeps the full score vector, because compute_grouped needs every group's
// scores for the covariance between groups. deff stays NaN until it is derived.
struct DomainEstimate {
  double est = 0.0, se = 0.0, var = 0.0;
  std::uint32_t n = 0;
  double deff = kNaN;
  std::vector<double> scores;
};

// The mask restricts both the estimate and the scores to the domain. n is the number of true mask
// entries, not the whole sample size.
Result<DomainEstimate> domain_estimate(Estimator kind, const Inputs& in, const frame::BoolView& mask,
                                       const taylor::TaylorDesign& design, const taylor::SrsReference& ref) {
  const Float64View& y = *in.y;
  const Float64View& w = in.w();
  DomainEstimate d;
  d.n = static_cast<std::uint32_t>(count_true(mask));
  switch (kind) {
    case Estimator::Mean: {
      const taylor::LinearSums sums = taylor::linear_sums_mean_domain(y, w, mask);
      QEL_ASSIGN_OR_RETURN(d.est, taylor::point_estimate_mean_domain(sums));
      d.scores = taylor::scores_mean_domain_arr(y, w, mask, sums);
      break;
    }
    case Estimator::Total:
      d.est = taylor::point_estimate_total_domain(y, w, mask);
      d.scores = taylor::scores_total_domain_arr(y, w, mask);
      break;
    case Estimator::Ratio: {
      const taylor::LinearSums sums = taylor::linear_sums_ratio_domain(y, *in.x, w, mask);
      QEL_ASSIGN_OR_RETURN(d.est, taylor::point_estimate_ratio_domain(sums));
      d.scores = taylor::scores_ratio_domain_arr(y, *in.x, w, mask, sums);
      break;
    }
  }
  // The SRS variance beside the design variance: neither needs the other.
  double srs = kNaN;
  // The two strands write to different variables (d.var and srs), so they share no written state.
  parallel::fork_join([&] { d.var = taylor::taylor_variance_apply(d.scores, design); },
                      [&] {
                        switch (kind) {
                          case Estimator::Mean: srs = taylor::srs_variance_mean_domain(y, w, mask, ref); break;
                          case Estimator::Total: srs = taylor::srs_variance_total_domain(y, w, mask, ref); break;
                          case Estimator::Ratio: srs = taylor::srs_variance_ratio_domain(y, *in.x, w, mask, ref); break;
                        }
                      });
  // se and deff are derived only after both strands have finished.
  d.se = linearization_se(d.var);
  d.deff = design_effect(d.var, srs);
  return d;
}

}  // namespace

// Thin wrappers, so that callers read columns by name through one path.
Result<Float64View> column_as_f64(const frame::Frame& frame, std::string_view name) { return frame.f64(name); }

Result<frame::StringView> column_as_str(const frame::Frame& frame, std::string_view name) {
  return frame.str(name);
}

// Output order matches names; the first failing name ends the call, and no partial list is
// returned.
Result<std::vector<Float64View>> collect_f64_columns(const frame::Frame& frame, const std::vector<std::string>& names) {
  std::vector<Float64View> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    QEL_ASSIGN_OR_RETURN(Float64View v, frame.f64(name));
    out.push_back(std::move(v));
  }
  return out;
}

// Only the weight column is required; each other design column is read only if named. fpc columns
// must read as float64, while strata, psu and ssu are taken as raw columns.
Result<DesignColumns> read_design_columns(const frame::Frame& frame, const DesignArgs& design) {
  DesignColumns c;
  QEL_ASSIGN_OR_RETURN(c.weight, frame.f64(design.weight_col));
  if (design.strata_col) {
    QEL_ASSIGN_OR_RETURN(c.strata, frame.column(*design.strata_col));
  }
  if (design.psu_col) {
    QEL_ASSIGN_OR_RETURN(c.psu, frame.column(*design.psu_col));
  }
  if (design.ssu_col) {
    QEL_ASSIGN_OR_RETURN(c.ssu, frame.column(*design.ssu_col));
  }
  if (design.fpc_col) {
    QEL_ASSIGN_OR_RETURN(c.fpc, column_as_f64(frame, *design.fpc_col));
  }
  if (design.fpc_ssu_col) {
    QEL_ASSIGN_OR_RETURN(c.fpc_ssu, column_as_f64(frame, *design.fpc_ssu_col));
  }
  return c;
}

// Absent fpc columns are passed as null pointers; the singleton method comes from the call's
// arguments.
Result<taylor::TaylorDesign> build_design_from(const DesignColumns& c, const DesignArgs& design) {
  return taylor::build_taylor_design(c.strata, c.psu, c.ssu, c.fpc ? &*c.fpc : nullptr,
                                     c.fpc_ssu ? &*c.fpc_ssu : nullptr, design.singleton_method);
}

void EstimateColumns::reserve(std::size_t rows) {
  est.reserve(rows);
  se.reserve(rows);
  var.reserve(rows);
  df.reserve(rows);
  n.reserve(rows);
  deff.reserve(rows);
}

void EstimateColumns::add(double e, double s, double v, std::uint32_t d, std::uint32_t count, double de) {
  est.push_back(e);
  se.push_back(s);
  var.push_back(v);
  df.push_back(d);
  n.push_back(count);
  deff.push_back(de);
}

// Rvalue-qualified because it moves every vector out; the object is spent afterwards and is called
// as std::move(x).append_to.
void EstimateColumns::append_to(std::vector<Column>& cols) && {
  cols.push_back(frame::f64_column("est", std::move(est)));
  cols.push_back(frame::f64_column("se", std::move(se)));
  cols.push_back(frame::f64_column("var", std::move(var)));
  cols.push_back(frame::u32_column("df", std::move(df)));
  cols.push_back(frame::u32_column("n", std::move(n)));
  cols.push_back(frame::f64_column("deff", std::move(deff)));
}

// Non-positive variances give an se of 0, including small negatives. A NaN variance also gives 0,
// because NaN > 0 is false.
double linearization_se(double var) { return var > 0 ? std::sqrt(var) : 0.0; }

// For example, var 0.02 over srs_var 0.01 gives 2. An SRS variance of zero, a negative or NaN
// gives NaN instead of a division.
double design_effect(double var, double srs_var) { return srs_var > 0 ? var / srs_var : kNaN; }

Result<frame::Frame> compute_ungrouped(Estimator kind, const frame::Frame& frame, const std::string& value_col,
                                       const std::optional<std::string>& denominator_col, const DesignArgs& design,
                                       const taylor::SrsReference& ref, const std::optional<CalibSweep>& sweep) {
  QEL_ASSIGN_OR_RETURN(const Inputs in, read_inputs(frame, kind, value_col, denominator_col, design));

  // Three strands side by side: the SRS variance (it depends on nothing else and is the longest
  // chain of sums), the design, and the estimate with its scores; the degrees of freedom and the
  // design variance then side by side. The design's error comes first.
  std::optional<Result<taylor::TaylorDesign>> built;
  std::optional<Result<Estimate>> step;
  std::uint32_t df = 0;
  double var = 0.0;
  double srs = kNaN;
  // The outer fork runs the SRS variance against a strand that builds the design and the estimate
  // side by side. If both succeed, that strand runs df and the design variance side by side. After
  // a failure df and var stay 0, but they are never read because the errors are returned below.
  parallel::fork_join([&] { srs = whole_sample_srs(kind, in, ref); },
                      [&] {
                        parallel::fork_join(
                            [&] { built.emplace(build_design_from(in.design, design)); },
                            [&] { step.emplace(whole_sample_estimate(kind, in)); });
                        if (!*built || !*step) return;
                        // The calibration sweep must be attached before df and the variance are
                        // computed, because both read the design.
                        if (sweep) **built = std::move(**built).with_calib(sweep);
                        parallel::fork_join(
                            [&] { df = taylor::degrees_of_freedom_from_design(in.w(), **built, nullptr); },
                            [&] { var = taylor::taylor_variance_apply((**step).scores, **built); });
                      });
  // The design's error is reported first, then the estimate's.
  if (!*built) return frame::fail(std::move(*built).error());
  if (!*step) return frame::fail(std::move(*step).error());
  const Estimate& s = **step;

  // n is the value column's row count, including rows with zero weight.
  QEL_ASSIGN_OR_RETURN(const std::uint32_t n, rows_as_u32(in.y->length()));
  std::vector<Column> cols;
  // A single-row frame: y name, x name for a ratio, then the six estimate columns.
  cols.push_back(frame::string_column_repeat("y", value_col, 1));
  if (kind == Estimator::Ratio) cols.push_back(frame::string_column_repeat("x", *denominator_col, 1));
  EstimateColumns row;
  row.add(s.est, linearization_se(var), var, df, n, design_effect(var, srs));
  std::move(row).append_to(cols);
  return frame::Frame::make(std::move(cols));
}

Result<FrameWithCovariance> compute_grouped(Estimator kind, const frame::Frame& frame, const std::string& value_col,
                                      const std::optional<std::string>& denominator_col, const DesignArgs& design,
                                      const std::string& by_col, const taylor::SrsReference& ref,
                                      const std::optional<CalibSweep>& sweep) {
  QEL_ASSIGN_OR_RETURN(const Inputs in, read_inputs(frame, kind, value_col, denominator_col, design));
  // The by-column must read as strings, because str() is required here.
  QEL_ASSIGN_OR_RETURN(const Column* by_column, frame.column(by_col));
  QEL_ASSIGN_OR_RETURN(const frame::StringView by, by_column->str());
  // The groups are listed beside the design build; a failure of the listing comes first.
  std::optional<Result<Column>> uniq_r;
  std::optional<Result<taylor::TaylorDesign>> built;
  // The unique values and the design are computed side by side; an error in the listing is
  // returned before the design's.
  parallel::fork_join([&] { uniq_r.emplace(frame::unique(*by_column)); },
                      [&] { built.emplace(build_design_from(in.design, design)); });
  if (!*uniq_r) return frame::fail(std::move(*uniq_r).error());
  if (!*built) return frame::fail(std::move(*built).error());
  const Column uniq = std::move(**uniq_r);
  const taylor::TaylorDesign d = std::move(**built).with_calib(sweep);
  QEL_ASSIGN_OR_RETURN(const frame::StringView uniq_view, uniq.str());
  // Null labels are dropped, so rows with a missing by-value belong to no domain.
  const std::vector<std::string> labels = collect_non_null_strings(uniq_view);
  const std::size_t k = labels.size();
  // Checked so that the per-group counts, taken from masks of this length, fit in UInt32.
  QEL_TRY(rows_as_u32(by.length()));

  // Domain masks: true where the by-value equals the label, missing where it is missing.
  const std::vector<Column> masks =
      parallel::ordered_map<Column>(k, [&](std::size_t g) { return frame::equal_mask(by, labels[g]); });
  std::vector<frame::BoolView> mask_views;
  mask_views.reserve(k);
  for (const auto& m : masks) {
    QEL_ASSIGN_OR_RETURN(frame::BoolView v, m.boolean());
    mask_views.push_back(std::move(v));
  }

  // Degrees of freedom per group. The design's strata and PSU codes are those that coding the
  // strata and psu columns afresh gives, so the design's codes are counted directly.
  QEL_ASSIGN_OR_RETURN(const std::vector<std::uint32_t> dfs,
                       (parallel::try_ordered_map<std::uint32_t, Error>(k, [&](std::size_t g) -> Result<std::uint32_t> {
                         // Each group counts degrees of freedom only over the rows its mask
                         // selects.
                         return taylor::degrees_of_freedom_from_design(in.w(), d, &mask_views[g]);
                       })));

  // Groups are estimated independently of one another; an error from any group fails the whole
  // call.
  QEL_ASSIGN_OR_RETURN(std::vector<DomainEstimate> est,
                       (parallel::try_ordered_map<DomainEstimate, Error>(
                           k, [&](std::size_t g) { return domain_estimate(kind, in, mask_views[g], d, ref); })));

  EstimateColumns rows;
  rows.reserve(k);
  std::vector<std::vector<double>> scores;
  scores.reserve(k);
  // Scores are moved out rather than copied, and est is cleared to release what remains before the
  // covariance is formed.
  for (std::size_t g = 0; g < k; ++g) {
    rows.add(est[g].est, est[g].se, est[g].var, dfs[g], est[g].n, est[g].deff);
    scores.push_back(std::move(est[g].scores));
  }
  est.clear();

  // Applies the design to all k score vectors at once, giving a k x k matrix. The scores are then
  // cleared to free memory before the output is built.
  const auto cov = taylor::taylor_covariance_apply(scores, d);
  scores.clear();
  std::vector<double> flat;
  // Flattened row-major: entry (i, j) sits at i*k + j, so with k = 3 the covariance of groups 1
  // and 2 is at index 5. Rows follow the order of labels, as the output rows do.
  flat.reserve(k * k);
  for (const auto& row : cov) flat.insert(flat.end(), row.begin(), row.end());

  std::vector<Column> cols;
  cols.push_back(frame::string_column(by_col, labels));
  cols.push_back(frame::string_column_repeat("y", value_col, k));
  if (kind == Estimator::Ratio) cols.push_back(frame::string_column_repeat("x", *denominator_col, k));
  std::move(rows).append_to(cols);
  QEL_ASSIGN_OR_RETURN(frame::Frame out, frame::Frame::make(std::move(cols)));
  return FrameWithCovariance{std::move(out), std::move(flat)};
}

}  // namespace qel::estimation::taylor_api
