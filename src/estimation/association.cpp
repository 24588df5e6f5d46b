/*
 * Computes a weighted covariance or correlation of two Float64 columns, optionally restricted by a
 * Boolean mask, along with per-row scores, an SRS variance and replicate estimates. for_counted
 * decides which rows count: y, x and w must all be present and the mask true. counted_rows wraps
 * that walk so the shared detail arithmetic (moments, scores, SRS variance) sees exactly the same
 * rows. With a mask, a zero weight sum gives NaN or all-zero scores instead of an error.
 * PairProducts centres each row once at the full-sample means, so each replicate weight vector
 * only costs six weighted sums.
 */
#include "estimation/association.hpp"

#include <clocale>
#include <cmath>
#include <cwctype>
#include <limits>
#include <locale.h>
#include <string>
#include <wctype.h>

#include "estimation/association_rows.hpp"
#include "estimation/basics.hpp"
#include "estimation/readers.hpp"
#include "estimation/row_cursor.hpp"
#include "parallel/parallel.hpp"
#include "text/lowercase.hpp"

namespace qel::estimation::association {
namespace {

// ---- row walks -------------------------------------------------------------------------------

std::int64_t common_rows(const frame::Float64View& y, const frame::Float64View& x, const frame::Float64View& w,
                         const frame::BoolView* mask) {
  // The walk covers the shortest of the three columns and the mask; for example, lengths 10, 8, 10
  // and a mask of 6 give 6 rows. A negative length clamps to 0.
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
  // The in-place path is taken only when cont_triple yields spans for all three columns. A mask
  // split over several chunks skips both returns below and falls through to the cursor walk, which
  // must then hand f the same rows.
  if (const auto t = cont_triple(y, x, w)) {
    const std::size_t n = std::min({t->y.size(), t->x.size(), t->w.size()});
    if (!mask) {
      for (std::size_t i = 0; i < n; ++i) f(i, t->y[i], t->x[i], t->w[i]);
      return;
    }
    if (mask->chunks().size() == 1) {
      const frame::BoolChunk& mc = mask->chunks()[0];
      // Rows past the mask chunk's own length are never visited, so they count as unmasked-out,
      // just as MaskIter returns false past its last chunk.
      const std::size_t nm = std::min(n, static_cast<std::size_t>(std::max<std::int64_t>(mc.length, 0)));
      for (std::size_t i = 0; i < nm; ++i) {
        const auto k = static_cast<std::int64_t>(i);
        // A null mask entry excludes the row, the same as false.
        if (mc.validity.valid(k) && mc.value(k)) f(i, t->y[i], t->x[i], t->w[i]);
      }
      return;
    }
  }
  // Each cursor and the mask iterator is advanced once per row, even when an earlier one already
  // reports a missing value. That is why the four results are taken as separate statements before
  // the && test; short-circuiting would let the cursors drift apart.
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

// The counted rows of the frame as a walk for the shared arithmetic.
auto counted_rows(const frame::Float64View& y, const frame::Float64View& x, const frame::Float64View& w,
                  const frame::BoolView* mask) {
  // The walk captures the views by reference, so it must be consumed while they live; every caller
  // here uses it immediately.
  return [&y, &x, &w, mask](auto&& f) { for_counted(y, x, w, mask, f); };
}

BivarMoments moments(const frame::Float64View& y, const frame::Float64View& x, const frame::Float64View& w,
                     const frame::BoolView* mask) {
  return detail::moments_over(counted_rows(y, x, w, mask));
}

frame::Error zero_weight_sum(AssocKind kind) {
  return frame::Error::compute(kind == AssocKind::Cov ? "Sum of weights is zero; covariance is undefined"
                                                      : "Sum of weights is zero; correlation is undefined");
}

frame::Result<double> point_from(AssocKind kind, const BivarMoments& m, bool masked) {
  // Under a mask, a zero weight sum (for instance, a domain with no counted rows) gives NaN rather
  // than failing. Without a mask it is an error.
  if (m.weight_sum == 0) {
    if (masked) return kNaN;
    return frame::fail(zero_weight_sum(kind));
  }
  return detail::estimate_from(kind, m);
}

std::size_t score_rows(const frame::Float64View& y) {
  return static_cast<std::size_t>(std::max<std::int64_t>(y.length(), 0));
}

std::vector<double> score_vector(const frame::Float64View& y, const frame::Float64View& x,
                                 const frame::Float64View& w, const BivarMoments& m, const frame::BoolView* mask,
                                 AssocKind kind) {
  // z has one slot per row of y, not per counted row. scores_over writes by row index, and rows
  // that are not counted stay 0.0.
  std::vector<double> z(score_rows(y), 0.0);
  detail::scores_over(m, kind, counted_rows(y, x, w, mask), [&](std::size_t i, double v) { z[i] = v; });
  return z;
}

frame::Result<std::vector<double>> scores_from(AssocKind kind, const frame::Float64View& y,
                                               const frame::Float64View& x, const frame::Float64View& w,
                                               const BivarMoments& m, const frame::BoolView* mask) {
  // Masked calls never fail. If detail::usable rejects the moments, every row scores 0.0.
  if (mask) {
    if (detail::usable(kind, m)) return score_vector(y, x, w, m, mask, kind);
    return std::vector<double>(score_rows(y), 0.0);
  }
  if (m.weight_sum == 0) return frame::fail(zero_weight_sum(kind));
  // Unmasked correlation needs both weighted variances strictly positive; a constant column fails
  // here.
  if (kind == AssocKind::Corr && !(m.var_y > 0 && m.var_x > 0))
    return frame::fail(frame::Error::compute("Zero weighted variance; correlation is undefined for a constant column"));
  return score_vector(y, x, w, m, mask, kind);
}

double srs_from(AssocKind kind, const frame::Float64View& y, const frame::Float64View& x,
                const frame::Float64View& w, const BivarMoments& m, const frame::BoolView* mask,
                const taylor::SrsReference& ref) {
  return detail::srs_over(kind, m, ref, counted_rows(y, x, w, mask));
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
  // The name is lowercased and underscores are mapped to hyphens before matching, so "Pearson"
  // becomes "pearson" and maps to Corr. The error message echoes the normalised text.
  std::string t = text::unicode_lowercase(text);
  for (char& c : t)
    if (c == '_') c = '-';
  if (t == "cov" || t == "covariance") return AssocKind::Cov;
  if (t == "corr" || t == "pearson" || t == "correlation") return AssocKind::Corr;
  return frame::fail(frame::Error::compute("unknown association kind '" + t + "'; expected 'corr' or 'cov'"));
}

// Every kind other than Cov is named "corr".
std::string_view assoc_kind_name(AssocKind kind) { return kind == AssocKind::Cov ? "cov" : "corr"; }

std::optional<ValueTriple> cont_triple(const frame::Float64View& y, const frame::Float64View& x,
                                       const frame::Float64View& w) {
  // Both checks must pass: exactly one chunk per column, and contiguous() must yield a span for
  // each.
  if (y.chunks().size() != 1 || x.chunks().size() != 1 || w.chunks().size() != 1) return std::nullopt;
  const auto sy = y.contiguous();
  const auto sx = x.contiguous();
  const auto sw = w.contiguous();
  if (!sy || !sx || !sw) return std::nullopt;
  return ValueTriple{*sy, *sx, *sw};
}

// Empty leading chunks are skipped so that c_ starts on a chunk that has a row at i_.
MaskIter::MaskIter(const frame::BoolView* mask, std::int64_t rows) : rows_(rows) {
  if (mask) {
    c_ = mask->chunks().data();
    e_ = c_ + mask->chunks().size();
    while (c_ != e_ && i_ >= c_->length) ++c_;
  }
}

bool MaskIter::next() noexcept {
  if (c_ == nullptr) return true;  // no mask
  // Once the chunks run out, every further row is false, so data rows beyond the mask are
  // excluded.
  if (c_ == e_) return false;
  const bool t = c_->validity.valid(i_) && c_->value(i_);
  ++i_;
  // After each step the iterator moves past any exhausted or empty chunks and restarts i_ at 0, so
  // c_ is always either e_ or a chunk with a row at i_.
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
  // The mask's presence alone picks NaN or an error for a zero weight sum.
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
  // The moments are computed once and shared by the estimate, the scores and the SRS variance. A
  // failing point estimate returns before the fork, so no scores are built.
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
    // Rows beyond the multipliers get weight 0; for example, w = [2, 3, 4] with multipliers [1, 0]
    // becomes [2, 0, 0].
    for (std::size_t i = 0; i < ww.size(); ++i) ww[i] *= i < multipliers->size() ? (*multipliers)[i] : 0.0;
    const frame::Column wc = frame::f64_column("w", std::move(ww));
    QEL_ASSIGN_OR_RETURN(const frame::Float64View wv, wc.f64());
    QEL_ASSIGN_OR_RETURN(m, bivar_moments(y, x, wv, nullptr));
  } else {
    QEL_ASSIGN_OR_RETURN(m, bivar_moments(y, x, w, nullptr));
  }
  // Deviations are taken from the full-sample means. With a zero weight sum the centre falls back
  // to 0.0, so the deviations are the raw values.
  const double cy = m.weight_sum != 0 ? m.mean_y : 0.0;
  const double cx = m.weight_sum != 0 ? m.mean_x : 0.0;

  PairProducts p;
  // Every product vector has y's length. Rows where y or x is missing keep 0.0 in all five.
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
    // Storing a, b and their squares and cross product per row lets estimate form the centred sums
    // with one weight per row and no second pass over the columns.
    p.dxdy[i] = b * a;
  };
  const auto sy = y.contiguous();
  const auto sx = x.contiguous();
  // The span path writes every row up to the shorter span, while the cursor path writes only rows
  // where both values are present.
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
  // The multipliers are kept so that estimate can scale each replicate weight by the domain.
  if (multipliers) p.domain_mask.emplace(multipliers->begin(), multipliers->end());
  // n_full comes from the full-sample moments and is passed unchanged to every replicate estimate.
  p.n_full = m.n;
  return p;
}

double PairProducts::estimate(std::span<const double> u, AssocKind kind) const {
  // A replicate vector shorter or longer than the rows is cut to the shorter of the two.
  const std::size_t len = std::min(u.size(), rows());
  detail::CentredSums t;
  const auto add = [&](std::size_t i, double wi) {
    t.s += wi;
    t.a += wi * dy[i];
    t.c += wi * dy2[i];
    t.b += wi * dx[i];
    t.d += wi * dx2[i];
    t.e += wi * dxdy[i];
  };
  if (domain_mask) {
    const std::vector<double>& m = *domain_mask;
    const std::size_t lm = std::min(len, m.size());
    for (std::size_t i = 0; i < lm; ++i) add(i, u[i] * m[i]);
    // Rows past the stored multipliers are added with the replicate weight times 0.0, matching the
    // zero weight make gave them.
    for (std::size_t i = lm; i < len; ++i) add(i, u[i] * 0.0);
  } else {
    for (std::size_t i = 0; i < len; ++i) add(i, u[i]);
  }
  return detail::estimate_from_sums(t, n_full, kind);
}

std::vector<double> replicate_association(const PairProducts& products,
                                          const std::vector<std::span<const double>>& replicates, AssocKind kind) {
  // Results come back in replicate order, one per replicate. estimate is const and only reads the
  // shared products, so replicates can be evaluated side by side.
  return parallel::ordered_map<double>(replicates.size(),
                                       [&](std::size_t r) { return products.estimate(replicates[r], kind); });
}

}  // namespace qel::estimation::association
