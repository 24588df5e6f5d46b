#include "estimation/taylor_calls/compute.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "estimation/basics.hpp"
#include "estimation/readers.hpp"
#include "estimation/row_cursor.hpp"
#include "estimation/strings.hpp"
#include "estimation/taylor/degrees_of_freedom.hpp"
#include "estimation/taylor/design.hpp"
#include "estimation/taylor/grouped.hpp"
#include "estimation/taylor/groups.hpp"
#include "estimation/taylor/point_estimates.hpp"
#include "estimation/taylor/psu_totals.hpp"
#include "estimation/taylor/scores.hpp"
#include "estimation/taylor/variance.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::taylor_calls {
namespace {

// The columns of one estimate, read in the order value, [denominator], then the design columns
// (weight, strata, psu, ssu, fpc, fpc_ssu); the first failure ends the reading.
struct Inputs {
  std::optional<Float64View> y, x;
  DesignColumns design;
  const Float64View& w() const { return *design.weight; }
};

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
  taylor::ScoreBlocks scores;
};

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

double whole_sample_srs(Estimator kind, const Inputs& in, const taylor::SrsReference& ref) {
  switch (kind) {
    case Estimator::Mean: return taylor::srs_variance_mean(*in.y, in.w(), ref);
    case Estimator::Total: return taylor::srs_variance_total(*in.y, in.w(), ref);
    case Estimator::Ratio: return taylor::srs_variance_ratio(*in.y, *in.x, in.w(), ref);
  }
  return kNaN;
}

}  // namespace

Result<Float64View> column_as_f64(const frame::Frame& frame, std::string_view name) { return frame.f64(name); }

Result<frame::StringView> column_as_str(const frame::Frame& frame, std::string_view name) {
  return frame.str(name);
}

Result<DesignColumns> read_design_columns(const frame::Frame& frame, const DesignArgs& design) {
  DesignColumns c;
  QEL_ASSIGN_OR_RETURN(c.weight, frame.f64(design.weight_col));
  QEL_ASSIGN_OR_RETURN(static_cast<estimation::DesignColumns&>(c),
                       estimation::read_design_columns(frame, design_column_names(design)));
  return c;
}

Result<taylor::TaylorDesign> build_design_from(const DesignColumns& c, const DesignArgs& design) {
  return taylor::build_taylor_design(c.strata, c.psu, c.ssu, c.fpc ? &*c.fpc : nullptr,
                                     c.fpc_ssu ? &*c.fpc_ssu : nullptr, design.singleton_method);
}

std::vector<double> flatten(const std::vector<std::vector<double>>& m) {
  std::vector<double> flat;
  flat.reserve(m.size() * m.size());
  for (const auto& row : m) flat.insert(flat.end(), row.begin(), row.end());
  return flat;
}

void blank_covariance(std::vector<double>& flat, const std::vector<char>& undefined) {
  const std::size_t r = undefined.size();
  for (std::size_t i = 0; i < r; ++i)
    if (undefined[i])
      for (std::size_t j = 0; j < r; ++j) flat[i * r + j] = flat[j * r + i] = kNaN;
}

EstimateShape linearization_shape(const std::string* group, bool x) {
  EstimateShape s;
  if (group) s.group = *group;
  s.x = x;
  s.deff = true;
  return s;
}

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
  parallel::fork_join([&] { srs = whole_sample_srs(kind, in, ref); },
                      [&] {
                        parallel::fork_join(
                            [&] { built.emplace(build_design_from(in.design, design)); },
                            [&] { step.emplace(whole_sample_estimate(kind, in)); });
                        if (!*built || !*step) return;
                        if (sweep) **built = std::move(**built).with_calib(sweep);
                        parallel::fork_join(
                            [&] { df = taylor::degrees_of_freedom_from_design(in.w(), **built, nullptr); },
                            [&] { var = taylor::taylor_variance_apply((**step).scores, **built); });
                      });
  if (!*built) return frame::fail(std::move(*built).error());
  if (!*step) return frame::fail(std::move(*step).error());
  const Estimate& s = **step;

  QEL_ASSIGN_OR_RETURN(const std::uint32_t n, rows_as_u32(in.y->length()));
  const bool ratio = kind == Estimator::Ratio;
  EstimateFrameBuilder out(linearization_shape(nullptr, ratio), 1);
  const std::string_view x_name = ratio ? std::string_view(*denominator_col) : std::string_view();
  out.add({.y = value_col, .x = x_name}, s.est, var, df, n, design_effect(var, srs));
  return std::move(out).finish();
}

Result<FrameWithCovariance> compute_grouped(Estimator kind, const frame::Frame& frame, const std::string& value_col,
                                            const std::optional<std::string>& denominator_col, const DesignArgs& design,
                                            const std::string& by_col, const taylor::SrsReference& ref,
                                            const std::optional<CalibSweep>& sweep) {
  QEL_ASSIGN_OR_RETURN(const Inputs in, read_inputs(frame, kind, value_col, denominator_col, design));
  QEL_ASSIGN_OR_RETURN(const Column* by_column, frame.column(by_col));
  QEL_ASSIGN_OR_RETURN(const frame::StringView by, by_column->str());
  // The groups are coded beside the design build; a failure of the coding comes first.
  std::optional<Result<taylor::GroupIndex>> groups_r;
  std::optional<Result<taylor::TaylorDesign>> built;
  parallel::fork_join([&] { groups_r.emplace(taylor::index_groups(*by_column)); },
                      [&] { built.emplace(build_design_from(in.design, design)); });
  if (!*groups_r) return frame::fail(std::move(*groups_r).error());
  if (!*built) return frame::fail(std::move(*built).error());
  const taylor::GroupIndex groups = std::move(**groups_r);
  const taylor::TaylorDesign d = std::move(**built).with_calib(sweep);
  QEL_TRY(rows_as_u32(by.length()));
  const std::uint32_t k = groups.size();
  const bool ratio = kind == Estimator::Ratio;
  const taylor::GroupedInputs gin{linear_kind(kind), &*in.y, ratio ? &*in.x : nullptr, &in.w(), groups.codes, k, &d};

  // Every group's sums, SRS variance and, where the design's variance goes by PSU totals alone,
  // the PSU totals of its scores, in a few passes for all groups; its rows and degrees of
  // freedom meanwhile.
  const std::size_t rows = std::min({static_cast<std::size_t>(in.y->length()), static_cast<std::size_t>(in.w().length()),
                                     ratio ? static_cast<std::size_t>(in.x->length()) : groups.codes.size(),
                                     groups.codes.size()});
  const auto layout = taylor::layout_for_rows(d, rows);
  taylor::GroupCounts counts;
  taylor::GroupedLinear lin;
  if (taylor::counts_from_rows(gin, layout ? &*layout : nullptr)) {
    lin = taylor::linear_by_group(gin, ref, &*layout);
    counts = std::move(lin.counts);
  } else {
    parallel::fork_join([&] { counts = taylor::count_groups(in.w(), d, groups); },
                        [&] { lin = taylor::linear_by_group(gin, ref, layout ? &*layout : nullptr); });
  }

  // A group without any row that has the analysed value (every input present) has no estimate;
  // a group whose rows with the value have no weight fails as the domain estimate does.
  std::vector<double> est(k);
  std::vector<char> empty(k, 0);
  for (std::uint32_t g = 0; g < k; ++g) {
    empty[g] = lin.used[g] == 0 ? 1 : 0;
    if (empty[g] || kind == Estimator::Total) {
      est[g] = lin.sums[g].num;
      continue;
    }
    QEL_ASSIGN_OR_RETURN(est[g], ratio ? taylor::point_estimate_ratio_domain(lin.sums[g])
                                       : taylor::point_estimate_mean_domain(lin.sums[g]));
  }

  // The variance of every group and the covariance of the group estimates: from the PSU totals,
  // or on the groups' score vectors.
  std::vector<double> var(k);
  std::vector<std::vector<double>> cov;
  if (layout) {
    const std::span<const double> totals = lin.totals;
    for (std::uint32_t g = 0; g < k; ++g)
      var[g] = taylor::variance_from_psu_totals(d, *layout, totals.subspan(std::size_t{g} * layout->size, layout->size));
    cov = taylor::covariance_from_psu_totals(d, *layout, totals, k);
  } else {
    taylor::ItemVariances v = taylor::item_variances(lin.scores(rows), d, true);
    var = std::move(v.var);
    cov = std::move(v.cov);
  }
  std::vector<double> flat = flatten(cov);
  blank_covariance(flat, empty);

  EstimateFrameBuilder out(linearization_shape(&by_col, ratio), k);
  const std::string_view x_name = ratio ? std::string_view(*denominator_col) : std::string_view();
  for (std::uint32_t g = 0; g < k; ++g) {
    const RowLabels labels{.group = groups.labels[g], .y = value_col, .x = x_name};
    if (empty[g]) {
      out.add_undefined(labels, counts.df[g], 0);
      continue;
    }
    // The rows of a group fit in UInt32: the frame's do.
    out.add(labels, est[g], var[g], counts.df[g], static_cast<std::uint32_t>(counts.rows[g]),
            design_effect(var[g], lin.srs[g]));
  }
  QEL_ASSIGN_OR_RETURN(frame::Frame f, std::move(out).finish());
  return FrameWithCovariance{std::move(f), std::move(flat)};
}

taylor::LinearKind linear_kind(Estimator kind) {
  switch (kind) {
    case Estimator::Mean: return taylor::LinearKind::Mean;
    case Estimator::Total: return taylor::LinearKind::Total;
    case Estimator::Ratio: return taylor::LinearKind::Ratio;
  }
  return taylor::LinearKind::Mean;
}

}  // namespace qel::estimation::taylor_calls
