#include "estimation/association.hpp"

#include <clocale>
#include <cmath>
#include <cwctype>
#include <limits>
#include <locale.h>
#include <string>
#include <wctype.h>

#include "estimation/basics.hpp"
#include "estimation/lowercase.hpp"
#include "estimation/readers.hpp"
#include "estimation/row_cursor.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::association {
namespace {

// ---- row walks -------------------------------------------------------------------------------

std::int64_t common_rows(const frame::Float64View& y, const frame::Float64View& x, const frame::Float64View& w,
                         const frame::BoolView* mask) {
  std::int64_t n = std::min({y.length(), x.length(), w.length()});
  if (mask) n = std::min(n, mask->length());
  return std::max<std::int64_t>(n, 0);
}

// f(i, y, x, w) for every counted row i in row order: y, x and w present and the mask true.
// When the three columns are one chunk without missing values (and the mask at most one chunk)
// the buffers are read in place; both ways hand the same rows to f.
template <class F>
void for_counted(const frame::Float64View& y, const frame::Float64View& x, const frame::Float64View& w,
                 const frame::BoolView* mask, F&& f) {
  if (const auto t = cont_triple(y, x, w)) {
    const std::size_t n = std::min({t->y.size(), t->x.size(), t->w.size()});
    if (!mask) {
      for (std::size_t i = 0; i < n; ++i) f(i, t->y[i], t->x[i], t->w[i]);
      return;
    }
    if (mask->chunks().size() == 1) {
      const frame::BoolChunk& mc = mask->chunks()[0];
      const std::size_t nm = std::min(n, static_cast<std::size_t>(std::max<std::int64_t>(mc.length, 0)));
      for (std::size_t i = 0; i < nm; ++i) {
        const auto k = static_cast<std::int64_t>(i);
        if (mc.validity.valid(k) && mc.value(k)) f(i, t->y[i], t->x[i], t->w[i]);
      }
      return;
    }
  }
  const std::int64_t n = common_rows(y, x, w, mask);
  F64Cursor cy(y), cx(x), cw(w);
  MaskIter m(mask, n);
  for (std::int64_t i = 0; i < n; ++i) {
    double vy = 0.0, vx = 0.0, vw = 0.0;
    const bool py = cy.next(vy);
    const bool px = cx.next(vx);
    const bool pw = cw.next(vw);
    const bool in = m.next();
    if (py && px && pw && in) f(static_cast<std::size_t>(i), vy, vx, vw);
  }
}

BivarMoments moments(const frame::Float64View& y, const frame::Float64View& x, const frame::Float64View& w,
                          const frame::BoolView* mask) {
  BivarMoments m;
  double s = 0.0, sy = 0.0, sx = 0.0;
  std::uint64_t n = 0;
  for_counted(y, x, w, mask, [&](std::size_t, double vy, double vx, double vw) {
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
  for_counted(y, x, w, mask, [&](std::size_t, double vy, double vx, double vw) {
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

frame::Error zero_weight_sum(AssocKind kind) {
  return frame::Error::compute(kind == AssocKind::Cov ? "Sum of weights is zero; covariance is undefined"
                                                      : "Sum of weights is zero; correlation is undefined");
}

// k = n / (n - 1), NaN when n < 2.
double kish(std::uint64_t n) {
  if (n < 2) return kNaN;
  const auto nd = static_cast<double>(n);
  return nd / (nd - 1.0);
}

double estimate_from(AssocKind kind, const BivarMoments& m) {
  if (kind == AssocKind::Cov) return m.cov * kish(m.n);
  const double p = m.var_y * m.var_x;
  return p > 0 ? m.cov / std::sqrt(p) : kNaN;
}

frame::Result<double> point_from(AssocKind kind, const BivarMoments& m, bool masked) {
  if (m.weight_sum == 0) {
    if (masked) return kNaN;
    return frame::fail(zero_weight_sum(kind));
  }
  return estimate_from(kind, m);
}

bool usable(AssocKind kind, const BivarMoments& m) {
  if (m.weight_sum == 0) return false;
  return kind == AssocKind::Cov || (m.var_y > 0 && m.var_x > 0);
}

std::size_t score_rows(const frame::Float64View& y) {
  return static_cast<std::size_t>(std::max<std::int64_t>(y.length(), 0));
}

std::vector<double> score_vector(const frame::Float64View& y, const frame::Float64View& x,
                                 const frame::Float64View& w, const BivarMoments& m, const frame::BoolView* mask,
                                 AssocKind kind) {
  std::vector<double> z(score_rows(y), 0.0);
  const double k = kish(m.n);
  const double s_y = 1.0 / std::sqrt(m.var_y);
  const double s_x = 1.0 / std::sqrt(m.var_x);
  const double p = m.var_y * m.var_x;
  const double r = p > 0 ? m.cov / std::sqrt(p) : kNaN;
  const double s = m.weight_sum;
  if (kind == AssocKind::Cov) {
    for_counted(y, x, w, mask, [&](std::size_t i, double vy, double vx, double vw) {
      const double h = ((vy - m.mean_y) * (vx - m.mean_x) - m.cov) * k;
      z[i] = (vw / s) * h;
    });
  } else {
    for_counted(y, x, w, mask, [&](std::size_t i, double vy, double vx, double vw) {
      const double a = (vy - m.mean_y) * s_y;
      const double b = (vx - m.mean_x) * s_x;
      const double h = a * b + r * (-0.5) * (a * a + b * b);
      z[i] = (vw / s) * h;
    });
  }
  return z;
}

frame::Result<std::vector<double>> scores_from(AssocKind kind, const frame::Float64View& y,
                                               const frame::Float64View& x, const frame::Float64View& w,
                                               const BivarMoments& m, const frame::BoolView* mask) {
  if (mask) {
    if (usable(kind, m)) return score_vector(y, x, w, m, mask, kind);
    return std::vector<double>(score_rows(y), 0.0);
  }
  if (m.weight_sum == 0) return frame::fail(zero_weight_sum(kind));
  if (kind == AssocKind::Corr && !(m.var_y > 0 && m.var_x > 0))
    return frame::fail(frame::Error::compute("Zero weighted variance; correlation is undefined for a constant column"));
  return score_vector(y, x, w, m, mask, kind);
}

double srs_from(AssocKind kind, const frame::Float64View& y, const frame::Float64View& x,
                const frame::Float64View& w, const BivarMoments& m, const frame::BoolView* mask,
                const taylor::SrsReference& ref) {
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
  for_counted(y, x, w, mask, [&](std::size_t, double, double, double vw) {
    if (!(vw > 0)) return;
    ++h;
    big_w += vw;
  });
  if (h < 2) return kNaN;
  if (!(big_w > 0)) return kNaN;
  // weighted_s2 of the values under the normalised weights a_i = w_i / W, in the same order.
  double vbar = 0.0;
  for_counted(y, x, w, mask, [&](std::size_t, double vy, double vx, double vw) {
    if (vw > 0) vbar += value(vy, vx) * (vw / big_w);
  });
  double ss = 0.0;
  for_counted(y, x, w, mask, [&](std::size_t, double vy, double vx, double vw) {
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

}  // namespace

// The named columns as Float64, in the given order.
frame::Result<std::vector<frame::Float64View>> collect_f64_columns(const frame::Frame& frame,
                                                                   const std::vector<std::string>& names) {
  std::vector<frame::Float64View> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    QEL_ASSIGN_OR_RETURN(frame::Float64View v, frame.f64(name));
    out.push_back(std::move(v));
  }
  return out;
}

// ---- public ----------------------------------------------------------------------------------

frame::Result<AssocKind> assoc_kind_from_name(std::string_view text) {
  std::string t = unicode_lowercase(text);
  for (char& c : t)
    if (c == '_') c = '-';
  if (t == "cov" || t == "covariance") return AssocKind::Cov;
  if (t == "corr" || t == "pearson" || t == "correlation") return AssocKind::Corr;
  return frame::fail(frame::Error::compute("unknown association kind '" + t + "'; expected 'corr' or 'cov'"));
}

std::string_view assoc_kind_name(AssocKind kind) { return kind == AssocKind::Cov ? "cov" : "corr"; }

std::optional<ValueTriple> cont_triple(const frame::Float64View& y, const frame::Float64View& x,
                                       const frame::Float64View& w) {
  if (y.chunks().size() != 1 || x.chunks().size() != 1 || w.chunks().size() != 1) return std::nullopt;
  const auto sy = y.contiguous();
  const auto sx = x.contiguous();
  const auto sw = w.contiguous();
  if (!sy || !sx || !sw) return std::nullopt;
  return ValueTriple{*sy, *sx, *sw};
}

MaskIter::MaskIter(const frame::BoolView* mask, std::int64_t rows) : rows_(rows) {
  if (mask) {
    c_ = mask->chunks().data();
    e_ = c_ + mask->chunks().size();
    while (c_ != e_ && i_ >= c_->length) ++c_;
  }
}

bool MaskIter::next() noexcept {
  if (c_ == nullptr) return true;  // no mask
  if (c_ == e_) return false;
  const bool t = c_->validity.valid(i_) && c_->value(i_);
  ++i_;
  while (c_ != e_ && i_ >= c_->length) {
    ++c_;
    i_ = 0;
  }
  return t;
}

frame::Result<BivarMoments> bivar_moments(const frame::Float64View& y, const frame::Float64View& x,
                                          const frame::Float64View& w, const frame::BoolView* mask) {
  return moments(y, x, w, mask);
}

frame::Result<double> point_estimate_assoc(AssocKind kind, const frame::Float64View& y,
                                           const frame::Float64View& x, const frame::Float64View& w,
                                           const frame::BoolView* mask) {
  return point_from(kind, moments(y, x, w, mask), mask != nullptr);
}

frame::Result<std::vector<double>> scores_assoc_arr(AssocKind kind, const frame::Float64View& y,
                                                    const frame::Float64View& x, const frame::Float64View& w,
                                                    const frame::BoolView* mask) {
  return scores_from(kind, y, x, w, moments(y, x, w, mask), mask);
}

frame::Result<frame::Column> scores_assoc(AssocKind kind, const frame::Float64View& y,
                                          const frame::Float64View& x, const frame::Float64View& w,
                                          const frame::BoolView* mask) {
  QEL_ASSIGN_OR_RETURN(std::vector<double> z, scores_assoc_arr(kind, y, x, w, mask));
  return frame::f64_column("scores", std::move(z));
}

frame::Column assoc_score_values(const frame::Float64View& y, const frame::Float64View& x,
                                 const frame::Float64View& w, const BivarMoments& m,
                                 const frame::BoolView* mask, AssocKind kind) {
  return frame::f64_column("scores", score_vector(y, x, w, m, mask, kind));
}

frame::Result<double> srs_variance_assoc_of(AssocKind kind, const frame::Float64View& y,
                                            const frame::Float64View& x, const frame::Float64View& w,
                                            const frame::BoolView* mask, const taylor::SrsReference& ref) {
  return srs_from(kind, y, x, w, moments(y, x, w, mask), mask, ref);
}

frame::Result<AssocParts> assoc_parts(AssocKind kind, const frame::Float64View& y, const frame::Float64View& x,
                                      const frame::Float64View& w, const frame::BoolView* mask,
                                      const taylor::SrsReference& ref) {
  const BivarMoments m = moments(y, x, w, mask);
  AssocParts p;
  QEL_ASSIGN_OR_RETURN(p.est, point_from(kind, m, mask != nullptr));
  // The scores and the SRS variance only read the moments: side by side.
  std::optional<frame::Result<std::vector<double>>> scores;
  parallel::fork_join([&] { scores.emplace(scores_from(kind, y, x, w, m, mask)); },
                      [&] { p.srs = srs_from(kind, y, x, w, m, mask, ref); });
  QEL_ASSIGN_OR_RETURN(p.scores, std::move(*scores));
  return p;
}

frame::Result<PairProducts> PairProducts::make(const frame::Float64View& y, const frame::Float64View& x,
                                               const frame::Float64View& w,
                                               std::optional<std::span<const double>> multipliers) {
  BivarMoments m;
  if (multipliers) {
    // Rows outside the domain or without a weight become counted rows of weight 0.
    std::vector<double> ww = collect_f64_or_zero(w);
    for (std::size_t i = 0; i < ww.size(); ++i) ww[i] *= i < multipliers->size() ? (*multipliers)[i] : 0.0;
    const frame::Column wc = frame::f64_column("w", std::move(ww));
    QEL_ASSIGN_OR_RETURN(const frame::Float64View wv, wc.f64());
    QEL_ASSIGN_OR_RETURN(m, bivar_moments(y, x, wv, nullptr));
  } else {
    QEL_ASSIGN_OR_RETURN(m, bivar_moments(y, x, w, nullptr));
  }
  const double cy = m.weight_sum != 0 ? m.mean_y : 0.0;
  const double cx = m.weight_sum != 0 ? m.mean_x : 0.0;

  PairProducts p;
  const std::size_t n = score_rows(y);
  p.dy.assign(n, 0.0);
  p.dx.assign(n, 0.0);
  p.dy2.assign(n, 0.0);
  p.dx2.assign(n, 0.0);
  p.dxdy.assign(n, 0.0);
  const auto put = [&](std::size_t i, double vy, double vx) {
    const double a = vy - cy;
    const double b = vx - cx;
    p.dy[i] = a;
    p.dx[i] = b;
    p.dy2[i] = a * a;
    p.dx2[i] = b * b;
    p.dxdy[i] = b * a;
  };
  const auto sy = y.contiguous();
  const auto sx = x.contiguous();
  if (sy && sx) {
    const std::size_t k = std::min(sy->size(), sx->size());
    for (std::size_t i = 0; i < k; ++i) put(i, (*sy)[i], (*sx)[i]);
  } else {
    const auto k = static_cast<std::size_t>(std::max<std::int64_t>(std::min(y.length(), x.length()), 0));
    F64Cursor cuy(y), cux(x);
    for (std::size_t i = 0; i < k; ++i) {
      double vy = 0.0, vx = 0.0;
      const bool py = cuy.next(vy);
      const bool px = cux.next(vx);
      if (py && px) put(i, vy, vx);
    }
  }
  if (multipliers) p.domain_mask.emplace(multipliers->begin(), multipliers->end());
  p.n_full = m.n;
  return p;
}

double PairProducts::estimate(std::span<const double> u, AssocKind kind) const {
  const std::size_t len = std::min(u.size(), rows());
  double s = 0.0, a_sum = 0.0, c_sum = 0.0, b_sum = 0.0, d_sum = 0.0, e_sum = 0.0;
  const auto add = [&](std::size_t i, double wi) {
    s += wi;
    a_sum += wi * dy[i];
    c_sum += wi * dy2[i];
    b_sum += wi * dx[i];
    d_sum += wi * dx2[i];
    e_sum += wi * dxdy[i];
  };
  if (domain_mask) {
    const std::vector<double>& m = *domain_mask;
    const std::size_t lm = std::min(len, m.size());
    for (std::size_t i = 0; i < lm; ++i) add(i, u[i] * m[i]);
    for (std::size_t i = lm; i < len; ++i) add(i, u[i] * 0.0);
  } else {
    for (std::size_t i = 0; i < len; ++i) add(i, u[i]);
  }
  if (s == 0) return kNaN;
  const double a = a_sum / s;
  const double b = b_sum / s;
  const double c = e_sum / s - a * b;
  if (kind == AssocKind::Cov) return n_full >= 2 ? c * kish(n_full) : kNaN;
  const double v = (c_sum / s - a * a) * (d_sum / s - b * b);
  return v > 0 ? c / std::sqrt(v) : kNaN;
}

std::vector<double> replicate_association(const PairProducts& products,
                                          const std::vector<std::span<const double>>& replicates, AssocKind kind) {
  return parallel::ordered_map<double>(replicates.size(),
                                       [&](std::size_t r) { return products.estimate(replicates[r], kind); });
}

}  // namespace qel::estimation::association
