#include "regression/negbin.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "parallel/parallel.hpp"
#include "regression/glm/crossprod.hpp"
#include "regression/glm/rank_check.hpp"
#include "regression/glm/row_loops.hpp"
#include "regression/glm/sandwich.hpp"
#include "regression/special.hpp"
#include "text/format.hpp"

namespace qel::regression {
namespace {

using glm::fold_ranges_through;
using glm::fold_rows_through;
using glm::for_rows;
using glm::RowBuffer;
using glm::GlmColumns;
using glm::GlmResult;
using glm::GlmSpec;

double floor_mu(double mu) { return glm::floor_at(mu, 1e-10); }  // NaN gives 1e-10

// Rows whose logarithms and exponentials are formed together.
constexpr std::size_t kBlock = 256;
static_assert(kBlock <= glm::kDevianceBlock);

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

// psi, psi' and lgamma at theta + y for the responses of the rows with w > 0. Counts (whole
// y in [0, 65536)) take each distinct value's result once per theta: the same function of the
// same argument, so bit for bit what every row would compute; other responses compute per row.
class AtTheta {
 public:
  // The counts present, each range of rows looked at in parallel.
  AtTheta(std::span<const double> y, std::span<const double> w) : y_(y) {
    const std::size_t n = y.size(), n_tasks = (n + glm::kTaskRows - 1) / glm::kTaskRows;
    std::vector<std::vector<char>> seen(n_tasks);
    std::vector<char> whole(n_tasks, 1);
    parallel::for_fixed_blocks(n, glm::kTaskRows, [&](std::size_t t, std::size_t lo, std::size_t hi) {
      std::vector<char>& p = seen[t];
      for (std::size_t i = lo; i < hi; ++i) {
        if (!(w[i] > 0.0)) continue;
        const double v = y[i];
        if (!(v >= 0.0 && v < 65536.0 && v == std::floor(v))) return void(whole[t] = 0);
        const auto c = static_cast<std::size_t>(v);
        if (c >= p.size()) p.resize(c + 1, 0);
        p[c] = 1;
      }
    });
    for (std::size_t t = 0; t < n_tasks; ++t) {
      if (!whole[t]) {
        counts_ = false;
        present_.clear();
        return;
      }
      if (seen[t].size() > present_.size()) present_.resize(seen[t].size(), 0);
      for (std::size_t c = 0; c < seen[t].size(); ++c) present_[c] |= seen[t][c];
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
    theta_ = theta;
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
  }

  // psi and psi' at theta + y of the rows [b, b + len), 0 for those whose w is not > 0.
  void psi_and_trigamma(std::size_t b, std::size_t len, const double* w, double* psi, double* tri) const {
    const double* ps = psi_.data();
    const double* tr = tri_.data();
    for (std::size_t t = 0; t < len; ++t) {
      const std::size_t i = b + t;
      if (!(w[i] > 0.0)) {
        psi[t] = tri[t] = 0.0;
      } else if (counts_) {
        psi[t] = ps[index(i)];
        tri[t] = tr[index(i)];
      } else {
        psi[t] = special::digamma(theta_ + y_[i]);
        tri[t] = special::trigamma(theta_ + y_[i]);
      }
    }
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

// eta = offset + X beta of the rows [b, b + len), every term added in order (no offset: 0).
void linear_predictors(std::span<const double* const> x, const double* offset, std::span<const double> beta,
                       std::size_t b, std::size_t len, double* eta) {
  for (std::size_t t = 0; t < len; ++t) {
    double e = offset ? offset[b + t] : 0.0;
    for (std::size_t j = 0; j < x.size(); ++j) e += beta[j] * x[j][b + t];
    eta[t] = e;
  }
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

double theta_ml_with(const AtTheta& proto, std::span<const double> y, std::span<const double> mu,
                     std::span<const double> w, double tol, std::uint64_t max_iter, bool& ok) {
  const std::size_t n = y.size();
  // Moment start: w (y/m - 1)^2 of every row, and both sums over the rows in order.
  const auto [sw, sp] = fold_rows_through<1, 2>(
      n,
      [&](std::size_t i, double* q) {
        if (!(w[i] > 0.0)) return;
        const double r = y[i] / floor_mu(mu[i]) - 1.0;
        q[0] = w[i] * (r * r);
      },
      [&](std::size_t i, const double* q, std::array<double, 2>& s) {
        if (!(w[i] > 0.0)) return;
        s[0] += w[i];
        s[1] += q[0];
      });
  if (!(sp > 0.0)) {
    ok = false;
    return 0.0;
  }
  ok = true;
  double theta = sw / sp;
  if (max_iter == 0) return theta;
  AtTheta at = proto;
  double delta = 1.0;
  std::uint64_t it = 0;
  while (!(std::fabs(delta) <= tol)) {
    theta = std::fabs(theta);
    const double psi_t = special::digamma(theta), tri_t = special::trigamma(theta);
    const double ln_t = std::log(theta), inv_t = 1.0 / theta;
    ++it;
    at.set(theta, false);
    // The score and information of a row side by side, a block of rows at a time: its
    // quotients and logarithms first, each over the whole block; then the two sums in one walk,
    // each over the rows in order.
    const auto [u, info] = fold_ranges_through<2, 2>(
        n,
        [&](std::size_t lo, std::size_t hi, double* v) {
          double tm[kBlock], lg[kBlock], q1[kBlock], q2[kBlock], q3[kBlock], ps[kBlock], tr[kBlock];
          for (std::size_t b = lo; b < hi; b += kBlock) {
            const std::size_t len = std::min(kBlock, hi - b);
            for (std::size_t t = 0; t < len; ++t) {
              const double tmt = theta + floor_mu(mu[b + t]);
              const double ty = theta + y[b + t];
              tm[t] = tmt;
              q1[t] = ty / tmt;
              q2[t] = 2.0 / tmt;
              q3[t] = ty / (tmt * tmt);
            }
            special::log_batch(tm, lg, len);
            at.psi_and_trigamma(b, len, w.data(), ps, tr);
            // Both terms formed for every row and then picked (0 where w is not > 0).
            double* vb = v + 2 * (b - lo);
            for (std::size_t t = 0; t < len; ++t) {
              const double wi = w[b + t];
              const double score = wi * (ln_t + ps[t] - psi_t + 1.0 - lg[t] - q1[t]);
              const double info = wi * (tri_t - tr[t] - inv_t + q2[t] - q3[t]);
              vb[2 * t] = wi > 0.0 ? score : 0.0;
              vb[2 * t + 1] = wi > 0.0 ? info : 0.0;
            }
          }
        },
        [&](std::size_t, const double* ui, std::array<double, 2>& s) {
          s[0] += ui[0];
          s[1] += ui[1];
        });
    if (info == 0.0 || !std::isfinite(info)) break;
    delta = u / info;
    theta = theta + delta;
    if (it == max_iter) break;
  }
  return theta;
}

frame::Result<double> theta_ml_of(const AtTheta& at, std::span<const double> y, std::span<const double> mu,
                                  std::span<const double> w, double tol, std::uint64_t max_iter) {
  bool ok = false;
  const double theta = theta_ml_with(at, y, mu, w, tol, max_iter, ok);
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

// `with_factorials`: an AtTheta whose factorials are set.
double loglik_of(const AtTheta& with_factorials, std::span<const double> y, std::span<const double> mu,
                 std::span<const double> w, double theta) {
  const std::size_t n = y.size();
  AtTheta at = with_factorials;
  at.set(theta, true);
  const double lg_t = special::lgamma(theta);
  const double t_ln_t = theta * std::log(theta);
  // A block of rows at a time: ln(m + e) and ln(theta + m) of the block first, then the terms.
  return fold_ranges_through<1, 1>(
      n,
      [&](std::size_t lo, std::size_t hi, double* v) {
        double a[2 * kBlock];
        for (std::size_t b = lo; b < hi; b += kBlock) {
          const std::size_t len = std::min(kBlock, hi - b);
          for (std::size_t t = 0; t < len; ++t) {
            const double m = floor_mu(mu[b + t]);
            a[t] = m + (y[b + t] == 0.0 ? 1.0 : 0.0);
            a[kBlock + t] = theta + m;
          }
          special::log_batch(a, a, len);
          special::log_batch(a + kBlock, a + kBlock, len);
          for (std::size_t t = 0; t < len; ++t) {
            const std::size_t i = b + t;
            v[i - lo] = w[i] > 0.0 ? w[i] * (at.lgamma(i) - lg_t - at.lgamma_y1(i) + t_ln_t + y[i] * a[t] -
                                             (theta + y[i]) * a[kBlock + t])
                                   : 0.0;
          }
        }
      },
      [&](std::size_t, const double* term, std::array<double, 1>& s) { s[0] += term[0]; })[0];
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

}  // namespace

frame::Result<double> theta_ml(std::span<const double> y, std::span<const double> mu, std::span<const double> w,
                               double tol, std::uint64_t max_iter) {
  return theta_ml_of(AtTheta(y, w), y, mu, w, tol, max_iter);
}

double loglik(std::span<const double> y, std::span<const double> mu, std::span<const double> w, double theta) {
  AtTheta at(y, w);
  at.set_factorials();
  return loglik_of(at, y, mu, w, theta);
}

namespace {

// joint_vcov with the functions at theta + y of the rows of d.
frame::Result<JointVcov> joint_vcov_at(const NegbinData& d, std::span<const double> beta, double theta,
                                       const estimation::CalibSweep* sweep, AtTheta at) {
  const std::size_t n = d.n, k = d.k, p = k + 1;
  const double psi_t = special::digamma(theta), tri_t = special::trigamma(theta);
  const double ln_t = std::log(theta), inv_t = 1.0 / theta;
  at.set(theta, false);
  // Per row: s (beta score factor), u (theta score), h (beta-beta curvature), c (beta-theta
  // cross term) and the theta-theta term; zero for rows that are skipped.
  RowBuffer<double> s(n), u(n), h(n), c(n), tt(n);
  // A block of rows at a time: the linear predictors, their means and ln(theta + m) over the
  // block first, then each row's terms.
  for_rows(n, [&](std::size_t lo, std::size_t hi) {
    double eta[kBlock], mb[kBlock], lg[kBlock];
    for (std::size_t b = lo; b < hi; b += kBlock) {
      const std::size_t len = std::min(kBlock, hi - b);
      linear_predictors(d.x, d.offset, beta, b, len, eta);
      d.link.inverses(eta, len, mb);
      for (std::size_t t = 0; t < len; ++t) {
        mb[t] = floor_mu(mb[t]);
        lg[t] = theta + mb[t];
      }
      special::log_batch(lg, lg, len);
      for (std::size_t t = 0; t < len; ++t) {
        const std::size_t i = b + t;
        const double wi = d.w[i];
        if (!(wi > 0.0)) {
          s[i] = u[i] = h[i] = c[i] = tt[i] = 0.0;
          continue;
        }
        const double m = mb[t];
        double g1 = 0.0, g2 = 0.0;
        d.link.derivatives(eta[t], m, g1, g2);
        const double yi = d.y[i];
        const double tm = theta + m, ty = theta + yi;
        const double l_mu = yi / m - ty / tm;
        const double l_mumu = ty / (tm * tm) - yi / (m * m);
        const double l_mut = (yi - m) / (tm * tm);
        s[i] = wi * l_mu * g1;
        u[i] = wi * (at.psi(i) - psi_t + ln_t + 1.0 - lg[t] - ty / tm);
        h[i] = wi * (g1 * g1 * l_mumu + l_mu * g2);
        c[i] = wi * g1 * l_mut;
        const double l_tt = at.trigamma(i) - tri_t + inv_t - 2.0 / tm + ty / (tm * tm);
        tt[i] = std::isfinite(l_tt) ? wi * l_tt : 0.0;
      }
    }
  });
  // The beta-theta sums sum_i c_i x_ij (j < k) and H_thth (at k), each over the rows in order,
  // one task each.
  std::vector<double> sums(p, 0.0);
  parallel::for_fixed_blocks(p, 1, [&](std::size_t j, std::size_t, std::size_t) {
    double acc = 0.0;
    if (j == k) {
      for (std::size_t i = 0; i < n; ++i)
        if (d.w[i] > 0.0 && tt[i] != 0.0) acc += tt[i];
    } else {
      const double* xj = d.x[j];
      for (std::size_t i = 0; i < n; ++i) {
        if (!(d.w[i] > 0.0)) continue;
        const double ci = c[i];
        if (ci != 0.0) acc += ci * xj[i];
      }
    }
    sums[j] = acc;
  });

  // A = -Hessian of the weighted log-likelihood in (beta, theta), theta last.
  std::vector<double> upper(k * k, 0.0);
  glm::accumulate_weighted_crossprod(d.x, h, d.blocks ? *d.blocks : glm::RowBlocks(n), k, upper);
  linalg::Matrix a(static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(p));
  for (std::size_t j = 0; j < k; ++j)
    for (std::size_t l = j; l < k; ++l) {
      a(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(l)) = -upper[j * k + l];
      a(static_cast<Eigen::Index>(l), static_cast<Eigen::Index>(j)) = -upper[j * k + l];
    }
  for (std::size_t j = 0; j < k; ++j) {
    a(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(k)) = -sums[j];
    a(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(j)) = -sums[j];
  }
  a(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(k)) = -sums[k];
  QEL_ASSIGN_OR_RETURN(const linalg::Matrix b, glm::invert_matrix(a));

  // Influence values Z_ij = sum_l s_i x_il B_lj + u_i B_kj (terms of a zero B entry skipped),
  // 0 on the rows that are skipped; by blocks of rows, each row's terms added in that order.
  std::vector<double> bt(p * p);  // column j of B at bt[j * p ..]
  for (std::size_t j = 0; j < p; ++j)
    for (std::size_t l = 0; l < p; ++l) bt[j * p + l] = b(static_cast<Eigen::Index>(l), static_cast<Eigen::Index>(j));
  RowBuffer<double> z(n * p);
  for_rows(n, [&](std::size_t lo, std::size_t hi) {
    constexpr std::size_t kRows = glm::kCrossprodBlock;
    double acc[kRows];
    for (std::size_t r0 = lo; r0 < hi; r0 += kRows) {
      const std::size_t m = std::min(kRows, hi - r0);
      const double* sb = s.data() + r0;
      for (std::size_t j = 0; j < p; ++j) {
        for (std::size_t t = 0; t < m; ++t) acc[t] = 0.0;
        for (std::size_t l = 0; l < k; ++l) {
          const double blj = bt[j * p + l];
          if (blj == 0.0) continue;
          const double* xl = d.x[l] + r0;
          for (std::size_t t = 0; t < m; ++t) acc[t] += sb[t] * xl[t] * blj;
        }
        const double bkj = bt[j * p + k];
        if (bkj != 0.0) {
          const double* ub = u.data() + r0;
          for (std::size_t t = 0; t < m; ++t) acc[t] += ub[t] * bkj;
        }
        double* zj = z.data() + j * n + r0;
        for (std::size_t t = 0; t < m; ++t) zj[t] = d.w[r0 + t] > 0.0 ? acc[t] : 0.0;
      }
    }
  });
  std::optional<frame::Result<glm::FitDesign>> built;
  if (!d.design) built.emplace(glm::build_fit_design(d.strata, d.psu, d.fpc, n));
  const frame::Result<glm::FitDesign>& design_r = d.design ? *d.design : *built;
  if (!design_r) return frame::fail(design_r.error());
  const glm::FitDesign& design = *design_r;
  std::vector<double> v;
  if (sweep && !d.subset.frame_rows.empty()) {
    // The sweep calibrates the influence values of every row of the frame, 0 outside the subset.
    const std::size_t nf = design.n;
    std::vector<double> zf(nf * p, 0.0);
    for (std::size_t j = 0; j < p; ++j)
      for (std::size_t i = 0; i < n; ++i) zf[d.subset.frame_rows[i] + j * nf] = z[i + j * n];
    for (std::size_t j = 0; j < p; ++j) sweep->apply(std::span<double>(zf.data() + j * nf, nf));
    v = glm::design_vcov_of_totals(glm::ScoreColumns{glm::column_pointers(zf, nf, p)}, design);
  } else {
    if (sweep)
      for (std::size_t j = 0; j < p; ++j) sweep->apply(std::span<double>(z.data() + j * n, n));
    v = glm::design_vcov_of_subset(
        glm::ScoreColumns{glm::column_pointers(std::span<const double>(z.data(), n * p), n, p)}, design, d.subset);
  }
  JointVcov out;
  out.vcov_beta.resize(k * k);
  for (std::size_t j = 0; j < k; ++j)
    for (std::size_t l = 0; l < k; ++l) out.vcov_beta[j * k + l] = v[j * p + l];
  out.theta_se = std::sqrt(glm::floor_at(v[k * p + k], 0.0));
  return out;
}

}  // namespace

frame::Result<JointVcov> joint_vcov(const NegbinData& d, std::span<const double> beta, double theta,
                                    const estimation::CalibSweep* sweep) {
  return joint_vcov_at(d, beta, theta, sweep, AtTheta(d.y, d.w));
}

namespace {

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
