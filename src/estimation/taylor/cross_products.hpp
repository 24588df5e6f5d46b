// The cross-products of the deviations of many vectors over the units of a stage, every pair at
// once: the pairs (j, l) of one row j run side by side over a block of deviations laid out entry
// by entry, each pair's sum still a plain sum over the entries in their order. Internal to the
// design variance.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "parallel/parallel.hpp"

namespace qel::estimation::taylor::detail {

// The entries of a stage, group by group: entry e is unit unit[e] of group group[e]; the entries
// of one group are consecutive and in the order in which its sums run, the groups in the order
// in which their terms are added.
struct StageEntries {
  std::vector<std::uint32_t> group;
  std::vector<std::size_t> unit;
};

// acc[l] += dj[e * s] * dl[e * s + l] for l in [0, width), e running from lo to hi - 1: the pair
// sums of one vector against `width` others over entries `s` values apart. Vectorised where the
// processor allows; every lane is one pair's sum, its terms added in entry order.
void add_row_products(const double* dj, const double* dl, std::size_t s, std::size_t width, std::size_t lo,
                      std::size_t hi, double* acc);

// One group's entries [begin, end) of a block of deviations and the factors of its term: the
// sum c of its cross-products adds outer · (inner · c) to the cell when nested, else inner · c.
struct GroupTerm {
  std::size_t begin, end;
  double outer, inner;
};

// m_row[l] += term_g(Σ_e dj[e * s] · dl[e * s + l]) for l in [0, width), over the groups
// g = terms[which[0]], terms[which[1]], ... in that order,
// each sum a plain sum from 0 in entry order, vectorised as add_row_products is; the row's cells
// stay in registers from one group to the next.
void add_row_terms(const double* dj, const double* dl, std::size_t s, std::size_t width, const GroupTerm* terms,
                   std::span<const std::uint32_t> which, bool nested, double* m_row);

// add_row_terms on two rows at once, dj with m_row and dj2 with m_row2, against the same columns:
// every cell as add_row_terms gives it.
void add_row_pair_terms(const double* dj, const double* dj2, const double* dl, std::size_t s, std::size_t width,
                        const GroupTerm* terms, std::span<const std::uint32_t> which, bool nested, double* m_row,
                        double* m_row2);

// The factors of the terms of every group where they are of one of the two forms GroupTerm
// takes, indexed by group (outer is read only when nested).
struct GroupFactors {
  std::span<const double> outer, inner;
  bool nested = false;
};

// Deviations held at once (values): the entries are taken in blocks of about this many values,
// which every row of pairs reads once per group, so that they stay in the cache meanwhile; a
// block ends where a group does, unless the group alone is longer than a block (at least 64
// entries).
inline constexpr std::size_t kDeviationBlock = std::size_t{1} << 17;
inline constexpr std::size_t kMinBlockEntries = 64;
// The columns of a chunk of pairs: a block's deviations are held chunk by chunk (a panel of
// every entry's deviations of the chunk's vectors, entry after entry), so that the rows of pairs
// read a chunk's panel in order while it stays in the cache.
inline constexpr std::size_t kLaneChunk = 32;
// The rows of pairs of a chunk taken by one task.
inline constexpr std::size_t kRowsPerTask = 64;

// For every group h with entries and every pair j <= l of the k vectors:
//   dev(e, j) = value(j, unit) - centre(j, h), formed once per entry and vector;
//   S = Σ_e dev(e, j) · dev(e, l) over the group's entries, a plain sum from 0 in entry order (a
//       group marked single[h] has one entry and S is that product alone);
//   m[j][l] += term(h, S), and m[l][j] += the same when l != j, the groups in entry order.
// With m symmetric on entry the two cells take the same sums, so only the upper triangle is
// summed and copied to the lower one at the end. Given `factors` (term(h, S) of group h not
// single being the GroupFactors form of h), the groups that lie whole in a block of entries run
// through add_row_terms, and a row j passes over a group where all of its deviations are 0 while
// every deviation and factor of the group is finite: each of its products is then ±0, so are the
// sums and terms, and adding ±0 leaves every cell as it is (a cell summed from +0.0 is never
// -0.0).
template <class Value, class Centre, class Term>
void add_cross_products(const StageEntries& entries, std::size_t k, const std::vector<char>& single, Value&& value,
                        Centre&& centre, Term&& term, std::vector<std::vector<double>>& m,
                        const GroupFactors* factors = nullptr) {
  const std::size_t n_entries = entries.unit.size();
  if (n_entries == 0 || k == 0) return;
  bool symmetric = true;
  for (std::size_t j = 0; j < k && symmetric; ++j)
    for (std::size_t l = j + 1; l < k && symmetric; ++l) symmetric = std::bit_cast<std::uint64_t>(m[j][l]) == std::bit_cast<std::uint64_t>(m[l][j]) ||
                  (m[j][l] != m[j][l] && m[l][j] != m[l][j]);
  const std::size_t block = std::max<std::size_t>(kMinBlockEntries, kDeviationBlock / k);
  // Deviation (i, j) of a block, entry i, vector j: in the panel of j's chunk, `stride` values
  // per entry (a chunk's width; k when the vectors are fewer).
  const std::size_t cap = std::min(n_entries, block);
  const std::size_t n_chunks = (k + kLaneChunk - 1) / kLaneChunk;
  const std::size_t stride = std::min(k, kLaneChunk);
  const std::size_t panel = cap * stride;
  std::vector<double> dev(n_chunks * panel);
  const auto at = [panel, stride](std::size_t i, std::size_t j) {
    return (j / kLaneChunk) * panel + i * stride + j % kLaneChunk;
  };
  // The faster form sums only the upper triangle: it needs m symmetric.
  const bool fast = factors != nullptr && symmetric;
  std::vector<char> finite(fast ? cap : 0);
  // The groups of a block in entry order; with factors, the term of each group lying whole in the
  // block, and per such group and row whether the row passes over it.
  struct Run {
    std::size_t begin, end;
    std::uint32_t h;
    bool from_before, ends, whole;
  };
  std::vector<Run> runs;
  std::vector<GroupTerm> terms;
  std::vector<char> passed;
  // The sums of a group that runs on past the end of a block, kept to the next.
  std::vector<double> carried;
  // The tasks of a block: a chunk of columns and a range of its rows j <= the chunk's last column.
  std::vector<std::pair<std::size_t, std::size_t>> tasks;
  for (std::size_t c = 0; c < n_chunks; ++c) {
    const std::size_t c1 = std::min(k, (c + 1) * kLaneChunk);
    for (std::size_t j0 = 0; j0 < c1; j0 += kRowsPerTask) tasks.emplace_back(c, j0);
  }
  const auto& group = entries.group;
  for (std::size_t lo = 0, hi = 0; lo < n_entries; lo = hi) {
    hi = std::min(n_entries, lo + block);
    if (hi < n_entries && group[hi] == group[hi - 1]) {
      std::size_t cut = hi - 1;
      while (cut > lo && group[cut - 1] == group[hi]) --cut;
      if (cut > lo) hi = cut;
    }
    // Entries in tasks of a few thousand values: with many vectors a block has few entries.
    parallel::for_blocks(hi - lo, std::max<std::size_t>(4, 8192 / k), [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        const std::size_t u = entries.unit[lo + i];
        const std::uint32_t h = group[lo + i];
        bool all_finite = true;
        for (std::size_t c = 0; c < n_chunks; ++c) {
          double* row = dev.data() + at(i, c * kLaneChunk);
          for (std::size_t j = c * kLaneChunk; j < std::min(k, (c + 1) * kLaneChunk); ++j) {
            const double x = value(j, u) - centre(j, h);
            *row++ = x;
            all_finite = all_finite && std::isfinite(x);
          }
        }
        if (fast) finite[i] = all_finite ? 1 : 0;
      }
    });
    const bool runs_on = hi < n_entries && group[hi] == group[hi - 1];
    if (runs_on && carried.empty()) carried.assign(k * k, 0.0);
    runs.clear();
    terms.clear();
    for (std::size_t e = lo; e < hi;) {
      const std::uint32_t h = group[e];
      std::size_t f = e + 1;
      while (f < hi && group[f] == h) ++f;
      const bool from_before = e == lo && lo > 0 && group[lo - 1] == h;
      const bool ends = f < hi || !runs_on;
      runs.push_back(Run{e - lo, f - lo, h, from_before, ends, fast && !from_before && ends && !single[h]});
      terms.push_back(runs.back().whole ? GroupTerm{e - lo, f - lo, factors->nested ? factors->outer[h] : 0.0,
                                                    factors->inner[h]}
                                        : GroupTerm{});
      e = f;
    }
    if (fast) {
      passed.assign(runs.size() * k, 0);
      parallel::for_blocks(runs.size(), 1, [&](std::size_t qb, std::size_t qe) {
        for (std::size_t q = qb; q < qe; ++q) {
          const Run& r = runs[q];
          if (!r.whole || !std::isfinite(terms[q].outer) || !std::isfinite(terms[q].inner)) continue;
          bool ok = true;
          for (std::size_t i = r.begin; i < r.end && ok; ++i) ok = finite[i] != 0;
          if (!ok) continue;
          char* p = passed.data() + q * k;
          std::fill_n(p, k, 1);
          for (std::size_t i = r.begin; i < r.end; ++i)
            for (std::size_t c = 0; c < n_chunks; ++c) {
              const double* row = dev.data() + at(i, c * kLaneChunk);
              char* pc = p + c * kLaneChunk;
              const std::size_t width = std::min(k - c * kLaneChunk, stride);
              for (std::size_t j = 0; j < width; ++j) pc[j] = static_cast<char>(pc[j] & (row[j] == 0.0));
            }
        }
      });
    }
    // Every row j <= l of a chunk of columns l against the chunk's panel, which stays in the cache
    // while the rows pass; each cell's terms are added in entry order whatever the task. Rows left
    // of the chunk run in pairs through the faster form, a group in the run of both rows where
    // either does not pass over it (adding the ±0 terms of the other changes no cell).
    parallel::for_blocks(tasks.size(), 1, [&](std::size_t tb, std::size_t te) {
      std::vector<double> own(kLaneChunk);
      std::vector<std::uint32_t> run;
      run.reserve(runs.size());
      for (std::size_t t = tb; t < te; ++t) {
        const auto [c, j0] = tasks[t];
        const std::size_t c0 = c * kLaneChunk, c1 = std::min(k, c0 + kLaneChunk);
        const std::size_t j_end = std::min(c1, j0 + kRowsPerTask);
        // A group that is not whole, on row j from column l0: its sums, and its term once it ends.
        auto other = [&](const Run& r, std::size_t j, std::size_t l0) {
          const std::size_t width = c1 - l0;
          const double* dj = dev.data() + at(0, j);
          const double* dl = dev.data() + at(0, l0);
          const std::uint32_t h = r.h;
          double* acc = (r.from_before || !r.ends) ? carried.data() + j * k + l0 : own.data();
          if (acc == own.data()) std::fill_n(own.data(), width, 0.0);
          if (single[h]) {
            const double xj = dj[r.begin * stride];
            const double* row = dl + r.begin * stride;
            for (std::size_t l = 0; l < width; ++l) acc[l] = xj * row[l];
          } else {
            add_row_products(dj, dl, stride, width, r.begin, r.end, acc);
          }
          if (r.ends) {
            for (std::size_t l = 0; l < width; ++l) {
              const double v = term(h, acc[l]);
              m[j][l0 + l] += v;
              if (l0 + l != j && !symmetric) m[l0 + l][j] += v;
              acc[l] = 0.0;
            }
          }
        };
        for (std::size_t j = j0; j < j_end;) {
          if (fast && j + 1 < std::min(j_end, c0)) {
            const std::size_t width = c1 - c0;
            const double* dj = dev.data() + at(0, j);
            const double* dj2 = dev.data() + at(0, j + 1);
            const double* dl = dev.data() + at(0, c0);
            for (std::size_t p = j + 2; p < std::min(j + 4, j_end); ++p)
              for (std::size_t b = 0; b < width; b += 8) __builtin_prefetch(m[p].data() + c0 + b, 1);
            auto flush = [&] {
              add_row_pair_terms(dj, dj2, dl, stride, width, terms.data(), run, factors->nested, m[j].data() + c0,
                                 m[j + 1].data() + c0);
              run.clear();
            };
            for (std::size_t q = 0; q < runs.size(); ++q) {
              const Run& r = runs[q];
              if (r.whole) {
                if (!passed[q * k + j] || !passed[q * k + j + 1]) run.push_back(static_cast<std::uint32_t>(q));
                continue;
              }
              flush();
              other(r, j, c0);
              other(r, j + 1, c0);
            }
            flush();
            j += 2;
            continue;
          }
          const std::size_t l0 = std::max(j, c0), width = c1 - l0;
          const double* dj = dev.data() + at(0, j);
          const double* dl = dev.data() + at(0, l0);
          // The run of whole groups met since the last other group, its terms added to row j.
          auto flush = [&] {
            add_row_terms(dj, dl, stride, width, terms.data(), run, factors->nested, m[j].data() + l0);
            run.clear();
          };
          for (std::size_t q = 0; q < runs.size(); ++q) {
            const Run& r = runs[q];
            if (r.whole) {
              if (!passed[q * k + j]) run.push_back(static_cast<std::uint32_t>(q));
              continue;
            }
            if (fast) flush();
            other(r, j, l0);
          }
          if (fast) flush();
          ++j;
        }
      }
    });
  }
  if (symmetric)
    for (std::size_t j = 0; j < k; ++j)
      for (std::size_t l = j + 1; l < k; ++l) m[l][j] = m[j][l];
}

}  // namespace qel::estimation::taylor::detail
