#include "categorical/ttest.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "categorical/distributions.hpp"
#include "estimation/estimate_frame.hpp"
#include "estimation/basics.hpp"
#include "estimation/taylor/degrees_of_freedom.hpp"
#include "estimation/taylor/point_estimates.hpp"
#include "estimation/taylor/scores.hpp"
#include "estimation/taylor/variance.hpp"
#include "estimation/taylor_api/compute.hpp"
#include "parallel/parallel.hpp"

namespace qel::categorical {

using estimation::linearization_se;
namespace {

namespace taylor = estimation::taylor;
using frame::Result;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// se, t and p-value of a one-sample test from its variance.
TTestOneResult one_sample_result(double estimate, double var, std::uint32_t d, double null_value, std::uint32_t n) {
  TTestOneResult r;
  r.estimate = estimate;
  r.se = linearization_se(var);
  r.df = t_degrees_of_freedom(d);
  r.diff = estimate - null_value;
  r.t = var > 0 ? r.diff / r.se : kNaN;
  r.p_value = two_sided_t_pvalue(r.t, r.df);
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

std::uint32_t positive_weight_df(std::span<const double> w, const taylor::TaylorDesign& design) {
  return taylor::degrees_of_freedom_from_design(w, design);
}

Result<TTestOneResult> ttest_one_sample(const frame::Float64View& y, const frame::Float64View& w,
                                        const DesignColumns& design, double null_value,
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
                                               const frame::BoolView& mask, const DesignColumns& design,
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

namespace {

// A group's standard error: the design variance of its domain-mean scores
// z_i = (w_i / W_g) (y_i - ybar_g) on the rows of the group, 0 elsewhere (the scores of the mean
// of the values over the mask code = g), with the sums in row order.
double group_se(const TwoSampleData& data, std::uint32_t g, const taylor::TaylorDesign& design) {
  double num = 0.0, den = 0.0;
  for (std::size_t i = 0; i < data.codes.size(); ++i)
    if (data.codes[i] == g) {
      num += data.y[i] * data.w[i];
      den += data.w[i];
    }
  const double c = den == 0 ? 0.0 : num / den;
  taylor::ScoreBlocks z;
  z.n = data.codes.size();
  z.fill = [&data, g, den, c](std::size_t lo, std::size_t hi, double* out) {
    for (std::size_t i = lo; i < hi; ++i)
      out[i - lo] = data.codes[i] == g && den != 0 ? (data.w[i] / den) * (data.y[i] - c) : 0.0;
  };
  return linearization_se(taylor::taylor_variance_apply(z, design));
}

}  // namespace

Result<TTestTwoResult> ttest_two_sample(const TwoSampleData& data, const DesignColumns& design, double null_value,
                                        const std::optional<estimation::CalibSweep>& sweep) {
  QEL_ASSIGN_OR_RETURN(const GroupFit fit, GroupFit::fit(data.y, data.codes, data.w, 2));
  QEL_ASSIGN_OR_RETURN(const taylor::TaylorDesign d, design.build(sweep));
  const double b0 = fit.coef()[0], b1 = fit.coef()[1];
  TTestTwoResult r;
  r.labels = data.labels;
  std::vector<double> coef_se;
  std::uint32_t df = 0;
  std::vector<double> group_ses(2, 0.0);
  parallel::fork_join(
      [&] {
        parallel::fork_join([&] { coef_se = coefficient_ses(fit, d); },
                            [&] { df = positive_weight_df(data.w, d); });
      },
      [&] {
        parallel::fork_join([&] { group_ses[0] = group_se(data, 0, d); },
                            [&] { group_ses[1] = group_se(data, 1, d); });
      });
  r.diff = b1;
  r.se = coef_se[1];
  r.t = r.se > 0 ? (b1 - null_value) / r.se : kNaN;
  r.df = t_degrees_of_freedom(df);
  r.p_value = two_sided_t_pvalue(r.t, r.df);
  r.means = {b0, b0 + b1};
  r.ses = group_ses;
  r.n = static_cast<std::uint32_t>(data.n_rows);
  return r;
}

}  // namespace qel::categorical
