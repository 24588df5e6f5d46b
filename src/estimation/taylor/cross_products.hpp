// The cross-products of the deviations of many vectors over the units of a stage, every pair at
// once: the pairs (j, l) of one row j run side by side over a block of deviations laid out entry
// by entry, each pair's sum still a plain sum over the entries in their order. Internal to the
// design variance.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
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

// acc[l] += d[e * k + j] * d[e * k + l] for l in [j, k), e running from lo to hi - 1: the pair
// sums of row j over rows of deviations, `k` values per entry. Vectorised where the processor
// allows; every lane is one pair's sum, its terms added in entry order.
void add_row_products(const double* d, std::size_t k, std::size_t j, std::size_t lo, std::size_t hi, double* acc);

// Deviations held at once (values): the entries are taken in blocks of about this many values,
// which every row of pairs reads once per group, so that they stay in the cache meanwhile; a
// block ends where a group does, unless the group alone is longer than a block (at least 64
// entries).
inline constexpr std::size_t kDeviationBlock = std::size_t{1} << 17;
inline constexpr std::size_t kMinBlockEntries = 64;

// For every group h with entries and every pair j <= l of the k vectors:
//   dev(e, j) = value(j, unit) - centre(j, h), formed once per entry and vector;
//   S = Σ_e dev(e, j) · dev(e, l) over the group's entries, a plain sum from 0 in entry order (a
//       group marked single[h] has one entry and S is that product alone);
//   m[j][l] += term(h, S), and m[l][j] += the same when l != j, the groups in entry order.
// With m symmetric on entry the two cells take the same sums, so only the upper triangle is
// summed and copied to the lower one at the end.
template <class Value, class Centre, class Term>
void add_cross_products(const StageEntries& entries, std::size_t k, const std::vector<char>& single, Value&& value,
                        Centre&& centre, Term&& term, std::vector<std::vector<double>>& m) {
  const std::size_t n_entries = entries.unit.size();
  if (n_entries == 0 || k == 0) return;
  bool symmetric = true;
  for (std::size_t j = 0; j < k && symmetric; ++j)
    for (std::size_t l = j + 1; l < k && symmetric; ++l) symmetric = std::bit_cast<std::uint64_t>(m[j][l]) == std::bit_cast<std::uint64_t>(m[l][j]) ||
                  (m[j][l] != m[j][l] && m[l][j] != m[l][j]);
  const std::size_t block = std::max<std::size_t>(kMinBlockEntries, kDeviationBlock / k);
  std::vector<double> dev(std::min(n_entries, block) * k);
  // The sums of a group that runs on past the end of a block, kept to the next.
  std::vector<double> carried;
  const auto& group = entries.group;
  for (std::size_t lo = 0, hi = 0; lo < n_entries; lo = hi) {
    hi = std::min(n_entries, lo + block);
    if (hi < n_entries && group[hi] == group[hi - 1]) {
      std::size_t cut = hi - 1;
      while (cut > lo && group[cut - 1] == group[hi]) --cut;
      if (cut > lo) hi = cut;
    }
    parallel::for_blocks(hi - lo, 64, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        const std::size_t u = entries.unit[lo + i];
        const std::uint32_t h = group[lo + i];
        double* row = dev.data() + i * k;
        for (std::size_t j = 0; j < k; ++j) row[j] = value(j, u) - centre(j, h);
      }
    });
    const bool runs_on = hi < n_entries && group[hi] == group[hi - 1];
    if (runs_on && carried.empty()) carried.assign(k * k, 0.0);
    parallel::for_blocks(k, 1, [&](std::size_t jb, std::size_t je) {
      std::vector<double> own(k);
      for (std::size_t j = jb; j < je; ++j) {
        for (std::size_t e = lo; e < hi;) {
          const std::uint32_t h = group[e];
          std::size_t f = e + 1;
          while (f < hi && group[f] == h) ++f;
          const bool from_before = e == lo && lo > 0 && group[lo - 1] == h;
          const bool ends = f < hi || !runs_on;
          double* acc = (from_before || !ends) ? carried.data() + j * k : own.data();
          if (acc == own.data()) std::fill(own.begin() + static_cast<std::ptrdiff_t>(j), own.end(), 0.0);
          if (single[h]) {
            const double* row = dev.data() + (e - lo) * k;
            for (std::size_t l = j; l < k; ++l) acc[l] = row[j] * row[l];
          } else {
            add_row_products(dev.data(), k, j, e - lo, f - lo, acc);
          }
          if (ends && symmetric) {
            double* mj = m[j].data();
            for (std::size_t l = j; l < k; ++l) {
              mj[l] += term(h, acc[l]);
              acc[l] = 0.0;
            }
          } else if (ends) {
            for (std::size_t l = j; l < k; ++l) {
              const double t = term(h, acc[l]);
              m[j][l] += t;
              if (l != j) m[l][j] += t;
              acc[l] = 0.0;
            }
          }
          e = f;
        }
      }
    });
  }
  if (symmetric)
    for (std::size_t j = 0; j < k; ++j)
      for (std::size_t l = j + 1; l < k; ++l) m[l][j] = m[j][l];
}

}  // namespace qel::estimation::taylor::detail
