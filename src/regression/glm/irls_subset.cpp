// The fits of the levels of a grouping column, each on its level's own rows: the rows sorted by
// level once with their values and design codes, so that a level's fit costs its rows alone and
// still gives the bits of the fit of the whole frame with the level as its domain.
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "estimation/taylor/group_rows.hpp"
#include "parallel/parallel.hpp"
#include "regression/glm/prepared_fit.hpp"
#include "regression/glm/row_loops.hpp"

namespace qel::regression::glm {

LevelRows gather_levels(const PreparedFit& frame, const FitDesign* design, std::span<const std::uint32_t> codes,
                        std::uint32_t n_levels) {
  LevelRows out;
  std::vector<const double*> values{frame.y->data(), frame.w->data()};
  if (frame.offset) values.push_back(frame.offset->data());
  for (const ColumnValues& c : frame.x) values.push_back(c.data());
  out.has_offset = frame.offset.has_value();
  out.has_strata = design && design->has_strata;
  out.has_units = design && design->has_psu;
  std::vector<const std::uint32_t*> design_codes;
  if (out.has_strata) design_codes.push_back(design->strata.data());
  if (out.has_units) design_codes.push_back(design->units.data());

  // A stable counting sort in blocks of rows cut as the grouped estimates cut them: the rows of
  // every (block, level) counted, which gives each its first place; then each column of each
  // block moved to its places by a task of its own, which writes to one place per level and not
  // to one per level and column.
  const std::size_t n = codes.size(), G = n_levels, nv = values.size(), nc = 1 + design_codes.size();
  estimation::taylor::detail::GroupPlaces places =
      estimation::taylor::detail::group_places(n, codes.data(), n_levels, [](std::size_t) { return true; });
  const std::size_t block = places.block, nb = places.n_blocks;
  const std::vector<std::size_t>& count = places.next;
  out.start = std::move(places.start);
  const std::size_t kept = out.start[G];
  for (std::size_t c = 0; c < nv; ++c) out.values.emplace_back(kept);
  for (std::size_t c = 0; c < nc; ++c) out.codes.emplace_back(kept);
  const std::size_t columns = nv + nc;
  parallel::for_fixed_blocks(nb * columns, 1, [&](std::size_t task, std::size_t, std::size_t) {
    const std::size_t b = task / columns, c = task % columns, lo = b * block, hi = std::min(n, lo + block);
    std::vector<std::size_t> next(count.begin() + static_cast<std::ptrdiff_t>(b * G),
                                  count.begin() + static_cast<std::ptrdiff_t>((b + 1) * G));
    const auto move = [&](auto* dst, auto&& value) {
      for (std::size_t i = lo; i < hi; ++i)
        if (codes[i] < G) dst[next[codes[i]]++] = value(i);
    };
    if (c < nv) {
      const double* src = values[c];
      move(out.values[c].data(), [src](std::size_t i) { return src[i]; });
    } else if (c == nv) {
      move(out.codes[0].data(), [](std::size_t i) { return static_cast<std::uint32_t>(i); });
    } else {
      const std::uint32_t* src = design_codes[c - nv - 1];
      move(out.codes[c - nv].data(), [src](std::size_t i) { return src[i]; });
    }
  });
  return out;
}

frame::Result<std::unique_ptr<PreparedFit>> prepare_level(const PreparedFit& frame, const LevelRows& levels,
                                                          std::size_t l) {
  auto prep = std::make_unique<PreparedFit>();
  PreparedFit& p = *prep;
  const std::size_t at = levels.start[l], n = levels.start[l + 1] - at, k = frame.k;
  p.n = n;
  p.k = k;
  p.frame_n = frame.frame_n;
  // The level's columns in place.
  const std::size_t nv = levels.values.size(), nc = levels.codes.size();
  std::vector<const double*> values(nv);
  std::vector<const std::uint32_t*> codes(nc);
  for (std::size_t c = 0; c < nv; ++c) values[c] = levels.values[c].data() + at;
  for (std::size_t c = 0; c < nc; ++c) codes[c] = levels.codes[c].data() + at;
  std::size_t v = 0;
  p.y.emplace(values[v++]);
  p.w.emplace(values[v++]);
  if (levels.has_offset) p.offset.emplace(values[v++]);
  p.x.reserve(k);
  for (std::size_t j = 0; j < k; ++j) p.x.emplace_back(values[v++]);
  std::size_t c = 0;
  const auto codes_of = [&](bool present) {
    return present ? std::span<const std::uint32_t>(codes[c++], n) : std::span<const std::uint32_t>{};
  };
  p.subset.frame_rows = codes_of(true);
  p.subset.strata = codes_of(levels.has_strata);
  p.subset.units = codes_of(levels.has_units);
  p.blocks = RowBlocks::of_subset(p.subset.frame_rows);
  // The weights as the frame normalises them; every row of the level is in its domain, so the
  // counted rows are those of weight > 0.
  p.w_scale = frame.w_scale;
  p.counted = RowBuffer<std::uint8_t>(n);
  const double* w = p.w->data();
  std::size_t n_obs = 0;
  for (std::size_t t = 0; t < n; ++t) {
    p.counted[t] = w[t] > 0.0;
    n_obs += p.counted[t];
  }
  p.n_obs = n_obs;
  QEL_TRY(check_observations(n_obs, k));
  p.term = RowBuffer<double>(n);
  return prep;
}

}  // namespace qel::regression::glm
