#include "estimation/taylor/estimates.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <type_traits>

#include "estimation/row_cursor.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::taylor {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Rows per block of the parallel score fills.
constexpr std::size_t kFillBlock = std::size_t{1} << 16;

// One row of the inputs of an estimate: values and whether each is present; `in` is the domain
// mask (missing counts as false; true without a mask).
struct Row {
  double y = 0.0, x = 0.0, w = 0.0;
  bool py = true, px = true, pw = true, in = true;
};

// The rows of an estimate's inputs in order, up to the shortest input: `step(acc, i, row)`
// folded over them from `acc`. When the numeric inputs are one chunk without missing values
// their buffers are read in place; otherwise row by row with their validity. Both ways hand the
// same rows with the same values to `step`. The accumulator lives in the fold itself, so sums
// carried in it stay in registers.
template <class Acc, class Step>
Acc fold_rows(const frame::Float64View& y, const frame::Float64View* x, const frame::Float64View& w,
              const frame::BoolView* mask, Acc acc, Step&& step) {
  std::int64_t len = std::min(y.length(), w.length());
  if (x) len = std::min(len, x->length());
  if (mask) len = std::min(len, mask->length());
  const auto n = static_cast<std::size_t>(std::max<std::int64_t>(len, 0));
  const auto ys = y.contiguous();
  const auto ws = w.contiguous();
  const auto xs = x ? x->contiguous() : std::optional<std::span<const double>>(std::span<const double>());
  if (ys && ws && xs) {
    const double* yp = ys->data();
    const double* wp = ws->data();
    const double* xp = x ? xs->data() : nullptr;
    if (mask && mask->chunks().size() == 1) {
      const frame::BoolChunk& mc = mask->chunks()[0];
      for (std::size_t i = 0; i < n; ++i) {
        const auto k = static_cast<std::int64_t>(i);
        Row r;
        r.y = yp[i];
        r.w = wp[i];
        if (xp) r.x = xp[i];
        r.in = mc.validity.valid(k) && mc.value(k);
        acc = step(acc, i, r);
      }
    } else if (mask) {
      MaskCursor mc(*mask);
      for (std::size_t i = 0; i < n; ++i) {
        Row r;
        r.y = yp[i];
        r.w = wp[i];
        if (xp) r.x = xp[i];
        r.in = mc.next();
        acc = step(acc, i, r);
      }
    } else if (xp) {
      for (std::size_t i = 0; i < n; ++i) {
        Row r;
        r.y = yp[i];
        r.w = wp[i];
        r.x = xp[i];
        acc = step(acc, i, r);
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        Row r;
        r.y = yp[i];
        r.w = wp[i];
        acc = step(acc, i, r);
      }
    }
    return acc;
  }
  F64Cursor cy(y), cw(w);
  std::optional<F64Cursor> cx;
  if (x) cx.emplace(*x);
  std::optional<MaskCursor> cm;
  if (mask) cm.emplace(*mask);
  for (std::size_t i = 0; i < n; ++i) {
    Row r;
    r.py = cy.next(r.y);
    r.pw = cw.next(r.w);
    if (cx) r.px = cx->next(r.x);
    if (cm) r.in = cm->next();
    acc = step(acc, i, r);
  }
  return acc;
}

// f(i, row) for every row in order (a fold without an accumulator).
template <class F>
void walk(const frame::Float64View& y, const frame::Float64View* x, const frame::Float64View& w,
          const frame::BoolView* mask, F&& f) {
  struct None {};
  fold_rows(y, x, w, mask, None{}, [&](None, std::size_t i, const Row& r) {
    f(i, r);
    return None{};
  });
}

std::size_t rows_of(const frame::Float64View& y, const frame::Float64View* x, const frame::Float64View& w,
                    const frame::BoolView* mask) {
  std::int64_t len = std::min(y.length(), w.length());
  if (x) len = std::min(len, x->length());
  if (mask) len = std::min(len, mask->length());
  return static_cast<std::size_t>(std::max<std::int64_t>(len, 0));
}

// f(i, row) for every row in parallel blocks, when every input is read in place: the numeric
// inputs one chunk without missing values, the mask at most one chunk. False otherwise. Only for
// work whose rows are independent of each other. The blocks hold their pointers in locals, so
// the loops keep them in registers.
template <class F>
bool walk_parallel(const frame::Float64View& y, const frame::Float64View* x, const frame::Float64View& w,
                   const frame::BoolView* mask, F&& f) {
  const auto ys = y.contiguous();
  const auto ws = w.contiguous();
  std::optional<std::span<const double>> xs;
  if (x) {
    xs = x->contiguous();
    if (!xs) return false;
  }
  if (!ys || !ws || (mask && mask->chunks().size() > 1)) return false;
  const frame::BoolChunk* mc = mask && !mask->chunks().empty() ? &mask->chunks()[0] : nullptr;
  const std::size_t n = rows_of(y, x, w, mask);
  const double* yp = ys->data();
  const double* wp = ws->data();
  const double* xp = xs ? xs->data() : nullptr;
  parallel::for_fixed_blocks(n, kFillBlock, [&f, yp, wp, xp, mc](std::size_t, std::size_t lo, std::size_t hi) {
    if (mc) {
      const frame::BoolChunk m = *mc;
      for (std::size_t i = lo; i < hi; ++i) {
        const auto k = static_cast<std::int64_t>(i);
        Row r;
        r.y = yp[i];
        r.w = wp[i];
        if (xp) r.x = xp[i];
        r.in = m.validity.valid(k) && m.value(k);
        f(i, r);
      }
    } else if (xp) {
      for (std::size_t i = lo; i < hi; ++i) {
        Row r;
        r.y = yp[i];
        r.w = wp[i];
        r.x = xp[i];
        f(i, r);
      }
    } else {
      for (std::size_t i = lo; i < hi; ++i) {
        Row r;
        r.y = yp[i];
        r.w = wp[i];
        f(i, r);
      }
    }
  });
  return true;
}

const auto kMeanWhole = [](const Row& r) { return r.py && r.pw; };
const auto kMeanDomain = [](const Row& r) { return r.py && r.pw && r.in; };
const auto kRatioWhole = [](const Row& r) { return r.py && r.px && r.pw; };
const auto kRatioDomain = [](const Row& r) { return r.py && r.px && r.pw && r.in; };

frame::Error zero_weights() { return frame::Error::compute("Sum of weights is zero"); }
frame::Error zero_denominator() { return frame::Error::compute("Weighted sum of denominator (x) is zero"); }
frame::Error wrong_buffer() { return frame::Error::compute("score buffer length differs from the row count"); }

// v where `keep`, else +0.0, without a branch (domains select rows at random). A sum that starts
// at +0.0 is never -0.0, so adding +0.0 for a row left out leaves it unchanged: the result is that
// of adding the kept rows alone.
inline double kept_or_zero(bool keep, double v) {
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) & (std::uint64_t{0} - std::uint64_t{keep}));
}

// Weighted sums Σ y w and Σ d over the rows selected by `take` (d = w for means, x w for ratios).
template <class Take>
LinearSums weighted_sums(const frame::Float64View& y, const frame::Float64View* x, const frame::Float64View& w,
                         const frame::BoolView* mask, Take&& take) {
  return fold_rows(y, x, w, mask, LinearSums{}, [&](LinearSums s, std::size_t, const Row& r) {
    const bool t = take(r);
    s.num += kept_or_zero(t, r.y * r.w);
    s.den += kept_or_zero(t, x ? r.x * r.w : r.w);
    return s;
  });
}

// Scores of a mean, z_i = (w_i / W) (y_i - ybar) with W = Σ w and ybar = Σ y w / W, or of a
// ratio (x given), z_i = (w_i / D) (y_i - R x_i) with D = Σ x w and R = Σ y w / D, the sums
// (`sums`) over the rows selected by `take`; 0 elsewhere, and everywhere when D is 0. Every
// entry of `out` (one per row) is written; `has`, when given, marks the rows with a score.
// The rows are independent of each other: filled in parallel blocks when the inputs are read in
// place.
template <class Take>
void fill_linear_scores(std::span<double> out, const frame::Float64View& y, const frame::Float64View* x,
                        const frame::Float64View& w, const frame::BoolView* mask, Take&& take,
                        const LinearSums& sums, std::vector<std::uint8_t>* has) {
  const double den = sums.den;
  const double c = den == 0 ? 0.0 : sums.num / den;
  if (has) has->assign(out.size(), 0);
  double* o = out.data();
  std::uint8_t* hp = has ? has->data() : nullptr;
  const bool ratio = x != nullptr;
  auto put = [o, hp, den, c, ratio, take](std::size_t i, const Row& r) {
    const bool t = take(r) && den != 0;
    if (hp) hp[i] = t ? 1 : 0;
    const double z = ratio ? (r.w / den) * (r.y - c * r.x) : (r.w / den) * (r.y - c);
    o[i] = t ? z : 0.0;
  };
  if (!walk_parallel(y, x, w, mask, put)) walk(y, x, w, mask, put);
}

// Scores y_i w_i of a total over the rows selected by `take`, 0 elsewhere; as above.
template <class Take>
void fill_total_scores(std::span<double> out, const frame::Float64View& y, const frame::Float64View& w,
                       const frame::BoolView* mask, Take&& take, std::vector<std::uint8_t>* has) {
  if (has) has->assign(out.size(), 0);
  double* o = out.data();
  std::uint8_t* hp = has ? has->data() : nullptr;
  auto put = [o, hp, take](std::size_t i, const Row& r) {
    const bool t = take(r);
    if (hp) hp[i] = t ? 1 : 0;
    const double z = r.y * r.w;
    o[i] = t ? z : 0.0;
  };
  if (!walk_parallel(y, nullptr, w, mask, put)) walk(y, nullptr, w, mask, put);
}

// A score vector and its score column. The column has a validity bitmap only when some row
// lacks a score.
struct LinearScores {
  std::vector<double> z;
  std::vector<std::uint8_t> has;
};

frame::Column score_column(LinearScores s) {
  std::size_t n_missing = 0;
  for (const auto h : s.has) n_missing += h ? 0 : 1;
  if (n_missing == 0) return frame::f64_column("scores", std::move(s.z));
  frame::Float64Builder b(s.z.size());
  for (std::size_t i = 0; i < s.z.size(); ++i) {
    if (s.has[i])
      b.append(s.z[i]);
    else
      b.append_null();
  }
  return std::move(b).finish("scores");
}

template <class Take>
LinearScores linear_scores(const frame::Float64View& y, const frame::Float64View* x, const frame::Float64View& w,
                           const frame::BoolView* mask, Take&& take, const LinearSums& sums, bool with_has) {
  LinearScores out;
  out.z = std::vector<double>(rows_of(y, x, w, mask));
  fill_linear_scores(out.z, y, x, w, mask, take, sums, with_has ? &out.has : nullptr);
  return out;
}

template <class Take>
LinearScores total_scores(const frame::Float64View& y, const frame::Float64View& w, const frame::BoolView* mask,
                          Take&& take, bool with_has) {
  LinearScores out;
  out.z = std::vector<double>(rows_of(y, nullptr, w, mask));
  fill_total_scores(out.z, y, w, mask, take, with_has ? &out.has : nullptr);
  return out;
}

// The SRS variances walk their kept rows several times, each pass a sum in row order that needs
// the result of the pass before: `rows.count_sum()` counts the kept rows and adds their weights;
// `rows.sum(term)` adds term(y, x, w) over them. Every call walks the same rows.
double reference_factor(const SrsReference& ref, double n, double w_sum) {
  if (std::holds_alternative<SrsWithReplacement>(ref)) return 1.0;
  const auto& wor = std::get<SrsWithoutReplacement>(ref);
  const double big_n = wor.population_total ? *wor.population_total : w_sum;
  const double f = 1.0 - n / big_n;
  return f > 1e-9 ? f : kNaN;
}

using SrsKind = LinearKind;

struct CountSum {
  std::size_t n = 0;
  double w = 0.0;
};

// The SRS variance needs two kept rows and a positive weight sum.
bool srs_defined(std::size_t n, double w_sum) { return n >= 2 && w_sum > 0; }

// s2 = n/(n-1) · ss with ss = Σ (w / w_sum) d² over the n kept rows (d the deviation from the
// weighted mean: of y, or of the residual y - r x for a ratio); the mean's variance s2 / n, the
// total's (w_sum² / n) s2, the ratio's s2 / (xbar² n); then the reference's factor.
double srs_finish(SrsKind kind, std::size_t n, double w_sum, double ss, double xbar, const SrsReference& ref) {
  const double nd = static_cast<double>(n);
  const double fac = nd / (nd - 1.0);
  const double s2 = fac * ss;
  double var = 0.0;
  if (kind == SrsKind::Ratio)
    var = s2 / (xbar * xbar * nd);
  else
    var = kind == SrsKind::Mean ? s2 / nd : (w_sum * w_sum / nd) * s2;
  return var * reference_factor(ref, nd, w_sum);
}

template <class Rows>
double srs_core(SrsKind kind, Rows&& rows, const SrsReference& ref) {
  const CountSum c = rows.count_sum();
  const std::size_t n = c.n;
  const double w_sum = c.w;
  if (!srs_defined(n, w_sum)) return kNaN;
  if (kind == SrsKind::Ratio) {
    const double ybar = rows.sum([w_sum](double y, double, double w) { return (w / w_sum) * y; });
    const double xbar = rows.sum([w_sum](double, double x, double w) { return (w / w_sum) * x; });
    if (xbar == 0) return kNaN;
    const double r = ybar / xbar;
    const double ebar = rows.sum([w_sum, r](double y, double x, double w) { return (y - r * x) * (w / w_sum); });
    const double ss = rows.sum([w_sum, r, ebar](double y, double x, double w) {
      const double d = (y - r * x) - ebar;
      return (w / w_sum) * (d * d);
    });
    return srs_finish(kind, n, w_sum, ss, xbar, ref);
  }
  const double ybar = rows.sum([w_sum](double y, double, double w) { return (w / w_sum) * y; });
  const double ss = rows.sum([w_sum, ybar](double y, double, double w) {
    const double d = y - ybar;
    return (w / w_sum) * (d * d);
  });
  return srs_finish(kind, n, w_sum, ss, 0.0, ref);
}

// Kept rows of the view-based SRS variances: a present weight above 0 and `keep(row)`; a missing
// y or x reads as 0.0 where the rule keeps such rows.
template <class Keep>
struct SrsRows {
  const frame::Float64View& y;
  const frame::Float64View* x;
  const frame::Float64View& w;
  const frame::BoolView* mask;
  Keep keep;

  bool kept(const Row& r) const { return r.pw && r.w > 0 && keep(r); }

  CountSum count_sum() const {
    return fold_rows(y, x, w, mask, CountSum{}, [&](CountSum a, std::size_t, const Row& r) {
      const bool k = kept(r);
      a.n += k ? 1 : 0;
      a.w += kept_or_zero(k, r.w);
      return a;
    });
  }

  template <class Term>
  double sum(Term&& term) const {
    const auto ys = y.contiguous();
    const auto ws = w.contiguous();
    const auto xs = x ? x->contiguous() : std::optional<std::span<const double>>(std::span<const double>());
    if ((mask && mask->chunks().size() != 1) || !ys || !ws || !xs)
      return fold_rows(y, x, w, mask, 0.0, [&](double a, std::size_t, const Row& r) {
        return a + kept_or_zero(kept(r), term(r.py ? r.y : 0.0, r.px ? r.x : 0.0, r.w));
      });
    const std::size_t n = rows_of(y, x, w, mask);
    const frame::BoolChunk* mc = mask ? &mask->chunks()[0] : nullptr;
    if (x) return blocked_sum<true>(ys->data(), xs->data(), ws->data(), mc, n, term);
    return blocked_sum<false>(ys->data(), nullptr, ws->data(), mc, n, term);
  }

  // Inputs read in place (a mask in one chunk). The terms of a block of rows are formed first,
  // apart from the chain of additions (their divisions then overlap and compile to vector
  // instructions); the block's kept terms are then added in row order, a row not kept adding
  // +0.0, which leaves a sum that starts at +0.0 unchanged (such a sum is never -0.0): the result
  // is that of adding the kept rows' terms alone, left to right.
  template <bool HasX, class Term>
  double blocked_sum(const double* yp, const double* xp, const double* wp, const frame::BoolChunk* mc,
                     std::size_t n, Term& term) const {
    constexpr std::size_t kB = 32;
    double t[kB];
    auto row = [&](std::size_t i) {
      Row r;
      r.y = yp[i];
      r.w = wp[i];
      if constexpr (HasX) r.x = xp[i];
      if (mc) {
        const auto k = static_cast<std::int64_t>(i);
        r.in = mc->validity.valid(k) && mc->value(k);
      }
      return r;
    };
    double s = 0.0;
    std::size_t i = 0;
    for (; i + kB <= n; i += kB) {
      for (std::size_t k = 0; k < kB; ++k) {
        const Row r = row(i + k);
        t[k] = term(r.y, r.x, r.w);
      }
      for (std::size_t k = 0; k < kB; ++k) {
        const Row r = row(i + k);
        s += kept(r) ? t[k] : 0.0;
      }
    }
    for (; i < n; ++i) {
      const Row r = row(i);
      s += kept_or_zero(kept(r), term(r.y, r.x, r.w));
    }
    return s;
  }
};

template <class Keep>
double srs_over(SrsKind kind, const frame::Float64View& y, const frame::Float64View* x,
                const frame::Float64View& w, const frame::BoolView* mask, Keep&& keep, const SrsReference& ref) {
  return srs_core(kind, SrsRows<std::decay_t<Keep>>{y, x, w, mask, keep}, ref);
}

// The rows of two plain vectors, every row kept.
struct SpanRows {
  std::span<const double> y, w;
  std::size_t rows() const { return std::min(y.size(), w.size()); }
  CountSum count_sum() const {
    CountSum a;
    for (std::size_t i = 0; i < rows(); ++i) {
      ++a.n;
      a.w += w[i];
    }
    return a;
  }
  template <class Term>
  double sum(Term&& term) const {
    double s = 0.0;
    for (std::size_t i = 0; i < rows(); ++i) s += term(y[i], 0.0, w[i]);
    return s;
  }
};

// Score blocks copied from a score vector, which they keep.
ScoreBlocks gathered(std::vector<double> z) {
  auto held = std::make_shared<const std::vector<double>>(std::move(z));
  const std::size_t n = held->size();
  return ScoreBlocks{n, [held](std::size_t lo, std::size_t hi, double* out) {
                       std::copy(held->begin() + static_cast<std::ptrdiff_t>(lo),
                                 held->begin() + static_cast<std::ptrdiff_t>(hi), out);
                     }};
}

}  // namespace

std::optional<std::pair<std::span<const double>, std::span<const double>>> cont_pair(const frame::Float64View& a,
                                                                                     const frame::Float64View& b) {
  const auto sa = a.contiguous();
  const auto sb = b.contiguous();
  if (!sa || !sb) return std::nullopt;
  return std::make_pair(*sa, *sb);
}

LinearSums mean_sums(const frame::Float64View& y, const frame::Float64View& w) {
  return weighted_sums(y, nullptr, w, nullptr, kMeanWhole);
}

LinearSums ratio_sums(const frame::Float64View& y, const frame::Float64View& x, const frame::Float64View& w) {
  return weighted_sums(y, &x, w, nullptr, kRatioWhole);
}

LinearSums mean_sums_domain(const frame::Float64View& y, const frame::Float64View& w, const frame::BoolView& mask) {
  return weighted_sums(y, nullptr, w, &mask, kMeanDomain);
}

LinearSums ratio_sums_domain(const frame::Float64View& y, const frame::Float64View& x, const frame::Float64View& w,
                             const frame::BoolView& mask) {
  return weighted_sums(y, &x, w, &mask, kRatioDomain);
}

std::size_t score_rows(const frame::Float64View& y, const frame::Float64View* x, const frame::Float64View& w) {
  return rows_of(y, x, w, nullptr);
}

frame::Status scores_mean_into(std::span<double> out, const frame::Float64View& y, const frame::Float64View& w,
                               const LinearSums& sums) {
  if (sums.den == 0) return frame::fail(zero_weights());
  if (out.size() != rows_of(y, nullptr, w, nullptr)) return frame::fail(wrong_buffer());
  fill_linear_scores(out, y, nullptr, w, nullptr, kMeanWhole, sums, nullptr);
  return {};
}

frame::Status scores_ratio_into(std::span<double> out, const frame::Float64View& y, const frame::Float64View& x,
                                const frame::Float64View& w, const LinearSums& sums) {
  if (sums.den == 0) return frame::fail(zero_denominator());
  if (out.size() != rows_of(y, &x, w, nullptr)) return frame::fail(wrong_buffer());
  fill_linear_scores(out, y, &x, w, nullptr, kRatioWhole, sums, nullptr);
  return {};
}

frame::Status scores_total_into(std::span<double> out, const frame::Float64View& y, const frame::Float64View& w) {
  if (out.size() != rows_of(y, nullptr, w, nullptr)) return frame::fail(wrong_buffer());
  fill_total_scores(out, y, w, nullptr, kMeanWhole, nullptr);
  return {};
}

frame::Result<ScoreBlocks> scores_mean_blocks(const frame::Float64View& y, const frame::Float64View& w,
                                              const LinearSums& sums) {
  if (sums.den == 0) return frame::fail(zero_weights());
  const std::size_t n = rows_of(y, nullptr, w, nullptr);
  if (const auto in_place = cont_pair(y, w)) {
    const double* yp = in_place->first.data();
    const double* wp = in_place->second.data();
    const double den = sums.den, c = sums.num / sums.den;
    return ScoreBlocks{n, [yp, wp, den, c](std::size_t lo, std::size_t hi, double* out) {
                         for (std::size_t i = lo; i < hi; ++i) out[i - lo] = (wp[i] / den) * (yp[i] - c);
                       }};
  }
  return gathered(linear_scores(y, nullptr, w, nullptr, kMeanWhole, sums, false).z);
}

frame::Result<ScoreBlocks> scores_ratio_blocks(const frame::Float64View& y, const frame::Float64View& x,
                                               const frame::Float64View& w, const LinearSums& sums) {
  if (sums.den == 0) return frame::fail(zero_denominator());
  const std::size_t n = rows_of(y, &x, w, nullptr);
  const auto yw = cont_pair(y, w);
  const auto xs = x.contiguous();
  if (yw && xs) {
    const double* yp = yw->first.data();
    const double* wp = yw->second.data();
    const double* xp = xs->data();
    const double den = sums.den, c = sums.num / sums.den;
    return ScoreBlocks{n, [yp, xp, wp, den, c](std::size_t lo, std::size_t hi, double* out) {
                         for (std::size_t i = lo; i < hi; ++i) out[i - lo] = (wp[i] / den) * (yp[i] - c * xp[i]);
                       }};
  }
  return gathered(linear_scores(y, &x, w, nullptr, kRatioWhole, sums, false).z);
}

ScoreBlocks scores_total_blocks(const frame::Float64View& y, const frame::Float64View& w) {
  const std::size_t n = rows_of(y, nullptr, w, nullptr);
  if (const auto in_place = cont_pair(y, w)) {
    const double* yp = in_place->first.data();
    const double* wp = in_place->second.data();
    return ScoreBlocks{n, [yp, wp](std::size_t lo, std::size_t hi, double* out) {
                         for (std::size_t i = lo; i < hi; ++i) out[i - lo] = yp[i] * wp[i];
                       }};
  }
  return gathered(total_scores(y, w, nullptr, kMeanWhole, false).z);
}

frame::Result<frame::Column> scores_mean(const frame::Float64View& y, const frame::Float64View& w) {
  const LinearSums sums = mean_sums(y, w);
  if (sums.den == 0) return frame::fail(zero_weights());
  return score_column(linear_scores(y, nullptr, w, nullptr, kMeanWhole, sums, true));
}

frame::Result<std::vector<double>> scores_mean_arr(const frame::Float64View& y, const frame::Float64View& w) {
  const LinearSums sums = mean_sums(y, w);
  if (sums.den == 0) return frame::fail(zero_weights());
  return linear_scores(y, nullptr, w, nullptr, kMeanWhole, sums, false).z;
}

frame::Column scores_total(const frame::Float64View& y, const frame::Float64View& w) {
  return score_column(total_scores(y, w, nullptr, kMeanWhole, true));
}

frame::Result<frame::Column> scores_ratio(const frame::Float64View& y, const frame::Float64View& x,
                                          const frame::Float64View& w) {
  const LinearSums sums = ratio_sums(y, x, w);
  if (sums.den == 0) return frame::fail(zero_denominator());
  return score_column(linear_scores(y, &x, w, nullptr, kRatioWhole, sums, true));
}

std::vector<double> scores_total_arr(const frame::Float64View& y, const frame::Float64View& w) {
  return total_scores(y, w, nullptr, kMeanWhole, false).z;
}

frame::Result<std::vector<double>> scores_ratio_arr(const frame::Float64View& y, const frame::Float64View& x,
                                                    const frame::Float64View& w) {
  const LinearSums sums = ratio_sums(y, x, w);
  if (sums.den == 0) return frame::fail(zero_denominator());
  return linear_scores(y, &x, w, nullptr, kRatioWhole, sums, false).z;
}

std::vector<double> scores_mean_domain_arr(const frame::Float64View& y, const frame::Float64View& w,
                                           const frame::BoolView& mask) {
  return scores_mean_domain_arr(y, w, mask, mean_sums_domain(y, w, mask));
}

std::vector<double> scores_mean_domain_arr(const frame::Float64View& y, const frame::Float64View& w,
                                           const frame::BoolView& mask, const LinearSums& sums) {
  return linear_scores(y, nullptr, w, &mask, kMeanDomain, sums, false).z;
}

std::vector<double> scores_ratio_domain_arr(const frame::Float64View& y, const frame::Float64View& x,
                                            const frame::Float64View& w, const frame::BoolView& mask) {
  return scores_ratio_domain_arr(y, x, w, mask, ratio_sums_domain(y, x, w, mask));
}

std::vector<double> scores_ratio_domain_arr(const frame::Float64View& y, const frame::Float64View& x,
                                            const frame::Float64View& w, const frame::BoolView& mask,
                                            const LinearSums& sums) {
  return linear_scores(y, &x, w, &mask, kRatioDomain, sums, false).z;
}

std::vector<double> scores_total_domain_arr(const frame::Float64View& y, const frame::Float64View& w,
                                            const frame::BoolView& mask) {
  return total_scores(y, w, &mask, kMeanDomain, false).z;
}

frame::Column scores_mean_domain(const frame::Float64View& y, const frame::Float64View& w,
                                 const frame::BoolView& mask) {
  return frame::f64_column("scores", scores_mean_domain_arr(y, w, mask));
}

frame::Column scores_ratio_domain(const frame::Float64View& y, const frame::Float64View& x,
                                  const frame::Float64View& w, const frame::BoolView& mask) {
  return frame::f64_column("scores", scores_ratio_domain_arr(y, x, w, mask));
}

frame::Column scores_total_domain(const frame::Float64View& y, const frame::Float64View& w,
                                  const frame::BoolView& mask) {
  return frame::f64_column("scores", scores_total_domain_arr(y, w, mask));
}

frame::Result<double> point_estimate_mean(const LinearSums& sums) {
  if (sums.den == 0) return frame::fail(zero_weights());
  return sums.num / sums.den;
}

frame::Result<double> point_estimate_ratio(const LinearSums& sums) {
  if (sums.den == 0) return frame::fail(zero_denominator());
  return sums.num / sums.den;
}

frame::Result<double> point_estimate_mean_domain(const LinearSums& sums) {
  if (sums.den == 0) return frame::fail(frame::Error::compute("Sum of weights is zero in domain"));
  return sums.num / sums.den;
}

frame::Result<double> point_estimate_ratio_domain(const LinearSums& sums) {
  if (sums.den == 0) return frame::fail(frame::Error::compute("Weighted sum of denominator (x) is zero in domain"));
  return sums.num / sums.den;
}

frame::Result<double> point_estimate_mean(const frame::Float64View& y, const frame::Float64View& w) {
  return point_estimate_mean(mean_sums(y, w));
}

frame::Result<double> point_estimate_ratio(const frame::Float64View& y, const frame::Float64View& x,
                                           const frame::Float64View& w) {
  // Numerator and denominator over the same rows: value, denominator and weight present.
  return point_estimate_ratio(ratio_sums(y, x, w));
}

double point_estimate_total(const frame::Float64View& y, const frame::Float64View& w) {
  return weighted_sums(y, nullptr, w, nullptr, kMeanWhole).num;
}

frame::Result<double> point_estimate_mean_domain(const frame::Float64View& y, const frame::Float64View& w,
                                                 const frame::BoolView& mask) {
  // The weight sum counts only domain rows whose value is present, as the domain scores do.
  return point_estimate_mean_domain(mean_sums_domain(y, w, mask));
}

frame::Result<double> point_estimate_ratio_domain(const frame::Float64View& y, const frame::Float64View& x,
                                                  const frame::Float64View& w, const frame::BoolView& mask) {
  return point_estimate_ratio_domain(ratio_sums_domain(y, x, w, mask));
}

double point_estimate_total_domain(const frame::Float64View& y, const frame::Float64View& w,
                                   const frame::BoolView& mask) {
  return weighted_sums(y, nullptr, w, &mask, kMeanDomain).num;
}

frame::Result<SrsReference> parse_srs_ref(const std::optional<std::string>& deff_ref,
                                          std::optional<double> deff_pop_total) {
  const std::string word = deff_ref ? *deff_ref : std::string("wor");
  if (word == "wor") return SrsReference{SrsWithoutReplacement{deff_pop_total}};
  if (word == "wr") return SrsReference{SrsWithReplacement{}};
  return frame::fail(frame::Error::compute("unknown deff reference '" + word + "'; expected 'wor' or 'wr'"));
}

double weighted_s2(std::span<const double> values, std::span<const double> normalized_weights) {
  const std::size_t m = values.size();
  if (m < 2) return kNaN;
  const std::size_t k = std::min(m, normalized_weights.size());
  double vbar = 0.0;
  for (std::size_t i = 0; i < k; ++i) vbar += values[i] * normalized_weights[i];
  double ss = 0.0;
  for (std::size_t i = 0; i < k; ++i) {
    const double d = values[i] - vbar;
    ss += normalized_weights[i] * (d * d);
  }
  const double md = static_cast<double>(m);
  return md / (md - 1.0) * ss;
}

double srs_mean_from(std::span<const double> y, std::span<const double> w, const SrsReference& ref) {
  return srs_core(SrsKind::Mean, SpanRows{y, w}, ref);
}

double srs_variance_mean(const frame::Float64View& y, const frame::Float64View& w, const SrsReference& ref) {
  return srs_over(SrsKind::Mean, y, nullptr, w, nullptr, [](const Row& r) { return r.py; }, ref);
}

double srs_variance_total(const frame::Float64View& y, const frame::Float64View& w, const SrsReference& ref) {
  return srs_over(SrsKind::Total, y, nullptr, w, nullptr, [](const Row&) { return true; }, ref);
}

double srs_variance_ratio(const frame::Float64View& y, const frame::Float64View& x, const frame::Float64View& w,
                          const SrsReference& ref) {
  return srs_over(SrsKind::Ratio, y, &x, w, nullptr, [](const Row&) { return true; }, ref);
}

double srs_variance_mean_domain(const frame::Float64View& y, const frame::Float64View& w,
                                const frame::BoolView& mask, const SrsReference& ref) {
  return srs_over(SrsKind::Mean, y, nullptr, w, &mask, [](const Row& r) { return r.py && r.in; }, ref);
}

double srs_variance_total_domain(const frame::Float64View& y, const frame::Float64View& w,
                                 const frame::BoolView& mask, const SrsReference& ref) {
  return srs_over(SrsKind::Total, y, nullptr, w, &mask, [](const Row& r) { return r.py && r.in; }, ref);
}

double srs_variance_ratio_domain(const frame::Float64View& y, const frame::Float64View& x,
                                 const frame::Float64View& w, const frame::BoolView& mask,
                                 const SrsReference& ref) {
  return srs_over(SrsKind::Ratio, y, &x, w, &mask, [](const Row& r) { return r.py && r.px && r.in; }, ref);
}


// ---- Batches ----

namespace {

// Estimates per group of the linear batch, levels per chunk of the proportions: the sums of a
// group (chunk) go side by side in its passes over the rows.
constexpr std::size_t kMaxGroup = 4;
constexpr std::size_t kLevelChunk = 4;
// Rows per block of a pass whose terms need a division: a block's quotients are formed first,
// apart from the chains of additions, so that the divisions overlap.
constexpr std::size_t kDivBlock = 64;

// Items 0 .. k-1 cut into consecutive groups of at most `max_group`, about one group per thread.
// The cut changes no sum.
std::vector<std::pair<std::size_t, std::size_t>> item_groups(std::size_t k, std::size_t max_group) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (k == 0) return out;
  std::size_t ng = std::min(k, parallel::concurrency());
  if ((k + ng - 1) / ng > max_group) ng = (k + max_group - 1) / max_group;
  out.reserve(ng);
  for (std::size_t g = 0; g < ng; ++g) out.emplace_back(g * k / ng, (g + 1) * k / ng);
  return out;
}

// w > 0, tested on the bits (the same answer for every double, NaN included: the doubles above 0
// are those whose bits are 1 .. the bits of +inf); a comparison of doubles into a mask is
// slower.
inline bool above_zero(double w) {
  return std::bit_cast<std::uint64_t>(w) - 1 < std::bit_cast<std::uint64_t>(std::numeric_limits<double>::infinity());
}

// q[b] = w[b] / d for the m rows of a block.
inline void divide_block(const double* w, std::size_t m, double d, double* q) {
  if (m == kDivBlock) {
    for (std::size_t b = 0; b < kDivBlock; ++b) q[b] = w[b] / d;
  } else {
    for (std::size_t b = 0; b < m; ++b) q[b] = w[b] / d;
  }
}

// Totals by code of G values per row, added row by row in row order: t[j][c] += v[j] for the
// row's code c. The totals of the code of the current run of rows are carried in registers.
template <std::size_t G>
struct RunTotals {
  std::array<double*, G> t{};
  std::size_t lim = 0;  // codes at or above take no part
  std::uint32_t cur = NULL_CODE;
  std::array<double, G> acc{};

  void add(std::uint32_t p, const std::array<double, G>& v) {
    if (p != cur) {
      flush();
      cur = std::size_t{p} < lim ? p : NULL_CODE;
      if (cur != NULL_CODE)
#pragma GCC unroll 4
        for (std::size_t j = 0; j < G; ++j) acc[j] = t[j][cur];
    }
    if (cur != NULL_CODE)
#pragma GCC unroll 4
      for (std::size_t j = 0; j < G; ++j) acc[j] += v[j];
  }
  void flush() {
    if (cur != NULL_CODE)
#pragma GCC unroll 4
      for (std::size_t j = 0; j < G; ++j) t[j][cur] = acc[j];
  }
};

std::size_t layout_limit(const PsuTotalsLayout& l) { return std::min<std::size_t>(l.limit, l.size); }

// The inputs of one group of G estimates, read in place: y (and x) of each and the weight.
template <std::size_t G>
struct GroupRows {
  std::array<const double*, G> y{}, x{};
  const double* w = nullptr;
  std::size_t n = 0;
};

// Pass 1: Σ y w of each estimate (and Σ x w of a ratio's), and their SRS means Σ (w / w_pos) y
// (and x) over the SRS rows (weight above 0; with Every, every row).
template <std::size_t G>
struct GroupSums {
  std::array<double, G> num{}, den{}, ybar{}, xbar{};
};

template <LinearKind K, std::size_t G, bool Every>
GroupSums<G> group_sums(const GroupRows<G>& in, double w_pos) {
  const double* w = in.w;
  double q[kDivBlock];
  std::array<double, G> num{}, den{}, ybar{}, xbar{};
  for (std::size_t lo = 0; lo < in.n; lo += kDivBlock) {
    const std::size_t m = std::min(kDivBlock, in.n - lo);
    divide_block(w + lo, m, w_pos, q);
    for (std::size_t b = 0; b < m; ++b) {
      const std::size_t i = lo + b;
      const double wi = w[i];
      const bool kept = Every || above_zero(wi);
#pragma GCC unroll 4
      for (std::size_t j = 0; j < G; ++j) {
        const double yi = in.y[j][i];
        num[j] += yi * wi;
        ybar[j] += kept_or_zero(kept, q[b] * yi);
        if constexpr (K == LinearKind::Ratio) {
          const double xi = in.x[j][i];
          den[j] += xi * wi;
          xbar[j] += kept_or_zero(kept, q[b] * xi);
        }
      }
    }
  }
  return {num, den, ybar, xbar};
}

// Pass 2: Σ (w / w_pos) e over the SRS rows with e = f(y, x, j) (a deviation's square, or a
// ratio's residual), and with Totals each row's scores added to their PSU totals t (z = g (y - c)
// of a mean with g = w / den, (w / den_j)(y - c x) of a ratio, y w of a total).
template <LinearKind K, std::size_t G, bool Every, bool Totals, class F>
std::array<double, G> group_deviations(const GroupRows<G>& in, double w_pos, F&& f, const std::array<double, G>& c,
                                       const std::array<double, G>& den, bool shared, const std::uint32_t* codes,
                                       const std::array<double*, G>& t, std::size_t lim) {
  const double* w = in.w;
  double q[kDivBlock];
  [[maybe_unused]] double r[kDivBlock];
  [[maybe_unused]] double rj[G][kDivBlock];
  RunTotals<G> tot;
  tot.t = t;
  tot.lim = lim;
  std::array<double, G> acc{};
  for (std::size_t lo = 0; lo < in.n; lo += kDivBlock) {
    const std::size_t m = std::min(kDivBlock, in.n - lo);
    divide_block(w + lo, m, w_pos, q);
    if constexpr (Totals && K == LinearKind::Mean) {
      if (!shared) divide_block(w + lo, m, den[0], r);
    }
    if constexpr (Totals && K == LinearKind::Ratio)
      for (std::size_t j = 0; j < G; ++j) divide_block(w + lo, m, den[j], rj[j]);
    for (std::size_t b = 0; b < m; ++b) {
      const std::size_t i = lo + b;
      const bool kept = Every || above_zero(w[i]);
#pragma GCC unroll 4
      for (std::size_t j = 0; j < G; ++j) {
        const double x = K == LinearKind::Ratio ? in.x[j][i] : 0.0;
        acc[j] += kept_or_zero(kept, f(q[b], in.y[j][i], x, j));
      }
      if constexpr (Totals) {
        std::array<double, G> z;
        if constexpr (K == LinearKind::Mean) {
          const double g = shared ? q[b] : r[b];
#pragma GCC unroll 4
          for (std::size_t j = 0; j < G; ++j) z[j] = g * (in.y[j][i] - c[j]);
        } else if constexpr (K == LinearKind::Ratio) {
#pragma GCC unroll 4
          for (std::size_t j = 0; j < G; ++j) z[j] = rj[j][b] * (in.y[j][i] - c[j] * in.x[j][i]);
        } else {
#pragma GCC unroll 4
          for (std::size_t j = 0; j < G; ++j) z[j] = in.y[j][i] * w[i];
        }
        tot.add(codes[i], z);
      }
    }
  }
  tot.flush();
  return acc;
}

// One group of G estimates of kind K: pass 1 forms the estimates' sums (a mean's Σ w is the
// batch's) with the SRS means, pass 2 the SRS deviations' sums with the scores and their totals
// (a ratio: the residuals' mean with the scores, then the deviations). The SRS rows (weight above
// 0; with Every, every row) add their terms and the other rows +0.0, which leaves a sum that
// starts at +0.0 unchanged.
template <LinearKind K, std::size_t G, bool Totals, bool Every>
void linear_group(const std::span<const double>* ys, const std::span<const double>* xs, std::span<const double> ws,
                  const BatchWeights& bw, const SrsReference& ref, const PsuTotalsLayout* layout,
                  LinearBatchEstimate* out) {
  using A = std::array<double, G>;
  GroupRows<G> in;
  in.n = ws.size();
  in.w = ws.data();
  for (std::size_t j = 0; j < G; ++j) {
    in.y[j] = ys[j].data();
    if constexpr (K == LinearKind::Ratio) in.x[j] = xs[j].data();
  }
  const double w_pos = bw.w_pos;
  const auto sums = group_sums<K, G, Every>(in, w_pos);
  A den = sums.den;
  if constexpr (K == LinearKind::Mean) den.fill(bw.den);

  // The estimates; c = num / den is the scores' centre (R of a ratio).
  A c{};
  for (std::size_t j = 0; j < G; ++j) {
    out[j].srs = kNaN;
    if constexpr (K == LinearKind::Total) {
      out[j].est = sums.num[j];
    } else if (den[j] == 0) {
      out[j].error = K == LinearKind::Mean ? zero_weights() : zero_denominator();
    } else {
      out[j].est = sums.num[j] / den[j];
      c[j] = sums.num[j] / den[j];
    }
  }
  const bool srs = srs_defined(bw.n_pos, w_pos);
  if (!srs && !Totals) return;
  // The mean's score factor w / den is the share w / w_pos when the two sums are equal.
  const bool shared = K == LinearKind::Mean && bw.den == w_pos;
  std::array<double*, G> t{};
  std::size_t lim = 0;
  const std::uint32_t* codes = nullptr;
  if constexpr (Totals) {
    for (std::size_t j = 0; j < G; ++j) {
      out[j].totals.assign(layout->size, 0.0);
      t[j] = out[j].totals.data();
    }
    lim = layout_limit(*layout);
    codes = layout->codes.data();
  }
  const A& ybar = sums.ybar;
  if constexpr (K == LinearKind::Ratio) {
    A rr{};
    for (std::size_t j = 0; j < G; ++j) rr[j] = ybar[j] / sums.xbar[j];
    const A ebar = group_deviations<K, G, Every, Totals>(
        in, w_pos, [&rr](double q, double y, double x, std::size_t j) { return (y - rr[j] * x) * q; }, c, den,
        shared, codes, t, lim);
    if (srs) {
      const A ss = group_deviations<K, G, Every, false>(
          in, w_pos,
          [&rr, &ebar](double q, double y, double x, std::size_t j) {
            const double d = (y - rr[j] * x) - ebar[j];
            return q * (d * d);
          },
          c, den, shared, nullptr, {}, 0);
      for (std::size_t j = 0; j < G; ++j)
        if (sums.xbar[j] != 0) out[j].srs = srs_finish(K, bw.n_pos, w_pos, ss[j], sums.xbar[j], ref);
    }
  } else {
    const A ss = group_deviations<K, G, Every, Totals>(
        in, w_pos,
        [&ybar](double q, double y, double, std::size_t j) {
          const double d = y - ybar[j];
          return q * (d * d);
        },
        c, den, shared, codes, t, lim);
    if (srs)
      for (std::size_t j = 0; j < G; ++j) out[j].srs = srs_finish(K, bw.n_pos, w_pos, ss[j], 0.0, ref);
  }
  for (std::size_t j = 0; j < G; ++j)
    if (out[j].error) out[j].totals.clear();
}

template <LinearKind K, bool Totals, bool Every>
void linear_group_of(std::size_t g, const std::span<const double>* ys, const std::span<const double>* xs,
                     std::span<const double> w, const BatchWeights& bw, const SrsReference& ref,
                     const PsuTotalsLayout* layout, LinearBatchEstimate* out) {
  switch (g) {
    case 1: return linear_group<K, 1, Totals, Every>(ys, xs, w, bw, ref, layout, out);
    case 2: return linear_group<K, 2, Totals, Every>(ys, xs, w, bw, ref, layout, out);
    case 3: return linear_group<K, 3, Totals, Every>(ys, xs, w, bw, ref, layout, out);
    default: return linear_group<K, 4, Totals, Every>(ys, xs, w, bw, ref, layout, out);
  }
}

template <LinearKind K>
void linear_group_for(std::size_t g, const std::span<const double>* ys, const std::span<const double>* xs,
                      std::span<const double> w, const BatchWeights& bw, const SrsReference& ref,
                      const PsuTotalsLayout* layout, LinearBatchEstimate* out) {
  const bool every = bw.n_pos == w.size();
  if (layout && every) return linear_group_of<K, true, true>(g, ys, xs, w, bw, ref, layout, out);
  if (layout) return linear_group_of<K, true, false>(g, ys, xs, w, bw, ref, layout, out);
  if (every) return linear_group_of<K, false, true>(g, ys, xs, w, bw, ref, layout, out);
  return linear_group_of<K, false, false>(g, ys, xs, w, bw, ref, layout, out);
}

}  // namespace

BatchWeights batch_weights(std::span<const double> w, std::span<const std::uint32_t> codes) {
  const bool every = codes.empty();
  const std::size_t n = every ? w.size() : std::min(w.size(), codes.size());
  double den = 0.0, w_pos = 0.0;
  std::size_t n_pos = 0;
  if (every) {
    // Usually every weight is above 0, and the sum of those is den itself.
    bool all_above = true;
    for (std::size_t i = 0; i < n; ++i) {
      den += w[i];
      all_above = all_above & above_zero(w[i]);
    }
    if (all_above) return BatchWeights{n, den, n, den};
    for (std::size_t i = 0; i < n; ++i) {
      const bool kept = above_zero(w[i]);
      n_pos += kept ? 1 : 0;
      w_pos += kept_or_zero(kept, w[i]);
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const double wi = w[i];
      const bool present = codes[i] != NULL_CODE;
      const bool kept = present && above_zero(wi);
      den += kept_or_zero(present, wi);
      n_pos += kept ? 1 : 0;
      w_pos += kept_or_zero(kept, wi);
    }
  }
  return BatchWeights{n, den, n_pos, w_pos};
}

std::vector<LinearBatchEstimate> linear_batch(LinearKind kind, std::span<const std::span<const double>> ys,
                                              std::span<const std::span<const double>> xs,
                                              std::span<const double> w, const BatchWeights& weights,
                                              const SrsReference& ref, const PsuTotalsLayout* totals) {
  const std::size_t k = ys.size();
  std::vector<LinearBatchEstimate> out(k);
  const auto groups = item_groups(k, kMaxGroup);
  parallel::for_fixed_blocks(groups.size(), 1, [&](std::size_t g, std::size_t, std::size_t) {
    const auto [lo, hi] = groups[g];
    const std::span<const double>* y = ys.data() + lo;
    const std::span<const double>* x = kind == LinearKind::Ratio ? xs.data() + lo : nullptr;
    LinearBatchEstimate* o = out.data() + lo;
    switch (kind) {
      case LinearKind::Mean: return linear_group_for<LinearKind::Mean>(hi - lo, y, x, w, weights, ref, totals, o);
      case LinearKind::Total: return linear_group_for<LinearKind::Total>(hi - lo, y, x, w, weights, ref, totals, o);
      case LinearKind::Ratio: return linear_group_for<LinearKind::Ratio>(hi - lo, y, x, w, weights, ref, totals, o);
    }
  });
  return out;
}

namespace {

// The values of a level's terms by the row's level, for G levels first .. first+G-1 side by
// side: row lv of the table holds, for each j, own[j] when lv is level first + j and other[j]
// when it is another level; a missing category (NULL_CODE) reads the last row, of zeros. A row's
// G values are one lookup.
template <std::size_t G>
class LevelTable {
 public:
  LevelTable(std::size_t k, std::uint32_t first, const double* own, const double* other) : k_(k), v_((k + 1) * G) {
    for (std::size_t lv = 0; lv < k; ++lv)
      for (std::size_t j = 0; j < G; ++j) v_[lv * G + j] = lv == first + j ? own[j] : other[j];
    std::fill(v_.begin() + static_cast<std::ptrdiff_t>(k * G), v_.end(), 0.0);
  }
  const double* row(std::uint32_t lv) const { return v_.data() + std::min<std::size_t>(lv, k_) * G; }

 private:
  std::size_t k_;
  std::vector<double> v_;
};

// The indicator's sums of levels first .. first+G-1 over the rows in order: Σ y w over the
// rows with a present category and Σ (w / w_pos) y over those with a weight above 0 too (y the
// indicator, 1.0 or 0.0). With Every, every row has a present category and a weight above 0.
template <std::size_t G, bool Every>
void level_sums(std::span<const std::uint32_t> codes, std::span<const double> ws, double w_pos, std::size_t k,
                std::uint32_t first, double* num, double* ybar) {
  std::array<double, G> one{}, zero{};
  one.fill(1.0);
  const LevelTable<G> ind(k, first, one.data(), zero.data());
  const double* w = ws.data();
  const std::size_t n = ws.size();
  double q[kDivBlock];
  std::array<double, G> s{}, m{};
  for (std::size_t lo = 0; lo < n; lo += kDivBlock) {
    const std::size_t len = std::min(kDivBlock, n - lo);
    divide_block(w + lo, len, w_pos, q);
    for (std::size_t b = 0; b < len; ++b) {
      const std::uint32_t lv = codes[lo + b];
      const double wi = w[lo + b];
      const bool present = Every || lv != NULL_CODE;
      const bool kept = Every || (present && above_zero(wi));
      const double* yv = ind.row(lv);
#pragma GCC unroll 8
      for (std::size_t j = 0; j < G; ++j) {
        s[j] += kept_or_zero(present, yv[j] * wi);
        m[j] += kept_or_zero(kept, q[b] * yv[j]);
      }
    }
  }
  for (std::size_t j = 0; j < G; ++j) {
    num[j] = s[j];
    ybar[j] = m[j];
  }
}

// Σ over the rows with a present category and a weight above 0 of (w / w_pos) (y - ybar)², for
// levels first .. first+G-1; (1 - ybar)² and (0 - ybar)² are formed once.
template <std::size_t G, bool Every>
void level_ss(std::span<const std::uint32_t> codes, std::span<const double> ws, double w_pos, std::size_t k,
              const double* ybar, std::uint32_t first, double* ss) {
  std::array<double, G> d1{}, d0{};
  for (std::size_t j = 0; j < G; ++j) {
    const double a = 1.0 - ybar[j], b = 0.0 - ybar[j];
    d1[j] = a * a;
    d0[j] = b * b;
  }
  const LevelTable<G> dev(k, first, d1.data(), d0.data());
  const double* w = ws.data();
  const std::size_t n = ws.size();
  double q[kDivBlock];
  std::array<double, G> acc{};
  for (std::size_t lo = 0; lo < n; lo += kDivBlock) {
    const std::size_t len = std::min(kDivBlock, n - lo);
    divide_block(w + lo, len, w_pos, q);
    for (std::size_t b = 0; b < len; ++b) {
      const std::uint32_t lv = codes[lo + b];
      const bool kept = Every || (lv != NULL_CODE && above_zero(w[lo + b]));
      const double* d = dev.row(lv);
#pragma GCC unroll 8
      for (std::size_t j = 0; j < G; ++j) acc[j] += kept_or_zero(kept, q[b] * d[j]);
    }
  }
  for (std::size_t j = 0; j < G; ++j) ss[j] = acc[j];
}

// The score totals of levels first .. first+G-1 over one PSU's rows with a present category
// (their levels lv[] and factors rw[] = w / den, in row order): Σ rw (y - c), y - c being
// 1 - c on the level's own rows and 0 - c on the others.
template <std::size_t G>
void level_totals(std::span<const std::uint32_t> lv, std::span<const double> rw, const LevelTable<G>& centred,
                  double* t, std::size_t stride) {
  std::array<double, G> acc{};
  for (std::size_t i = 0; i < lv.size(); ++i) {
    const double* z = centred.row(lv[i]);
    const double r = rw[i];
#pragma GCC unroll 8
    for (std::size_t j = 0; j < G; ++j) acc[j] += r * z[j];
  }
  for (std::size_t j = 0; j < G; ++j) t[j * stride] = acc[j];
}

// f.template operator()<G>() for G = len (1 .. kLevelChunk).
template <class F>
void with_chunk(std::size_t len, F&& f) {
  switch (len) {
    case 1: return f.template operator()<1>();
    case 2: return f.template operator()<2>();
    case 3: return f.template operator()<3>();
    default: return f.template operator()<4>();
  }
}

}  // namespace

frame::Result<LevelBatch> level_mean_batch(std::span<const std::uint32_t> codes, std::size_t k,
                                           std::span<const double> w, const BatchWeights& weights,
                                           const SrsReference& ref, const PsuTotalsLayout& totals, bool domain) {
  const std::size_t n = std::min(w.size(), codes.size());
  codes = codes.first(n);
  w = w.first(n);
  LevelBatch out;
  if (k == 0) return out;
  if (k > kMaxBatchLevels || weights.rows != n)
    return frame::fail(frame::Error::compute("a batch of " + std::to_string(k) + " levels over " +
                                             std::to_string(n) + " rows is not supported"));
  const BatchWeights& bw = weights;
  if (bw.den == 0)
    return frame::fail(domain ? frame::Error::compute("Sum of weights is zero in domain") : zero_weights());
  const bool srs = srs_defined(bw.n_pos, bw.w_pos);
  // Every row in the sums of every level: no missing category and every weight above 0.
  const bool every = bw.n_pos == n;

  // The levels in groups, each group's sums side by side in its passes over the rows, about one
  // group per thread; the score totals go PSU by PSU with the levels in chunks.
  const auto groups = item_groups(k, kLevelChunk);
  const std::size_t n_groups = groups.size();
  std::vector<std::pair<std::size_t, std::size_t>> chunks;
  const std::size_t n_chunks = (k + kLevelChunk - 1) / kLevelChunk;
  for (std::size_t c = 0; c < n_chunks; ++c) chunks.emplace_back(c * k / n_chunks, (c + 1) * k / n_chunks);

  std::vector<double> num(k), ybar(k);
  parallel::for_fixed_blocks(n_groups, 1, [&](std::size_t g, std::size_t, std::size_t) {
    const auto [lo, hi] = groups[g];
    const auto first = static_cast<std::uint32_t>(lo);
    with_chunk(hi - lo, [&]<std::size_t G>() {
      if (every)
        level_sums<G, true>(codes, w, bw.w_pos, k, first, num.data() + lo, ybar.data() + lo);
      else
        level_sums<G, false>(codes, w, bw.w_pos, k, first, num.data() + lo, ybar.data() + lo);
    });
  });

  out.est.resize(k);
  // The scores (w / den)(y - c) with y = 1.0 or 0.0: the centred indicator 1 - c or 0 - c.
  std::vector<double> a(k), b(k);
  for (std::size_t l = 0; l < k; ++l) {
    out.est[l] = num[l] / bw.den;
    a[l] = 1.0 - out.est[l];
    b[l] = 0.0 - out.est[l];
  }
  out.srs.assign(k, kNaN);
  const std::size_t size = totals.size;
  out.totals.assign(k * size, 0.0);

  // The SRS deviations of the levels side by side with the score totals.
  const std::size_t lim = layout_limit(totals);
  const double* wp = w.data();
  parallel::fork_join(
      [&] {
        if (!srs) return;
        std::vector<double> ss(k);
        parallel::for_fixed_blocks(n_groups, 1, [&](std::size_t g, std::size_t, std::size_t) {
          const auto [lo, hi] = groups[g];
          const auto first = static_cast<std::uint32_t>(lo);
          with_chunk(hi - lo, [&]<std::size_t G>() {
            if (every)
              level_ss<G, true>(codes, w, bw.w_pos, k, ybar.data() + lo, first, ss.data() + lo);
            else
              level_ss<G, false>(codes, w, bw.w_pos, k, ybar.data() + lo, first, ss.data() + lo);
          });
        });
        for (std::size_t l = 0; l < k; ++l)
          out.srs[l] = srs_finish(LinearKind::Mean, bw.n_pos, bw.w_pos, ss[l], 0.0, ref);
      },
      [&] {
        const double den = bw.den;
        double* t = out.totals.data();
        // Every chunk's centred indicators, looked up by the row's level.
        std::vector<std::function<void(std::span<const std::uint32_t>, std::span<const double>, std::size_t)>> by_chunk;
        for (const auto& [lo, hi] : chunks) {
          const auto first = static_cast<std::uint32_t>(lo);
          with_chunk(hi - lo, [&, lo = lo]<std::size_t G>() {
            auto table = std::make_shared<const LevelTable<G>>(k, first, a.data() + lo, b.data() + lo);
            by_chunk.emplace_back([table, t, lo, size](std::span<const std::uint32_t> lv, std::span<const double> rw,
                                                       std::size_t c) {
              level_totals<G>(lv, rw, *table, t + lo * size + c, size);
            });
          });
        }
        if (totals.in_runs()) {
          // PSUs side by side; a PSU's rows with a present category in row order, with their
          // levels and score factors.
          const std::size_t nc = std::min(totals.first.size() - 1, lim);
          parallel::for_blocks(nc, 1, [&](std::size_t lo, std::size_t hi) {
            std::vector<std::uint32_t> lv;
            std::vector<double> rw;
            for (std::size_t c = lo; c < hi; ++c) {
              lv.clear();
              rw.clear();
              for (std::size_t r = totals.first[c]; r < totals.first[c + 1]; ++r)
                for (std::size_t i = totals.runs[r].first; i < totals.runs[r].second && i < n; ++i)
                  if (codes[i] != NULL_CODE) {
                    lv.push_back(codes[i]);
                    rw.push_back(wp[i]);
                  }
              for (std::size_t from = 0; from < rw.size(); from += kDivBlock)
                divide_block(rw.data() + from, std::min(kDivBlock, rw.size() - from), den, rw.data() + from);
              for (const auto& f : by_chunk) f(lv, rw, c);
            }
          });
          return;
        }
        // Without runs: levels side by side, each one pass over the rows in row order.
        const std::span<const std::uint32_t> psu = totals.codes.first(std::min(n, totals.codes.size()));
        parallel::for_fixed_blocks(k, 1, [&](std::size_t l, std::size_t, std::size_t) {
          RunTotals<1> tot;
          tot.t[0] = t + l * size;
          tot.lim = lim;
          for (std::size_t i = 0; i < psu.size(); ++i) {
            const std::uint32_t lv = codes[i];
            if (lv == NULL_CODE) continue;
            tot.add(psu[i], {(wp[i] / den) * (lv == l ? a[l] : b[l])});
          }
          tot.flush();
        });
      });
  return out;
}

}  // namespace qel::estimation::taylor
