#include "estimation/taylor/grouped_levels.hpp"

#include <algorithm>
#include <cmath>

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

// Adds a row's indicator terms t(ind) to the k sums of its group from `at`: t(1.0) to its own
// level's. The other levels' terms t(0.0) are zeros when `finite` (adding one leaves a sum from
// +0.0 unchanged, such a sum is never -0.0) and are added only otherwise, a NaN then reaching
// every level as it does in the sums of the levels' indicators.
template <class Term>
inline void add_own_level(double* at, std::size_t k, std::uint32_t lv, bool finite, Term&& t) {
  if (finite) {
    at[lv] += t(1.0);
    return;
  }
  for (std::size_t l = 0; l < k; ++l) at[l] += t(l == lv ? 1.0 : 0.0);
}

// Group g's numbers from its gathered rows [lo, hi), each sum in row order; its items from
// `at` = g * k.
struct GroupTask {
  const Gathered& rows;
  std::size_t k;
  const SrsReference& ref;

  void estimate(std::size_t g, GroupedLevels& out) const {
    const std::size_t lo = rows.start[g], hi = rows.start[g + 1], at = g * k;
    double* num = out.num.data() + at;
    std::uint64_t n_pos = 0;
    double W = 0.0;
    for (std::size_t j = lo; j < hi; ++j) {
      const double w = rows.row[j].w;
      add_own_level(num, k, rows.row[j].level, std::isfinite(w), [w](double ind) { return ind * w; });
      out.den[g] += w;
      if (w > 0) {
        ++n_pos;
        W += w;
      }
    }
    out.used[g] = hi - lo;
    if (!srs_defined(n_pos, W)) return;
    // The SRS variances over the rows with a weight above 0: the indicators' weighted means
    // Σ (w / W) y, then Σ (w / W) d² with d = y - ybar, (1 - ybar)² or (0 - ybar)².
    std::vector<double> ybar(k, 0.0), ss(k, 0.0), d1(k), d0(k);
    for (std::size_t j = lo; j < hi; ++j)
      if (rows.row[j].w > 0) {
        const double q = rows.row[j].w / W;
        add_own_level(ybar.data(), k, rows.row[j].level, std::isfinite(q), [q](double ind) { return q * ind; });
      }
    for (std::size_t l = 0; l < k; ++l) {
      const double a = 1.0 - ybar[l], b = 0.0 - ybar[l];
      d1[l] = a * a;
      d0[l] = b * b;
    }
    for (std::size_t j = lo; j < hi; ++j)
      if (rows.row[j].w > 0) {
        const double q = rows.row[j].w / W;
        const std::uint32_t lv = rows.row[j].level;
        for (std::size_t l = 0; l < k; ++l) ss[l] += q * (l == lv ? d1[l] : d0[l]);
      }
    for (std::size_t l = 0; l < k; ++l) out.srs[at + l] = srs_finish(LinearKind::Mean, n_pos, W, ss[l], 0.0, ref);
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
    task.estimate(g, out);
    if (layout) {
      double* t = out.totals.data() + g * k * size;
      task.scores(g, out, [&](std::uint32_t c, std::size_t l, double z) {
        if (c != NULL_CODE && c < lim) t[l * size + c] += z;
      });
      return;
    }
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
