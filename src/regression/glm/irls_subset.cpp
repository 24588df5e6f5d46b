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
namespace {

// The most places the sorting pass writes to side by side with each column apart (one per level
// and column): their cache lines stay in the nearest cache while the pass fills them.
constexpr std::size_t kMostStreams = 256;

}  // namespace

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
  const bool apart = std::size_t{n_levels} * (nv + nc) <= kMostStreams;
  const std::size_t vs = apart ? 1 : nv, cs = apart ? 1 : nc;
  out.stride = vs;
  out.code_stride = cs;
  out.start = estimation::taylor::detail::scatter_by_group(
      codes.size(), codes.data(), n_levels, [](std::size_t) { return true; },
      [&](std::size_t size) {
        for (std::size_t c = 0; c < (apart ? nv : 1); ++c) out.value_store.emplace_back(size * vs);
        for (std::size_t c = 0; c < (apart ? nc : 1); ++c) out.code_store.emplace_back(size * cs);
        for (std::size_t c = 0; c < nv; ++c)
          out.values.push_back(apart ? out.value_store[c].data() : out.value_store[0].data() + c);
        for (std::size_t c = 0; c < nc; ++c)
          out.codes.push_back(apart ? out.code_store[c].data() : out.code_store[0].data() + c);
      },
      [&](std::size_t p, std::size_t i) {
        for (std::size_t c = 0; c < nv; ++c) out.values[c][p * vs] = values[c][i];
        out.codes[0][p * cs] = static_cast<std::uint32_t>(i);
        for (std::size_t c = 1; c < nc; ++c) out.codes[c][p * cs] = design_codes[c - 1][i];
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
  // The level's columns: in place when they lie apart, else taken apart from its rows' values.
  const std::size_t nv = levels.values.size(), nc = levels.codes.size();
  std::vector<const double*> values(nv);
  std::vector<const std::uint32_t*> codes(nc);
  if (levels.stride == 1) {
    for (std::size_t c = 0; c < nv; ++c) values[c] = levels.values[c] + at;
    for (std::size_t c = 0; c < nc; ++c) codes[c] = levels.codes[c] + at;
  } else {
    p.subset_values = RowBuffer<double>(n * nv);
    p.subset_codes = RowBuffer<std::uint32_t>(n * nc);
    const std::size_t vs = levels.stride, cs = levels.code_stride;
    for_rows(n, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t c = 0; c < nv; ++c) {
        const double* src = levels.values[c] + at * vs;
        double* dst = p.subset_values.data() + c * n;
        for (std::size_t t = lo; t < hi; ++t) dst[t] = src[t * vs];
      }
      for (std::size_t c = 0; c < nc; ++c) {
        const std::uint32_t* src = levels.codes[c] + at * cs;
        std::uint32_t* dst = p.subset_codes.data() + c * n;
        for (std::size_t t = lo; t < hi; ++t) dst[t] = src[t * cs];
      }
    });
    for (std::size_t c = 0; c < nv; ++c) values[c] = p.subset_values.data() + c * n;
    for (std::size_t c = 0; c < nc; ++c) codes[c] = p.subset_codes.data() + c * n;
  }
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
