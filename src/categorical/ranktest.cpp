#include "categorical/ranktest.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "categorical/group_fit.hpp"
#include "estimation/basics.hpp"
#include "estimation/estimate_frame.hpp"
#include "estimation/taylor/degrees_of_freedom.hpp"
#include "estimation/taylor/variance.hpp"
#include "linalg/eigen.hpp"
#include "linalg/solver.hpp"
#include "numeric/distributions.hpp"
#include "numeric/special.hpp"
#include "parallel/memory.hpp"
#include "parallel/parallel.hpp"
#include "text/lowercase.hpp"

namespace qel::categorical {
namespace {

namespace taylor = estimation::taylor;

// Whether a design covariance matrix (m x m, row-major, symmetric) has full rank to working
// precision: its smallest eigenvalue above 1e-10 of its largest. The eigenvalues are found
// backward stably, so those of a dependent contrast stay at the rounding noise of the entries
// (around 1e-16 of the largest), where the pivots of a factorisation grow with the conditioning
// of the other contrasts; a contrast whose scores have no design variance is caught as well. A
// NaN or infinite entry passes: it flows into the statistic.
bool full_rank_covariance(const std::vector<double>& v, std::size_t m) {
  // Symmetric, so the storage order of the copy does not matter.
  const auto side = static_cast<Eigen::Index>(m);
  const linalg::Matrix a = Eigen::Map<const linalg::Matrix>(v.data(), side, side);
  if (!a.allFinite()) return true;
  const auto eig = linalg::symmetric_eigenvalues(a);
  if (!eig) return true;
  const linalg::Vector& values = *eig;  // ascending
  const double top = values[side - 1];
  return top > 0 && values[0] > 1e-10 * top;
}

using frame::Result;

using estimation::kNaN;

// N = the weights summed in row order.
double total_weight(std::span<const double> w) {
  double s = 0.0;
  for (const double v : w) s += v;
  return s;
}

// The score of a mid-rank r, N the total weight.
struct ScoreOf {
  RankScoreMethod::Kind kind;
  double total, half;
  double operator()(double r) const {
    switch (kind) {
      case RankScoreMethod::Median: return r > half ? 1.0 : 0.0;
      case RankScoreMethod::VanderWaerden: {
        double p = r / total;
        if (p < 1e-10) p = 1e-10;
        if (p > 0.9999999999) p = 0.9999999999;
        return numeric::special::normal_quantile(p);
      }
      default: return r / total;
    }
  }
};

ScoreOf score_of(double total_weight, const std::optional<RankScoreMethod>& method) {
  return ScoreOf{method ? method->kind() : RankScoreMethod::Wilcoxon, total_weight, total_weight / 2.0};
}

// The scores of the rows' mid-ranks fitted on the k groups, and meanwhile the design (no
// calibration, or the one given) with its degrees of freedom over the rows of positive weight. N
// is summed beside the sort of the values; each block of mid-ranks is scored as soon as it is
// written, and the fit's sums in row order follow the blocks as they are scored. The fit reads
// the scores in place: a RankFit stays where it is filled.
struct RankFit {
  parallel::UninitVector<double> scores;
  double total = 0.0;  // N
  std::optional<Result<GroupFit>> fit;
  bool by_sums = false;  // the fit from the sums of its normal equations (finite scores and weights)
  std::optional<Result<taylor::TaylorDesign>> built;
  const taylor::TaylorDesign* design = nullptr;  // *built's when it was built, or the one given
  std::uint32_t df = 0;

  RankFit(const TwoSampleData& data, const estimation::DesignColumns* columns, const std::optional<RankScoreMethod>& method,
          std::size_t k, RankAhead* ahead, const SubsetDesign* given = nullptr) {
    const taylor::RowSubsets* subsets = given != nullptr ? given->subsets : nullptr;
    parallel::fork_join(
        [&] {
          const std::span<const double> y = data.y, w = data.w;
          const std::span<const std::uint32_t> codes = data.codes;
          scores.resize(std::min(y.size(), w.size()));
          const std::size_t n = codes.size();
          const bool summed = scores.size() >= n && w.size() >= n && k > 0;
          CodeSums sums(k);
          MidrankStages stages;
          stages.meanwhile = [&] { total = total_weight(w); };
          stages.finish = [&](std::size_t lo, std::size_t hi) {
            const ScoreOf score = score_of(total, method);
            for (std::size_t i = lo; i < hi; ++i) scores[i] = score(scores[i]);
          };
          if (summed)
            stages.consume = [&](std::size_t lo, std::size_t hi) {
              if (lo < n) sums.add(scores, codes, w, lo, std::min(hi, n));
            };
          midranks_into(y, w, scores, stages, ahead != nullptr && ahead->sorted ? &*ahead->sorted : nullptr);
          by_sums = summed && sums.ok();
          fit.emplace(GroupFit::fit(scores, codes, w, k, summed ? &sums : nullptr));
        },
        [&] {
          if (given != nullptr) {
            design = given->design;
          } else {
            if (ahead != nullptr && ahead->design)
              built = std::move(ahead->design);
            else
              built.emplace(columns->build(std::nullopt));
            if (*built) design = &**built;
          }
          if (design != nullptr) df = positive_weight_df(data, *design, subsets);
        });
  }
  RankFit(const RankFit&) = delete;
  RankFit& operator=(const RankFit&) = delete;
};

// A bound of |score| of the rows outside a subset of the frame's rows (weights w, N their sum),
// none when such a score might not be finite. Such a row, of weight 0, keeps the provisional
// mid-rank of its place among the sorted rows: a running sum of the subset's weights, at most
// 2 sum |w| in size.
std::optional<double> outside_score_bound(std::span<const double> w, double total,
                                          const std::optional<RankScoreMethod>& method) {
  double s = 0.0;
  for (const double v : w) s += std::fabs(v);
  if (!std::isfinite(4.0 * s) || !std::isfinite(total) || total == 0) return std::nullopt;
  const RankScoreMethod::Kind kind = method ? method->kind() : RankScoreMethod::Wilcoxon;
  if (kind == RankScoreMethod::Median) return 1.0;
  // The normal quantile of a share clamped to [1e-10, 1 - 1e-10] is below 6.4 in size.
  if (kind == RankScoreMethod::VanderWaerden) return 10.0;
  const double bound = 4.0 * s / std::fabs(total);
  if (!std::isfinite(bound)) return std::nullopt;
  return bound;
}

// Whether the rank test of a subset of the rows can be had from the subset's rows alone: the fit
// from its sums, and the rows outside with finite scores and influences.
bool subset_exact(const RankFit& rf, const TwoSampleData& data, const std::optional<RankScoreMethod>& method) {
  if (!rf.by_sums) return false;
  const auto bound = outside_score_bound(data.w, rf.total, method);
  if (!bound) return false;
  return !*rf.fit || (**rf.fit).finite_influence_within(*bound);
}

}  // namespace

std::optional<RankScoreMethod> RankScoreMethod::from_str(std::string_view text) {
  const std::string t = text::unicode_lowercase(text);
  if (t == "wilcoxon") return RankScoreMethod(Wilcoxon);
  if (t == "vanderwaerden" || t == "vander_waerden") return RankScoreMethod(VanderWaerden);
  if (t == "median") return RankScoreMethod(Median);
  if (t == "kruskalwallis" || t == "kruskal_wallis") return RankScoreMethod(KruskalWallis);
  return std::nullopt;
}

std::string_view method_label(const std::optional<RankScoreMethod>& method) {
  if (method && method->kind() == RankScoreMethod::VanderWaerden) return "vanderWaerden";
  if (method && method->kind() == RankScoreMethod::Median) return "median";
  return "KruskalWallis";
}

std::vector<double> apply_score(std::span<const double> midranks, double total_weight,
                                const std::optional<RankScoreMethod>& method) {
  std::vector<double> out(midranks.size());
  std::transform(midranks.begin(), midranks.end(), out.begin(), score_of(total_weight, method));
  return out;
}

namespace {

TTestTwoResult two_sample_result(const TwoSampleData& data, const GroupFit& fit, std::vector<double> ses,
                                 std::uint32_t df) {
  TTestTwoResult r;
  r.ses = std::move(ses);
  r.labels = data.labels;
  r.diff = fit.coef()[1];
  r.se = r.ses[1];
  r.t = r.se > 0 ? r.diff / r.se : kNaN;
  r.df = t_degrees_of_freedom(df);
  r.p_value = numeric::two_sided_t_pvalue(r.t, r.df);
  r.means = {fit.coef()[0], fit.coef()[0] + fit.coef()[1]};
  r.n = static_cast<std::uint32_t>(data.n_rows);
  return r;
}

// The Wald test of the k - 1 group effects from V, the design covariance of the k coefficients'
// influence totals.
RankTestKResult k_sample_result(const TwoSampleData& data, const GroupFit& fit,
                                const std::vector<std::vector<double>>& v, std::uint32_t df) {
  const std::size_t k = data.labels.size(), m = k - 1;
  std::vector<double> vsub(m * m), b(m);
  for (std::size_t i = 0; i < m; ++i) {
    b[i] = fit.coef()[i + 1];
    for (std::size_t j = 0; j < m; ++j) vsub[i * m + j] = v[i + 1][j + 1];
  }
  RankTestKResult r;
  // A singular covariance (fewer design degrees of freedom than contrasts, a contrast without
  // design variance, or none with any: every group's scores constant) has no Wald statistic:
  // solving it would give 1 / rounding noise.
  const bool singular = fit.fits_every_row() || !full_rank_covariance(vsub, m);
  const auto x = singular ? std::nullopt : linalg::solve_kxk(vsub, b, m);
  if (x) {
    double chisq = 0.0;
    for (std::size_t i = 0; i < m; ++i) chisq += b[i] * (*x)[i];
    r.chisq = chisq;
  } else {
    r.chisq = kNaN;
  }
  r.ndf = static_cast<std::uint32_t>(m);
  const double ndf = static_cast<double>(m);
  r.f_stat = r.chisq / ndf;
  r.ddf = std::max(static_cast<double>(df) - ndf, 1.0);
  if (r.f_stat >= 0 && r.ddf > 0)
    r.p_value = r.f_stat == 0 ? 1.0 : numeric::f_upper_tail(r.f_stat, ndf, r.ddf);
  else
    r.p_value = kNaN;
  r.n = static_cast<std::uint32_t>(data.n_rows);
  return r;
}

frame::Error too_few_groups(std::size_t k) {
  return frame::Error::compute("Rank test requires at least 2 groups with positive weight, found " +
                               std::to_string(k));
}

}  // namespace

Result<TTestTwoResult> ranktest_two_sample(const TwoSampleData& data, const estimation::DesignColumns& design,
                                           const std::optional<RankScoreMethod>& method, RankAhead* ahead) {
  const RankFit rf(data, &design, method, 2, ahead);
  if (!*rf.fit) return frame::fail(rf.fit->error());
  if (rf.design == nullptr) return frame::fail(rf.built->error());
  const GroupFit& fit = **rf.fit;
  return two_sample_result(data, fit, coefficient_ses(fit, *rf.design), rf.df);
}

std::optional<Result<TTestTwoResult>> ranktest_two_sample_rows(const TwoSampleData& data, const SubsetDesign& design,
                                                              const std::optional<RankScoreMethod>& method) {
  const RankFit rf(data, nullptr, method, 2, nullptr, &design);
  if (!subset_exact(rf, data, method)) return std::nullopt;
  if (!*rf.fit) return Result<TTestTwoResult>(frame::fail(rf.fit->error()));
  const GroupFit& fit = **rf.fit;
  std::vector<double> ses = design.subsets->variances(*data.subset, influence_blocks(fit));
  for (double& v : ses) v = estimation::linearization_se(v);
  return Result<TTestTwoResult>(two_sample_result(data, fit, std::move(ses), rf.df));
}

Result<RankTestKResult> ranktest_k_sample(const TwoSampleData& data, const estimation::DesignColumns& design,
                                          const std::optional<RankScoreMethod>& method, RankAhead* ahead) {
  const std::size_t k = data.labels.size();
  if (k < 2) return frame::fail(too_few_groups(k));
  const RankFit rf(data, &design, method, k, ahead);
  if (!*rf.fit) return frame::fail(rf.fit->error());
  const GroupFit& fit = **rf.fit;
  if (rf.design == nullptr) {
    // The errors in the order of their sources: the String casts of strata and PSU, the degrees
    // of freedom (strata and PSU types), then the rest of the design.
    for (const frame::Column* c : {design.strata, design.psu})
      if (c != nullptr) QEL_TRY(frame::cast(*c, frame::DType::of(frame::TypeId::String)));
    const frame::Column wc = frame::f64_column("w", std::vector<double>(data.w.begin(), data.w.end()));
    QEL_TRY(taylor::degrees_of_freedom_in_domain(*wc.f64(), design.strata, design.psu, nullptr));
    return frame::fail(rf.built->error());
  }
  // The covariance from the influence totals of the design's PSUs (and SSUs), formed as the
  // scores are handed out: no score vector of the rows is kept.
  const taylor::RowSubsets whole(*rf.design, data.codes.size());
  const auto v = whole.covariance(whole.whole(), influence_blocks(fit));
  return k_sample_result(data, fit, v, rf.df);
}

std::optional<Result<RankTestKResult>> ranktest_k_sample_rows(const TwoSampleData& data, const SubsetDesign& design,
                                                              const std::optional<RankScoreMethod>& method) {
  const std::size_t k = data.labels.size();
  if (k < 2) return Result<RankTestKResult>(frame::fail(too_few_groups(k)));
  const RankFit rf(data, nullptr, method, k, nullptr, &design);
  if (!subset_exact(rf, data, method)) return std::nullopt;
  if (!*rf.fit) return Result<RankTestKResult>(frame::fail(rf.fit->error()));
  const GroupFit& fit = **rf.fit;
  const auto v = design.subsets->covariance(*data.subset, influence_blocks(fit));
  return Result<RankTestKResult>(k_sample_result(data, fit, v, rf.df));
}

}  // namespace qel::categorical
