// The fits of the levels of a grouping column, each on its level's own rows: the rows sorted by
// level once with their values and design codes, so that a level's fit costs its rows alone and
// still gives the bits of the fit of the whole frame with the level as its domain.
#include <memory>
#include <utility>
#include <vector>

#include "estimation/taylor/group_rows.hpp"
#include "regression/glm/irls.hpp"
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
  const std::size_t nv = values.size(), nc = 1 + design_codes.size();
  out.values_per_row = nv;
  out.codes_per_row = nc;
  out.start = estimation::taylor::detail::scatter_by_group(
      codes.size(), codes.data(), n_levels, [](std::size_t) { return true; },
      [&](std::size_t size) {
        out.values = RowBuffer<double>(size * nv);
        out.codes = RowBuffer<std::uint32_t>(size * nc);
      },
      [&](std::size_t p, std::size_t i) {
        double* v = out.values.data() + p * nv;
        for (std::size_t c = 0; c < nv; ++c) v[c] = values[c][i];
        std::uint32_t* u = out.codes.data() + p * nc;
        u[0] = static_cast<std::uint32_t>(i);
        for (std::size_t c = 1; c < nc; ++c) u[c] = design_codes[c - 1][i];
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
  // The level's columns one after the other, from its rows' values side by side.
  const std::size_t nv = levels.values_per_row, nc = levels.codes_per_row;
  p.subset_values = RowBuffer<double>(n * nv);
  p.subset_codes = RowBuffer<std::uint32_t>(n * nc);
  for_rows(n, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t c = 0; c < nv; ++c) {
      const double* src = levels.values.data() + at * nv + c;
      double* dst = p.subset_values.data() + c * n;
      for (std::size_t t = lo; t < hi; ++t) dst[t] = src[t * nv];
    }
    for (std::size_t c = 0; c < nc; ++c) {
      const std::uint32_t* src = levels.codes.data() + at * nc + c;
      std::uint32_t* dst = p.subset_codes.data() + c * n;
      for (std::size_t t = lo; t < hi; ++t) dst[t] = src[t * nc];
    }
  });
  std::size_t v = 0;
  const auto next = [&] { return p.subset_values.data() + n * v++; };
  p.y.emplace(next());
  p.w.emplace(next());
  if (levels.has_offset) p.offset.emplace(next());
  p.x.reserve(k);
  for (std::size_t j = 0; j < k; ++j) p.x.emplace_back(next());
  std::size_t c = 0;
  const auto codes = [&](bool present) {
    return present ? std::span<const std::uint32_t>(p.subset_codes.data() + n * c++, n)
                   : std::span<const std::uint32_t>{};
  };
  p.subset.frame_rows = codes(true);
  p.subset.strata = codes(levels.has_strata);
  p.subset.units = codes(levels.has_units);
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
