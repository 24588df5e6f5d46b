#include "estimation/taylor/srs.hpp"

#include <algorithm>
#include <string>
#include <type_traits>

#include "estimation/basics.hpp"
#include "estimation/taylor/linear_rows.hpp"

namespace qel::estimation::taylor {
namespace {

using detail::fold_rows;
using detail::kept_or_zero;
using detail::Row;
using detail::row_in_place;
using detail::rows_of;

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

// The SRS variances walk their kept rows several times, each pass a sum in row order that needs
// the result of the pass before: `rows.count_sum()` counts the kept rows and adds their weights;
// `rows.sum(term)` adds term(y, x, w) over them. Every call walks the same rows.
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
    auto row = [&](std::size_t i) { return row_in_place(yp, HasX ? xp : nullptr, wp, mc, i); };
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

}  // namespace

bool srs_defined(std::size_t n, double w_sum) { return n >= 2 && w_sum > 0; }

double srs_finish(LinearKind kind, std::size_t n, double w_sum, double ss, double xbar, const SrsReference& ref) {
  const double nd = static_cast<double>(n);
  const double fac = nd / (nd - 1.0);
  const double s2 = fac * ss;
  double var = 0.0;
  if (kind == LinearKind::Ratio)
    var = s2 / (xbar * xbar * nd);
  else
    var = kind == LinearKind::Mean ? s2 / nd : (w_sum * w_sum / nd) * s2;
  return var * reference_factor(ref, nd, w_sum);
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

double srs_variance_mean(std::span<const double> y, std::span<const double> w, const SrsReference& ref) {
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
