/*
 * Estimates means, totals or ratios for several value columns that share one design, with one
 * output row per variable. The file also holds shared helpers: a row-count check, design column
 * reading, and a single variable's whole-sample estimate. compute_multi builds the design and its
 * degrees of freedom on one strand, while the other looks up the value columns and forms each
 * variable's SRS variance. It then maps estimate_whole_sample over the variables, passing the
 * known SRS variance so it is not formed twice. Every row carries the same df and n, and the three
 * public entry points differ only in the estimator and the ratio's pair check.
 */
#include "estimation/taylor_api/multi.hpp"

#include <limits>
#include <memory>
#include <span>
#include <utility>

#include "estimation/taylor/variance.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::taylor_api {
namespace {

using frame::Column;
using frame::Error;
using frame::Float64View;
using frame::Result;

// One row per variable; `x_names` only for the ratio.
Result<frame::Frame> estimates_frame(const std::vector<std::string>& y_names, const std::vector<std::string>* x_names,
                                     std::vector<VariableEstimate>& rows, std::uint32_t df, std::uint32_t n) {
  // Splits the per-variable results into columns. df and n are repeated on all k rows because the
  // design is shared.
  const std::size_t k = rows.size();
  std::vector<double> est(k), se(k), var(k), deff(k);
  for (std::size_t i = 0; i < k; ++i) {
    est[i] = rows[i].est;
    se[i] = rows[i].se;
    var[i] = rows[i].var;
    deff[i] = rows[i].deff;
  }
  std::vector<Column> cols;
  cols.push_back(frame::string_column("y", y_names));
  // The x column is present only for a ratio and sits between y and est.
  if (x_names != nullptr) cols.push_back(frame::string_column("x", *x_names));
  cols.push_back(frame::f64_column("est", std::move(est)));
  cols.push_back(frame::f64_column("se", std::move(se)));
  cols.push_back(frame::f64_column("var", std::move(var)));
  cols.push_back(frame::u32_column("df", std::vector<std::uint32_t>(k, df)));
  cols.push_back(frame::u32_column("n", std::vector<std::uint32_t>(k, n)));
  cols.push_back(frame::f64_column("deff", std::move(deff)));
  return frame::Frame::make(std::move(cols));
}

// The design and df once, then the variables as one parallel map; ys[i] over xs[i] for a ratio.
Result<frame::Frame> compute_multi(Estimator kind, const frame::Frame& frame, const std::vector<std::string>& y_names,
                                   const std::vector<std::string>* x_names, const DesignArgs& design,
                                   const taylor::SrsReference& ref) {
  QEL_ASSIGN_OR_RETURN(const DesignColumns dc, read_design_columns(frame, design));
  const Float64View& w = *dc.weight;
  // The value columns are looked up, and their SRS variances formed, beside the design build and
  // its degrees of freedom; the design's error comes first, then the first failing lookup.
  std::optional<Result<taylor::TaylorDesign>> built;
  std::uint32_t df = 0;
  std::optional<Result<std::vector<Float64View>>> ys_r, xs_r;
  std::vector<double> srs;
  // One strand builds the design and then counts df; the other looks up the columns and forms the
  // SRS variances. They write disjoint variables.
  parallel::fork_join(
      [&] {
        built.emplace(build_design_from(dc, design));
        // df is counted only when the design was built; otherwise the design's error is returned
        // below.
        if (*built) df = taylor::degrees_of_freedom_from_design(w, **built, nullptr);
      },
      [&] {
        ys_r.emplace(collect_f64_columns(frame, y_names));
        // An early return leaves srs empty, but the failed lookup is reported below before srs is
        // ever read.
        if (!*ys_r) return;
        if (x_names != nullptr) {
          xs_r.emplace(collect_f64_columns(frame, *x_names));
          if (!*xs_r) return;
        }
        // srs[i] lines up with ys[i] and, for a ratio, with xs[i].
        srs = parallel::ordered_map<double>((*ys_r)->size(), [&](std::size_t i) {
          return srs_variance_of(kind, (**ys_r)[i], x_names ? &(**xs_r)[i] : nullptr, w, ref);
        });
      });
  // Error order: the design, then the value lookup, then the denominator lookup.
  if (!*built) return frame::fail(std::move(*built).error());
  if (!*ys_r) return frame::fail(std::move(*ys_r).error());
  if (xs_r && !*xs_r) return frame::fail(std::move(*xs_r).error());
  const taylor::TaylorDesign& d = **built;
  const std::vector<Float64View>& ys = **ys_r;
  // An empty vector that xs can bind to when there are no denominators. xs is then never indexed,
  // because x_names is null.
  const std::vector<Float64View> no_x;
  const std::vector<Float64View>& xs = xs_r ? **xs_r : no_x;
  // n is the frame's full height, shared by every variable.
  QEL_ASSIGN_OR_RETURN(const std::uint32_t n, rows_as_u32(frame.height()));

  QEL_ASSIGN_OR_RETURN(std::vector<VariableEstimate> rows,
                       (parallel::try_ordered_map<VariableEstimate, Error>(
                           ys.size(), [&](std::size_t i) -> Result<VariableEstimate> {
                             // Scores are not kept, and the SRS variance formed above is reused.
                             return estimate_whole_sample(kind, ys[i], x_names ? &xs[i] : nullptr, w, d, ref,
                                                          false, srs[i]);
                           })));
  return estimates_frame(y_names, x_names, rows, df, n);
}

}  // namespace

// Negative counts, and counts above 4294967295, fail; 4294967296 is the smallest count too large.
Result<std::uint32_t> rows_as_u32(std::int64_t n) {
  if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<std::uint32_t>::max())
    return frame::fail(Error::compute("row count " + std::to_string(n) + " does not fit in UInt32"));
  return static_cast<std::uint32_t>(n);
}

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

Result<taylor::TaylorDesign> build_design_from(const DesignColumns& c, const DesignArgs& design) {
  return taylor::build_taylor_design(c.strata, c.psu, c.ssu, c.fpc ? &*c.fpc : nullptr,
                                     c.fpc_ssu ? &*c.fpc_ssu : nullptr, design.singleton_method);
}

// A ratio without a denominator, and any kind outside the switch, give 0.0. design_effect then
// turns that into a NaN deff.
double srs_variance_of(Estimator kind, const Float64View& y, const Float64View* x, const Float64View& w,
                       const taylor::SrsReference& ref) {
  switch (kind) {
    case Estimator::Mean: return taylor::srs_variance_mean(y, w, ref);
    case Estimator::Total: return taylor::srs_variance_total(y, w, ref);
    case Estimator::Ratio: return x ? taylor::srs_variance_ratio(y, *x, w, ref) : 0.0;
  }
  return 0.0;
}

Result<VariableEstimate> estimate_whole_sample(Estimator kind, const Float64View& y, const Float64View* x,
                                               const Float64View& w, const taylor::TaylorDesign& design,
                                               const taylor::SrsReference& ref, bool keep_scores,
                                               std::optional<double> srs_known) {
  // Checked before the scores are allocated, because the ratio branch below dereferences x.
  if (kind == Estimator::Ratio && x == nullptr)
    return frame::fail(Error::invalid("a ratio needs a denominator column"));
  // A mean's or a ratio's estimate and scores come from the same two sums, formed once; the
  // scores' storage need not be zeroed (every entry is written) unless the vector is kept.
  VariableEstimate v;
  // The length of the score vector, which is also the size of the buffer filled below.
  const std::size_t n = taylor::score_rows(y, x, w);
  std::unique_ptr<double[]> scratch;
  std::span<double> out;
  // Kept scores are zero-filled by resize. Otherwise make_unique_for_overwrite leaves them
  // uninitialised, which holds only because every entry is written by the *_into call.
  if (keep_scores) {
    v.scores.resize(n);
    out = v.scores;
  } else {
    scratch = std::make_unique_for_overwrite<double[]>(n);
    out = std::span<double>(scratch.get(), n);
  }
  std::optional<Result<double>> est;
  frame::Status filled;
  double srs = 0.0;
  // The SRS variance depends on nothing else and runs beside the estimate and its scores.
  parallel::fork_join(
      [&] { srs = srs_known ? *srs_known : srs_variance_of(kind, y, x, w, ref); },
      [&] {
        switch (kind) {
          case Estimator::Mean: {
            const taylor::LinearSums sums = taylor::mean_sums(y, w);
            est.emplace(taylor::point_estimate_mean(sums));
            // Scores are filled only after a successful estimate. The estimate's error is checked
            // first below, so an unfilled buffer is never used.
            if (*est) filled = taylor::scores_mean_into(out, y, w, sums);
            break;
          }
          case Estimator::Ratio: {
            const taylor::LinearSums sums = taylor::ratio_sums(y, *x, w);
            est.emplace(taylor::point_estimate_ratio(sums));
            if (*est) filled = taylor::scores_ratio_into(out, y, *x, w, sums);
            break;
          }
          case Estimator::Total:
            // A total's estimate and scores need no shared sums, so they run side by side.
            parallel::fork_join([&] { est.emplace(taylor::point_estimate_total(y, w)); },
                                [&] { filled = taylor::scores_total_into(out, y, w); });
            break;
        }
      });
  if (!*est) return frame::fail(std::move(*est).error());
  QEL_TRY(std::move(filled));
  v.est = **est;
  // The variance reads the span, whichever storage backs it.
  v.var = taylor::taylor_variance_apply(out, design);
  v.se = linearization_se(v.var);
  v.deff = design_effect(v.var, srs);
  return v;
}

Result<frame::Frame> compute_mean_multi(const frame::Frame& frame, const std::vector<std::string>& value_cols,
                                        const DesignArgs& design, const taylor::SrsReference& ref) {
  return compute_multi(Estimator::Mean, frame, value_cols, nullptr, design, ref);
}

Result<frame::Frame> compute_total_multi(const frame::Frame& frame, const std::vector<std::string>& value_cols,
                                         const DesignArgs& design, const taylor::SrsReference& ref) {
  return compute_multi(Estimator::Total, frame, value_cols, nullptr, design, ref);
}

Result<frame::Frame> compute_ratio_multi(const frame::Frame& frame, const std::vector<std::string>& numerator_cols,
                                         const std::vector<std::string>& denominator_cols, const DesignArgs& design,
                                         const taylor::SrsReference& ref) {
  // Numerator and denominator are paired by position, so the two lists must have equal length.
  if (numerator_cols.size() != denominator_cols.size())
    return frame::fail(Error::compute("pair columns must be equal length, got " +
                                      std::to_string(numerator_cols.size()) + " and " +
                                      std::to_string(denominator_cols.size())));
  return compute_multi(Estimator::Ratio, frame, numerator_cols, &denominator_cols, design, ref);
}

}  // namespace qel::estimation::taylor_api
