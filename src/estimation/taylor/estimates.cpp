#include "estimation/taylor/estimates.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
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

enum class SrsKind { Mean, Total, Ratio };

struct CountSum {
  std::size_t n = 0;
  double w = 0.0;
};

template <class Rows>
double srs_core(SrsKind kind, Rows&& rows, const SrsReference& ref) {
  const CountSum c = rows.count_sum();
  const std::size_t n = c.n;
  const double w_sum = c.w;
  if (n < 2) return kNaN;
  if (!(w_sum > 0)) return kNaN;
  const double nd = static_cast<double>(n);
  const double fac = nd / (nd - 1.0);
  double var = 0.0;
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
    const double s2 = fac * ss;
    var = s2 / (xbar * xbar * nd);
  } else {
    const double ybar = rows.sum([w_sum](double y, double, double w) { return (w / w_sum) * y; });
    const double ss = rows.sum([w_sum, ybar](double y, double, double w) {
      const double d = y - ybar;
      return (w / w_sum) * (d * d);
    });
    const double s2 = fac * ss;
    var = kind == SrsKind::Mean ? s2 / nd : (w_sum * w_sum / nd) * s2;
  }
  return var * reference_factor(ref, nd, w_sum);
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

}  // namespace qel::estimation::taylor
