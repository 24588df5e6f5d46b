#include "regression/negbin.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "parallel/parallel.hpp"
#include "regression/glm/row_loops.hpp"
#include "regression/negbin_theta.hpp"
#include "regression/negbin_vcov.hpp"

namespace qel::regression {
namespace {

using detail::AtTheta;
using detail::joint_vcov_at;
using detail::kBlock;
using detail::linear_predictors;
using detail::loglik_of;
using detail::theta_ml_of;
using glm::for_rows;
using glm::RowBuffer;
using glm::GlmColumns;
using glm::GlmResult;
using glm::GlmSpec;

// theta comes from theta_ml, which returns only finite values > 0.
glm::Family negbin_family(double theta) { return glm::Family{glm::Family::NegativeBinomial, theta}; }

// The casts of the response, the predictors, the weight and the offset, in that order: the first
// failing one's error (the fit then reads the cast columns once).
frame::Status check_casts(const GlmColumns& cols) {
  const frame::DType f64 = frame::DType::of(frame::TypeId::Float64);
  QEL_TRY(frame::strict_cast(*cols.y, f64));
  for (const frame::Column* c : cols.x) QEL_TRY(frame::strict_cast(*c, f64));
  QEL_TRY(frame::strict_cast(*cols.w, f64));
  if (cols.offset) QEL_TRY(frame::strict_cast(*cols.offset, f64));
  return {};
}

// mu from coefficients: g^-1(offset + X beta), every row (no offset: 0).
void means(const glm::Link& link, std::span<const double* const> x, const double* offset,
           std::span<const double> beta, std::size_t n, std::span<double> mu) {
  for_rows(n, [&](std::size_t lo, std::size_t hi) {
    double eta[kBlock];
    for (std::size_t b = lo; b < hi; b += kBlock) {
      const std::size_t len = std::min(kBlock, hi - b);
      linear_predictors(x, offset, beta, b, len, eta);
      link.inverses(eta, len, mu.data() + b);
    }
  });
}

// The first row of positive weight whose response is negative, each range of rows searched in
// parallel.
std::optional<std::size_t> first_negative(const double* y, const double* w, std::size_t n) {
  const std::size_t n_tasks = (n + glm::kTaskRows - 1) / glm::kTaskRows;
  std::vector<std::optional<std::size_t>> found(n_tasks);
  parallel::for_fixed_blocks(n, glm::kTaskRows, [&](std::size_t t, std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i)
      if (w[i] > 0.0 && y[i] < 0.0) return void(found[t] = i);
  });
  for (const auto& f : found)
    if (f) return f;
  return std::nullopt;
}

// fit_negbin on prepared columns: every fit below is of the same columns and domain, checked and
// read once.
frame::Result<GlmResult> fit_negbin_prepared(glm::PreparedFit* prep, const GlmColumns& cols, const GlmSpec& spec,
                                             glm::Link link, const estimation::CalibSweep* sweep) {
  // The theta steps read the means a fit's last step left.
  constexpr glm::FitOptions kThetaStep{.variance = false, .keep_means = true};
  const std::size_t n = prep->n, k = prep->k;
  const std::span<const double> y(prep->y->data(), n);
  const double* offset = prep->offset ? prep->offset->data() : nullptr;
  std::vector<const double*> x(k);
  for (std::size_t j = 0; j < k; ++j) x[j] = prep->x[j].data();
  // The weights of the likelihood: 0 outside the domain and where not > 0.
  RowBuffer<double> w_rows(n);
  {
    const double* raw = prep->w->data();
    const std::uint8_t* counted = prep->counted.data();
    for_rows(n, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) w_rows[i] = counted[i] ? raw[i] : 0.0;
    });
  }
  const std::span<const double> w = w_rows;

  // The Poisson start, with the design of all rows built beside it for the final fit and the
  // joint sandwich (its error is reported in its turn).
  GlmSpec fit_spec{"poisson", spec.link, std::nullopt, spec.tol, spec.max_iter};
  std::optional<frame::Result<glm::FitDesign>> built;
  std::optional<frame::Result<GlmResult>> start;
  parallel::fork_join(
      [&] {
        if (!cols.design) built.emplace(glm::fit_design_of(cols, prep->frame_n));
      },
      [&] {
        start.emplace(
            glm::fit_prepared(*prep, cols, glm::Family{glm::Family::Poisson}, link, fit_spec, sweep, kThetaStep));
      });
  if (!*start) return frame::fail(std::move(*start).error());
  // A negative count would send psi(theta + y) down an endless recurrence.
  if (const auto row = first_negative(y.data(), w.data(), n))
    return frame::fail(frame::Error::compute("negative binomial: response column '" + cols.y->name() +
                                             "' contains a negative value at row " +
                                             std::to_string(prep->subset.frame_rows.empty()
                                                                ? *row
                                                                : prep->subset.frame_rows[*row])));

  // The means at a fit's coefficients: those its last step left, the same sums except that a
  // zero coefficient's term is skipped there, so that a sum of zero may carry the other sign;
  // only the reciprocal links make that a different mean, and they recompute.
  RowBuffer<double> mu_rows(n);
  const bool reuse_means = link.tag != glm::Link::Reciprocal && link.tag != glm::Link::InverseSquared;
  auto means_of = [&](const GlmResult& f) -> std::span<const double> {
    if (reuse_means && f.iterations > 0) return prep->mu;
    means(link, x, offset, f.coef, n, mu_rows);
    return mu_rows;
  };
  const AtTheta at(y, w);
  AtTheta at_ll = at;
  at_ll.set_factorials();
  std::span<const double> mu = means_of(**start);
  const double tol_theta = glm::floor_at(spec.tol, 1e-14);
  QEL_ASSIGN_OR_RETURN(double theta, theta_ml_of(at, y, mu, w, tol_theta, spec.max_iter));
  double ll = loglik_of(at_ll, y, mu, w, theta);
  bool alternation_converged = false;
  fit_spec.family = "negativebinomial";
  if (spec.max_iter > 0) {
    double ll_prev = ll + 2.0 * glm::floor_at(std::fabs(ll), 1.0);
    double d_theta = 1.0;
    std::uint64_t count = 0;
    while (true) {
      const double crit = std::fabs(d_theta) / (std::fabs(theta) + 0.1) + std::fabs(ll_prev - ll) / (std::fabs(ll) + 0.1);
      if (crit <= spec.tol) {
        alternation_converged = true;
        break;
      }
      fit_spec.theta = theta;
      QEL_ASSIGN_OR_RETURN(const GlmResult refit,
                           glm::fit_prepared(*prep, cols, negbin_family(theta), link, fit_spec, sweep, kThetaStep));
      mu = means_of(refit);
      QEL_ASSIGN_OR_RETURN(const double next, theta_ml_of(at, y, mu, w, tol_theta, spec.max_iter));
      ll_prev = ll;
      ll = loglik_of(at_ll, y, mu, w, next);
      ++count;
      d_theta = theta - next;
      theta = next;
      if (count >= spec.max_iter) break;
    }
  }
  fit_spec.theta = theta;
  // The final fit and the joint sandwich share the design of all rows; the joint sandwich
  // replaces the fit's own.
  GlmColumns with_design = cols;
  if (!cols.design) with_design.design = &*built;
  QEL_ASSIGN_OR_RETURN(GlmResult fit, glm::fit_prepared(*prep, with_design, negbin_family(theta), link, fit_spec,
                                                        sweep, {.meat = false, .keep_means = true}));
  const NegbinData data{y,         x,        w,        offset, n, k, link, cols.strata, cols.psu, cols.fpc,
                        with_design.design, &prep->blocks, prep->subset};
  QEL_ASSIGN_OR_RETURN(JointVcov joint, joint_vcov_at(data, fit.coef, theta, sweep, at));
  fit.vcov = std::move(joint.vcov_beta);
  fit.theta = theta;
  fit.theta_se = joint.theta_se;
  fit.converged = fit.converged && alternation_converged;
  return fit;
}

bool is_negbin(const GlmSpec& spec) {
  const std::string family = glm::lowercase_word(spec.family);
  return family == "negative_binomial" || family == "negativebinomial";
}

}  // namespace

frame::Result<GlmResult> fit_negbin(const GlmColumns& cols, const GlmSpec& spec, const std::vector<bool>* mask,
                                    const estimation::CalibSweep* sweep) {
  QEL_ASSIGN_OR_RETURN(const glm::Link link, glm::Link::from_str(spec.link));
  QEL_TRY(check_casts(cols));
  QEL_ASSIGN_OR_RETURN(const std::unique_ptr<glm::PreparedFit> prep, glm::prepare_fit(cols, mask));
  return fit_negbin_prepared(prep.get(), cols, spec, link, sweep);
}

frame::Result<GlmResult> fit_one(const GlmColumns& cols, const GlmSpec& spec, const std::vector<bool>* mask,
                                 const estimation::CalibSweep* sweep) {
  if (!is_negbin(spec)) return glm::fit_glm_domain(cols, spec, mask, sweep);
  if (!spec.theta) return fit_negbin(cols, spec, mask, sweep);
  GlmSpec given = spec;
  given.family = "negativebinomial";
  QEL_ASSIGN_OR_RETURN(GlmResult fit, glm::fit_glm_domain(cols, given, mask, sweep));
  fit.theta = spec.theta;
  return fit;
}

LevelFits::LevelFits(const GlmColumns& cols, const GlmSpec& spec, const estimation::CalibSweep* sweep,
                     std::span<const std::uint32_t> codes, std::uint32_t n_levels)
    : cols_(cols), spec_(spec), sweep_(sweep), estimate_theta_(is_negbin(spec) && !spec.theta) {
  // The steps of fit_one that every level takes alike, in its order; the first error is kept.
  const frame::Status common = [&]() -> frame::Status {
    if (!estimate_theta_) {
      if (is_negbin(spec)) spec_.family = "negativebinomial";
      QEL_ASSIGN_OR_RETURN(family_, glm::parse_family(spec_));
    }
    QEL_ASSIGN_OR_RETURN(link_, glm::Link::from_str(spec_.link));
    if (estimate_theta_) QEL_TRY(check_casts(cols));
    QEL_ASSIGN_OR_RETURN(frame_, glm::prepare_frame(cols));
    return {};
  }();
  if (!common) {
    common_.emplace(common.error());
    return;
  }
  const glm::FitDesign* design = cols.design && *cols.design ? &**cols.design : nullptr;
  levels_ = glm::gather_levels(*frame_, design, codes, n_levels);
}

LevelFits::~LevelFits() = default;

frame::Result<GlmResult> LevelFits::fit(std::size_t level) const {
  if (common_) return frame::fail(*common_);
  QEL_ASSIGN_OR_RETURN(const std::unique_ptr<glm::PreparedFit> prep, glm::prepare_level(*frame_, levels_, level));
  if (estimate_theta_) return fit_negbin_prepared(prep.get(), cols_, spec_, link_, sweep_);
  QEL_ASSIGN_OR_RETURN(GlmResult fit, glm::fit_prepared(*prep, cols_, family_, link_, spec_, sweep_));
  if (family_.tag == glm::Family::NegativeBinomial) fit.theta = spec_.theta;
  return fit;
}

}  // namespace qel::regression
