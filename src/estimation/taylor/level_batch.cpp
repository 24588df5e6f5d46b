#include "estimation/taylor/batch.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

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
using detail::zero_weights;

// Levels per chunk of the proportions: the sums of a chunk go side by side in its passes over the
// rows.
constexpr std::size_t kLevelChunk = 4;

// The values of a level's terms by the row's level, for G levels first .. first+G-1 side by
// side: a row of level first + j reads own[j] at j and other[.] elsewhere, a row of another level
// other[.] throughout, and a missing category (NULL_CODE, or any code at or beyond k) zeros. A
// row's G values are one lookup. Two layouts of the same values: a row per level (the lookup is
// the level itself) while the levels are few, and G + 2 rows whatever their number.
template <std::size_t N>
class RowPerLevel {
 public:
  static constexpr std::size_t G = N;
  RowPerLevel(std::size_t k, std::uint32_t first, const double* own, const double* other) : k_(k), v_((k + 1) * G) {
    for (std::size_t lv = 0; lv < k; ++lv)
      for (std::size_t j = 0; j < G; ++j) v_[lv * G + j] = lv == first + j ? own[j] : other[j];
    std::fill(v_.begin() + static_cast<std::ptrdiff_t>(k * G), v_.end(), 0.0);
  }
  const double* row(std::uint32_t lv) const { return v_.data() + std::min<std::size_t>(lv, k_) * G; }

 private:
  std::size_t k_;
  std::vector<double> v_;
};

template <std::size_t N>
class RowPerRole {
 public:
  static constexpr std::size_t G = N;
  RowPerRole(std::size_t k, std::uint32_t first, const double* own, const double* other) : k_(k), first_(first) {
    for (std::size_t r = 0; r <= G; ++r)
      for (std::size_t j = 0; j < G; ++j) v_[r * G + j] = r == j ? own[j] : other[j];
  }
  const double* row(std::uint32_t lv) const {
    // Row lv - first for the chunk's own levels, G for another level, G + 1 beyond the levels
    // (lv - first is then at least G), formed without a branch: the rows' levels come in no order.
    const std::size_t r = std::min<std::size_t>(lv - first_, G) + (std::size_t{lv} >= k_ ? 1 : 0);
    return v_.data() + r * G;
  }

 private:
  std::size_t k_;
  std::uint32_t first_;
  std::array<double, (G + 2) * G> v_{};
};

// Up to this many levels a table holds a row per level: the k / G tables of the score totals,
// which all live at once, then take about k² doubles.
constexpr std::size_t kRowPerLevelMax = 256;

// The indicator's sums of levels first .. first+G-1 over the rows in order: Σ y w over the
// rows with a present category and Σ (w / w_pos) y over those with a weight above 0 too (y the
// indicator, 1.0 or 0.0). With Every, every row has a present category and a weight above 0.
template <class Table, bool Every>
void level_sums(std::span<const std::uint32_t> codes, std::span<const double> ws, double w_pos, std::size_t k,
                std::uint32_t first, double* num, double* ybar) {
  constexpr std::size_t G = Table::G;
  std::array<double, G> one{}, zero{};
  one.fill(1.0);
  const Table ind(k, first, one.data(), zero.data());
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
template <class Table, bool Every>
void level_ss(std::span<const std::uint32_t> codes, std::span<const double> ws, double w_pos, std::size_t k,
              const double* ybar, std::uint32_t first, double* ss) {
  constexpr std::size_t G = Table::G;
  std::array<double, G> d1{}, d0{};
  for (std::size_t j = 0; j < G; ++j) {
    const double a = 1.0 - ybar[j], b = 0.0 - ybar[j];
    d1[j] = a * a;
    d0[j] = b * b;
  }
  const Table dev(k, first, d1.data(), d0.data());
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
template <class Table>
void level_totals(std::span<const std::uint32_t> lv, std::span<const double> rw, const Table& centred, double* t,
                  std::size_t stride) {
  constexpr std::size_t G = Table::G;
  std::array<double, G> acc{};
  for (std::size_t i = 0; i < lv.size(); ++i) {
    const double* z = centred.row(lv[i]);
    const double r = rw[i];
#pragma GCC unroll 8
    for (std::size_t j = 0; j < G; ++j) acc[j] += r * z[j];
  }
  for (std::size_t j = 0; j < G; ++j) t[j * stride] = acc[j];
}

// f.template operator()<Table>() for a chunk of len levels (1 .. kLevelChunk) among k.
template <class F>
void with_chunk(std::size_t len, std::size_t k, F&& f) {
  const auto of = [&]<std::size_t G>() {
    if (k <= kRowPerLevelMax) return f.template operator()<RowPerLevel<G>>();
    return f.template operator()<RowPerRole<G>>();
  };
  switch (len) {
    case 1: return of.template operator()<1>();
    case 2: return of.template operator()<2>();
    case 3: return of.template operator()<3>();
    default: return of.template operator()<4>();
  }
}

}  // namespace

frame::Result<LevelMeans> level_means(std::span<const std::uint32_t> codes, std::size_t k, std::span<const double> w,
                                      const BatchWeights& weights, bool domain) {
  const std::size_t n = std::min(w.size(), codes.size());
  codes = codes.first(n);
  w = w.first(n);
  LevelMeans out;
  if (k == 0) return out;
  if (weights.rows != n)
    return frame::fail(frame::Error::compute("a batch of " + std::to_string(k) + " levels over " +
                                             std::to_string(n) + " rows is not supported"));
  const BatchWeights& bw = weights;
  if (bw.den == 0)
    return frame::fail(domain ? frame::Error::compute("Sum of weights is zero in domain") : zero_weights());
  // Every row in the sums of every level: no missing category and every weight above 0.
  const bool every = bw.n_pos == n;
  // The levels in groups, each group's sums side by side in its passes over the rows, about one
  // group per thread.
  const auto groups = item_groups(k, kLevelChunk);
  std::vector<double> num(k);
  out.ybar.resize(k);
  parallel::for_fixed_blocks(groups.size(), 1, [&](std::size_t g, std::size_t, std::size_t) {
    const auto [lo, hi] = groups[g];
    const auto first = static_cast<std::uint32_t>(lo);
    with_chunk(hi - lo, k, [&]<class Table>() {
      if (every)
        level_sums<Table, true>(codes, w, bw.w_pos, k, first, num.data() + lo, out.ybar.data() + lo);
      else
        level_sums<Table, false>(codes, w, bw.w_pos, k, first, num.data() + lo, out.ybar.data() + lo);
    });
  });
  out.est.resize(k);
  for (std::size_t l = 0; l < k; ++l) out.est[l] = num[l] / bw.den;
  return out;
}

std::vector<double> level_srs(std::span<const std::uint32_t> codes, std::span<const double> w,
                              const BatchWeights& weights, const LevelMeans& means, const SrsReference& ref) {
  const std::size_t n = std::min(w.size(), codes.size());
  codes = codes.first(n);
  w = w.first(n);
  const std::size_t k = means.est.size();
  const BatchWeights& bw = weights;
  std::vector<double> out(k, kNaN);
  if (k == 0 || !srs_defined(bw.n_pos, bw.w_pos)) return out;
  const bool every = bw.n_pos == n;
  const auto groups = item_groups(k, kLevelChunk);
  std::vector<double> ss(k);
  parallel::for_fixed_blocks(groups.size(), 1, [&](std::size_t g, std::size_t, std::size_t) {
    const auto [lo, hi] = groups[g];
    const auto first = static_cast<std::uint32_t>(lo);
    with_chunk(hi - lo, k, [&]<class Table>() {
      if (every)
        level_ss<Table, true>(codes, w, bw.w_pos, k, means.ybar.data() + lo, first, ss.data() + lo);
      else
        level_ss<Table, false>(codes, w, bw.w_pos, k, means.ybar.data() + lo, first, ss.data() + lo);
    });
  });
  for (std::size_t l = 0; l < k; ++l) out[l] = srs_finish(LinearKind::Mean, bw.n_pos, bw.w_pos, ss[l], 0.0, ref);
  return out;
}

std::vector<double> level_score_totals(std::span<const std::uint32_t> codes, std::span<const double> w,
                                       const BatchWeights& weights, const LevelMeans& means, std::size_t lo,
                                       std::size_t hi, const PsuTotalsLayout& totals) {
  const std::size_t n = std::min(w.size(), codes.size());
  codes = codes.first(n);
  const std::size_t k = means.est.size();
  hi = std::min(hi, k);
  const std::size_t size = totals.size;
  std::vector<double> out;
  if (lo >= hi) return out;
  const std::size_t len = hi - lo;
  out.assign(len * size, 0.0);
  // The scores (w / den)(y - c) with y = 1.0 or 0.0: the centred indicator 1 - c or 0 - c.
  std::vector<double> a(len), b(len);
  for (std::size_t l = 0; l < len; ++l) {
    a[l] = 1.0 - means.est[lo + l];
    b[l] = 0.0 - means.est[lo + l];
  }
  const std::size_t lim = layout_limit(totals);
  const double* wp = w.data();
  const double den = weights.den;
  double* t = out.data();
  if (totals.in_runs()) {
    // Every chunk's centred indicators, looked up by the row's level.
    std::vector<std::function<void(std::span<const std::uint32_t>, std::span<const double>, std::size_t)>> by_chunk;
    const std::size_t n_chunks = (len + kLevelChunk - 1) / kLevelChunk;
    for (std::size_t c = 0; c < n_chunks; ++c) {
      const std::size_t from = c * len / n_chunks, to = (c + 1) * len / n_chunks;
      const auto first = static_cast<std::uint32_t>(lo + from);
      with_chunk(to - from, k, [&]<class Table>() {
        auto table = std::make_shared<const Table>(k, first, a.data() + from, b.data() + from);
        by_chunk.emplace_back([table, t, from, size](std::span<const std::uint32_t> lv, std::span<const double> rw,
                                                     std::size_t c) {
          level_totals<Table>(lv, rw, *table, t + from * size + c, size);
        });
      });
    }
    // PSUs side by side; a PSU's rows with a present category in row order, with their levels
    // and score factors.
    const std::size_t nc = std::min(totals.first.size() - 1, lim);
    parallel::for_blocks(nc, 1, [&](std::size_t c_lo, std::size_t c_hi) {
      std::vector<std::uint32_t> lv;
      std::vector<double> rw;
      for (std::size_t c = c_lo; c < c_hi; ++c) {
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
    return out;
  }
  // Without runs: levels side by side, each one pass over the rows in row order.
  const std::span<const std::uint32_t> psu = totals.codes.first(std::min(n, totals.codes.size()));
  parallel::for_fixed_blocks(len, 1, [&](std::size_t j, std::size_t, std::size_t) {
    const std::size_t l = lo + j;
    RunTotals<1> tot;
    tot.t[0] = t + j * size;
    tot.lim = lim;
    for (std::size_t i = 0; i < psu.size(); ++i) {
      const std::uint32_t lv = codes[i];
      if (lv == NULL_CODE) continue;
      tot.add(psu[i], {(wp[i] / den) * (lv == l ? a[j] : b[j])});
    }
    tot.flush();
  });
  return out;
}

frame::Result<LevelBatch> level_mean_batch(std::span<const std::uint32_t> codes, std::size_t k,
                                           std::span<const double> w, const BatchWeights& weights,
                                           const SrsReference& ref, const PsuTotalsLayout& totals, bool domain) {
  QEL_ASSIGN_OR_RETURN(LevelMeans means, level_means(codes, k, w, weights, domain));
  LevelBatch out;
  if (k == 0) return out;
  // The SRS deviations of the levels side by side with the score totals.
  parallel::fork_join([&] { out.srs = level_srs(codes, w, weights, means, ref); },
                      [&] { out.totals = level_score_totals(codes, w, weights, means, 0, k, totals); });
  out.est = std::move(means.est);
  return out;
}

}  // namespace qel::estimation::taylor
