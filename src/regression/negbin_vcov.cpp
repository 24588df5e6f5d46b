#include "regression/negbin_vcov.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "parallel/parallel.hpp"
#include "regression/glm/rank_check.hpp"
#include "regression/glm/row_loops.hpp"

namespace qel::regression {
namespace detail {

using glm::for_rows;
using glm::RowBuffer;

frame::Result<JointVcov> joint_vcov_at(const NegbinData& d, std::span<const double> beta, double theta,
                                       const estimation::CalibSweep* sweep, AtTheta at) {
  const std::size_t n = d.n, k = d.k, p = k + 1;
  const double psi_t = numeric::special::digamma(theta), tri_t = numeric::special::trigamma(theta);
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
      numeric::special::log_batch(lg, lg, len);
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

}  // namespace detail

frame::Result<JointVcov> joint_vcov(const NegbinData& d, std::span<const double> beta, double theta,
                                    const estimation::CalibSweep* sweep) {
  return detail::joint_vcov_at(d, beta, theta, sweep, detail::AtTheta(d.y, d.w));
}

}  // namespace qel::regression
