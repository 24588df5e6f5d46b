/*
 * Builds the linearization design record from optional strata, PSU, SSU and fpc columns. With
 * strata, the strata and (stratum, PSU) pair codes are coded together while the SSU column is
 * coded on a second branch. The pair coding then yields the per-stratum PSU lists, their counts
 * and each PSU code's owning stratum, and each stratum's fpc factor is read from its first row.
 * Without strata, PSU and SSU are coded on their own and one fpc value serves every row.
 */
#include "estimation/taylor/design.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

#include <tsl/robin_set.h>

#include "estimation/readers.hpp"
#include "estimation/row_cursor.hpp"
#include "estimation/taylor/coding.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::taylor {
namespace {

using detail::Coding;
using detail::StrataAndPairs;
using detail::chunk_starts;
using detail::code_strata_and_pairs;

// A stratum's factor is the fpc value of its first row (a missing value reads as 1.0).
std::vector<double> stratum_fpc_of(const frame::Float64View& fpc, const std::vector<std::size_t>& first_row) {
  const auto& chunks = fpc.chunks();
  // starts holds each chunk's first row and, last, the total row count; a stratum whose first row
  // is at or past that total keeps 1.0.
  const auto starts = chunk_starts(chunks);
  std::vector<double> f(first_row.size(), 1.0);
  for (std::size_t h = 0; h < first_row.size(); ++h) {
    const auto row = static_cast<std::int64_t>(first_row[h]);
    if (row >= starts.back()) continue;
    // The search runs over every start but the total, then steps back one: with starts {0, 100,
    // 250} and row 120, upper_bound lands on index 2, so ci is 1 and i is 20.
    const auto it = std::upper_bound(starts.begin(), starts.end() - 1, row);
    const std::size_t ci = static_cast<std::size_t>(it - starts.begin()) - 1;
    const auto& c = chunks[ci];
    const std::int64_t i = row - starts[ci];
    if (c.validity.valid(i)) f[h] = c.values[i];
  }
  return f;
}

}  // namespace

StratumPsuMap build_stratum_psu_map(const std::vector<std::uint32_t>& strata, std::uint32_t n_strata,
                                    const std::vector<std::uint32_t>& psu) {
  StratumPsuMap out;
  out.psus.resize(n_strata);
  out.n_psu.assign(n_strata, 0);
  // Rows past the shorter of the two vectors are ignored.
  const std::size_t n = std::min(strata.size(), psu.size());
  std::vector<tsl::robin_set<std::uint32_t>> sets(n_strata);
  std::uint32_t last_s = NULL_CODE, last_p = NULL_CODE;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t s = strata[i], p = psu[i];
    // Rows missing either code, or with a stratum code outside 0 .. n_strata-1, add nothing.
    if (s == NULL_CODE || p == NULL_CODE || s >= n_strata) continue;
    if (s == last_s && p == last_p) continue;  // runs of one PSU are common in sorted files
    last_s = s;
    last_p = p;
    sets[s].insert(p);
  }
  for (std::uint32_t h = 0; h < n_strata; ++h) {
    auto& v = out.psus[h];
    // Hash-set order is arbitrary, so each list is sorted into ascending order before its size
    // becomes the count.
    v.assign(sets[h].begin(), sets[h].end());
    std::sort(v.begin(), v.end());
    out.n_psu[h] = static_cast<std::uint32_t>(v.size());
  }
  return out;
}

// Callable only on an rvalue: the sweep is stored and the whole design moved out, leaving the
// source moved-from.
TaylorDesign TaylorDesign::with_calib(std::optional<CalibSweep> sweep) && {
  calib = std::move(sweep);
  return std::move(*this);
}

bool singleton_adjust_from(const std::optional<std::string>& singleton_method) {
  // Anything other than exactly six characters is rejected before comparing; only ASCII capitals
  // are folded, so "ADJUST" or "Center" match.
  if (!singleton_method || singleton_method->size() != 6) return false;
  auto eq = [&](std::string_view word) {
    for (std::size_t i = 0; i < 6; ++i) {
      char c = (*singleton_method)[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) return false;
    }
    return true;
  };
  return eq("adjust") || eq("center");
}

frame::Result<TaylorDesign> build_taylor_design(const frame::Column* strata, const frame::Column* psu,
                                                const frame::Column* ssu, const frame::Float64View* fpc,
                                                const frame::Float64View* fpc_ssu,
                                                const std::optional<std::string>& singleton_method) {
  TaylorDesign d;
  d.singleton_adjust = singleton_adjust_from(singleton_method);
  if (fpc_ssu) d.fpc_ssu = collect_f64_or_one(*fpc_ssu);

  if (strata) {
    // The columns are coded side by side; their errors are reported in the order strata, ssu,
    // psu, as a coding one after the other would meet them.
    std::optional<StrataAndPairs> sp;
    std::optional<frame::Result<DesignCodes>> ur;
    // The SSU column is coded only when a PSU column is given too; otherwise it is ignored.
    parallel::fork_join([&] { sp.emplace(code_strata_and_pairs(*strata, psu)); },
                        [&] { if (psu && ssu) ur.emplace(design_col_codes(*ssu)); });
    auto& sr = sp->strata;
    // The strata error is checked first, then the SSU error, then the pair error.
    if (!*sr) return frame::fail(std::move(*sr).error());
    Coding sc = std::move(**sr);
    d.n_strata = sc.dc.n_levels;
    if (fpc) d.stratum_fpc = stratum_fpc_of(*fpc, sc.first_row);
    if (psu) {
      if (ssu) {
        if (!*ur) return frame::fail(std::move(*ur).error());
        d.ssu_codes = std::move((**ur).codes);
        d.has_ssu = true;
      }
      if (!*sp->pairs) return frame::fail(std::move(*sp->pairs).error());
      DesignCodes pc = std::move(**sp->pairs);
      std::vector<std::uint32_t> owner_stratum = std::move(sp->psu_stratum);
      // PSU codes are (stratum, PSU) pairs, so each code lies in exactly one stratum and the
      // strata's PSU lists follow from the stratum of each code, in ascending code order.
      std::vector<std::vector<std::uint32_t>> lists(d.n_strata);
      // Counting first lets each list be reserved at its exact size before the pass that fills it
      // in ascending code order.
      std::vector<std::uint32_t> counts(d.n_strata, 0);
      for (const std::uint32_t h : owner_stratum) ++counts[h];
      for (std::uint32_t h = 0; h < d.n_strata; ++h) lists[h].reserve(counts[h]);
      for (std::size_t p = 0; p < owner_stratum.size(); ++p)
        lists[owner_stratum[p]].push_back(static_cast<std::uint32_t>(p));
      // With no pair codes at all, psu_stratum gets one entry 0, so it is never empty once a PSU
      // column is given; the lists and counts built above stay empty.
      if (owner_stratum.empty()) owner_stratum.assign(1, 0);
      d.psu_codes = std::move(pc.codes);
      d.stratum_psus = std::move(lists);
      d.stratum_n_psu = std::move(counts);
      d.psu_stratum = std::move(owner_stratum);
    }
    d.strata_codes = std::move(sc.dc.codes);
    d.fpc0 = 1.0;
    // With strata, n_psu stays 0; the PSU counts live in stratum_n_psu.
    d.n_psu = 0;
    return d;
  }

  // Without strata, one factor serves every row: the first value the cursor yields, or 1.0 when
  // the fpc column is absent, empty or yields nothing.
  d.fpc0 = 1.0;
  if (fpc && fpc->length() > 0) {
    F64Cursor cur(*fpc);
    double v = 1.0;
    if (cur.next(v)) d.fpc0 = v;
  }
  // Here stratum_fpc always holds one entry, even without an fpc column.
  d.stratum_fpc = std::vector<double>{d.fpc0};
  if (psu) {
    std::optional<frame::Result<DesignCodes>> pr, ur;
    parallel::fork_join([&] { pr.emplace(design_col_codes(*psu)); },
                        [&] { if (ssu) ur.emplace(design_col_codes(*ssu)); });
    // A PSU error is returned before any SSU error.
    if (!*pr) return frame::fail(std::move(*pr).error());
    d.n_psu = (**pr).n_levels;
    d.psu_codes = std::move((**pr).codes);
    if (ssu) {
      if (!*ur) return frame::fail(std::move(*ur).error());
      d.ssu_codes = std::move((**ur).codes);
      d.has_ssu = true;
    }
  }
  return d;
}

}  // namespace qel::estimation::taylor
