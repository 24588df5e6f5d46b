#include "categorical/ttest.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "estimation/basics.hpp"
#include "estimation/estimate_frame.hpp"
#include "estimation/taylor/degrees_of_freedom.hpp"
#include "estimation/taylor/linear_rows.hpp"
#include "estimation/taylor/point_estimates.hpp"
#include "estimation/taylor/scores.hpp"
#include "estimation/taylor/variance.hpp"
#include "estimation/taylor_calls/compute.hpp"
#include "numeric/distributions.hpp"
#include "parallel/parallel.hpp"

namespace qel::categorical {

using estimation::linearization_se;
namespace {

namespace taylor = estimation::taylor;
using frame::Result;

using estimation::kNaN;

// se, t and p-value of a one-sample test from its variance.
TTestOneResult one_sample_result(double estimate, double var, std::uint32_t d, double null_value, std::uint32_t n) {
  TTestOneResult r;
  r.estimate = estimate;
  r.se = linearization_se(var);
  r.df = t_degrees_of_freedom(d);
  r.diff = estimate - null_value;
  r.t = var > 0 ? r.diff / r.se : kNaN;
  r.p_value = numeric::two_sided_t_pvalue(r.t, r.df);
  r.n = n;
  return r;
}

}  // namespace

double t_degrees_of_freedom(std::uint32_t d) { return std::max(static_cast<double>(d) - 1.0, 1.0); }

std::vector<taylor::ScoreBlocks> influence_blocks(const GroupFit& fit) {
  std::vector<taylor::ScoreBlocks> z;
  for (std::size_t j = 0; j < fit.coef().size(); ++j) z.push_back(fit.influence_blocks(j));
  return z;
}

std::vector<double> coefficient_ses(const GroupFit& fit, const taylor::TaylorDesign& design) {
  std::vector<double> se = taylor::taylor_variances_apply(influence_blocks(fit), design);
  for (double& v : se) v = linearization_se(v);
  return se;
}

std::uint32_t positive_weight_df(const TwoSampleData& data, const taylor::TaylorDesign& design,
                                 const taylor::RowSubsets* subsets) {
  if (data.subset && subsets != nullptr) return subsets->degrees_of_freedom(*data.subset, data.w);
  return taylor::degrees_of_freedom_from_design(data.w, design);
}

Result<TTestOneResult> ttest_one_sample(const frame::Float64View& y, const frame::Float64View& w,
                                        const estimation::DesignColumns& design, double null_value,
                                        const std::optional<estimation::CalibSweep>& sweep) {
  const taylor::LinearSums sums = taylor::linear_sums_mean(y, w);
  QEL_ASSIGN_OR_RETURN(const double estimate, taylor::point_estimate_mean(sums));
  QEL_ASSIGN_OR_RETURN(const taylor::ScoreBlocks scores, taylor::scores_mean_blocks(y, w, sums));
  QEL_ASSIGN_OR_RETURN(const taylor::TaylorDesign d, design.build(sweep));
  double var = 0.0;
  std::uint32_t df = 0;
  parallel::fork_join([&] { var = y.length() == 0 ? 0.0 : taylor::taylor_variance_apply(scores, d); },
                      [&] { df = taylor::degrees_of_freedom_from_design(w, d, nullptr); });
  return one_sample_result(estimate, var, df, null_value, static_cast<std::uint32_t>(y.length()));
}

Result<TTestOneResult> ttest_one_sample_domain(const frame::Float64View& y, const frame::Float64View& w,
                                               const frame::BoolView& mask, const estimation::DesignColumns& design,
                                               double null_value,
                                               const std::optional<estimation::CalibSweep>& sweep) {
  const taylor::LinearSums sums = taylor::linear_sums_mean_domain(y, w, mask);
  QEL_ASSIGN_OR_RETURN(const double estimate, taylor::point_estimate_mean_domain(sums));
  const std::vector<double> scores = taylor::scores_mean_domain_arr(y, w, mask, sums);
  QEL_ASSIGN_OR_RETURN(const taylor::TaylorDesign d, design.build(sweep));
  double var = 0.0;
  std::uint32_t df = 0;
  parallel::fork_join([&] { var = taylor::taylor_variance_apply(scores, d); },
                      [&] { df = taylor::degrees_of_freedom_from_design(w, d, nullptr); });
  return one_sample_result(estimate, var, df, null_value, static_cast<std::uint32_t>(estimation::count_true(mask)));
}

Result<TTestOneResult> ttest_one_sample_rows(const OneSampleRows& rows, const taylor::RowSubset& subset,
                                             const SubsetDesign& design, std::uint32_t df, double null_value) {
  // The domain's rows in row order with their terms, as the domain mean's fold adds them (every
  // other row adds +0.0 there).
  const std::size_t m = subset.count;
  const double* y = rows.y.data() + subset.first;
  const double* w = rows.w.data() + subset.first;
  const std::uint8_t* flags = rows.flags.data() + subset.first;
  taylor::LinearSums sums;
  std::uint32_t n = 0;
  for (std::size_t r = 0; r < m; ++r) {
    const bool t = (flags[r] & 1) != 0;
    sums.num += taylor::detail::kept_or_zero(t, y[r] * w[r]);
    sums.den += taylor::detail::kept_or_zero(t, w[r]);
    n += flags[r] >> 1;
  }
  QEL_ASSIGN_OR_RETURN(const double estimate, taylor::point_estimate_mean_domain(sums));
  const double den = sums.den, c = sums.num / den;
  taylor::ScoreBlocks z;
  z.n = m;
  z.fill = [=](std::size_t lo, std::size_t hi, double* out) {
    for (std::size_t r = lo; r < hi; ++r) out[r - lo] = (flags[r] & 1) != 0 ? (w[r] / den) * (y[r] - c) : 0.0;
  };
  const double var = design.subsets->variances(subset, std::span(&z, 1))[0];
  return one_sample_result(estimate, var, df, null_value, n);
}

namespace {

// A group's domain mean over the rows of code g: W_g = sum of w and ybar_g = (sum of y w) / W_g,
// the sums in row order.
struct GroupMean {
  double den = 0.0, c = 0.0;
};

GroupMean group_mean(const TwoSampleData& data, std::uint32_t g) {
  double num = 0.0, den = 0.0;
  for (std::size_t i = 0; i < data.codes.size(); ++i)
    if (data.codes[i] == g) {
      num += data.y[i] * data.w[i];
      den += data.w[i];
    }
  return {den, den == 0 ? 0.0 : num / den};
}

// The group's domain-mean scores z_i = (w_i / W_g) (y_i - ybar_g) on the rows of the group, 0
// elsewhere: their design variance is the square of the group's standard error.
taylor::ScoreBlocks group_scores(const TwoSampleData& data, std::uint32_t g, GroupMean m) {
  taylor::ScoreBlocks z;
  z.n = data.codes.size();
  z.fill = [&data, g, m](std::size_t lo, std::size_t hi, double* out) {
    for (std::size_t i = lo; i < hi; ++i)
      out[i - lo] = data.codes[i] == g && m.den != 0 ? (data.w[i] / m.den) * (data.y[i] - m.c) : 0.0;
  };
  return z;
}

}  // namespace

namespace {

// The result of the fit and of the design variances se2 of [b0, b1, group 0's mean, group 1's mean]
// (ses 0 .. 3), with the degrees of freedom d.
TTestTwoResult two_sample_result(const TwoSampleData& data, const GroupFit& fit, std::vector<double> se,
                                 std::uint32_t d, double null_value) {
  for (double& v : se) v = linearization_se(v);
  const double b0 = fit.coef()[0], b1 = fit.coef()[1];
  TTestTwoResult r;
  r.labels = data.labels;
  r.diff = b1;
  r.se = se[1];
  r.t = r.se > 0 ? (b1 - null_value) / r.se : kNaN;
  r.df = t_degrees_of_freedom(d);
  r.p_value = numeric::two_sided_t_pvalue(r.t, r.df);
  r.means = {b0, b0 + b1};
  r.ses = {se[2], se[3]};
  r.n = static_cast<std::uint32_t>(data.n_rows);
  return r;
}

// The scores of the two coefficients and of the two groups' means.
std::vector<taylor::ScoreBlocks> two_sample_scores(const TwoSampleData& data, const GroupFit& fit,
                                                   const GroupMean (&means)[2]) {
  std::vector<taylor::ScoreBlocks> z = influence_blocks(fit);
  for (std::uint32_t g = 0; g < 2; ++g) z.push_back(group_scores(data, g, means[g]));
  return z;
}

}  // namespace

Result<TTestTwoResult> ttest_two_sample(const TwoSampleData& data, const estimation::DesignColumns& design, double null_value,
                                        const std::optional<estimation::CalibSweep>& sweep) {
  // The fit, the design and the groups' means side by side (each sum is one thread's pass); then
  // the variances of the coefficients' and the groups' scores in one pass, beside the degrees of
  // freedom.
  std::optional<Result<GroupFit>> fitted;
  std::optional<Result<taylor::TaylorDesign>> built;
  GroupMean means[2];
  parallel::fork_join([&] { fitted.emplace(GroupFit::fit(data.y, data.codes, data.w, 2)); },
                      [&] {
                        parallel::fork_join([&] { built.emplace(design.build(sweep)); },
                                            [&] {
                                              parallel::fork_join([&] { means[0] = group_mean(data, 0); },
                                                                  [&] { means[1] = group_mean(data, 1); });
                                            });
                      });
  if (!*fitted) return frame::fail(fitted->error());
  if (!*built) return frame::fail(built->error());
  const GroupFit& fit = **fitted;
  const taylor::TaylorDesign& d = **built;
  const std::vector<taylor::ScoreBlocks> z = two_sample_scores(data, fit, means);
  std::vector<double> se;
  std::uint32_t df = 0;
  parallel::fork_join([&] { se = taylor::taylor_variances_apply(z, d); }, [&] { df = positive_weight_df(data, d); });
  return two_sample_result(data, fit, std::move(se), df, null_value);
}

std::optional<Result<TTestTwoResult>> ttest_two_sample_rows(const TwoSampleData& data, const SubsetDesign& design,
                                                            double null_value, double outside) {
  // The fit from its sums, as over the whole frame: only where every value and weight is finite
  // (the rows outside the subset have weight 0 and values within `outside`).
  CodeSums sums(2);
  sums.add(data.y, data.codes, data.w, 0, data.codes.size());
  if (!sums.ok() || !std::isfinite(outside)) return std::nullopt;
  auto fitted = GroupFit::fit(data.y, data.codes, data.w, 2, &sums);
  if (!fitted) return Result<TTestTwoResult>(frame::fail(fitted.error()));
  const GroupFit& fit = *fitted;
  GroupMean means[2] = {group_mean(data, 0), group_mean(data, 1)};
  // A row outside scores (w / W_g)(y - ybar_g) = 0 x (y - ybar_g) on its group's mean, an exact
  // zero when y - ybar_g is finite and W_g is not NaN.
  if (!fit.finite_influence_within(outside)) return std::nullopt;
  for (const GroupMean& g : means)
    if (std::isnan(g.den) || (g.den != 0 && !std::isfinite(2.0 * (outside + std::fabs(g.c))))) return std::nullopt;
  const std::vector<taylor::ScoreBlocks> z = two_sample_scores(data, fit, means);
  std::vector<double> se = design.subsets->variances(*data.subset, z);
  const std::uint32_t df = positive_weight_df(data, *design.design, design.subsets);
  return Result<TTestTwoResult>(two_sample_result(data, fit, std::move(se), df, null_value));
}

}  // namespace qel::categorical
