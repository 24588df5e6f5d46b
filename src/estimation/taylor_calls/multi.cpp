#include "estimation/taylor_calls/multi.hpp"

#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "estimation/basics.hpp"
#include "estimation/taylor/batch.hpp"
#include "estimation/taylor/degrees_of_freedom.hpp"
#include "estimation/taylor/point_estimates.hpp"
#include "estimation/taylor/psu_totals.hpp"
#include "estimation/taylor/scores.hpp"
#include "estimation/taylor/variance.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::taylor_calls {
namespace {

// One row per variable; `x_names` only for the ratio.
Result<frame::Frame> estimates_frame(const std::vector<std::string>& y_names, const std::vector<std::string>* x_names,
                                     const std::vector<VariableEstimate>& rows, std::uint32_t df, std::uint32_t n) {
  EstimateFrameBuilder out(linearization_shape(nullptr, x_names != nullptr), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    out.add({.y = y_names[i], .x = x_names ? std::string_view((*x_names)[i]) : std::string_view()}, rows[i].est, rows[i].var, df, n, rows[i].deff);
  return std::move(out).finish();
}

// estimate_whole_sample with the scores written to `out` (score_rows entries, every one written).
Result<VariableEstimate> estimate_into(Estimator kind, const Float64View& y, const Float64View* x,
                                       const Float64View& w, const taylor::TaylorDesign& design,
                                       const taylor::SrsReference& ref, std::span<double> out,
                                       std::optional<double> srs_known) {
  if (kind == Estimator::Ratio && x == nullptr)
    return frame::fail(Error::invalid("a ratio needs a denominator column"));
  // A mean's or a ratio's estimate and scores come from the same two sums, formed once.
  VariableEstimate v;
  std::optional<Result<double>> est;
  frame::Status filled;
  double srs = 0.0;
  // The SRS variance depends on nothing else and runs beside the estimate and its scores.
  parallel::fork_join(
      [&] { srs = srs_known ? *srs_known : srs_variance_of(kind, y, x, w, ref); },
      [&] {
        switch (kind) {
          case Estimator::Mean: {
            const taylor::LinearSums sums = taylor::linear_sums_mean(y, w);
            est.emplace(taylor::point_estimate_mean(sums));
            if (*est) filled = taylor::scores_mean_into(out, y, w, sums);
            break;
          }
          case Estimator::Ratio: {
            const taylor::LinearSums sums = taylor::linear_sums_ratio(y, *x, w);
            est.emplace(taylor::point_estimate_ratio(sums));
            if (*est) filled = taylor::scores_ratio_into(out, y, *x, w, sums);
            break;
          }
          case Estimator::Total:
            parallel::fork_join([&] { est.emplace(taylor::point_estimate_total(y, w)); },
                                [&] { filled = taylor::scores_total_into(out, y, w); });
            break;
        }
      });
  if (!*est) return frame::fail(std::move(*est).error());
  QEL_TRY(std::move(filled));
  v.est = **est;
  v.var = taylor::taylor_variance_apply(out, design);
  v.deff = design_effect(v.var, srs);
  return v;
}

// The estimates of the variables ys[i] (over xs[i] for a ratio) in input order, or the error of
// the first variable that fails. Variables read in place (one chunk without missing values, the
// weight's length, and the weight so too, its batch sums `weights` given) go in one batch, their
// estimates, SRS variances and PSU score totals formed together; the others, and the scores of
// every variable when the design's variance does not go by PSU totals alone, are estimated one
// by one on score vectors, every task reusing one buffer.
Result<std::vector<VariableEstimate>> estimate_variables(Estimator kind, const std::vector<Float64View>& ys,
                                                         const std::vector<Float64View>* xs, const Float64View& w,
                                                         const std::optional<taylor::BatchWeights>& weights,
                                                         const taylor::TaylorDesign& d,
                                                         const taylor::SrsReference& ref) {
  const std::size_t k = ys.size();
  std::vector<std::optional<Result<VariableEstimate>>> got(k);
  std::vector<std::size_t> batched;
  std::vector<std::span<const double>> bys, bxs;
  const auto w_in = w.contiguous();
  const auto in_place = [&](const Float64View& v) -> std::optional<std::span<const double>> {
    if (!w_in || !weights || v.length() != w.length()) return std::nullopt;
    return v.contiguous();
  };
  for (std::size_t i = 0; i < k; ++i) {
    const auto y = in_place(ys[i]);
    const auto x = xs ? in_place((*xs)[i]) : std::optional<std::span<const double>>(std::span<const double>());
    if (!y || !x) continue;
    batched.push_back(i);
    bys.push_back(*y);
    if (xs) bxs.push_back(*x);
  }
  std::optional<taylor::PsuTotalsLayout> layout;
  if (!batched.empty()) layout = taylor::psu_totals_layout(d, w_in->size(), false);
  if (layout && layout->codes.size() != w_in->size()) layout.reset();
  std::vector<taylor::LinearBatchEstimate> batch;
  if (!batched.empty())
    batch = taylor::linear_batch(linear_kind(kind), bys, bxs, *w_in, *weights, ref, layout ? &*layout : nullptr);

  std::vector<std::size_t> by_vector;  // estimated on their score vectors, in input order
  std::vector<std::optional<double>> srs_known(k);
  for (std::size_t b = 0; b < batched.size(); ++b) {
    const std::size_t i = batched[b];
    const taylor::LinearBatchEstimate& e = batch[b];
    if (e.error) {
      got[i].emplace(frame::fail(*e.error));
    } else if (layout) {
      VariableEstimate v;
      v.est = e.est;
      v.var = taylor::variance_from_psu_totals(d, *layout, e.totals);
      v.deff = design_effect(v.var, e.srs);
      got[i].emplace(std::move(v));
    } else {
      srs_known[i] = e.srs;
    }
  }
  for (std::size_t i = 0; i < k; ++i)
    if (!got[i]) by_vector.push_back(i);
  const std::size_t m = by_vector.size();
  const std::size_t per_task = m == 0 ? 1 : (m + parallel::concurrency() - 1) / parallel::concurrency();
  parallel::for_fixed_blocks(m, per_task, [&](std::size_t, std::size_t lo, std::size_t hi) {
    std::unique_ptr<double[]> buffer;
    std::size_t held = 0;
    for (std::size_t t = lo; t < hi; ++t) {
      const std::size_t i = by_vector[t];
      const Float64View* x = xs ? &(*xs)[i] : nullptr;
      const std::size_t rows = taylor::score_rows(ys[i], x, w);
      if (rows > held) {
        buffer = std::make_unique_for_overwrite<double[]>(rows);
        held = rows;
      }
      got[i].emplace(estimate_into(kind, ys[i], x, w, d, ref, std::span<double>(buffer.get(), rows), srs_known[i]));
    }
  });
  std::vector<VariableEstimate> out;
  out.reserve(k);
  for (auto& r : got) {
    if (!*r) return frame::fail(std::move(*r).error());
    out.push_back(std::move(**r));
  }
  return out;
}

// The design and df once, then the variables; ys[i] over xs[i] for a ratio.
Result<frame::Frame> compute_multi(Estimator kind, const frame::Frame& frame, const std::vector<std::string>& y_names,
                                   const std::vector<std::string>* x_names, const DesignArgs& design,
                                   const taylor::SrsReference& ref) {
  QEL_ASSIGN_OR_RETURN(const DesignColumns dc, read_design_columns(frame, design));
  const Float64View& w = *dc.weight;
  // The value columns are looked up beside the design build and its degrees of freedom; the
  // design's error comes first, then the first failing lookup.
  std::optional<Result<taylor::TaylorDesign>> built;
  std::uint32_t df = 0;
  std::optional<Result<std::vector<Float64View>>> ys_r, xs_r;
  std::optional<taylor::BatchWeights> weights;
  parallel::fork_join(
      [&] {
        built.emplace(build_design_from(dc, design));
        if (*built) df = taylor::degrees_of_freedom_from_design(w, **built, nullptr);
      },
      [&] {
        ys_r.emplace(collect_f64_columns(frame, y_names));
        if (!*ys_r) return;
        if (x_names != nullptr) xs_r.emplace(collect_f64_columns(frame, *x_names));
        // The weight's sums shared by the variables read in place.
        const auto w_in = w.contiguous();
        if (w_in && !y_names.empty()) weights = taylor::batch_weights(*w_in, {});
      });
  if (!*built) return frame::fail(std::move(*built).error());
  if (!*ys_r) return frame::fail(std::move(*ys_r).error());
  if (xs_r && !*xs_r) return frame::fail(std::move(*xs_r).error());
  QEL_ASSIGN_OR_RETURN(const std::uint32_t n, rows_as_u32(frame.height()));
  QEL_ASSIGN_OR_RETURN(const std::vector<VariableEstimate> rows,
                       estimate_variables(kind, **ys_r, xs_r ? &**xs_r : nullptr, w, weights, **built, ref));
  return estimates_frame(y_names, x_names, rows, df, n);
}

}  // namespace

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
  if (kind == Estimator::Ratio && x == nullptr)
    return frame::fail(Error::invalid("a ratio needs a denominator column"));
  // The scores' storage need not be zeroed (every entry is written) unless the vector is kept.
  const std::size_t n = taylor::score_rows(y, x, w);
  std::vector<double> kept;
  std::unique_ptr<double[]> scratch;
  std::span<double> out;
  if (keep_scores) {
    kept.resize(n);
    out = kept;
  } else {
    scratch = std::make_unique_for_overwrite<double[]>(n);
    out = std::span<double>(scratch.get(), n);
  }
  QEL_ASSIGN_OR_RETURN(VariableEstimate v, estimate_into(kind, y, x, w, design, ref, out, srs_known));
  v.scores = std::move(kept);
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
  if (numerator_cols.size() != denominator_cols.size())
    return frame::fail(Error::compute("pair columns must be equal length, got " +
                                      std::to_string(numerator_cols.size()) + " and " +
                                      std::to_string(denominator_cols.size())));
  return compute_multi(Estimator::Ratio, frame, numerator_cols, &denominator_cols, design, ref);
}

}  // namespace qel::estimation::taylor_calls
