#include "estimation/association_groups.hpp"

#include <algorithm>

#include "estimation/association_rows.hpp"
#include "estimation/null_code.hpp"
#include "estimation/taylor/flat_values.hpp"
#include "estimation/taylor/group_rows.hpp"
#include "estimation/taylor/variance.hpp"
#include "parallel/memory.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::association {
namespace {

using taylor::detail::FlatValues;

// A counted row of the pair (y, x and w present, in a group) and its `key`: its PSU code where
// the variance goes by PSU totals, else its row. Kept together, so that the gathering writes one
// stream per group.
struct Row {
  double y, x, w;
  std::uint32_t key;
};

// The counted rows gathered group by group in row order: group g's are [start[g], start[g + 1]).
struct Gathered {
  std::vector<std::size_t> start;
  parallel::UninitVector<Row> rows;
};

Gathered gather(const FlatValues& y, const FlatValues& x, const FlatValues& w, std::size_t n,
                std::span<const std::uint32_t> groups, std::uint32_t n_groups, const std::uint32_t* key_codes) {
  Gathered out;
  const double* yv = y.values();
  const double* xv = x.values();
  const double* wv = w.values();
  const auto counted = [&](std::size_t i) { return y.present(i) && x.present(i) && w.present(i); };
  out.start = taylor::detail::scatter_by_group(
      n, groups.data(), n_groups, counted, [&](std::size_t total) { parallel::size_for_scatter(out.rows, total); },
      [&, yv, xv, wv, key_codes](std::size_t p, std::size_t i) {
        Row* to = out.rows.data() + p;
        // The groups' write positions are scattered: each one's next lines are asked for ahead.
        __builtin_prefetch(to + 8, 1);
        *to = Row{yv[i], xv[i], wv[i], key_codes ? key_codes[i] : static_cast<std::uint32_t>(i)};
      });
  return out;
}

// A pair's rows by group, each group centred on its own full-sample weighted means.
struct Centred {
  std::vector<std::uint32_t> codes;  // per row: its group, NULL_CODE where left out
  std::vector<double> cy, cx;        // per group: the centres (0.0 for a group without weight)
  std::vector<std::uint64_t> n_full; // per group: rows with a weight other than 0 (a NaN counts)
  const double* y = nullptr;
  const double* x = nullptr;
  const double* m = nullptr;  // the multipliers, or none
};

// One weight vector: the six sums of every group, from one pass over rows [0, len).
template <bool HasM>
std::vector<double> group_estimates(const Centred& p, const double* u, std::size_t len, std::uint32_t n_groups,
                                    AssocKind kind) {
  std::vector<detail::CentredSums> sums(n_groups);
  detail::CentredSums* acc = sums.data();
  for (std::size_t i = 0; i < len; ++i) {
    const std::uint32_t g = p.codes[i];
    if (g == NULL_CODE) continue;
    double wi = u[i];
    if constexpr (HasM) wi = u[i] * p.m[i];
    // The products of a row centred on its group's means, as PairProducts stores them.
    const double a = p.y[i] - p.cy[g];
    const double b = p.x[i] - p.cx[g];
    detail::CentredSums& t = acc[g];
    t.s += wi;
    t.a += wi * a;
    t.c += wi * (a * a);
    t.b += wi * b;
    t.d += wi * (b * b);
    t.e += wi * (b * a);
  }
  std::vector<double> out(n_groups);
  for (std::uint32_t g = 0; g < n_groups; ++g) out[g] = detail::estimate_from_sums(sums[g], p.n_full[g], kind);
  return out;
}

}  // namespace

GroupedReplicateAssoc replicate_association_by_group(AssocKind kind, const frame::Float64View& y,
                                                     const frame::Float64View& x, std::span<const double> weights,
                                                     const std::vector<std::span<const double>>& replicates,
                                                     std::span<const std::uint32_t> groups, std::uint32_t n_groups,
                                                     std::optional<std::span<const double>> multipliers) {
  const FlatValues fy(y), fx(x);
  std::size_t n = std::min({fy.size(), fx.size(), weights.size()});
  if (!groups.empty()) n = std::min(n, groups.size());
  if (multipliers) n = std::min(n, multipliers->size());
  Centred p;
  p.y = fy.values();
  p.x = fx.values();
  p.m = multipliers ? multipliers->data() : nullptr;
  p.codes.assign(n, NULL_CODE);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t g = groups.empty() ? 0 : groups[i];
    if (g < n_groups && fy.present(i) && fx.present(i) && (!p.m || p.m[i] != 0.0)) p.codes[i] = g;
  }
  // The full-sample moments of every group: S, Σ w y, Σ w x and n over its rows, w the weight
  // times the multiplier.
  std::vector<double> s(n_groups, 0.0), sy(n_groups, 0.0), sx(n_groups, 0.0);
  p.n_full.assign(n_groups, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t g = p.codes[i];
    if (g == NULL_CODE) continue;
    const double vw = p.m ? weights[i] * p.m[i] : weights[i];
    s[g] += vw;
    sy[g] += vw * p.y[i];
    sx[g] += vw * p.x[i];
    p.n_full[g] += vw != 0 ? 1 : 0;
  }
  p.cy.assign(n_groups, 0.0);
  p.cx.assign(n_groups, 0.0);
  for (std::uint32_t g = 0; g < n_groups; ++g)
    if (s[g] != 0) {
      p.cy[g] = sy[g] / s[g];
      p.cx[g] = sx[g] / s[g];
    }

  // Task 0 the full-sample weights, task r + 1 replicate r.
  std::vector<std::vector<double>> per_task =
      parallel::ordered_map<std::vector<double>>(replicates.size() + 1, [&](std::size_t t) {
        const std::span<const double> u = t == 0 ? weights : replicates[t - 1];
        const std::size_t len = std::min(n, u.size());
        return p.m ? group_estimates<true>(p, u.data(), len, n_groups, kind)
                   : group_estimates<false>(p, u.data(), len, n_groups, kind);
      });
  GroupedReplicateAssoc out;
  out.full = std::move(per_task[0]);
  out.reps.assign(n_groups, std::vector<double>(replicates.size()));
  for (std::size_t r = 0; r < replicates.size(); ++r)
    for (std::uint32_t g = 0; g < n_groups; ++g) out.reps[g][r] = per_task[r + 1][g];
  return out;
}

std::vector<GroupAssoc> assoc_by_group(AssocKind kind, const frame::Float64View& y, const frame::Float64View& x,
                                       const frame::Float64View& w, std::span<const std::uint32_t> groups,
                                       std::uint32_t n_groups, const taylor::TaylorDesign& design,
                                       const taylor::PsuTotalsLayout* layout, const taylor::SrsReference& ref) {
  const FlatValues fy(y), fx(x), fw(w);
  // The domain routines walk the rows all four inputs have; their score vectors have y's length.
  const std::size_t n = std::min({fy.size(), fx.size(), fw.size(), groups.size()});
  const std::size_t score_len = fy.size();
  const Gathered gathered = gather(fy, fx, fw, n, groups, n_groups, layout ? layout->codes.data() : nullptr);
  const Row* rows = gathered.rows.data();
  const std::size_t size = layout ? layout->size : 0;
  const std::size_t lim = layout ? std::min<std::size_t>(layout->limit, size) : 0;

  std::vector<GroupAssoc> out(n_groups);
  parallel::for_fixed_blocks(n_groups, 1, [&](std::size_t g, std::size_t, std::size_t) {
    const std::size_t lo = gathered.start[g], hi = gathered.start[g + 1];
    const auto each = [&](auto&& f) {
      for (std::size_t j = lo; j < hi; ++j) f(j, rows[j].y, rows[j].x, rows[j].w);
    };
    const BivarMoments m = detail::moments_over(each);
    GroupAssoc& r = out[g];
    r.est = m.weight_sum == 0 ? kNaN : detail::estimate_from(kind, m);
    // Rows outside the group have score 0.0 in the domain's vector: they add nothing to a PSU
    // total, which starts at 0.0 and so is never -0.0.
    if (layout) {
      std::vector<double> totals(size, 0.0);
      if (detail::usable(kind, m))
        detail::scores_over(m, kind, each, [&](std::size_t j, double z) {
          const std::uint32_t c = rows[j].key;
          if (c != NULL_CODE && c < lim) totals[c] += z;
        });
      r.var = taylor::variance_from_psu_totals(design, *layout, totals);
    } else {
      std::vector<double> z(score_len, 0.0);
      if (detail::usable(kind, m))
        detail::scores_over(m, kind, each, [&](std::size_t j, double v) { z[rows[j].key] = v; });
      r.var = taylor::taylor_variance_apply(z, design);
    }
    r.srs = detail::srs_over(kind, m, ref, each);
  });
  return out;
}

}  // namespace qel::estimation::association
