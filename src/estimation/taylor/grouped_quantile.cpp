#include "estimation/taylor/grouped_quantile.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include "estimation/basics.hpp"
#include "estimation/taylor/flat_values.hpp"
#include "estimation/taylor/group_rows.hpp"
#include "estimation/taylor/grouped.hpp"
#include "estimation/taylor/psu_totals.hpp"
#include "estimation/taylor/variance.hpp"
#include "estimation/taylor/weighted_sort.hpp"
#include "parallel/memory.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::taylor {
namespace {

using detail::FlatValues;

// The usable rows (value and weight present, in a group) gathered group by group, each group's in
// row order: its (value, weight) pairs and, per row, `key` (the row's PSU code where the variance
// goes by PSU totals, else its row number).
struct GatheredRows {
  std::vector<std::size_t> start;  // group g: [start[g], start[g + 1])
  parallel::UninitVector<ValueWeight> pairs;
  parallel::UninitVector<std::uint32_t> key;
};

GatheredRows gather(const FlatValues& y, const FlatValues& w, const std::uint32_t* groups, std::size_t n,
                    std::uint32_t n_groups, const std::uint32_t* key_codes) {
  GatheredRows out;
  out.start = detail::scatter_by_group(
      n, groups, n_groups, [&](std::size_t i) { return y.present(i) && w.present(i); },
      [&](std::size_t total) {
        detail::size_for_scatter(out.pairs, total);
        detail::size_for_scatter(out.key, total);
      },
      [&](std::size_t p, std::size_t i) {
        out.pairs[p] = ValueWeight{y.values()[i], w.values()[i]};
        out.key[p] = key_codes ? key_codes[i] : static_cast<std::uint32_t>(i);
      });
  return out;
}

// b = 1{y > q} - (1 - p); x where `keep`, else +0 (as the scores of the distribution function
// form them).
inline double score_b(double y, double q, double one_minus_p) noexcept {
  return static_cast<double>(y > q) - one_minus_p;
}
inline double keep_or_zero(bool keep, double x) noexcept {
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) & (std::uint64_t{0} - std::uint64_t{keep}));
}

// The group's pairs sorted stably by value with their running sums (as sorted_pairs forms them):
// a long sample through the parallel sample sort, a shorter one by one radix sort on this thread.
detail::SortedPairs sorted_group(const ValueWeight* pairs, std::size_t m) {
  constexpr std::size_t kParallelSort = std::size_t{1} << 17;
  if (m >= kParallelSort) return detail::sorted_pairs(m, [pairs](std::size_t j) { return pairs[j]; });
  detail::SortedPairs s;
  s.m = m;
  s.v = std::make_unique_for_overwrite<ValueWeight[]>(m);
  std::copy(pairs, pairs + m, s.v.get());
  detail::radix_sort_run(s.v.get(), m);
  s.before.resize((m + detail::kStep - 1) / detail::kStep);
  detail::add_weights(s, 0, m, s.total);
  return s;
}

struct Shared {
  const TaylorDesign& design;
  const PsuTotalsLayout* layout;
  std::size_t rows;  // the length of the score vectors
  std::span<const double> probs;
  QelQuantileMethod method;
};

// The triples of one group from its gathered rows [lo, hi): the quantiles on the sorted pairs,
// then for each defined one S = Σ a b over the group's rows in row order (a the weight, a row of
// weight 0 adding +0), the scores z = (a / W)(b - S / W) and their design variance.
std::vector<WoodruffTriple> group_triples(const GatheredRows& rows, std::size_t lo, std::size_t hi, const Shared& sh) {
  const std::size_t P = sh.probs.size();
  std::vector<WoodruffTriple> out(P, WoodruffTriple{kNaN, kNaN, kNaN});
  const std::size_t m = hi - lo;
  if (m == 0) return out;
  const ValueWeight* pairs = rows.pairs.data() + lo;
  std::vector<double> q(P);
  std::vector<std::size_t> defined;
  double W = 0.0;
  {
    const detail::SortedPairs s = sorted_group(pairs, m);
    W = s.total;
    if (!(W > 0.0)) return out;
    auto value = [&](std::size_t i) { return s.v[i].value; };
    auto share = [&](std::size_t i) { return s.cum(i) / W; };
    for (std::size_t k = 0; k < P; ++k) {
      q[k] = detail::quantile_rule(m, value, share, sh.method, sh.probs[k]);
      if (!std::isnan(q[k])) defined.push_back(k);
    }
  }
  const std::size_t D = defined.size();
  if (D == 0) return out;
  std::vector<double> qd(D), omp(D), S(D, 0.0);
  for (std::size_t j = 0; j < D; ++j) {
    qd[j] = q[defined[j]];
    omp[j] = 1.0 - sh.probs[defined[j]];
  }
  for (std::size_t r = 0; r < m; ++r) {
    const double a = pairs[r].weight, yr = pairs[r].value;
    if (a == 0.0) continue;
    for (std::size_t j = 0; j < D; ++j) S[j] += a * score_b(yr, qd[j], omp[j]);
  }
  const std::uint32_t* key = rows.key.data() + lo;
  std::vector<double> sw(D);
  for (std::size_t j = 0; j < D; ++j) sw[j] = S[j] / W;
  // The score of row r at defined probability j.
  auto z = [&](std::size_t r, std::size_t j) {
    const double a = pairs[r].weight;
    return keep_or_zero(a != 0.0, (a / W) * (score_b(pairs[r].value, qd[j], omp[j]) - sw[j]));
  };
  std::vector<double> V(D, 0.0);
  if (sh.layout) {
    // The PSU totals of the group's scores at every probability in one pass, each a sum in row
    // order.
    const std::size_t size = sh.layout->size;
    const std::size_t lim = std::min<std::size_t>(sh.layout->limit, size);
    std::vector<double> t(D * size, 0.0);
    for (std::size_t r = 0; r < m; ++r)
      if (key[r] != NULL_CODE && key[r] < lim)
        for (std::size_t j = 0; j < D; ++j) t[j * size + key[r]] += z(r, j);
    for (std::size_t j = 0; j < D; ++j)
      V[j] = variance_from_psu_totals(sh.design, *sh.layout, std::span<const double>(t).subspan(j * size, size));
  } else {
    for (std::size_t j = 0; j < D; ++j) {
      std::vector<double> full = parallel::prefaulted_vector<double>(sh.rows);
      for (std::size_t r = 0; r < m; ++r) full[key[r]] = z(r, j);
      V[j] = taylor_variance_apply(full, sh.design);
    }
  }
  for (std::size_t j = 0; j < D; ++j) {
    const std::size_t k = defined[j];
    out[k] = {q[k], V[j], V[j] > 0.0 ? std::sqrt(V[j]) : 0.0};
  }
  return out;
}

}  // namespace

std::vector<std::vector<WoodruffTriple>> quantiles_woodruff_by_group(const frame::Float64View& y,
                                                                     const frame::Float64View& w,
                                                                     std::span<const std::uint32_t> groups,
                                                                     std::uint32_t n_groups, const TaylorDesign& design,
                                                                     std::span<const double> probs,
                                                                     QelQuantileMethod method) {
  std::vector<std::vector<WoodruffTriple>> out(
      n_groups, std::vector<WoodruffTriple>(probs.size(), WoodruffTriple{kNaN, kNaN, kNaN}));
  // Columns of different lengths (or a by-column of another length) pair no rows.
  if (w.length() != y.length() || groups.size() != static_cast<std::size_t>(y.length()) || n_groups == 0) return out;
  const FlatValues yv(y), wv(w);
  const std::size_t n = yv.size();
  const auto layout = layout_for_rows(design, n);
  const bool by_totals = layout.has_value();
  const Shared sh{design, by_totals ? &*layout : nullptr, n, probs, method};
  const GatheredRows rows = gather(yv, wv, groups.data(), n, n_groups, by_totals ? layout->codes.data() : nullptr);
  parallel::for_fixed_blocks(n_groups, 1, [&](std::size_t g, std::size_t, std::size_t) {
    out[g] = group_triples(rows, rows.start[g], rows.start[g + 1], sh);
  });
  return out;
}

}  // namespace qel::estimation::taylor
