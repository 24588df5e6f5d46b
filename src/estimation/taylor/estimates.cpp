#include "estimation/taylor/estimates.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "estimation/row_cursor.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::taylor {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One row of the inputs of an estimate: values and whether each is present; `in` is the domain
// mask (missing counts as false; true without a mask).
struct Row {
  double y = 0.0, x = 0.0, w = 0.0;
  bool py = true, px = true, pw = true, in = true;
};

// f(i, row) for every row in order, up to the shortest input. When the numeric inputs are one
// chunk without missing values their buffers are read in place; otherwise row by row with their
// validity. Both ways hand the same rows with the same values to f.
template <class F>
std::size_t walk(const frame::Float64View& y, const frame::Float64View* x, const frame::Float64View& w,
                 const frame::BoolView* mask, F&& f) {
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
    Row r;
    if (mask && mask->chunks().size() == 1) {
      const frame::BoolChunk& mc = mask->chunks()[0];
      for (std::size_t i = 0; i < n; ++i) {
        const auto k = static_cast<std::int64_t>(i);
        r.y = yp[i];
        r.w = wp[i];
        if (xp) r.x = xp[i];
        r.in = mc.validity.valid(k) && mc.value(k);
        f(i, r);
      }
    } else if (mask) {
      MaskCursor mc(*mask);
      for (std::size_t i = 0; i < n; ++i) {
        r.y = yp[i];
        r.w = wp[i];
        if (xp) r.x = xp[i];
        r.in = mc.next();
        f(i, r);
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        r.y = yp[i];
        r.w = wp[i];
        if (xp) r.x = xp[i];
        f(i, r);
      }
    }
    return n;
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
    f(i, r);
  }
  return n;
}

std::size_t rows_of(const frame::Float64View& y, const frame::Float64View* x, const frame::Float64View& w,
                    const frame::BoolView* mask) {
  std::int64_t len = std::min(y.length(), w.length());
  if (x) len = std::min(len, x->length());
  if (mask) len = std::min(len, mask->length());
  return static_cast<std::size_t>(std::max<std::int64_t>(len, 0));
}

// A score column: without a validity bitmap when every row has a score.
frame::Column score_column(std::vector<double> z, const std::vector<std::uint8_t>& has, std::size_t n_missing) {
  if (n_missing == 0) return frame::f64_column("scores", std::move(z));
  frame::Float64Builder b(z.size());
  for (std::size_t i = 0; i < z.size(); ++i) {
    if (has[i])
      b.append(z[i]);
    else
      b.append_null();
  }
  return std::move(b).finish("scores");
}

// f(i, row) for every row in parallel blocks, when every input is read in place: the numeric
// inputs one chunk without missing values, the mask at most one chunk. False otherwise. Only for
// work whose rows are independent of each other.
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
  parallel::for_fixed_blocks(n, std::size_t{1} << 16, [&](std::size_t, std::size_t lo, std::size_t hi) {
    Row r;
    for (std::size_t i = lo; i < hi; ++i) {
      const auto k = static_cast<std::int64_t>(i);
      r.y = (*ys)[i];
      r.w = (*ws)[i];
      if (xs) r.x = (*xs)[i];
      if (mc) r.in = mc->validity.valid(k) && mc->value(k);
      f(i, r);
    }
  });
  return true;
}

// Scores of a mean, z_i = (w_i / W) (y_i - ybar) with W = Σ w and ybar = Σ y w / W, or of a
// ratio (x given), z_i = (w_i / D) (y_i - R x_i) with D = Σ x w and R = Σ y w / D, the sums over
// the rows selected by `take`; 0 elsewhere (`has` marks the rows with a score on the row-by-row
// path, where a row may lack a value).
struct LinearScores {
  std::vector<double> z;
  std::vector<std::uint8_t> has;
  std::size_t n_missing = 0;
  double den = 0.0;
};

template <class Take>
LinearScores linear_scores(const frame::Float64View& y, const frame::Float64View* x, const frame::Float64View& w,
                           const frame::BoolView* mask, Take&& take) {
  LinearScores out;
  const std::size_t n = rows_of(y, x, w, mask);
  double num = 0.0, den = 0.0;
  // The score vector is allocated beside the pass that forms the sums.
  parallel::fork_join([&] { out.z = std::vector<double>(n); },
                      [&] {
                        walk(y, x, w, mask, [&](std::size_t, const Row& r) {
                          if (!take(r)) return;
                          den += x ? r.x * r.w : r.w;
                          num += r.y * r.w;
                        });
                      });
  out.den = den;
  if (den == 0) return out;
  const double c = num / den;
  auto score = [&](const Row& r) { return x ? (r.w / den) * (r.y - c * r.x) : (r.w / den) * (r.y - c); };
  if (walk_parallel(y, x, w, mask, [&](std::size_t i, const Row& r) {
        if (take(r)) out.z[i] = score(r);
      }))
    return out;
  out.has.assign(n, 0);
  walk(y, x, w, mask, [&](std::size_t i, const Row& r) {
    if (!take(r)) {
      ++out.n_missing;
      return;
    }
    out.z[i] = score(r);
    out.has[i] = 1;
  });
  return out;
}

// Scores y_i w_i of a total over the rows selected by `take`.
template <class Take>
LinearScores total_scores(const frame::Float64View& y, const frame::Float64View& w, const frame::BoolView* mask,
                          Take&& take) {
  LinearScores out;
  const std::size_t n = rows_of(y, nullptr, w, mask);
  out.z = std::vector<double>(n);
  if (walk_parallel(y, nullptr, w, mask, [&](std::size_t i, const Row& r) {
        if (take(r)) out.z[i] = r.y * r.w;
      }))
    return out;
  out.has.assign(n, 0);
  walk(y, nullptr, w, mask, [&](std::size_t i, const Row& r) {
    if (!take(r)) {
      ++out.n_missing;
      return;
    }
    out.z[i] = r.y * r.w;
    out.has[i] = 1;
  });
  return out;
}

const auto kMeanWhole = [](const Row& r) { return r.py && r.pw; };
const auto kMeanDomain = [](const Row& r) { return r.py && r.pw && r.in; };
const auto kRatioWhole = [](const Row& r) { return r.py && r.px && r.pw; };
const auto kRatioDomain = [](const Row& r) { return r.py && r.px && r.pw && r.in; };

frame::Error zero_weights() { return frame::Error::compute("Sum of weights is zero"); }
frame::Error zero_denominator() { return frame::Error::compute("Weighted sum of denominator (x) is zero"); }

// Weighted sums Σ y w and Σ d over the rows selected by `take` (d = w for means, x w for ratios).
template <class Take>
std::pair<double, double> weighted_sums(const frame::Float64View& y, const frame::Float64View* x,
                                        const frame::Float64View& w, const frame::BoolView* mask, Take&& take) {
  double num = 0.0, den = 0.0;
  walk(y, x, w, mask, [&](std::size_t, const Row& r) {
    if (!take(r)) return;
    num += r.y * r.w;
    den += x ? r.x * r.w : r.w;
  });
  return {num, den};
}

// The SRS variances over the kept rows, which `each(f)` hands to f(y, x, w) in row order; every
// call of `each` walks the same rows.
double reference_factor(const SrsReference& ref, double n, double w_sum) {
  if (std::holds_alternative<SrsWithReplacement>(ref)) return 1.0;
  const auto& wor = std::get<SrsWithoutReplacement>(ref);
  const double big_n = wor.population_total ? *wor.population_total : w_sum;
  const double f = 1.0 - n / big_n;
  return f > 1e-9 ? f : kNaN;
}

enum class SrsKind { Mean, Total, Ratio };

template <class Each>
double srs_core(SrsKind kind, Each&& each, const SrsReference& ref) {
  std::size_t n = 0;
  double w_sum = 0.0;
  each([&](double, double, double w) {
    ++n;
    w_sum += w;
  });
  if (n < 2) return kNaN;
  if (!(w_sum > 0)) return kNaN;
  const double nd = static_cast<double>(n);
  const double fac = nd / (nd - 1.0);
  double var = 0.0;
  if (kind == SrsKind::Ratio) {
    double ybar = 0.0, xbar = 0.0;
    each([&](double y, double x, double w) {
      const double a = w / w_sum;
      ybar += a * y;
      xbar += a * x;
    });
    if (xbar == 0) return kNaN;
    const double r = ybar / xbar;
    double ebar = 0.0;
    each([&](double y, double x, double w) { ebar += (y - r * x) * (w / w_sum); });
    double ss = 0.0;
    each([&](double y, double x, double w) {
      const double d = (y - r * x) - ebar;
      ss += (w / w_sum) * (d * d);
    });
    const double s2 = fac * ss;
    var = s2 / (xbar * xbar * nd);
  } else {
    double ybar = 0.0;
    each([&](double y, double, double w) { ybar += (w / w_sum) * y; });
    double ss = 0.0;
    each([&](double y, double, double w) {
      const double d = y - ybar;
      ss += (w / w_sum) * (d * d);
    });
    const double s2 = fac * ss;
    var = kind == SrsKind::Mean ? s2 / nd : (w_sum * w_sum / nd) * s2;
  }
  return var * reference_factor(ref, nd, w_sum);
}

// Kept rows of the view-based SRS variances: a present weight above 0 and `keep(row)`; `fill`
// replaces a missing y or x by 0.0 where the rule keeps such rows.
template <class Keep>
double srs_over(SrsKind kind, const frame::Float64View& y, const frame::Float64View* x,
                const frame::Float64View& w, const frame::BoolView* mask, Keep&& keep, const SrsReference& ref) {
  return srs_core(
      kind,
      [&](auto&& f) {
        walk(y, x, w, mask, [&](std::size_t, const Row& r) {
          if (!(r.pw && r.w > 0) || !keep(r)) return;
          f(r.py ? r.y : 0.0, r.px ? r.x : 0.0, r.w);
        });
      },
      ref);
}

}  // namespace

std::optional<std::pair<std::span<const double>, std::span<const double>>> cont_pair(const frame::Float64View& a,
                                                                                     const frame::Float64View& b) {
  const auto sa = a.contiguous();
  const auto sb = b.contiguous();
  if (!sa || !sb) return std::nullopt;
  return std::make_pair(*sa, *sb);
}

frame::Result<frame::Column> scores_mean(const frame::Float64View& y, const frame::Float64View& w) {
  LinearScores s = linear_scores(y, nullptr, w, nullptr, kMeanWhole);
  if (s.den == 0) return frame::fail(zero_weights());
  return score_column(std::move(s.z), s.has, s.n_missing);
}

frame::Result<std::vector<double>> scores_mean_arr(const frame::Float64View& y, const frame::Float64View& w) {
  LinearScores s = linear_scores(y, nullptr, w, nullptr, kMeanWhole);
  if (s.den == 0) return frame::fail(zero_weights());
  return std::move(s.z);
}

frame::Column scores_total(const frame::Float64View& y, const frame::Float64View& w) {
  LinearScores s = total_scores(y, w, nullptr, kMeanWhole);
  return score_column(std::move(s.z), s.has, s.n_missing);
}

frame::Result<frame::Column> scores_ratio(const frame::Float64View& y, const frame::Float64View& x,
                                          const frame::Float64View& w) {
  LinearScores s = linear_scores(y, &x, w, nullptr, kRatioWhole);
  if (s.den == 0) return frame::fail(zero_denominator());
  return score_column(std::move(s.z), s.has, s.n_missing);
}

std::vector<double> scores_total_arr(const frame::Float64View& y, const frame::Float64View& w) {
  return total_scores(y, w, nullptr, kMeanWhole).z;
}

frame::Result<std::vector<double>> scores_ratio_arr(const frame::Float64View& y, const frame::Float64View& x,
                                                    const frame::Float64View& w) {
  LinearScores s = linear_scores(y, &x, w, nullptr, kRatioWhole);
  if (s.den == 0) return frame::fail(zero_denominator());
  return std::move(s.z);
}

std::vector<double> scores_mean_domain_arr(const frame::Float64View& y, const frame::Float64View& w,
                                           const frame::BoolView& mask) {
  return linear_scores(y, nullptr, w, &mask, kMeanDomain).z;
}

std::vector<double> scores_ratio_domain_arr(const frame::Float64View& y, const frame::Float64View& x,
                                            const frame::Float64View& w, const frame::BoolView& mask) {
  return linear_scores(y, &x, w, &mask, kRatioDomain).z;
}

std::vector<double> scores_total_domain_arr(const frame::Float64View& y, const frame::Float64View& w,
                                            const frame::BoolView& mask) {
  return total_scores(y, w, &mask, kMeanDomain).z;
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

frame::Result<double> point_estimate_mean(const frame::Float64View& y, const frame::Float64View& w) {
  const auto [s, ws] = weighted_sums(y, nullptr, w, nullptr, kMeanWhole);
  if (ws == 0) return frame::fail(zero_weights());
  return s / ws;
}

frame::Result<double> point_estimate_ratio(const frame::Float64View& y, const frame::Float64View& x,
                                           const frame::Float64View& w) {
  // Numerator and denominator over the same rows: value, denominator and weight present.
  const auto [num, den] = weighted_sums(y, &x, w, nullptr, kRatioWhole);
  if (den == 0) return frame::fail(zero_denominator());
  return num / den;
}

double point_estimate_total(const frame::Float64View& y, const frame::Float64View& w) {
  return weighted_sums(y, nullptr, w, nullptr, kMeanWhole).first;
}

frame::Result<double> point_estimate_mean_domain(const frame::Float64View& y, const frame::Float64View& w,
                                                 const frame::BoolView& mask) {
  // The weight sum counts only domain rows whose value is present, as the domain scores do.
  const auto [s, ws] = weighted_sums(y, nullptr, w, &mask, kMeanDomain);
  if (ws == 0) return frame::fail(frame::Error::compute("Sum of weights is zero in domain"));
  return s / ws;
}

frame::Result<double> point_estimate_ratio_domain(const frame::Float64View& y, const frame::Float64View& x,
                                                  const frame::Float64View& w, const frame::BoolView& mask) {
  const auto [num, den] = weighted_sums(y, &x, w, &mask, kRatioDomain);
  if (den == 0) return frame::fail(frame::Error::compute("Weighted sum of denominator (x) is zero in domain"));
  return num / den;
}

double point_estimate_total_domain(const frame::Float64View& y, const frame::Float64View& w,
                                   const frame::BoolView& mask) {
  return weighted_sums(y, nullptr, w, &mask, kMeanDomain).first;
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
  const std::size_t n = std::min(y.size(), w.size());
  return srs_core(
      SrsKind::Mean,
      [&](auto&& f) {
        for (std::size_t i = 0; i < n; ++i) f(y[i], 0.0, w[i]);
      },
      ref);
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
