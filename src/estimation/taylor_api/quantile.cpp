/*
 * Computes Woodruff quantiles of Float64 columns under a linearization design: for one variable
 * over the whole sample, for one variable within each group of a String column, or for several
 * variables at once. resolve_quantile_cols reads the weight and design columns, builds the design
 * and attaches the calibration sweep to it. Each path then asks taylor::quantiles_woodruff for one
 * (estimate, se, var) triple per probability and degrees_of_freedom_from_design for the df. Rows
 * collects one row per (label, probability), and finish turns the rows into the output frame.
 */
#include "estimation/taylor_api/quantile.hpp"

#include <exception>
#include <limits>
#include <optional>

#include "estimation/basics.hpp"
#include "estimation/strings.hpp"
#include "estimation/taylor/degrees_of_freedom.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::taylor_api {

namespace {

using frame::Column;
using frame::Error;
using frame::Result;

// An absent name gives a null pointer, so an unset design column needs no lookup; a named column
// that does not exist fails the lookup.
Result<const Column*> optional_column(const frame::Frame& frame, const std::optional<std::string>& name) {
  if (!name) return static_cast<const Column*>(nullptr);
  return frame.column(*name);
}

// An absent name gives an empty optional; a named column must exist and read as Float64, or its
// error is returned.
Result<std::optional<frame::Float64View>> optional_f64(const frame::Frame& frame, const std::optional<std::string>& name) {
  if (!name) return std::optional<frame::Float64View>();
  QEL_ASSIGN_OR_RETURN(const Column* col, frame.column(*name));
  QEL_ASSIGN_OR_RETURN(frame::Float64View v, col->f64());
  return std::optional<frame::Float64View>(std::move(v));
}

// Rows of the result, accumulated per (variable or group, probability).
struct Rows {
  // Each label appears once per probability, so a label with three probabilities fills three rows.
  std::vector<std::string> labels;  // group or variable name per row
  std::vector<double> prob, est, se, var;
  std::vector<std::uint32_t> df, n;

  // Appends one row per probability, taking triple k for probs[k]. For example, label "a" with
  // probs {0.25, 0.5} adds two rows labelled "a", both carrying the same df and n.
  void add(const std::string& label, std::span<const double> probs, const std::vector<taylor::WoodruffTriple>& t,
           std::uint32_t df_value, std::uint32_t n_value) {
    const WoodruffColumns c = unzip_woodruff(t);
    for (std::size_t k = 0; k < probs.size(); ++k) {
      labels.push_back(label);
      prob.push_back(probs[k]);
      est.push_back(c.est[k]);
      se.push_back(c.se[k]);
      var.push_back(c.var[k]);
      df.push_back(df_value);
      n.push_back(n_value);
    }
  }

  // `group` set: the group column of that name, then y (the one variable); otherwise y holds
  // the labels.
  Result<frame::Frame> finish(const std::optional<std::string>& group, const std::string& y_name) && {
    // The rvalue qualifier means finish consumes the accumulated vectors: the numeric columns are
    // moved out, so Rows holds nothing useful afterwards.
    std::vector<Column> cols;
    const std::size_t rows = labels.size();
    if (group) {
      cols.push_back(frame::string_column(*group, labels));
      cols.push_back(frame::string_column_repeat("y", y_name, rows));
    } else {
      cols.push_back(frame::string_column("y", labels));
    }
    // The labels are not needed once the label columns are built, and clearing them releases their
    // memory before the numeric columns are made.
    labels = {};
    cols.push_back(frame::f64_column("prob", std::move(prob)));
    cols.push_back(frame::f64_column("est", std::move(est)));
    cols.push_back(frame::f64_column("se", std::move(se)));
    cols.push_back(frame::f64_column("var", std::move(var)));
    cols.push_back(frame::u32_column("df", std::move(df)));
    cols.push_back(frame::u32_column("n", std::move(n)));
    return frame::Frame::make(std::move(cols));
  }
};

}  // namespace

// Columns are looked up in the order weight, strata, psu, ssu, fpc, fpc_ssu. The first column that
// is missing or has the wrong type is the error reported.
Result<ResolvedQuantileCols> resolve_quantile_cols(const frame::Frame& frame, const DesignArgs& design,
                                                   std::optional<CalibSweep> sweep) {
  QEL_ASSIGN_OR_RETURN(const Column* w_col, frame.column(design.weight_col));
  QEL_ASSIGN_OR_RETURN(frame::Float64View weights, w_col->f64());
  QEL_ASSIGN_OR_RETURN(const Column* strata, optional_column(frame, design.strata_col));
  QEL_ASSIGN_OR_RETURN(const Column* psu, optional_column(frame, design.psu_col));
  QEL_ASSIGN_OR_RETURN(const Column* ssu, optional_column(frame, design.ssu_col));
  QEL_ASSIGN_OR_RETURN(const auto fpc, optional_f64(frame, design.fpc_col));
  QEL_ASSIGN_OR_RETURN(const auto fpc_ssu, optional_f64(frame, design.fpc_ssu_col));
  QEL_ASSIGN_OR_RETURN(taylor::TaylorDesign built,
                       taylor::build_taylor_design(strata, psu, ssu, fpc ? &*fpc : nullptr,
                                                   fpc_ssu ? &*fpc_ssu : nullptr, design.singleton_method));
  // with_calib takes the design by rvalue, so the built design is moved into its calibrated form.
  // The strata and psu pointers stay borrowed from the frame.
  return ResolvedQuantileCols{std::move(built).with_calib(std::move(sweep)), std::move(weights), strata, psu};
}

// Splits the triples into three parallel columns in the same order, so index k of est, se and var
// all belong to the same probability.
WoodruffColumns unzip_woodruff(const std::vector<taylor::WoodruffTriple>& triples) {
  WoodruffColumns c;
  c.est.reserve(triples.size());
  c.se.reserve(triples.size());
  c.var.reserve(triples.size());
  for (const auto& t : triples) {
    c.est.push_back(t.q);
    c.se.push_back(t.se);
    c.var.push_back(t.var);
  }
  return c;
}

Result<frame::Frame> compute_quantile(const frame::Frame& frame, const std::string& value_col,
                                      const DesignArgs& design, const std::optional<std::string>& by_col,
                                      std::optional<CalibSweep> sweep, std::span<const double> probs,
                                      taylor::QelQuantileMethod method) {
  QEL_ASSIGN_OR_RETURN(const Column* y_col, frame.column(value_col));
  QEL_ASSIGN_OR_RETURN(const frame::Float64View y, y_col->f64());
  Rows rows;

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
                          // This repeats the resolution's weight lookup. A failure here only
                          // leaves the sample unbuilt, because the resolution branch reports the
                          // same error.
                          const auto w_col = frame.column(design.weight_col);
                          if (!w_col) return;
                          const auto w = (*w_col)->f64();
                          if (!w) return;
                          // The exception is caught inside the branch and kept, so that the
                          // calling thread can rethrow it after the resolution error has been
                          // checked.
                          try {
                            sample.emplace(y, *w, nullptr);
                          } catch (...) {
                            sample_failure = std::current_exception();
                          }
                        });
    // The resolution's error wins over any failure to build the sample.
    if (!*resolved) return frame::fail(std::move(*resolved).error());
    if (sample_failure) std::rethrow_exception(sample_failure);
    const ResolvedQuantileCols& r = **resolved;
    // This builds the sample from the resolved weights if the side branch left none.
    if (!sample) sample.emplace(y, r.weights, nullptr);
    std::vector<taylor::WoodruffTriple> t;
    std::uint32_t df = 0;
    // The sample is moved into the quantile computation, and the degrees of freedom for the whole
    // sample are computed beside it.
    parallel::fork_join([&] { t = taylor::quantiles_woodruff(std::move(*sample), r.design, probs, method); },
                        [&] { df = taylor::degrees_of_freedom_from_design(r.weights, r.design, nullptr); });
    // n counts every row of the value column, and it fails if that count does not fit in UInt32.
    QEL_ASSIGN_OR_RETURN(const std::uint32_t n, rows_as_u32(y.length()));
    rows.add(value_col, probs, t, df, n);
    return std::move(rows).finish(std::nullopt, value_col);
  }

  // In the grouped path the design is resolved first, so a design error is reported before any
  // error from the by-column.
  QEL_ASSIGN_OR_RETURN(const ResolvedQuantileCols r, resolve_quantile_cols(frame, design, std::move(sweep)));

  QEL_ASSIGN_OR_RETURN(const Column* by_column, frame.column(*by_col));
  QEL_ASSIGN_OR_RETURN(const frame::StringView by, by_column->str());
  QEL_ASSIGN_OR_RETURN(const Column uniq, frame::unique(*by_column));
  QEL_ASSIGN_OR_RETURN(const frame::StringView uniq_view, uniq.str());
  // Only present group texts are used: rows whose group is missing fall in no group and appear in
  // no output row.
  for (const std::string& label : collect_non_null_strings(uniq_view)) {
    // The group's mask restricts the quantiles, n and df to that group's rows, while the design
    // itself is still built over all rows.
    const Column mask_col = frame::equal_mask(by, label);
    QEL_ASSIGN_OR_RETURN(const frame::BoolView mask, mask_col.boolean());
    QEL_ASSIGN_OR_RETURN(const std::uint32_t n, rows_as_u32(static_cast<std::int64_t>(count_true(mask))));
    const auto t = taylor::quantiles_woodruff(y, r.weights, &mask, r.design, probs, method);
    const std::uint32_t df = taylor::degrees_of_freedom_from_design(r.weights, r.design, &mask);
    rows.add(label, probs, t, df, n);
  }
  return std::move(rows).finish(by_col, value_col);
}

// The degrees of freedom are computed once over the whole sample and shared by every variable; n
// is each variable's own column length.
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
  // The variables run in parallel, but ordered_map returns their triples in input order, which
  // fixes the variable-major row order.
  const auto triples = parallel::ordered_map<std::vector<taylor::WoodruffTriple>>(ys.size(), [&](std::size_t v) {
    return taylor::quantiles_woodruff(ys[v], r.weights, nullptr, r.design, probs, method);
  });
  Rows rows;
  for (std::size_t v = 0; v < ys.size(); ++v) rows.add(value_cols[v], probs, triples[v], df, ns[v]);
  // There is no group, so y takes the variable names from the labels, and the empty y name is
  // never read.
  return std::move(rows).finish(std::nullopt, std::string());
}

}  // namespace qel::estimation::taylor_api
