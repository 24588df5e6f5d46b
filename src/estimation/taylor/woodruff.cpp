#include "estimation/taylor/woodruff.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>

#include "estimation/basics.hpp"
#include "estimation/row_cursor.hpp"
#include "estimation/taylor/scores.hpp"
#include "estimation/taylor/variance.hpp"
#include "estimation/taylor/weighted_sort.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::taylor {
namespace {

using detail::SortedPairs;
using detail::sorted_pairs;

// Rows per task of the element-wise passes (none of them sums anything).
constexpr std::size_t kRowBlock = std::size_t{1} << 16;

// The rows of the inputs as the scores read them: the value, and a_i = the weight on a usable
// row, 0 elsewhere; plus, on the general path, the usable pairs in row order. On the fast path
// (one chunk each, nothing missing, no mask) every row is usable: y and a are the columns'
// own buffers and the pairs are the rows themselves.
struct UsableRows {
  std::span<const double> y, a;
  bool all_rows = false;
  std::vector<double> y_store, a_store;
  std::vector<ValueWeight> pairs;
};

// `with_pairs` false: only y and a (for the scores alone).
UsableRows usable_rows(const frame::Float64View& yv, const frame::Float64View& wv, const frame::BoolView* mask,
                       bool with_pairs) {
  UsableRows r;
  const auto n = static_cast<std::size_t>(yv.length());
  const auto ys = yv.contiguous();
  const auto ws = wv.contiguous();
  if (ys && ws && mask == nullptr) {
    r.y = *ys;
    r.a = *ws;
    r.all_rows = true;
    return r;
  }
  r.y_store.resize(n);
  r.a_store.assign(n, 0.0);
  if (with_pairs) r.pairs.reserve(n);
  F64Cursor cy(yv), cw(wv);
  std::optional<MaskCursor> cm;
  if (mask != nullptr) cm.emplace(*mask);
  for (std::size_t i = 0; i < n; ++i) {
    double y = 0.0, w = 0.0;
    const bool py = cy.next(y);
    const bool pw = cw.next(w);
    const bool in = cm ? cm->next() : true;
    r.y_store[i] = y;
    if (py && pw && in) {
      r.a_store[i] = w;
      if (with_pairs) r.pairs.push_back({y, w});
    }
  }
  r.y = r.y_store;
  r.a = r.a_store;
  return r;
}

// z_i = (a_i / W) (b_i - S / W) with b_i = 1{y_i > q} - (1 - p) and S = sum a_i b_i in row
// order; z_i = 0 where a_i = 0. Rows with a_i = 0 add +0 to S in place of their a_i b_i (a
// signed zero, or NaN for a NaN p): the sign of a zero S cannot reach a score.
void quantile_scores(std::span<const double> y, std::span<const double> a, double q, double p, double W,
                     std::span<double> z) {
  const double one_minus_p = 1.0 - p;
  double S = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double b = (y[i] > q ? 1.0 : 0.0) - one_minus_p;
    const double ab = a[i] * b;
    S += a[i] != 0.0 ? ab : 0.0;
  }
  const double sw = S / W;
  parallel::for_fixed_blocks(a.size(), kRowBlock, [&](std::size_t, std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      if (a[i] == 0.0) {
        z[i] = 0.0;
        continue;
      }
      const double b = (y[i] > q ? 1.0 : 0.0) - one_minus_p;
      z[i] = (a[i] / W) * (b - sw);
    }
  });
}

// The row terms of quantile_scores without branches (y_i > q is unpredictable on unsorted rows):
// b_i = 1{y_i > q} - (1 - p), and x where `keep`, else +0.
inline double score_b(double y, double q, double one_minus_p) noexcept {
  return static_cast<double>(y > q) - one_minus_p;
}
inline double keep_or_zero(bool keep, double x) noexcept {
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) & (std::uint64_t{0} - std::uint64_t{keep}));
}

// z_i of the rows lo .. hi-1 into out, as quantile_scores writes them.
struct QuantileScoreFill {
  const double* y;
  const double* a;
  double q, one_minus_p, W, sw;
  void operator()(std::size_t lo, std::size_t hi, double* out) const {
    for (std::size_t i = lo; i < hi; ++i)
      out[i - lo] = keep_or_zero(a[i] != 0.0, (a[i] / W) * (score_b(y[i], q, one_minus_p) - sw));
  }
};

// S_k = sum a_i b_i of K probabilities side by side in one pass over the rows, each in row order
// and term for term as quantile_scores forms it. A sum that starts at +0 is never -0, so adding
// a signed zero leaves it unchanged: where every 1 - p is finite, a_i b_i is a signed zero when
// a_i is, and the select that puts +0 in its place can go (`select` false).
template <std::size_t K, bool select>
void score_sums(std::span<const double> y, std::span<const double> a, const double* q, const double* one_minus_p,
                double* S) {
  std::array<double, K> s{};
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double yi = y[i], ai = a[i];
    const bool use = ai != 0.0;
#pragma GCC unroll 4
    for (std::size_t k = 0; k < K; ++k) {
      const double ab = ai * score_b(yi, q[k], one_minus_p[k]);
      s[k] += select ? keep_or_zero(use, ab) : ab;
    }
  }
  for (std::size_t k = 0; k < K; ++k) S[k] = s[k];
}

template <std::size_t K>
void score_sums(std::span<const double> y, std::span<const double> a, const double* q, const double* one_minus_p,
                double* S) {
  bool finite = true;
  for (std::size_t k = 0; k < K; ++k) finite = finite && std::isfinite(one_minus_p[k]);
  if (finite) score_sums<K, false>(y, a, q, one_minus_p, S);
  else score_sums<K, true>(y, a, q, one_minus_p, S);
}

}  // namespace

std::vector<double> scores_quantile_arr(const frame::Float64View& y, const frame::Float64View& w,
                                        const frame::BoolView* mask, double q, double p, double W) {
  const UsableRows rows = usable_rows(y, w, mask, false);
  std::vector<double> z(rows.a.size());
  quantile_scores(rows.y, rows.a, q, p, W, z);
  return z;
}

struct QuantileSample::Data {
  bool paired = false;  // the columns have one length: their rows pair up
  UsableRows rows;
  SortedPairs sorted;
};

QuantileSample::QuantileSample(const frame::Float64View& y, const frame::Float64View& w,
                               const frame::BoolView* mask)
    : data_(std::make_unique<Data>()) {
  Data& d = *data_;
  // Columns of one frame have one length; anything else has no defined pairing of rows.
  if (w.length() != y.length() || (mask != nullptr && mask->length() != y.length())) return;
  d.paired = true;
  d.rows = usable_rows(y, w, mask, true);
  const UsableRows& r = d.rows;
  d.sorted = r.all_rows ? sorted_pairs(r.y.size(), [&](std::size_t i) { return ValueWeight{r.y[i], r.a[i]}; })
                        : sorted_pairs(r.pairs.size(), [&](std::size_t i) { return r.pairs[i]; });
  d.rows.pairs = {};
}

QuantileSample::QuantileSample(QuantileSample&&) noexcept = default;
QuantileSample& QuantileSample::operator=(QuantileSample&&) noexcept = default;
QuantileSample::~QuantileSample() = default;

std::vector<WoodruffTriple> quantiles_woodruff(QuantileSample sample, const TaylorDesign& design,
                                               std::span<const double> probs, QelQuantileMethod method) {
  const WoodruffTriple undefined{kNaN, kNaN, kNaN};
  std::vector<WoodruffTriple> out(probs.size(), undefined);
  if (!sample.data_) return out;  // a sample moved from
  QuantileSample::Data& d = *sample.data_;
  const SortedPairs& s = d.sorted;
  const std::size_t m = s.m;
  if (!d.paired || m == 0) return out;
  const double W = s.total;
  if (!(W > 0.0)) return out;
  auto value = [&](std::size_t i) { return s.v[i].value; };
  auto share = [&](std::size_t i) { return s.cum(i) / W; };

  // The quantiles first. Then, for the defined ones, the sums S, each a left-to-right pass over
  // the rows: the passes of different probabilities run side by side, a few probabilities to a
  // pass when there are many; and the design variance of each, of scores formed block by block.
  std::vector<std::size_t> defined;
  std::vector<double> q(probs.size());
  for (std::size_t k = 0; k < probs.size(); ++k) {
    q[k] = detail::quantile_rule(m, value, share, method, probs[k]);
    if (!std::isnan(q[k])) defined.push_back(k);
  }
  const std::span<const double> y = d.rows.y, a = d.rows.a;
  constexpr std::size_t kMaxSide = 4;
  const std::size_t per_pass = std::clamp<std::size_t>((defined.size() + 7) / 8, 1, kMaxSide);
  auto group = [&](std::size_t, std::size_t lo, std::size_t hi) {
    std::array<double, kMaxSide> qg{}, omp{}, sg{};
    for (std::size_t j = lo; j < hi; ++j) {
      qg[j - lo] = q[defined[j]];
      omp[j - lo] = 1.0 - probs[defined[j]];
    }
    switch (hi - lo) {
      case 1: score_sums<1>(y, a, qg.data(), omp.data(), sg.data()); break;
      case 2: score_sums<2>(y, a, qg.data(), omp.data(), sg.data()); break;
      case 3: score_sums<3>(y, a, qg.data(), omp.data(), sg.data()); break;
      default: score_sums<4>(y, a, qg.data(), omp.data(), sg.data()); break;
    }
    for (std::size_t j = lo; j < hi; ++j) {
      const std::size_t k = defined[j];
      const QuantileScoreFill fill{y.data(), a.data(), q[k], omp[j - lo], W, sg[j - lo] / W};
      const double V = taylor_variance_apply(ScoreBlocks{a.size(), fill}, design);
      out[k] = {q[k], V, V > 0.0 ? std::sqrt(V) : 0.0};
    }
  };
  // The sorted pairs are not needed any more; handing their memory back to the system takes a
  // while, done meanwhile.
  std::unique_ptr<ValueWeight[]> sorted = std::move(d.sorted.v);
  parallel::fork_join([&] { sorted.reset(); },
                      [&] { parallel::for_fixed_blocks(defined.size(), per_pass, group); });
  return out;
}

std::vector<WoodruffTriple> quantiles_woodruff(const frame::Float64View& y, const frame::Float64View& w,
                                               const frame::BoolView* mask, const TaylorDesign& design,
                                               std::span<const double> probs, QelQuantileMethod method) {
  return quantiles_woodruff(QuantileSample(y, w, mask), design, probs, method);
}

}  // namespace qel::estimation::taylor
