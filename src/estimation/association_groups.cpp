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

// The counted rows of the pair (y, x and w present, in a group), gathered group by group in row
// order, and per row `key`: its PSU code where the variance goes by PSU totals, else its row.
struct Gathered {
  std::vector<std::size_t> start;  // group g: [start[g], start[g + 1])
  parallel::UninitVector<double> y, x, w;
  parallel::UninitVector<std::uint32_t> key;
};

Gathered gather(const FlatValues& y, const FlatValues& x, const FlatValues& w, std::size_t n,
                std::span<const std::uint32_t> groups, std::uint32_t n_groups, const std::uint32_t* key_codes) {
  Gathered out;
  const auto counted = [&](std::size_t i) { return y.present(i) && x.present(i) && w.present(i); };
  out.start = taylor::detail::scatter_by_group(
      n, groups.data(), n_groups, counted,
      [&](std::size_t total) {
        parallel::size_for_scatter(out.y, total);
        parallel::size_for_scatter(out.x, total);
        parallel::size_for_scatter(out.w, total);
        parallel::size_for_scatter(out.key, total);
      },
      [&](std::size_t p, std::size_t i) {
        out.y[p] = y.values()[i];
        out.x[p] = x.values()[i];
        out.w[p] = w.values()[i];
        out.key[p] = key_codes ? key_codes[i] : static_cast<std::uint32_t>(i);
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
  const Gathered rows = gather(fy, fx, fw, n, groups, n_groups, layout ? layout->codes.data() : nullptr);
  const std::size_t size = layout ? layout->size : 0;
  const std::size_t lim = layout ? std::min<std::size_t>(layout->limit, size) : 0;

  std::vector<GroupAssoc> out(n_groups);
  parallel::for_fixed_blocks(n_groups, 1, [&](std::size_t g, std::size_t, std::size_t) {
    const std::size_t lo = rows.start[g], hi = rows.start[g + 1];
    const auto each = [&](auto&& f) {
      for (std::size_t j = lo; j < hi; ++j) f(j, rows.y[j], rows.x[j], rows.w[j]);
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
          const std::uint32_t c = rows.key[j];
          if (c != NULL_CODE && c < lim) totals[c] += z;
        });
      r.var = taylor::variance_from_psu_totals(design, *layout, totals);
    } else {
      std::vector<double> z(score_len, 0.0);
      if (detail::usable(kind, m))
        detail::scores_over(m, kind, each, [&](std::size_t j, double v) { z[rows.key[j]] = v; });
      r.var = taylor::taylor_variance_apply(z, design);
    }
    r.srs = detail::srs_over(kind, m, ref, each);
  });
  return out;
}

}  // namespace qel::estimation::association
