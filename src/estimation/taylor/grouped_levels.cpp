#include "estimation/taylor/grouped_levels.hpp"

#include <algorithm>
#include <cmath>

#include "estimation/basics.hpp"
#include "estimation/taylor/flat_values.hpp"
#include "parallel/memory.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::taylor {
namespace {

using detail::FlatValues;

constexpr std::size_t kFillBlock = std::size_t{1} << 16;

struct Rows {
  const std::uint32_t* levels;
  std::size_t k;
  const FlatValues& w;
  const std::uint32_t* groups;
  std::size_t n;
  std::uint32_t n_groups;
};

// f(i, g, level, w) for the rows in [lo, hi) of a group with the category and the weight present,
// in row order.
template <bool Plain, class F>
void for_taken(const Rows& r, std::size_t lo, std::size_t hi, F&& f) {
  const double* w = r.w.values();
  for (std::size_t i = lo; i < hi; ++i) {
    const std::uint32_t g = r.groups[i];
    const std::uint32_t lv = r.levels[i];
    if (g >= r.n_groups || lv >= r.k) continue;
    if constexpr (!Plain)
      if (!r.w.present(i)) continue;
    f(i, g, lv, w[i]);
  }
}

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

// The sums of every item over the rows taken: Σ y w of each level's indicator y, and per group Σ w,
// the rows, and the count and sum of the weights above 0 (the SRS rows).
struct ItemSums {
  std::vector<std::uint64_t> n_pos;
  std::vector<double> w_pos;
};

template <bool Plain>
ItemSums sums(const Rows& r, GroupedLevels& out) {
  const std::size_t k = r.k;
  const std::uint32_t G = r.n_groups;
  out.num.assign(std::size_t{G} * k, 0.0);
  out.den.assign(G, 0.0);
  out.used.assign(G, 0);
  ItemSums s{std::vector<std::uint64_t>(G, 0), std::vector<double>(G, 0.0)};
  for_taken<Plain>(r, 0, r.n, [&](std::size_t, std::uint32_t g, std::uint32_t lv, double w) {
    add_own_level(out.num.data() + std::size_t{g} * k, k, lv, std::isfinite(w), [w](double ind) { return ind * w; });
    out.den[g] += w;
    ++out.used[g];
    if (w > 0) {
      ++s.n_pos[g];
      s.w_pos[g] += w;
    }
  });
  return s;
}

// SRS variances over the rows with a weight above 0: the indicators' weighted means Σ (w / W) y,
// then Σ (w / W) d² with d = y - ybar, (1 - ybar)² or (0 - ybar)².
template <bool Plain>
std::vector<double> srs(const Rows& r, const ItemSums& s, const SrsReference& ref) {
  const std::size_t k = r.k;
  const std::uint32_t G = r.n_groups;
  const std::size_t items = std::size_t{G} * k;
  std::vector<double> out(items, kNaN);
  std::vector<char> on(G, 0);
  for (std::uint32_t g = 0; g < G; ++g) on[g] = srs_defined(s.n_pos[g], s.w_pos[g]) ? 1 : 0;
  auto pass = [&](auto&& f) {
    for_taken<Plain>(r, 0, r.n, [&](std::size_t, std::uint32_t g, std::uint32_t lv, double w) {
      if (on[g] && w > 0) f(g, lv, w / s.w_pos[g]);
    });
  };
  std::vector<double> ybar(items, 0.0), ss(items, 0.0), d1(items), d0(items);
  pass([&](std::uint32_t g, std::uint32_t lv, double q) {
    add_own_level(ybar.data() + std::size_t{g} * k, k, lv, std::isfinite(q), [q](double ind) { return q * ind; });
  });
  for (std::size_t j = 0; j < items; ++j) {
    const double a = 1.0 - ybar[j], b = 0.0 - ybar[j];
    d1[j] = a * a;
    d0[j] = b * b;
  }
  pass([&](std::uint32_t g, std::uint32_t lv, double q) {
    const std::size_t at = std::size_t{g} * k;
    for (std::size_t l = 0; l < k; ++l) ss[at + l] += q * (l == lv ? d1[at + l] : d0[at + l]);
  });
  for (std::uint32_t g = 0; g < G; ++g)
    if (on[g])
      for (std::size_t l = 0; l < k; ++l)
        out[g * k + l] = srs_finish(LinearKind::Mean, s.n_pos[g], s.w_pos[g], ss[g * k + l], 0.0, ref);
  return out;
}

// Per item the centre c = num / den of its scores (w / den)(y - c), 0 where den is 0.
std::vector<double> centres(const GroupedLevels& e, std::size_t k) {
  std::vector<double> c(e.num.size(), 0.0);
  for (std::size_t j = 0; j < c.size(); ++j) {
    const double den = e.den[j / k];
    c[j] = den == 0 ? 0.0 : e.num[j] / den;
  }
  return c;
}

// f(l, z) for the k scores of a taken row of group g with a nonzero den.
template <class F>
inline void row_scores(const GroupedLevels& e, const std::vector<double>& c, std::size_t k, std::uint32_t g,
                       std::uint32_t lv, double w, F&& f) {
  const double den = e.den[g];
  if (den == 0) return;
  const double rw = w / den;
  const double* cg = c.data() + std::size_t{g} * k;
  for (std::size_t l = 0; l < k; ++l) f(l, rw * ((l == lv ? 1.0 : 0.0) - cg[l]));
}

// The scores' totals by PSU, t[(g k + l) size + p] over the rows taken in row order: PSUs side by
// side when the layout has their runs, else one pass over the rows.
template <bool Plain>
std::vector<double> totals(const Rows& r, const GroupedLevels& e, const PsuTotalsLayout& layout) {
  const std::size_t k = r.k, size = layout.size;
  const std::vector<double> c = centres(e, k);
  std::vector<double> t = parallel::prefaulted_vector<double>(std::size_t{r.n_groups} * k * size);
  const std::size_t lim = std::min<std::size_t>(layout.limit, size);
  const std::size_t n = std::min(r.n, layout.codes.size());
  auto add = [&](std::size_t p, std::uint32_t g, std::uint32_t lv, double w) {
    double* tg = t.data() + std::size_t{g} * k * size + p;
    row_scores(e, c, k, g, lv, w, [&](std::size_t l, double z) { tg[l * size] += z; });
  };
  if (layout.in_runs()) {
    const std::size_t nc = std::min(layout.first.size() - 1, lim);
    parallel::for_blocks(nc, 1, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t p = lo; p < hi; ++p)
        for (std::size_t j = layout.first[p]; j < layout.first[p + 1]; ++j) {
          const auto [a, b] = layout.runs[j];
          for_taken<Plain>(r, a, std::min(b, n),
                           [&](std::size_t, std::uint32_t g, std::uint32_t lv, double w) { add(p, g, lv, w); });
        }
    });
    return t;
  }
  const std::uint32_t* codes = layout.codes.data();
  for_taken<Plain>(r, 0, n, [&](std::size_t i, std::uint32_t g, std::uint32_t lv, double w) {
    if (codes[i] != NULL_CODE && codes[i] < lim) add(codes[i], g, lv, w);
  });
  return t;
}

template <class F>
auto with_rows(const GroupedLevelInputs& in, F&& f) {
  const FlatValues w(*in.w);
  const std::size_t n = std::min({w.size(), in.levels.size(), in.groups.size()});
  const Rows r{in.levels.data(), in.k, w, in.groups.data(), n, in.n_groups};
  return f(r, w.all_present());
}

}  // namespace

GroupedLevels level_means_by_group(const GroupedLevelInputs& in, const SrsReference& ref,
                                   const PsuTotalsLayout* layout) {
  return with_rows(in, [&](const Rows& r, bool plain) {
    GroupedLevels out;
    const ItemSums s = plain ? sums<true>(r, out) : sums<false>(r, out);
    // The SRS variances beside the scores' totals: neither needs the other.
    parallel::fork_join([&] { out.srs = plain ? srs<true>(r, s, ref) : srs<false>(r, s, ref); },
                        [&] {
                          if (layout) out.totals = plain ? totals<true>(r, out, *layout) : totals<false>(r, out, *layout);
                        });
    return out;
  });
}

std::vector<std::vector<double>> level_score_vectors(const GroupedLevelInputs& in, const GroupedLevels& est,
                                                     std::span<const std::uint32_t> which) {
  return with_rows(in, [&](const Rows& r, bool plain) {
    const std::size_t k = r.k;
    std::vector<std::uint32_t> slot(r.n_groups, NULL_CODE);
    for (std::size_t j = 0; j < which.size(); ++j) slot[which[j]] = static_cast<std::uint32_t>(j);
    std::vector<std::vector<double>> out(which.size() * k);
    parallel::for_fixed_blocks(out.size(), 1, [&](std::size_t j, std::size_t, std::size_t) {
      out[j] = parallel::prefaulted_vector<double>(r.n);
    });
    const std::vector<double> c = centres(est, k);
    auto fill = [&](std::size_t i, std::uint32_t g, std::uint32_t lv, double w) {
      if (slot[g] == NULL_CODE) return;
      row_scores(est, c, k, g, lv, w, [&](std::size_t l, double z) { out[slot[g] * k + l][i] = z; });
    };
    parallel::for_fixed_blocks(r.n, kFillBlock, [&](std::size_t, std::size_t lo, std::size_t hi) {
      if (plain)
        for_taken<true>(r, lo, hi, fill);
      else
        for_taken<false>(r, lo, hi, fill);
    });
    return out;
  });
}

}  // namespace qel::estimation::taylor
