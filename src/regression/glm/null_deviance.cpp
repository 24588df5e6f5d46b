// The deviance of the null model, the intercept-only fit of the counted rows: d(y, ybar) without
// an offset, its own IRLS with one.
#include "regression/glm/null_deviance.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "parallel/parallel.hpp"
#include "regression/glm/row_loops.hpp"

namespace qel::regression::glm {

double null_deviance_plain(const IrlsData& d) {
  // w and w y of the rows that enter formed in parallel (0 for the others: a weight that enters
  // is > 0 or NaN, never 0), summed over the rows in order.
  const auto [sw, swy] = fold_rows_through<2, 2>(
      d.n,
      [&](std::size_t i, double* v) {
        const double wi = d.weight(i);
        const bool enters = d.domain(i) && !(wi <= 0.0);
        v[0] = enters ? wi : 0.0;
        v[1] = enters ? wi * d.y[i] : 0.0;
      },
      [&](std::size_t, const double* v, std::array<double, 2>& s) {
        if (v[0] != 0.0) {
          s[0] += v[0];
          s[1] += v[1];
        }
      });
  const double ybar = sw > 0.0 ? swy / sw : 0.0;
  const bool in_units = means_in_units(d.family, d.link);
  double dev = 0.0;
  const std::size_t n_tasks = (d.n + kTaskRows - 1) / kTaskRows;
  BlockBuffers pool(std::min(d.n, kTaskRows));
  std::vector<double*> terms_of(n_tasks, nullptr);
  parallel::for_fixed_blocks_consumed_in_order(
      d.n, kTaskRows,
      [&](std::size_t t, std::size_t lo, std::size_t hi) {
        // d(y, ybar) is a function of y alone here: a response value met again in the block
        // (counts, 0/1 outcomes) takes the value computed at its first row.
        RecentValues recent;
        double* term = pool.take();
        terms_of[t] = term;
        const auto dev_at = [&](double y) { return d.family.unit_deviance(y, ybar, in_units); };
        for (std::size_t i = lo; i < hi; ++i) {
          const double wi = d.weight(i);
          term[i - lo] = !d.domain(i) || wi <= 0.0 ? 0.0 : wi * recent.get(d.y[i], dev_at);
        }
      },
      [&](std::size_t t, std::size_t lo, std::size_t hi) {
        dev = sum_in_order(std::span<const double>(terms_of[t], hi - lo), dev);
        pool.give(terms_of[t]);
      });
  return dev;
}


double null_intercept_start(const IrlsData& d, std::span<const std::uint8_t> counted) {
  double sw = 0.0, swy = 0.0, swo = 0.0;
  for (std::size_t i = 0; i < d.n; ++i) {
    if (!counted[i]) continue;
    const double wi = d.weight(i);
    sw += wi;
    swy += wi * d.y[i];
    swo += wi * d.off(i);
  }
  if (!(sw > 0.0)) return 0.0;
  double mu = swy / sw;
  // A mean outside the open range of the family's means (no event or all events, no count, no
  // positive response) is moved inside as a response there is moved for the starting means,
  // weighing as much as all the rows together.
  const Family::Tag f = d.family.tag;
  const bool edge = f == Family::Binomial ? !(mu > 0.0 && mu < 1.0) : f != Family::Gaussian && !(mu > 0.0);
  const bool in_units = means_in_units(d.family, d.link);
  if (edge) mu = d.family.initial_mu(mu, sw, in_units);
  const double alpha = d.link.link(mu, in_units) - swo / sw;
  return std::isfinite(alpha) ? alpha : 0.0;
}

namespace {

// The outcome of one search for the intercept of the null model: its deviance (none when the
// search met no finite one) and whether the stopping rule ended it, as against the step limit
// or a step without working weight.
struct NullSearch {
  double deviance = 0.0;
  bool has_deviance = false;
  bool converged = false;
};

NullSearch search_null_intercept(const IrlsData& d, std::span<const std::uint8_t> counted, double alpha, double tol,
                                 std::uint64_t max_iter) {
  double d_prev = std::numeric_limits<double>::infinity();
  const bool in_units = means_in_units(d.family, d.link);
  for (std::uint64_t it = 1;; ++it) {
    // Kahan sums of W and W z over the counted rows, in row order.
    double sw = 0.0, cw = 0.0, swz = 0.0, cz = 0.0;
    for (std::size_t i = 0; i < d.n; ++i) {
      if (!counted[i]) continue;
      const double eta = alpha + d.off(i);
      const double mu = d.link.inverse(eta, in_units);
      const double g = d.link.mu_eta(eta, mu);
      const double gf = working_divisor(in_units, g);
      const double wi = d.weight(i) * (g * g) / working_variance(d.family, in_units, mu);
      // The working values' cut (for means in units, none but at 0).
      if (in_units ? wi == 0.0 : std::fabs(wi) < 1e-18) continue;
      // z from alpha, or from the linear predictor of the row's mean where that is not eta.
      const double from = working_eta(d.family, d.link, eta);
      const double zi = (from == eta ? alpha : from - d.off(i)) + (d.y[i] - mu) / gf;
      double yk = wi - cw;
      double t = sw + yk;
      cw = (t - sw) - yk;
      sw = t;
      yk = wi * zi - cz;
      t = swz + yk;
      cz = (t - swz) - yk;
      swz = t;
    }
    if (sw <= 0.0) return {std::isfinite(d_prev) ? d_prev : 0.0, std::isfinite(d_prev), false};
    const double next = swz / sw;
    double dev = 0.0;
    for (std::size_t i = 0; i < d.n; ++i)
      if (counted[i])
        dev += d.weight(i) * d.family.unit_deviance(d.y[i], d.link.inverse(next + d.off(i), in_units), in_units);
    const bool met = std::isfinite(d_prev) &&
                     (std::fabs(d_prev - dev) / (std::fabs(dev) + 0.1) < tol || std::fabs(next - alpha) < tol);
    if (met || it >= max_iter) {
      const bool finite = std::isfinite(dev);
      return {finite ? dev : 0.0, finite, met && finite};
    }
    alpha = next;
    d_prev = dev;
  }
}

}  // namespace

double null_deviance_with_offset(const IrlsData& d, std::span<const std::uint8_t> counted, double tol,
                                 std::uint64_t max_iter) {
  if (max_iter == 0 || d.n == 0) return 0.0;
  const double alpha0 = null_intercept_start(d, counted);
  const NullSearch from_mean = search_null_intercept(d, counted, alpha0, tol, max_iter);
  if (from_mean.converged || alpha0 == 0.0) return from_mean.deviance;
  // Where the means cross a pole or the edge of their range on the way from there (an inverse
  // link beside an offset that spreads the linear predictors by more than g(ybar)), the search
  // may wander where the one from 0 settles. The null deviance is the least deviance over the
  // intercept, and each search ends with the deviance at an intercept: the smaller one is the
  // better answer.
  const NullSearch from_zero = search_null_intercept(d, counted, 0.0, tol, max_iter);
  const bool zero_better =
      from_zero.has_deviance && (!from_mean.has_deviance || from_zero.deviance < from_mean.deviance);
  return zero_better ? from_zero.deviance : from_mean.deviance;
}

}  // namespace qel::regression::glm
