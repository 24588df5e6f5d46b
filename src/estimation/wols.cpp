/*
 * Fits weighted least squares through the normal equations and turns per-row influence values into
 * design-based standard errors. fit_wols adds X'WX and X'Wy over the rows whose weight is not at
 * or below zero, solves for the coefficients, then solves k more systems for the columns of the
 * inverse and builds each row's influence row from its residual. influence_se reads that n x k
 * row-major influence buffer column by column, multiplies by the weights, applies the sweep when
 * given and passes each column to the Taylor variance over the design columns.
 */
#include "estimation/wols.hpp"

#include <cmath>
#include <limits>

#include "estimation/taylor/variance.hpp"
#include "linalg/solver.hpp"

namespace qel::estimation {

std::expected<WolsResult, std::string> fit_wols(std::span<const double> y, std::span<const double> x,
                                                std::span<const double> w, std::size_t n, std::size_t k) {
  if (n == 0 || k == 0) return std::unexpected(std::string("Empty data or no predictors"));
  // The division test comes first so that n * k cannot wrap in the size test; with n = 10 and k =
  // 3, x must hold at least 30 values.
  if (n > std::numeric_limits<std::size_t>::max() / k || y.size() < n || w.size() < n || x.size() < n * k)
    return std::unexpected(std::string("inputs do not match n and k"));

  // Normal equations over the rows with a positive (or NaN) weight; g_j = w_i x_ij.
  std::vector<double> xtwx(k * k, 0.0), xtwy(k, 0.0), g(k);
  for (std::size_t i = 0; i < n; ++i) {
    const double wi = w[i];
    // A NaN weight fails this test too, so its row is added into the sums.
    if (wi <= 0) continue;
    const double* xi = x.data() + i * k;
    for (std::size_t j = 0; j < k; ++j) g[j] = wi * xi[j];
    for (std::size_t j = 0; j < k; ++j) {
      xtwy[j] += y[i] * g[j];
      xtwx[j * k + j] += xi[j] * g[j];
      // Only the entries above the diagonal are computed, and each is mirrored; with k = 2 one
      // product g0 * x1 goes to both [0][1] and [1][0].
      for (std::size_t l = j + 1; l < k; ++l) {
        const double p = g[j] * xi[l];
        xtwx[j * k + l] += p;
        xtwx[l * k + j] += p;
      }
    }
  }

  auto beta = linalg::solve_kxk(xtwx, xtwy, k);
  if (!beta) return std::unexpected(std::string("Singular X'WX matrix"));

  WolsResult r;
  r.coef = std::move(*beta);
  r.fitted.resize(n);
  r.resid.resize(n);
  // Fitted values and residuals cover every row, including those left out of the fit by their
  // weight.
  for (std::size_t i = 0; i < n; ++i) {
    const double* xi = x.data() + i * k;
    double f = 0.0;
    for (std::size_t j = 0; j < k; ++j) f += xi[j] * r.coef[j];
    r.fitted[i] = f;
    r.resid[i] = y[i] - f;
  }

  // Column c of the inverse solves X'WX v = e_c.
  r.xtwx_inv.assign(k * k, 0.0);
  std::vector<double> e(k, 0.0);
  for (std::size_t c = 0; c < k; ++c) {
    e[c] = 1.0;
    const auto v = linalg::solve_kxk(xtwx, e, k);
    // Resetting the entry keeps e a unit vector for the next column's solve.
    e[c] = 0.0;
    if (!v) return std::unexpected(std::string("Cannot invert X'WX"));
    for (std::size_t j = 0; j < k; ++j) r.xtwx_inv[j * k + c] = (*v)[j];
  }

  r.influence.assign(n * k, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double* xi = x.data() + i * k;
    for (std::size_t c = 0; c < k; ++c) {
      double s = 0.0;
      // influence_ic = resid_i * sum_j x_ij * inv[j][c], the residual times row i of X times
      // column c of the inverse.
      for (std::size_t j = 0; j < k; ++j) s += (r.resid[i] * xi[j]) * r.xtwx_inv[j * k + c];
      r.influence[i * k + c] = s;
    }
  }
  r.n_rows = n;
  r.n_coef = k;
  return r;
}

frame::Result<std::vector<double>> influence_se(std::span<const double> influence, std::span<const double> w,
                                                std::size_t n, std::size_t k, const frame::Column* strata,
                                                const frame::Column* psu, const frame::Column* ssu,
                                                const frame::Float64View* fpc, const frame::Float64View* fpc_ssu,
                                                const std::optional<std::string>& singleton_method,
                                                const estimation::CalibSweep* sweep) {
  // With k = 0 the check is skipped and an empty vector comes back.
  if (k != 0 && (n > std::numeric_limits<std::size_t>::max() / k || influence.size() < n * k || w.size() < n))
    return frame::fail(frame::Error::compute("inputs do not match n and k"));
  std::vector<double> se(k);
  for (std::size_t j = 0; j < k; ++j) {
    std::vector<double> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = influence[i * k + j] * w[i];
    if (sweep) sweep->apply(s);
    // Each coefficient's weighted score is wrapped in a one-off Float64 column because the
    // variance takes a Float64View.
    const frame::Column col = frame::f64_column("infn", std::move(s));
    QEL_ASSIGN_OR_RETURN(const frame::Float64View view, col.f64());
    QEL_ASSIGN_OR_RETURN(const double v,
                         estimation::taylor::taylor_variance(view, strata, psu, ssu, fpc, fpc_ssu, singleton_method));
    // A variance at or below zero, or NaN, gives a standard error of 0 instead of a NaN square
    // root.
    se[j] = v > 0 ? std::sqrt(v) : 0.0;
  }
  return se;
}

}  // namespace qel::estimation
