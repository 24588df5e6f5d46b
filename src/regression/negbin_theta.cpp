/*
 * Estimates the negative binomial theta by Newton steps on its profile likelihood from a moment
 * start, and evaluates the log-likelihood at a given theta. Both walk the rows in blocks of
 * kBlock, take logarithms in batches, and read psi, psi' and lgamma at theta + y from an AtTheta
 * whose per-count tables are refilled on a private copy for each theta. theta_ml_with returns the
 * raw estimate and an ok flag, and theta_ml_of turns a missing moment start or a non-finite or
 * non-positive result into errors. theta_ml and loglik build their own AtTheta.
 */
#include "regression/negbin_theta.hpp"

#include <algorithm>
#include <array>

#include "text/format.hpp"

namespace qel::regression {
namespace detail {
namespace {

using glm::fold_ranges_through;
using glm::fold_rows_through;

// ok is false only when the moment start has no positive denominator; the 0 returned then is not
// an estimate.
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
  // A Pearson sum that is zero or NaN leaves no moment start.
  if (!(sp > 0.0)) {
    ok = false;
    return 0.0;
  }
  ok = true;
  // For two rows of weight 1 with y = 0 and 4 and mu = 2, r is -1 and 1, so sw = 2, sp = 2 and
  // theta starts at 1.
  double theta = sw / sp;
  if (max_iter == 0) return theta;
  // The copy lets set refill the per-count tables at every step while proto stays const.
  AtTheta at = proto;
  double delta = 1.0;
  std::uint64_t it = 0;
  // delta starts at 1, so a tol of 1 or more returns the moment start; otherwise at least one step
  // is taken.
  while (!(std::fabs(delta) <= tol)) {
    // A step that overshot below zero is reflected back to a positive theta before psi and the
    // logarithm are taken.
    theta = std::fabs(theta);
    const double psi_t = numeric::special::digamma(theta), tri_t = numeric::special::trigamma(theta);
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
            numeric::special::log_batch(tm, lg, len);
            at.psi_and_trigamma(b, len, w.data(), ps, tr);
            // Both terms formed for every row and then picked (0 where w is not > 0).
            double* vb = v + 2 * (b - lo);
            for (std::size_t t = 0; t < len; ++t) {
              const double wi = w[b + t];
              const double score = wi * (ln_t + ps[t] - psi_t + 1.0 - lg[t] - q1[t]);
              const double info = wi * (tri_t - tr[t] - inv_t + q2[t] - q3[t]);
              // Picking rather than multiplying keeps a non-finite term of a row with zero weight
              // from turning the sum into NaN.
              vb[2 * t] = wi > 0.0 ? score : 0.0;
              vb[2 * t + 1] = wi > 0.0 ? info : 0.0;
            }
          }
        },
        [&](std::size_t, const double* ui, std::array<double, 2>& s) {
          s[0] += ui[0];
          s[1] += ui[1];
        });
    // A zero or non-finite information stops the search at the current theta.
    if (info == 0.0 || !std::isfinite(info)) break;
    // info is minus the derivative of U, so theta + U/info is the Newton step toward U = 0.
    delta = u / info;
    theta = theta + delta;
    if (it == max_iter) break;
  }
  return theta;
}

}  // namespace

frame::Result<double> theta_ml_of(const AtTheta& at, std::span<const double> y, std::span<const double> mu,
                                  std::span<const double> w, double tol, std::uint64_t max_iter) {
  bool ok = false;
  const double theta = theta_ml_with(at, y, mu, w, tol, max_iter, ok);
  if (!ok)
    return frame::fail(frame::Error::compute(
        "negative binomial: the Pearson statistic is zero, so theta has no moment estimate — the response does "
        "not vary around the fitted mean"));
  // The last step is not reflected, so a theta at or below zero, or one gone non-finite, reaches
  // this check.
  if (!(std::isfinite(theta) && theta > 0.0))
    return frame::fail(frame::Error::compute(
        "negative binomial: the profile likelihood in theta reached " + text::format_float(theta) +
        ". The counts are probably not overdispersed — fit family='poisson', or pass theta to fit at a known "
        "value."));
  return theta;
}

double loglik_of(const AtTheta& with_factorials, std::span<const double> y, std::span<const double> mu,
                 std::span<const double> w, double theta) {
  const std::size_t n = y.size();
  // set_factorials must already have been called on the caller's AtTheta, since lgamma_y1 reads
  // that table for counts; set adds the lgamma table for this theta.
  AtTheta at = with_factorials;
  at.set(theta, true);
  const double lg_t = numeric::special::lgamma(theta);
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
            // Adding 1 where y = 0 keeps the logarithm's argument at least 1 there, where its
            // product with y must be 0.
            a[t] = m + (y[b + t] == 0.0 ? 1.0 : 0.0);
            a[kBlock + t] = theta + m;
          }
          numeric::special::log_batch(a, a, len);
          numeric::special::log_batch(a + kBlock, a + kBlock, len);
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

}  // namespace detail

frame::Result<double> theta_ml(std::span<const double> y, std::span<const double> mu, std::span<const double> w,
                               double tol, std::uint64_t max_iter) {
  // No factorials are set, since the search never reads lgamma(y + 1).
  return detail::theta_ml_of(detail::AtTheta(y, w), y, mu, w, tol, max_iter);
}

double loglik(std::span<const double> y, std::span<const double> mu, std::span<const double> w, double theta) {
  detail::AtTheta at(y, w);
  // Filled here because loglik_of reads lgamma_y1 for every row with w > 0.
  at.set_factorials();
  return detail::loglik_of(at, y, mu, w, theta);
}

}  // namespace qel::regression
