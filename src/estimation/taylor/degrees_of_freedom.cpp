/*
 * Counts the design degrees of freedom over the active rows, those with weight above 0 and, when a
 * mask is given, true in it. With strata and PSUs the result is the sum over strata of distinct
 * PSUs minus one. With strata only, each stratum adds its active rows minus one. With PSUs only,
 * it is the distinct PSUs minus one, and with neither the active rows minus one. Weight views go
 * through with_active into df_core, weight spans go straight to df_core, and
 * degrees_of_freedom_of_rows counts from row-aligned code arrays of its own. Every result
 * saturates at the largest uint32.
 */
#include "estimation/taylor/degrees_of_freedom.hpp"

#include <algorithm>
#include <limits>

#include <tsl/robin_set.h>

#include "estimation/row_cursor.hpp"
#include "estimation/taylor/code_marks.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::taylor {
namespace {

using detail::mark_codes;
constexpr std::size_t kDfBlock = detail::kMarkBlock;

// Saturates rather than wraps: a count of 5,000,000,000 comes back as 4294967295.
std::uint32_t clamp_u32(std::uint64_t x) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(x, std::numeric_limits<std::uint32_t>::max()));
}

// Number of active rows per stratum (per-block counts added in block order).
template <class Active>
std::vector<std::uint64_t> count_per_stratum(std::size_t n, Active&& active, const std::uint32_t* strata,
                                             std::uint32_t n_levels) {
  // Each fixed block writes only its own slot of part, so the tasks share no counter; the slots
  // are summed afterwards in block order.
  const std::size_t nb = (n + kDfBlock - 1) / kDfBlock;
  std::vector<std::vector<std::uint64_t>> part(nb);
  parallel::for_fixed_blocks(n, kDfBlock, [&](std::size_t b, std::size_t lo, std::size_t hi) {
    // Without strata one counter takes every active row.
    std::vector<std::uint64_t> c(strata ? n_levels : 1, 0);
    for (std::size_t i = lo; i < hi; ++i) {
      if (!active(i)) continue;
      if (!strata) {
        ++c[0];
        continue;
      }
      const std::uint32_t h = strata[i];
      // Rows whose stratum is null or not below n_levels are left out of every count.
      if (h != NULL_CODE && h < n_levels) ++c[h];
    }
    part[b] = std::move(c);
  });
  std::vector<std::uint64_t> total(strata ? n_levels : 1, 0);
  for (const auto& c : part)
    for (std::size_t h = 0; h < c.size(); ++h) total[h] += c[h];
  return total;
}

std::uint64_t df_sum(const std::vector<std::uint64_t>& counts) {
  std::uint64_t df = 0;
  // A stratum with c > 0 members adds c - 1, and an empty one adds 0 instead of wrapping: counts
  // {3, 1, 0} give 2 + 0 + 0 = 2.
  for (const auto c : counts) df += c > 0 ? c - 1 : 0;
  return df;
}

// Degrees of freedom over the active rows. `psu_stratum`, when given, is the stratum of every PSU
// code (PSU codes nested in strata), which lets the PSUs be counted from a set of codes.
template <class Active>
std::uint32_t df_core(std::size_t n, Active&& active, const std::uint32_t* strata, std::uint32_t n_levels,
                      const std::uint32_t* psu, const std::vector<std::uint32_t>* psu_stratum) {
  if (strata && psu) {
    if (psu_stratum) {
      // seen is indexed by PSU code and sized to the codes of psu_stratum, so each code met among
      // the active rows is counted once below, in its own stratum.
      const auto seen = mark_codes(n, active, psu, psu_stratum->size());
      std::vector<std::uint64_t> count(n_levels, 0);
      for (std::size_t p = 0; p < seen.size(); ++p)
        if (seen[p] && (*psu_stratum)[p] < n_levels) ++count[(*psu_stratum)[p]];
      return clamp_u32(df_sum(count));
    }
    // Distinct PSUs per stratum for any codes: a PSU code is normally met in one stratum only, so
    // one owner per code answers almost every row; a code met in a second stratum goes to a set.
    const std::size_t span = detail::code_span(psu, n);
    // The owner table is indexed by code, so it is used only when the code span is small for the
    // rows: with n = 1000, a span of up to 3025.
    const bool dense = span <= 2 * n + 1025;
    std::vector<std::uint32_t> owner(dense ? span : 0, NULL_CODE);
    tsl::robin_set<std::uint64_t> pairs;
    std::vector<std::uint64_t> count(n_levels, 0);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t h = strata[i], p = psu[i];
      if (h == NULL_CODE || h >= n_levels || p == NULL_CODE || !active(i)) continue;
      if (dense) {
        std::uint32_t& o = owner[p];
        // This code was already counted for this stratum.
        if (o == h) continue;
        if (o == NULL_CODE) {
          o = h;
          ++count[h];
          continue;
        }
      }
      // A code first owned by another stratum, or any code when the table is not dense, is keyed
      // by its (stratum, code) pair, stratum in the high 32 bits. Each pair is counted once, and
      // the owner's own pair never reaches the set, so nothing is counted twice.
      if (pairs.insert((std::uint64_t{h} << 32) | p).second) ++count[h];
    }
    return clamp_u32(df_sum(count));
  }
  if (strata) return clamp_u32(df_sum(count_per_stratum(n, active, strata, n_levels)));
  if (psu) {
    const std::size_t span = detail::code_span(psu, n);
    // With a span of 0 the result is 0 without reading the rows.
    if (span == 0) return 0;
    std::uint64_t distinct = 0;
    if (span <= 2 * n + 1025) {
      for (const char c : mark_codes(n, active, psu, span)) distinct += c ? 1 : 0;
    } else {
      tsl::robin_set<std::uint32_t> set;
      for (std::size_t i = 0; i < n; ++i)
        if (psu[i] != NULL_CODE && active(i)) set.insert(psu[i]);
      distinct = set.size();
    }
    // Distinct PSUs minus one, and 0 when none is met.
    return clamp_u32(distinct > 0 ? distinct - 1 : 0);
  }
  // Neither strata nor PSUs: one count of the active rows, minus one.
  return clamp_u32(df_sum(count_per_stratum(n, active, nullptr, 0)));
}

// Runs `f(active)` with the active-row test of the weights and the optional mask: weight present
// and > 0 (NaN is not), mask true (missing counts as false). Read in place when the weights are
// one chunk without missing values and the mask at most one chunk; else flagged in one pass.
template <class F>
std::uint32_t with_active(const frame::Float64View& w, const frame::BoolView* domain, std::size_t n, F&& f) {
  const auto ws = w.contiguous();
  // The rows are tested in place only when the weights are contiguous and the mask has at most one
  // chunk; otherwise one flag per row is built first.
  if (ws && (!domain || domain->chunks().size() <= 1)) {
    const double* x = ws->data();
    if (!domain) return f([x](std::size_t i) { return x[i] > 0; });
    // A mask with no chunks makes every row inactive.
    if (domain->chunks().empty()) return f([](std::size_t) { return false; });
    const frame::BoolChunk& mc = domain->chunks()[0];
    const std::size_t m = static_cast<std::size_t>(mc.length);
    return f([x, &mc, m](std::size_t i) {
      const auto k = static_cast<std::int64_t>(i);
      // Rows past the single mask chunk are inactive, and so is a row whose mask value is missing.
      return i < m && x[i] > 0 && mc.validity.valid(k) && mc.value(k);
    });
  }
  std::vector<char> a(n, 0);
  F64Cursor c(w);
  double v = 0.0;
  const std::size_t wn = std::min(n, static_cast<std::size_t>(w.length()));
  // Rows at or beyond the weight length keep the flag 0.
  for (std::size_t i = 0; i < wn; ++i) a[i] = c.next(v) && v > 0;
  if (domain) {
    const std::size_t m = std::min(n, static_cast<std::size_t>(domain->length()));
    MaskCursor mc(*domain);
    for (std::size_t i = 0; i < m; ++i) a[i] = mc.next() && a[i];
    // Rows beyond the mask's length are inactive.
    for (std::size_t i = m; i < n; ++i) a[i] = 0;
  }
  return f([&a](std::size_t i) { return a[i] != 0; });
}

}  // namespace

std::uint32_t df_from_codes(const std::vector<bool>& active, const DesignCodes* strata,
                            const std::vector<std::uint32_t>* psu) {
  // n is the shortest of the given inputs, so every array read stays within its size.
  std::size_t n = active.size();
  if (strata) n = std::min(n, strata->codes.size());
  if (psu) n = std::min(n, psu->size());
  auto is_active = [&](std::size_t i) { return static_cast<bool>(active[i]); };
  return df_core(n, is_active, strata ? strata->codes.data() : nullptr, strata ? strata->n_levels : 0,
                 psu ? psu->data() : nullptr, nullptr);
}

namespace {

std::uint32_t df_of_codes(const frame::Float64View& weights, const frame::BoolView* domain,
                          const std::vector<std::uint32_t>* strata, std::uint32_t n_levels,
                          const std::vector<std::uint32_t>* psu, const std::vector<std::uint32_t>* psu_stratum) {
  std::size_t n = static_cast<std::size_t>(weights.length());
  if (strata) n = std::min(n, strata->size());
  if (psu) n = std::min(n, psu->size());
  return with_active(weights, domain, n, [&](auto&& active) {
    return df_core(n, active, strata ? strata->data() : nullptr, n_levels, psu ? psu->data() : nullptr,
                   strata && psu ? psu_stratum : nullptr);
  });
}

// The stratum of every code of nested PSU codes (codes made from (stratum, PSU) pairs).
std::vector<std::uint32_t> stratum_of_pair_codes(const DesignCodes& strata, const DesignCodes& psu) {
  // Each pair code takes the stratum of the first row carrying it, and a code never met stays
  // NULL_CODE. The scan stops early once every code has a stratum.
  std::vector<std::uint32_t> out(psu.n_levels, NULL_CODE);
  std::size_t left = psu.n_levels;
  const std::size_t n = std::min(strata.codes.size(), psu.codes.size());
  for (std::size_t i = 0; i < n && left > 0; ++i) {
    const std::uint32_t p = psu.codes[i];
    if (p == NULL_CODE || p >= out.size() || out[p] != NULL_CODE) continue;
    out[p] = strata.codes[i];
    --left;
  }
  return out;
}

}  // namespace

std::uint32_t degrees_of_freedom_from_design(const frame::Float64View& weights, const TaylorDesign& design,
                                             const frame::BoolView* domain) {
  // Empty weights give 0 before any code is read.
  if (weights.length() == 0) return 0;
  const auto* sc = design.strata_codes ? &*design.strata_codes : nullptr;
  const auto* pc = design.psu_codes ? &*design.psu_codes : nullptr;
  const auto* ps = design.psu_stratum ? &*design.psu_stratum : nullptr;
  return df_of_codes(weights, domain, sc, design.n_strata, pc, ps);
}

std::uint32_t degrees_of_freedom_from_design(std::span<const double> weights, const TaylorDesign& design) {
  std::size_t n = weights.size();
  if (n == 0) return 0;
  const auto* sc = design.strata_codes ? &*design.strata_codes : nullptr;
  const auto* pc = design.psu_codes ? &*design.psu_codes : nullptr;
  // Both code arrays may be shorter than the weights, and n then stops at the shorter one.
  if (sc) n = std::min(n, sc->size());
  if (pc) n = std::min(n, pc->size());
  const double* x = weights.data();
  return df_core(n, [x](std::size_t i) { return x[i] > 0; }, sc ? sc->data() : nullptr, design.n_strata,
                 pc ? pc->data() : nullptr, sc && pc && design.psu_stratum ? &*design.psu_stratum : nullptr);
}

namespace {

// The distinct codes among `codes`, ascending: by flags where the codes are few for their count,
// else sorted.
std::vector<std::uint32_t> distinct_codes(std::vector<std::uint32_t> codes) {
  std::uint32_t top = 0;
  for (const std::uint32_t c : codes) top = std::max(top, c);
  // Flags are used when the largest code is below 8·size + 4096: 100 codes with a largest of 4000
  // gives 4000 < 4896. The result is ascending either way.
  if (!codes.empty() && std::size_t{top} < 8 * codes.size() + 4096) {
    std::vector<char> seen(std::size_t{top} + 1, 0);
    for (const std::uint32_t c : codes) seen[c] = 1;
    codes.clear();
    for (std::size_t c = 0; c < seen.size(); ++c)
      if (seen[c]) codes.push_back(static_cast<std::uint32_t>(c));
    return codes;
  }
  // The sparse case sorts and drops repeats, giving the same ascending distinct codes.
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  return codes;
}

}  // namespace

std::uint32_t degrees_of_freedom_of_rows(std::span<const double> weights, const std::uint32_t* strata,
                                         const std::uint32_t* psu, const TaylorDesign& design) {
  // The design says only which codes exist. strata[r] and psu[r] are read for every r below the
  // weight count, so each array given must hold at least that many entries.
  const bool has_strata = design.strata_codes.has_value(), has_psu = design.psu_codes.has_value();
  const auto* ps = has_strata && has_psu && design.psu_stratum ? &*design.psu_stratum : nullptr;
  const std::uint32_t n_levels = design.n_strata;
  const std::size_t m = weights.size();
  // The rows the count reads are the active ones (weight > 0).
  const auto active = [&](std::size_t r) { return weights[r] > 0; };
  if (has_strata && has_psu) {
    std::vector<std::uint64_t> count(n_levels, 0);
    if (ps) {
      // The distinct PSU codes met, each counted in its stratum: flagged among the design's codes
      // where those are few for the rows, else sorted.
      const std::size_t n_codes = ps->size();
      // PSU codes are flagged when their count is at most 8·m + 4096; otherwise only the codes met
      // are collected and made distinct.
      if (n_codes <= 8 * m + 4096) {
        std::vector<char> seen(n_codes, 0);
        for (std::size_t r = 0; r < m; ++r)
          if (active(r) && psu[r] < n_codes) seen[psu[r]] = 1;
        for (std::size_t p = 0; p < n_codes; ++p)
          if (seen[p] && (*ps)[p] < n_levels) ++count[(*ps)[p]];
        return clamp_u32(df_sum(count));
      }
      std::vector<std::uint32_t> met;
      for (std::size_t r = 0; r < m; ++r)
        if (active(r) && psu[r] < n_codes) met.push_back(psu[r]);
      for (const std::uint32_t p : distinct_codes(std::move(met)))
        if ((*ps)[p] < n_levels) ++count[(*ps)[p]];
    } else {
      // Without a stratum for each code, distinct (stratum, PSU) pairs are counted, each pair once
      // in its stratum.
      tsl::robin_set<std::uint64_t> pairs;
      for (std::size_t r = 0; r < m; ++r) {
        if (!active(r)) continue;
        const std::uint32_t h = strata[r], p = psu[r];
        if (h == NULL_CODE || h >= n_levels || p == NULL_CODE) continue;
        if (pairs.insert((std::uint64_t{h} << 32) | p).second) ++count[h];
      }
    }
    return clamp_u32(df_sum(count));
  }
  if (has_strata) {
    std::vector<std::uint64_t> count(n_levels, 0);
    for (std::size_t r = 0; r < m; ++r)
      if (active(r) && strata[r] != NULL_CODE && strata[r] < n_levels) ++count[strata[r]];
    return clamp_u32(df_sum(count));
  }
  if (has_psu) {
    std::vector<std::uint32_t> met;
    for (std::size_t r = 0; r < m; ++r)
      if (active(r) && psu[r] != NULL_CODE) met.push_back(psu[r]);
    const std::size_t distinct = distinct_codes(std::move(met)).size();
    return clamp_u32(distinct > 0 ? distinct - 1 : 0);
  }
  // Neither given: active rows minus one, 0 when there are none.
  std::uint64_t n_active = 0;
  for (std::size_t r = 0; r < m; ++r) n_active += active(r) ? 1 : 0;
  return clamp_u32(df_sum({n_active}));
}

frame::Result<std::uint32_t> degrees_of_freedom_in_domain(const frame::Float64View& weights,
                                                          const frame::Column* strata, const frame::Column* psu,
                                                          const frame::BoolView* domain) {
  if (weights.length() == 0) return 0u;
  std::optional<DesignCodes> sc, pc;
  if (strata) {
    QEL_ASSIGN_OR_RETURN(sc, design_col_codes(*strata));
    if (psu) {
      // With strata, the PSU codes are built from the stratum and PSU columns together, so
      // stratum_of_pair_codes can give each code its stratum.
      QEL_ASSIGN_OR_RETURN(pc, design_pair_codes(*strata, *psu));
    }
  } else if (psu) {
    QEL_ASSIGN_OR_RETURN(pc, design_col_codes(*psu));
  }
  std::optional<std::vector<std::uint32_t>> ps;
  // That stratum-of-code table lets df_core count PSUs from flags per code instead of per pair.
  if (sc && pc) ps = stratum_of_pair_codes(*sc, *pc);
  return df_of_codes(weights, domain, sc ? &sc->codes : nullptr, sc ? sc->n_levels : 0, pc ? &pc->codes : nullptr,
                     ps ? &*ps : nullptr);
}

}  // namespace qel::estimation::taylor
