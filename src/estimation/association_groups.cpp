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

}  // namespace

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
