/*
 * Lays out the PSU-code side of a design's first stage once, so that variances can be taken from
 * caller-formed PSU totals. A layout records the row codes clipped to the row count, the code
 * limit and the vector width `size`. It also records which codes occur, and the runs of equal
 * codes when asked for and found. The variance and covariance functions pass those totals, with
 * size and met, to add_psu_stage on a zeroed k×k matrix.
 */
#include "estimation/taylor/psu_totals.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "estimation/taylor/code_marks.hpp"
#include "estimation/taylor/code_totals.hpp"
#include "estimation/taylor/stages.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::taylor {

using detail::add_psu_stage;
using detail::code_runs;
using detail::kRunBlock;
using detail::mark_codes;
using detail::Matrix;
using detail::psu_stage_of;
using detail::zero_matrix;

// Calibration or a second stage rules out totals alone, so this returns nullopt before any layout
// work.
std::optional<PsuTotalsLayout> psu_totals_layout(const TaylorDesign& design, std::size_t rows, bool with_runs) {
  if (design.calib || design.has_ssu) return std::nullopt;
  return first_stage_layout(design, rows, with_runs);
}

std::optional<PsuTotalsLayout> first_stage_layout(const TaylorDesign& design, std::size_t rows, bool with_runs) {
  const TaylorDesign& d = design;
  const auto stage = psu_stage_of(d, rows);
  // No PSU stage for this design and row count means no layout.
  if (!stage) return std::nullopt;
  PsuTotalsLayout l;
  const auto& pc = *d.psu_codes;
  l.codes = std::span<const std::uint32_t>(pc.data(), std::min(rows, pc.size()));
  l.limit = stage->limit;
  // The size and the codes met as the vector forms find them: `fixed`, else the largest code
  // met (below the limit) + 1.
  if (with_runs) {
    // The runs path fills met straight from the run index: code c occurs when its range of runs is
    // not empty.
    if (auto runs = code_runs(l.codes.data(), l.codes.size(), l.limit)) {
      l.size = stage->fixed ? *stage->fixed : runs->n_codes;
      l.met.assign(l.size, 0);
      for (std::size_t c = 0; c < runs->n_codes; ++c) l.met[c] = runs->first[c + 1] > runs->first[c] ? 1 : 0;
      l.first = std::move(runs->first);
      l.runs = std::move(runs->runs);
      return l;
    }
  }
  const std::size_t n = l.codes.size();
  const std::size_t cap = stage->fixed ? *stage->fixed : std::numeric_limits<std::size_t>::max();
  // Counted codes are not NULL_CODE, are below the limit and are below any fixed size.
  const auto taken = [&](std::uint32_t p) { return p != NULL_CODE && p < l.limit && std::size_t{p} < cap; };
  const std::size_t nb = (n + kRunBlock - 1) / kRunBlock;
  std::vector<std::size_t> top(nb, 0);
  // Each block keeps the largest counted code plus one, and the blocks are merged afterwards. For
  // example, codes {0, 3, NULL_CODE, 2} with limit 10 and no fixed size give size 4.
  parallel::for_fixed_blocks(n, kRunBlock, [&](std::size_t b, std::size_t lo, std::size_t hi) {
    std::size_t t = 0;
    for (std::size_t i = lo; i < hi; ++i)
      if (taken(l.codes[i])) t = std::max<std::size_t>(t, std::size_t{l.codes[i]} + 1);
    top[b] = t;
  });
  std::size_t size = 0;
  for (const std::size_t t : top) size = std::max(size, t);
  l.size = stage->fixed ? *stage->fixed : size;
  // Every code below the size is below the limit.
  l.met = mark_codes(n, [](std::size_t) { return true; }, l.codes.data(), l.size);
  return l;
}

double variance_from_psu_totals(const TaylorDesign& design, const PsuTotalsLayout& layout,
                                std::span<const double> totals) {
  Matrix m = zero_matrix(1);
  // Only the first `size` totals are read: one vector, so the result is the single matrix entry.
  add_psu_stage(design, totals.first(layout.size), layout.size, layout.met, 1, m);
  // The vector form adds its (empty) second stage.
  const double stage2 = 0.0;
  return m[0][0] + stage2;
}

std::vector<std::vector<double>> covariance_from_psu_totals(const TaylorDesign& design, const PsuTotalsLayout& layout,
                                                            std::span<const double> totals, std::size_t k) {
  // Zero vectors give an empty matrix without touching the design.
  if (k == 0) return {};
  Matrix m = zero_matrix(k);
  add_psu_stage(design, totals, layout.size, layout.met, k, m);
  return m;
}

}  // namespace qel::estimation::taylor
