#include "regression/negbin.hpp"

#include <cmath>
#include <limits>

#include "estimation/readers.hpp"
#include "regression/glm/crossprod.hpp"
#include "regression/glm/rank_check.hpp"
#include "regression/glm/row_loops.hpp"
#include "regression/glm/sandwich.hpp"
#include "regression/special.hpp"
#include "text/format.hpp"

namespace qel::regression {
namespace {

using glm::for_rows;
using glm::GlmColumns;
using glm::GlmResult;
using glm::GlmSpec;
using glm::sum_in_order;

double floor_mu(double mu) { return glm::floor_at(mu, 1e-10); }  // NaN gives 1e-10

// theta comes from theta_ml, which returns only finite values > 0.
glm::Family negbin_family(double theta) { return glm::Family{glm::Family::NegativeBinomial, theta}; }

frame::Result<std::vector<double>> read_or_zero(const frame::Column& c) {
  QEL_ASSIGN_OR_RETURN(const frame::Column cast, frame::cast(c, frame::DType::of(frame::TypeId::Float64)));
  QEL_ASSIGN_OR_RETURN(const frame::Float64View v, cast.f64());
  return estimation::collect_f64_or_zero(v);
}

// psi, psi' and lgamma at theta + y for the responses of the rows with w > 0. Counts (whole
// y in [0, 65536)) take each distinct value's result once per theta: the same function of the
// same argument, so bit for bit what every row would compute; other responses compute per row.
class AtTheta {
 public:
  AtTheta(std::span<const double> y, std::span<const double> w) : y_(y) {
    for (std::size_t i = 0; i < y.size(); ++i) {
      if (!(w[i] > 0.0)) continue;
      const double v = y[i];
      if (!(v >= 0.0 && v < 65536.0 && v == std::floor(v))) {
        counts_ = false;
        return;
      }
      const auto c = static_cast<std::size_t>(v);
      if (c >= present_.size()) present_.resize(c + 1, 0);
      present_[c] = 1;
    }
  }

  // lgamma(y + 1) of every row's count (independent of theta).
  void set_factorials() {
    if (!counts_) return;
    lg1_.assign(present_.size(), 0.0);
    for (std::size_t c = 0; c < present_.size(); ++c)
      if (present_[c]) lg1_[c] = special::lgamma(static_cast<double>(c) + 1.0);
  }

  void set(double theta, bool with_lgamma) {
    if (!counts_) return;
    psi_.assign(present_.size(), 0.0);
    tri_.assign(present_.size(), 0.0);
    lg_.assign(with_lgamma ? present_.size() : 0, 0.0);
    for (std::size_t c = 0; c < present_.size(); ++c) {
      if (!present_[c]) continue;
      const double x = theta + static_cast<double>(c);
      psi_[c] = special::digamma(x);
      tri_[c] = special::trigamma(x);
      if (with_lgamma) lg_[c] = special::lgamma(x);
    }
    theta_ = theta;
  }

  double psi(std::size_t i) const { return counts_ ? psi_[index(i)] : special::digamma(theta_ + y_[i]); }
  double trigamma(std::size_t i) const { return counts_ ? tri_[index(i)] : special::trigamma(theta_ + y_[i]); }
  double lgamma(std::size_t i) const { return counts_ ? lg_[index(i)] : special::lgamma(theta_ + y_[i]); }
  double lgamma_y1(std::size_t i) const { return counts_ ? lg1_[index(i)] : special::lgamma(y_[i] + 1.0); }

 private:
  std::size_t index(std::size_t i) const { return static_cast<std::size_t>(y_[i]); }
  std::span<const double> y_;
  bool counts_ = true;
  std::vector<char> present_;
  std::vector<double> psi_, tri_, lg_, lg1_;
  double theta_ = 0.0;
};

// mu from coefficients: g^-1(offset + X beta), every row.
std::vector<double> means(const glm::Link& link, std::span<const double> x, std::span<const double> offset,
                          std::span<const double> beta, std::size_t n, std::size_t k) {
  std::vector<double> mu(n);
  for_rows(n, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      double eta = offset[i];
      for (std::size_t j = 0; j < k; ++j) eta += beta[j] * x[i + j * n];
      mu[i] = link.inverse(eta);
    }
  });
  return mu;
}

double theta_ml_with(const AtTheta& proto, std::span<const double> y, std::span<const double> mu,
                     std::span<const double> w, double tol, std::uint64_t max_iter, bool& ok) {
  const std::size_t n = y.size();
  // Moment start.
  double sw = 0.0, sp = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!(w[i] > 0.0)) continue;
    const double r = y[i] / floor_mu(mu[i]) - 1.0;
    sw += w[i];
    sp += w[i] * (r * r);
  }
  if (!(sp > 0.0)) {
    ok = false;
    return 0.0;
  }
  ok = true;
  double theta = sw / sp;
  if (max_iter == 0) return theta;
  AtTheta at = proto;
  std::vector<double> us(n), is(n);
  double delta = 1.0;
  std::uint64_t it = 0;
  while (!(std::fabs(delta) <= tol)) {
    theta = std::fabs(theta);
    const double psi_t = special::digamma(theta), tri_t = special::trigamma(theta);
    const double ln_t = std::log(theta), inv_t = 1.0 / theta;
    ++it;
    at.set(theta, false);
    for_rows(n, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        if (!(w[i] > 0.0)) {
          us[i] = is[i] = 0.0;
          continue;
        }
        const double m = floor_mu(mu[i]);
        const double tm = theta + m;
        const double ty = theta + y[i];
        us[i] = w[i] * (ln_t + at.psi(i) - psi_t + 1.0 - std::log(tm) - ty / tm);
        is[i] = w[i] * (tri_t - at.trigamma(i) - inv_t + 2.0 / tm - ty / (tm * tm));
      }
    });
    // The two sums in one walk: each over the rows in order.
    double u = 0.0, info = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      u += us[i];
      info += is[i];
    }
    if (info == 0.0 || !std::isfinite(info)) break;
    delta = u / info;
    theta = theta + delta;
    if (it == max_iter) break;
  }
  return theta;
}

}  // namespace

frame::Result<double> theta_ml(std::span<const double> y, std::span<const double> mu, std::span<const double> w,
                               double tol, std::uint64_t max_iter) {
  bool ok = false;
  const double theta = theta_ml_with(AtTheta(y, w), y, mu, w, tol, max_iter, ok);
  if (!ok)
    return frame::fail(frame::Error::compute(
        "negative binomial: the Pearson statistic is zero, so theta has no moment estimate — the response does "
        "not vary around the fitted mean"));
  if (!(std::isfinite(theta) && theta > 0.0))
    return frame::fail(frame::Error::compute(
        "negative binomial: the profile likelihood in theta reached " + text::format_float(theta) +
        ". The counts are probably not overdispersed — fit family='poisson', or pass theta to fit at a known "
        "value."));
  return theta;
}

double loglik(std::span<const double> y, std::span<const double> mu, std::span<const double> w, double theta) {
  const std::size_t n = y.size();
  AtTheta at(y, w);
  at.set(theta, true);
  at.set_factorials();
  const double lg_t = special::lgamma(theta);
  const double t_ln_t = theta * std::log(theta);
  std::vector<double> terms(n);
  for_rows(n, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      if (!(w[i] > 0.0)) {
        terms[i] = 0.0;
        continue;
      }
      const double m = floor_mu(mu[i]);
      const double e = y[i] == 0.0 ? 1.0 : 0.0;
      terms[i] = w[i] * (at.lgamma(i) - lg_t - at.lgamma_y1(i) + t_ln_t + y[i] * std::log(m + e) -
                         (theta + y[i]) * std::log(theta + m));
    }
  });
  return sum_in_order(terms);
}

frame::Result<JointVcov> joint_vcov(const NegbinData& d, std::span<const double> beta, double theta,
                                    const estimation::CalibSweep* sweep) {
  const std::size_t n = d.n, k = d.k, p = k + 1;
  const double psi_t = special::digamma(theta), tri_t = special::trigamma(theta);
  const double ln_t = std::log(theta), inv_t = 1.0 / theta;
  AtTheta at(d.y, d.w);
  at.set(theta, false);
  // Per row: s (beta score factor), u (theta score), h (beta-beta curvature), c (beta-theta
  // cross term) and the theta-theta term; zero for rows that are skipped.
  std::vector<double> s(n, 0.0), u(n, 0.0), h(n, 0.0), c(n, 0.0), tt(n, 0.0);
  for_rows(n, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const double wi = d.w[i];
      if (!(wi > 0.0)) continue;
      double eta = d.offset[i];
      for (std::size_t j = 0; j < k; ++j) eta += beta[j] * d.x[i + j * n];
      const double m = floor_mu(d.link.inverse(eta));
      double g1 = 0.0, g2 = 0.0;
      d.link.derivatives(eta, m, g1, g2);
      const double yi = d.y[i];
      const double tm = theta + m, ty = theta + yi;
      const double l_mu = yi / m - ty / tm;
      const double l_mumu = ty / (tm * tm) - yi / (m * m);
      const double l_mut = (yi - m) / (tm * tm);
      s[i] = wi * l_mu * g1;
      u[i] = wi * (at.psi(i) - psi_t + ln_t + 1.0 - std::log(tm) - ty / tm);
      h[i] = wi * (g1 * g1 * l_mumu + l_mu * g2);
      c[i] = wi * g1 * l_mut;
      const double l_tt = at.trigamma(i) - tri_t + inv_t - 2.0 / tm + ty / (tm * tm);
      tt[i] = std::isfinite(l_tt) ? wi * l_tt : 0.0;
    }
  });
  // H_thth and the beta-theta sums sum_i c_i x_ij over the rows in order, in one walk.
  double h_tt = 0.0;
  std::vector<double> cross(k, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    if (!(d.w[i] > 0.0)) continue;
    if (tt[i] != 0.0) h_tt += tt[i];
    const double ci = c[i];
    if (ci == 0.0) continue;
    for (std::size_t j = 0; j < k; ++j) cross[j] += ci * d.x[i + j * n];
  }

  // A = -Hessian of the weighted log-likelihood in (beta, theta), theta last.
  std::vector<double> upper(k * k, 0.0);
  const std::vector<const double*> xcols = glm::column_pointers(d.x, n, k);
  glm::accumulate_weighted_crossprod(xcols, h, n, k, upper);
  linalg::Matrix a(static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(p));
  for (std::size_t j = 0; j < k; ++j)
    for (std::size_t l = j; l < k; ++l) {
      a(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(l)) = -upper[j * k + l];
      a(static_cast<Eigen::Index>(l), static_cast<Eigen::Index>(j)) = -upper[j * k + l];
    }
  for (std::size_t j = 0; j < k; ++j) {
    a(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(k)) = -cross[j];
    a(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(j)) = -cross[j];
  }
  a(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(k)) = -h_tt;
  QEL_ASSIGN_OR_RETURN(const linalg::Matrix b, glm::invert_matrix(a));

  // Influence values Z_ij = sum_l s_i x_il B_lj + u_i B_kj (terms of a zero B entry skipped).
  std::vector<double> z(n * p, 0.0);
  for_rows(n, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      if (!(d.w[i] > 0.0)) continue;
      for (std::size_t j = 0; j < p; ++j) {
        double acc = 0.0;
        for (std::size_t l = 0; l < k; ++l) {
          const double blj = b(static_cast<Eigen::Index>(l), static_cast<Eigen::Index>(j));
          if (blj != 0.0) acc += s[i] * d.x[i + l * n] * blj;
        }
        const double bkj = b(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(j));
        if (bkj != 0.0) acc += u[i] * bkj;
        z[i + j * n] = acc;
      }
    }
  });
  if (sweep)
    for (std::size_t j = 0; j < p; ++j) sweep->apply(std::span<double>(z.data() + j * n, n));
  std::optional<frame::Result<glm::FitDesign>> built;
  if (!d.design) built.emplace(glm::build_fit_design(d.strata, d.psu, d.fpc, n));
  const frame::Result<glm::FitDesign>& design_r = d.design ? *d.design : *built;
  if (!design_r) return frame::fail(design_r.error());
  const glm::FitDesign& design = *design_r;
  const std::vector<double> v = glm::design_vcov_of_totals(glm::ScoreColumns{glm::column_pointers(z, n, p)}, design);
  JointVcov out;
  out.vcov_beta.resize(k * k);
  for (std::size_t j = 0; j < k; ++j)
    for (std::size_t l = 0; l < k; ++l) out.vcov_beta[j * k + l] = v[j * p + l];
  out.theta_se = std::sqrt(glm::floor_at(v[k * p + k], 0.0));
  return out;
}

frame::Result<GlmResult> fit_negbin(const GlmColumns& cols, const GlmSpec& spec, const std::vector<bool>* mask,
                                    const estimation::CalibSweep* sweep) {
  QEL_ASSIGN_OR_RETURN(const glm::Link link, glm::Link::from_str(spec.link));
  // Materialised inputs: missing values as 0; w is 0 outside the domain and where not > 0.
  QEL_ASSIGN_OR_RETURN(const std::vector<double> y, read_or_zero(*cols.y));
  const std::size_t n = y.size(), k = cols.x.size();
  std::vector<double> x(n * k, 0.0);
  for (std::size_t j = 0; j < k; ++j) {
    QEL_ASSIGN_OR_RETURN(const std::vector<double> xj, read_or_zero(*cols.x[j]));
    std::copy(xj.begin(), xj.begin() + static_cast<std::ptrdiff_t>(std::min(n, xj.size())), x.begin() + j * n);
  }
  QEL_ASSIGN_OR_RETURN(std::vector<double> w, read_or_zero(*cols.w));
  w.resize(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const bool in = !mask || (i < mask->size() && (*mask)[i]);
    if (!in || !(w[i] > 0.0)) w[i] = 0.0;
  }
  std::vector<double> offset(n, 0.0);
  if (cols.offset) {
    QEL_ASSIGN_OR_RETURN(offset, read_or_zero(*cols.offset));
    offset.resize(n, 0.0);
  }

  // Every fit below is of the same columns and domain: they are checked and read once.
  QEL_ASSIGN_OR_RETURN(const std::unique_ptr<glm::PreparedFit> prep, glm::prepare_fit(cols, mask));
  GlmSpec fit_spec{"poisson", spec.link, std::nullopt, spec.tol, spec.max_iter};
  QEL_ASSIGN_OR_RETURN(const GlmResult start,
                       glm::fit_prepared(*prep, cols, glm::Family{glm::Family::Poisson}, link, fit_spec, sweep, false));
  // A negative count would send psi(theta + y) down an endless recurrence.
  for (std::size_t i = 0; i < n; ++i)
    if (w[i] > 0.0 && y[i] < 0.0)
      return frame::fail(frame::Error::compute("negative binomial: response column '" + cols.y->name() +
                                               "' contains a negative value at row " + std::to_string(i)));

  std::vector<double> mu = means(link, x, offset, start.coef, n, k);
  const double tol_theta = glm::floor_at(spec.tol, 1e-14);
  QEL_ASSIGN_OR_RETURN(double theta, theta_ml(y, mu, w, tol_theta, spec.max_iter));
  double ll = loglik(y, mu, w, theta);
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
                           glm::fit_prepared(*prep, cols, negbin_family(theta), link, fit_spec, sweep, false));
      mu = means(link, x, offset, refit.coef, n, k);
      QEL_ASSIGN_OR_RETURN(const double next, theta_ml(y, mu, w, tol_theta, spec.max_iter));
      ll_prev = ll;
      ll = loglik(y, mu, w, next);
      ++count;
      d_theta = theta - next;
      theta = next;
      if (count >= spec.max_iter) break;
    }
  }
  fit_spec.theta = theta;
  // The final fit and the joint sandwich share the design of all rows.
  std::optional<frame::Result<glm::FitDesign>> built;
  GlmColumns with_design = cols;
  if (!cols.design) {
    built.emplace(glm::fit_design_of(cols, n));
    with_design.design = &*built;
  }
  QEL_ASSIGN_OR_RETURN(GlmResult fit,
                       glm::fit_prepared(*prep, with_design, negbin_family(theta), link, fit_spec, sweep, true));
  const NegbinData data{y, x, w, offset, n, k, link, cols.strata, cols.psu, cols.fpc, with_design.design};
  QEL_ASSIGN_OR_RETURN(JointVcov joint, joint_vcov(data, fit.coef, theta, sweep));
  fit.vcov = std::move(joint.vcov_beta);
  fit.theta = theta;
  fit.theta_se = joint.theta_se;
  fit.converged = fit.converged && alternation_converged;
  return fit;
}

frame::Result<GlmResult> fit_one(const GlmColumns& cols, const GlmSpec& spec, const std::vector<bool>* mask,
                                 const estimation::CalibSweep* sweep) {
  const std::string family = glm::lowercase_word(spec.family);
  if (family != "negative_binomial" && family != "negativebinomial")
    return glm::fit_glm_domain(cols, spec, mask, sweep, true);
  if (!spec.theta) return fit_negbin(cols, spec, mask, sweep);
  GlmSpec given = spec;
  given.family = "negativebinomial";
  QEL_ASSIGN_OR_RETURN(GlmResult fit, glm::fit_glm_domain(cols, given, mask, sweep, true));
  fit.theta = spec.theta;
  return fit;
}

}  // namespace qel::regression
