#include "estimation/taylor/grouped_levels.hpp"

#include <algorithm>
#include <type_traits>

#include "estimation/basics.hpp"
#include "estimation/taylor/flat_values.hpp"
#include "estimation/taylor/group_rows.hpp"
#include "parallel/memory.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::taylor {
namespace {

using detail::FlatValues;

// The rows a group takes (category and weight present), gathered group by group in row order:
// their level, weight and `key` (the PSU code where the variance goes by PSU totals, else the
// row number).
struct GatheredRow {
  double w;
  std::uint32_t level, key;
};
struct Gathered {
  std::vector<std::size_t> start;
  parallel::UninitVector<GatheredRow> row;  // a row's fields side by side: one stream per group
};

// The levels of a group go in blocks of at most this many, each block's sums held in registers
// while the group's rows stream past: f(width, l0) for the levels [l0, l0 + width), width a
// compile-time constant.
constexpr std::size_t kLevelBlock = 8;

template <std::size_t B = kLevelBlock, class F>
inline void with_width(std::size_t n, std::size_t l0, F& f) {
  if constexpr (B > 1)
    if (n < B) return with_width<B - 1>(n, l0, f);
  f(std::integral_constant<std::size_t, B>{}, l0);
}

// The indicator of level l at a row of level lv, 1.0 or 0.0, read from a table rather than
// chosen by a branch: the levels of consecutive rows follow no pattern a branch could predict.
constexpr double kIndicator[2] = {0.0, 1.0};
inline double indicator(std::size_t l, std::uint32_t lv) { return kIndicator[l == lv]; }

template <class F>
inline void for_level_blocks(std::size_t k, F&& f) {
  for (std::size_t l0 = 0; l0 < k; l0 += kLevelBlock) with_width(k - l0, l0, f);
}

// Group g's numbers from its gathered rows [lo, hi), each sum in row order; its items from
// `at` = g * k. A row adds its indicator term t(ind) (ind × w, q × ind) to every level of a
// block: t(1.0) to its own level's, t(0.0) to the others. Where t(0.0) is a zero it leaves the
// sum unchanged (a sum from +0.0 is never -0.0), as if it were not added; otherwise (a weight
// that is not finite) its NaN reaches every level, as it does in the sums of the levels'
// indicators.
struct GroupTask {
  const Gathered& rows;
  std::size_t k;
  const SrsReference& ref;

  // The weight sums: num and den, and the rows with a weight above 0 with their sum W.
  void sums(std::size_t g, GroupedLevels& out, std::uint64_t& n_pos, double& W) const {
    const std::size_t lo = rows.start[g], hi = rows.start[g + 1], at = g * k;
    const GatheredRow* row = rows.row.data();
    for_level_blocks(k, [&](auto width, std::size_t l0) {
      constexpr std::size_t B = decltype(width)::value;
      double num[B] = {};
      double den = 0.0, pos = 0.0;
      std::uint64_t n = 0;
      for (std::size_t j = lo; j < hi; ++j) {
        const double w = row[j].w;
        const std::uint32_t lv = row[j].level;
#pragma GCC unroll 8
        for (std::size_t b = 0; b < B; ++b) num[b] += indicator(l0 + b, lv) * w;
        if (l0 > 0) continue;
        den += w;
        if (w > 0) {
          ++n;
          pos += w;
        }
      }
      for (std::size_t b = 0; b < B; ++b) out.num[at + l0 + b] = num[b];
      if (l0 > 0) return;
      out.den[g] = den;
      n_pos = n;
      W = pos;
    });
    out.used[g] = hi - lo;
  }

  // With a layout, the rest of group g in two passes per block of levels: the indicators'
  // weighted means over the rows with a weight above 0, Σ (w / W) y, beside the scores
  // (w / D)(y - c), c = num / D, summed into the PSU totals t[l * size + key] (none when D is 0:
  // the domain scores are then all 0; rows whose key is NULL_CODE or at least `lim` add nothing);
  // then the SRS variances Σ (w / W) d², d = y - ybar, (1 - ybar)² or (0 - ybar)². A PSU's totals
  // stay in registers while its rows follow each other, each still summed in row order.
  void estimate_with_totals(std::size_t g, GroupedLevels& out, double* t, std::size_t size, std::size_t lim) const {
    std::uint64_t n_pos = 0;
    double W = 0.0;
    sums(g, out, n_pos, W);
    const bool srs = srs_defined(n_pos, W);
    const double den = out.den[g];
    const bool scores = den != 0;
    if (!srs && !scores) return;
    const std::size_t lo = rows.start[g], hi = rows.start[g + 1], at = g * k;
    const GatheredRow* row = rows.row.data();
    for_level_blocks(k, [&](auto width, std::size_t l0) {
      constexpr std::size_t B = decltype(width)::value;
      double c[B], acc[B] = {}, ybar[B] = {};
      for (std::size_t b = 0; b < B; ++b) c[b] = scores ? out.num[at + l0 + b] / den : 0.0;
      double* tl = t + l0 * size;
      std::uint32_t cur = NULL_CODE;
      bool open = false;
      auto flush = [&] {
        if (!open) return;
#pragma GCC unroll 8
        for (std::size_t b = 0; b < B; ++b) tl[b * size + cur] = acc[b];
      };
      for (std::size_t j = lo; j < hi; ++j) {
        const double w = row[j].w;
        const std::uint32_t lv = row[j].level;
        if (srs && w > 0) {
          const double q = w / W;
#pragma GCC unroll 8
          for (std::size_t b = 0; b < B; ++b) ybar[b] += q * indicator(l0 + b, lv);
        }
        if (!scores) continue;
        const std::uint32_t key = row[j].key;
        if (key != cur) {
          flush();
          cur = key;
          open = key != NULL_CODE && key < lim;
          if (open)
#pragma GCC unroll 8
            for (std::size_t b = 0; b < B; ++b) acc[b] = tl[b * size + key];
        }
        if (!open) continue;
        const double rw = w / den;
#pragma GCC unroll 8
        for (std::size_t b = 0; b < B; ++b) acc[b] += rw * (indicator(l0 + b, lv) - c[b]);
      }
      flush();
      if (srs) srs_block<B>(lo, hi, at + l0, l0, n_pos, W, ybar, out);
    });
  }

  // The SRS variances of the levels [l0, l0 + B) from their weighted means ybar.
  template <std::size_t B>
  void srs_block(std::size_t lo, std::size_t hi, std::size_t item, std::size_t l0, std::uint64_t n_pos, double W,
                 const double* ybar, GroupedLevels& out) const {
    const GatheredRow* row = rows.row.data();
    // dev[1][b] = (1 - ybar)², dev[0][b] = (0 - ybar)²: a row's picked by its indicator.
    double ss[B] = {}, dev[2][B];
    for (std::size_t b = 0; b < B; ++b) {
      const double a = 1.0 - ybar[b], z = 0.0 - ybar[b];
      dev[1][b] = a * a;
      dev[0][b] = z * z;
    }
    for (std::size_t j = lo; j < hi; ++j)
      if (row[j].w > 0) {
        const double q = row[j].w / W;
        const std::uint32_t lv = row[j].level;
#pragma GCC unroll 8
        for (std::size_t b = 0; b < B; ++b) ss[b] += q * dev[l0 + b == lv][b];
      }
    for (std::size_t b = 0; b < B; ++b) out.srs[item + b] = srs_finish(LinearKind::Mean, n_pos, W, ss[b], 0.0, ref);
  }

  // Without a layout: the sums, the weighted means and the SRS variances.
  void estimate(std::size_t g, GroupedLevels& out) const {
    std::uint64_t n_pos = 0;
    double W = 0.0;
    sums(g, out, n_pos, W);
    if (!srs_defined(n_pos, W)) return;
    const std::size_t lo = rows.start[g], hi = rows.start[g + 1], at = g * k;
    const GatheredRow* row = rows.row.data();
    for_level_blocks(k, [&](auto width, std::size_t l0) {
      constexpr std::size_t B = decltype(width)::value;
      double ybar[B] = {};
      for (std::size_t j = lo; j < hi; ++j) {
        const double w = row[j].w;
        if (!(w > 0)) continue;
        const double q = w / W;
        const std::uint32_t lv = row[j].level;
#pragma GCC unroll 8
        for (std::size_t b = 0; b < B; ++b) ybar[b] += q * indicator(l0 + b, lv);
      }
      srs_block<B>(lo, hi, at + l0, l0, n_pos, W, ybar, out);
    });
  }

  // f(key, l, z) for the scores (w / D)(y - c) of the group's rows at every level, c = num / D;
  // none when D is 0 (the domain scores are then all 0).
  template <class F>
  void scores(std::size_t g, const GroupedLevels& e, F&& f) const {
    const double den = e.den[g];
    if (den == 0) return;
    std::vector<double> c(k);
    for (std::size_t l = 0; l < k; ++l) c[l] = e.num[g * k + l] / den;
    for (std::size_t j = rows.start[g]; j < rows.start[g + 1]; ++j) {
      const double rw = rows.row[j].w / den;
      const std::uint32_t lv = rows.row[j].level;
      for (std::size_t l = 0; l < k; ++l) f(rows.row[j].key, l, rw * ((l == lv ? 1.0 : 0.0) - c[l]));
    }
  }
};

}  // namespace

GroupedLevels level_means_by_group(const GroupedLevelInputs& in, const SrsReference& ref,
                                   const PsuTotalsLayout* layout) {
  const FlatValues w(*in.w);
  const std::size_t n = std::min({w.size(), in.levels.size(), in.groups.size()});
  const std::size_t k = in.k;
  const std::uint32_t G = in.n_groups;
  const std::uint32_t* key_codes = layout ? layout->codes.data() : nullptr;
  Gathered rows;
  GatheredRow* to = nullptr;
  const double* wv = w.values();
  const std::uint32_t* levels = in.levels.data();
  rows.start = detail::scatter_by_group(
      n, in.groups.data(), G, [&](std::size_t i) { return in.levels[i] < k && w.present(i); },
      [&](std::size_t total) {
        detail::size_for_scatter(rows.row, total);
        to = rows.row.data();
      },
      [&](std::size_t p, std::size_t i) {
        to[p] = GatheredRow{wv[i], levels[i], key_codes ? key_codes[i] : static_cast<std::uint32_t>(i)};
      });

  GroupedLevels out;
  const std::size_t items = std::size_t{G} * k;
  out.num.assign(items, 0.0);
  out.den.assign(G, 0.0);
  out.used.assign(G, 0);
  out.srs.assign(items, kNaN);
  const std::size_t size = layout ? layout->size : 0;
  const std::size_t lim = layout ? std::min<std::size_t>(layout->limit, size) : 0;
  if (layout)
    out.totals = parallel::prefaulted_vector<double>(items * size);
  else
    out.z = parallel::prefaulted_vector<double>(rows.start[G] * k);
  const GroupTask task{rows, k, ref};
  parallel::for_fixed_blocks(G, 1, [&](std::size_t g, std::size_t, std::size_t) {
    if (layout) {
      task.estimate_with_totals(g, out, out.totals.data() + g * k * size, size, lim);
      return;
    }
    task.estimate(g, out);
    // Every row of the group scores at every level, in level order: its k scores in turn.
    double* z = out.z.data() + rows.start[g] * k;
    task.scores(g, out, [&z](std::uint32_t, std::size_t, double v) { *z++ = v; });
  });
  if (!layout) {
    out.start = std::move(rows.start);
    out.rows.resize(rows.row.size());
    parallel::for_fixed_blocks(rows.row.size(), std::size_t{1} << 16, [&](std::size_t, std::size_t lo, std::size_t hi) {
      for (std::size_t j = lo; j < hi; ++j) out.rows[j] = rows.row[j].key;
    });
  }
  return out;
}

}  // namespace qel::estimation::taylor
