/*
 * Lays out the second stage of a two-stage design and sums scores over its units. Rows are grouped
 * by PSU with a counting sort. A PSU whose first-stage factor leaves room for a second stage and
 * that holds two or more SSU codes gets a run of consecutive slot numbers and one factor.
 * second_stage_of then lists each group's rows with their slots, so second_stage_totals can add
 * scores per slot over a range of groups.
 */
#include "estimation/taylor/second_stage.hpp"

#include <algorithm>
#include <stdexcept>

#include <tsl/robin_map.h>

#include "estimation/taylor/code_marks.hpp"

namespace qel::estimation::taylor::detail {

// Without strata the factor is fpc0. Otherwise it is the fpc of PSU p's stratum, or 1.0 when any
// lookup is absent or out of range.
double stage1_factor_of_psu(const TaylorDesign& d, std::uint32_t p) {
  if (!d.strata_codes) return d.fpc0;
  if (!d.stratum_fpc || !d.psu_stratum || p >= d.psu_stratum->size()) return 1.0;
  const std::uint32_t h = (*d.psu_stratum)[p];
  return h < d.stratum_fpc->size() ? (*d.stratum_fpc)[h] : 1.0;
}

PsuRows group_rows_by_psu(const std::vector<std::uint32_t>& psu, std::size_t n) {
  PsuRows g;
  n = std::min(n, psu.size());
  // For example, psu = {1, 0, 1} with a span of 2: the counts make start {0, 1, 2}, the prefix
  // sums give {0, 1, 3}, and rows = {1, 0, 2}, so each PSU's rows stay ascending. Every non-null
  // code must lie below the span that code_span returns.
  const std::size_t d = code_span(psu.data(), n);
  g.start.assign(d + 1, 0);
  for (std::size_t i = 0; i < n; ++i)
    if (psu[i] != NULL_CODE) ++g.start[psu[i] + 1];
  for (std::size_t p = 0; p < d; ++p) g.start[p + 1] += g.start[p];
  g.rows.resize(g.start[d]);
  std::vector<std::size_t> fill(g.start.begin(), g.start.end() - 1);
  for (std::size_t i = 0; i < n; ++i)
    if (psu[i] != NULL_CODE) g.rows[fill[psu[i]]++] = i;
  return g;
}

SecondStageUnits second_stage_units(const TaylorDesign& d, std::size_t n) {
  if (!d.psu_codes || !d.ssu_codes) throw std::logic_error("two-stage design without PSU or SSU codes");
  const auto& psu = *d.psu_codes;
  const auto& ssu = *d.ssu_codes;
  const PsuRows g = group_rows_by_psu(psu, n);
  SecondStageUnits out;
  out.unit.assign(std::min(n, psu.size()), NULL_CODE);
  out.first.assign(1, 0);
  tsl::robin_map<std::uint32_t, std::uint32_t> renum;
  const std::size_t n_codes = g.start.size() - 1;
  for (std::size_t p = 0; p < n_codes; ++p) {
    const std::size_t lo = g.start[p], hi = g.start[p + 1];
    if (lo == hi) continue;
    const double f = stage1_factor_of_psu(d, static_cast<std::uint32_t>(p));
    // A factor of 1 or more makes 1 - f <= 0, which leaves the PSU no second-stage term.
    if (1.0 - f <= 0) continue;
    double gfac = 1.0;
    if (d.fpc_ssu) {
      const std::size_t row = g.rows[lo];
      // The SSU factor is read from the PSU's lowest row only.
      gfac = row < d.fpc_ssu->size() ? (*d.fpc_ssu)[row] : 1.0;
    }
    renum.clear();
    std::uint32_t ms = 0;
    for (std::size_t r = lo; r < hi; ++r) {
      const std::size_t i = g.rows[r];
      const std::uint32_t s = i < ssu.size() ? ssu[i] : NULL_CODE;
      if (s == NULL_CODE) continue;
      // SSU codes are renumbered 0, 1, ... in order of first appearance within the PSU's rows.
      if (renum.try_emplace(s, ms).second) ++ms;
    }
    // A PSU with one SSU code, or none, gets no slots.
    if (ms <= 1) continue;
    const std::size_t base = out.first.back();
    // This keeps every slot number below NULL_CODE, which marks rows without a slot.
    if (base + ms >= NULL_CODE) throw std::length_error("too many second-stage units");
    for (std::size_t r = lo; r < hi; ++r) {
      const std::size_t i = g.rows[r];
      const std::uint32_t s = i < ssu.size() ? ssu[i] : NULL_CODE;
      if (s != NULL_CODE) out.unit[i] = static_cast<std::uint32_t>(base + renum.find(s)->second);
    }
    out.first.push_back(base + ms);
    // For example, f 0.2 and an SSU factor of 0.5 give a group factor of 0.8 * 0.5 = 0.4.
    out.factors.push_back((1.0 - f) * gfac);
  }
  return out;
}

SecondStage second_stage_of(std::size_t n, const TaylorDesign& d) {
  // The units as second_stage_units numbers them, each PSU's rows listed by a counting sort over
  // the rows in row order, so that a PSU's rows keep their order.
  const SecondStageUnits su = second_stage_units(d, n);
  SecondStage st;
  st.first = su.first;
  st.factors = su.factors;
  const std::size_t groups = su.factors.size();
  std::vector<std::uint32_t> group_of(su.size());
  for (std::size_t g = 0; g < groups; ++g)
    std::fill(group_of.begin() + static_cast<std::ptrdiff_t>(su.first[g]),
              group_of.begin() + static_cast<std::ptrdiff_t>(su.first[g + 1]), static_cast<std::uint32_t>(g));
  st.row_start.assign(groups + 1, 0);
  for (const std::uint32_t u : su.unit)
    if (u != NULL_CODE) ++st.row_start[group_of[u] + 1];
  for (std::size_t g = 0; g < groups; ++g) st.row_start[g + 1] += st.row_start[g];
  st.rows.resize(st.row_start[groups]);
  st.unit.resize(st.row_start[groups]);
  std::vector<std::size_t> at(st.row_start.begin(), st.row_start.end() - 1);
  for (std::size_t i = 0; i < su.unit.size(); ++i) {
    const std::uint32_t u = su.unit[i];
    if (u == NULL_CODE) continue;
    const std::size_t p = at[group_of[u]]++;
    st.rows[p] = i;
    st.unit[p] = u;
  }
  return st;
}

void second_stage_totals(const SecondStage& st, std::span<const double> v, std::size_t g_lo, std::size_t g_hi,
                         double* t) {
  // t is indexed from the first slot of group g_lo and is added to, not overwritten. The caller
  // must size it to first[g_hi] - first[g_lo] entries and zero it. Each slot's rows are added in
  // row order, and rows at or past v.size() are skipped.
  const std::size_t offset = st.first[g_lo];
  for (std::size_t r = st.row_start[g_lo]; r < st.row_start[g_hi]; ++r)
    if (st.rows[r] < v.size()) t[st.unit[r] - offset] += v[st.rows[r]];
}

}  // namespace qel::estimation::taylor::detail
