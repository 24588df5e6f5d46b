// The arithmetic of one pair over its counted rows, whatever walks them: the moments, the point
// estimate, the influence scores and the SRS variance. A walk `each(f)` calls f(i, y, x, w) for
// every counted row in row order (i the row's place, handed back with its score); the whole
// frame under a mask and the rows of one group gathered in row order give the same numbers.
// Internal to the association kernels.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <variant>

#include "estimation/association.hpp"
#include "estimation/basics.hpp"
#include "estimation/taylor/srs.hpp"

namespace qel::estimation::association::detail {

// k = n / (n - 1), NaN when n < 2.
inline double kish(std::uint64_t n) {
  if (n < 2) return kNaN;
  const auto nd = static_cast<double>(n);
  return nd / (nd - 1.0);
}

// Two passes: S and the weighted sums, then the centred second moments.
template <class Each>
BivarMoments moments_over(Each&& each) {
  BivarMoments m;
  double s = 0.0, sy = 0.0, sx = 0.0;
  std::uint64_t n = 0;
  each([&](std::size_t, double vy, double vx, double vw) {
    s += vw;
    sy += vw * vy;
    sx += vw * vx;
    n += vw != 0 ? 1 : 0;
  });
  m.n = n;
  if (s == 0) {
    m.weight_sum = 0.0;
    m.mean_y = m.mean_x = m.var_y = m.var_x = m.cov = kNaN;
    return m;
  }
  m.weight_sum = s;
  m.mean_y = sy / s;
  m.mean_x = sx / s;
  double syy = 0.0, sxx = 0.0, sxy = 0.0;
  each([&](std::size_t, double vy, double vx, double vw) {
    const double dy = vy - m.mean_y;
    const double dx = vx - m.mean_x;
    syy += vw * (dy * dy);
    sxx += vw * (dx * dx);
    sxy += vw * (dy * dx);
  });
  m.var_y = syy / s;
  m.var_x = sxx / s;
  m.cov = sxy / s;
  return m;
}

inline double estimate_from(AssocKind kind, const BivarMoments& m) {
  if (kind == AssocKind::Cov) return m.cov * kish(m.n);
  const double p = m.var_y * m.var_x;
  return p > 0 ? m.cov / std::sqrt(p) : kNaN;
}

// The six sums of a pair centred once, under a weight vector u: S = Σ u, A = Σ u dy, C = Σ u dy²,
// B = Σ u dx, D = Σ u dx², E = Σ u dx dy.
struct CentredSums {
  double s = 0.0, a = 0.0, c = 0.0, b = 0.0, d = 0.0, e = 0.0;
};

// The estimate re-centred on u's own weighted means: c = E/S - (A/S)(B/S); Cov: c n / (n - 1)
// with the full-sample n; Corr: c / sqrt((C/S - a²)(D/S - b²)). NaN where undefined.
inline double estimate_from_sums(const CentredSums& t, std::uint64_t n_full, AssocKind kind) {
  if (t.s == 0) return kNaN;
  const double a = t.a / t.s;
  const double b = t.b / t.s;
  const double c = t.e / t.s - a * b;
  if (kind == AssocKind::Cov) return n_full >= 2 ? c * kish(n_full) : kNaN;
  const double v = (t.c / t.s - a * a) * (t.d / t.s - b * b);
  return v > 0 ? c / std::sqrt(v) : kNaN;
}

// Whether the scores are defined: some weight, and for the correlation both variances positive.
inline bool usable(AssocKind kind, const BivarMoments& m) {
  if (m.weight_sum == 0) return false;
  return kind == AssocKind::Cov || (m.var_y > 0 && m.var_x > 0);
}

// emit(i, z_i) for every counted row, from usable moments.
template <class Each, class Emit>
void scores_over(const BivarMoments& m, AssocKind kind, Each&& each, Emit&& emit) {
  const double k = kish(m.n);
  const double s_y = 1.0 / std::sqrt(m.var_y);
  const double s_x = 1.0 / std::sqrt(m.var_x);
  const double p = m.var_y * m.var_x;
  const double r = p > 0 ? m.cov / std::sqrt(p) : kNaN;
  const double s = m.weight_sum;
  if (kind == AssocKind::Cov) {
    each([&](std::size_t i, double vy, double vx, double vw) {
      const double h = ((vy - m.mean_y) * (vx - m.mean_x) - m.cov) * k;
      emit(i, (vw / s) * h);
    });
  } else {
    each([&](std::size_t i, double vy, double vx, double vw) {
      const double a = (vy - m.mean_y) * s_y;
      const double b = (vx - m.mean_x) * s_x;
      const double h = a * b + r * (-0.5) * (a * a + b * b);
      emit(i, (vw / s) * h);
    });
  }
}

// The SRS variance over the counted rows with a positive weight: three passes (their count and
// weight, the weighted mean of the linearized values, the weighted sum of squares).
template <class Each>
double srs_over(AssocKind kind, const BivarMoments& m, const taylor::SrsReference& ref, Each&& each) {
  if (m.weight_sum == 0) return kNaN;
  if (kind == AssocKind::Corr && !(m.var_y > 0 && m.var_x > 0)) return kNaN;
  const double p = m.var_y * m.var_x;
  const double q = p > 0 ? 0.5 * m.cov / std::sqrt(p) : kNaN;
  const double k = kish(m.n);
  const double inv_sy = 1.0 / std::sqrt(m.var_y);
  const double inv_sx = 1.0 / std::sqrt(m.var_x);
  // v_i of a kept row (a positive weight); evaluated again in each pass instead of stored.
  const auto value = [&](double vy, double vx) {
    if (kind == AssocKind::Cov) return k * ((vy - m.mean_y) * (vx - m.mean_x) - m.cov);
    const double a = inv_sy * (vy - m.mean_y);
    const double b = inv_sx * (vx - m.mean_x);
    return a * b - q * (a * a + b * b);
  };
  std::size_t h = 0;
  double big_w = -0.0;
  each([&](std::size_t, double, double, double vw) {
    if (!(vw > 0)) return;
    ++h;
    big_w += vw;
  });
  if (h < 2) return kNaN;
  if (!(big_w > 0)) return kNaN;
  // weighted_s2 of the values under the normalised weights a_i = w_i / W, in the same order.
  double vbar = 0.0;
  each([&](std::size_t, double vy, double vx, double vw) {
    if (vw > 0) vbar += value(vy, vx) * (vw / big_w);
  });
  double ss = 0.0;
  each([&](std::size_t, double vy, double vx, double vw) {
    if (!(vw > 0)) return;
    const double d = value(vy, vx) - vbar;
    ss += (vw / big_w) * (d * d);
  });
  const double hd = static_cast<double>(h);
  const double s2 = hd / (hd - 1.0) * ss;
  double f = 1.0;
  if (const auto* wor = std::get_if<taylor::SrsWithoutReplacement>(&ref)) {
    const double big_n = wor->population_total ? *wor->population_total : big_w;
    f = 1.0 - hd / big_n;
    if (!(f > 1e-9)) f = kNaN;
  }
  return (s2 / hd) * f;
}

}  // namespace qel::estimation::association::detail
