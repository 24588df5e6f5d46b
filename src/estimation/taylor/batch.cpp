#include "estimation/taylor/batch.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "estimation/basics.hpp"
#include "estimation/taylor/batch_rows.hpp"
#include "estimation/taylor/linear_rows.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::taylor {
namespace {

using detail::above_zero;
using detail::divide_block;
using detail::item_groups;
using detail::kDivBlock;
using detail::kept_or_zero;
using detail::layout_limit;
using detail::RunTotals;
using detail::zero_denominator;
using detail::zero_weights;

// Estimates per group of the linear batch: the sums of a group go side by side in its passes over
// the rows.
constexpr std::size_t kMaxGroup = 4;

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

}  // namespace qel::estimation::taylor
