// How the replicate builders group rows: by stratum and PSU, or by stratum in a sort order;
// and what every builder shares: the size check of the result and the parallel fill.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "parallel/parallel.hpp"
#include "weighting/replication/replication.hpp"

namespace qel::weighting::replication {

// The rows by (stratum, PSU): strata ascending by code (code 1 for every row without stratum
// codes), PSUs ascending by code within each stratum, rows ascending within each PSU. A PSU is
// a (stratum, PSU code) pair; PSU t (0 .. T - 1) is the t-th pair in that order.
struct StratumPsuList {
  std::vector<std::int64_t> strata;     // H distinct stratum codes, ascending
  std::vector<std::size_t> first_psu;   // stratum h holds PSUs first_psu[h] .. first_psu[h + 1] - 1
  std::vector<std::int64_t> psu_codes;  // the code of each PSU
  std::vector<std::size_t> first_row;   // PSU t holds rows[first_row[t] .. first_row[t + 1])
  std::vector<std::size_t> rows;

  std::size_t stratum_count() const noexcept { return strata.size(); }
  std::size_t psu_count() const noexcept { return psu_codes.size(); }
  std::size_t psus_in(std::size_t h) const noexcept { return first_psu[h + 1] - first_psu[h]; }
  std::span<const std::size_t> rows_of_psu(std::size_t t) const noexcept {
    return std::span<const std::size_t>(rows).subspan(first_row[t], first_row[t + 1] - first_row[t]);
  }
  std::span<const std::size_t> rows_of_stratum(std::size_t h) const noexcept {
    const std::size_t lo = first_row[first_psu[h]], hi = first_row[first_psu[h + 1]];
    return std::span<const std::size_t>(rows).subspan(lo, hi - lo);
  }
};

StratumPsuList build_stratum_psu_list(std::optional<std::span<const std::int64_t>> stratum,
                                      std::span<const std::int64_t> psu);

// The rows of each stratum (code 1 for all without stratum codes), each list sorted by its
// rows' keys (`order`, or the row position without it) by a stable sort; the strata ascending
// by code. Stratum s holds rows[first[s] .. first[s + 1]), so first[s] units come before it.
struct StratumSequences {
  std::vector<std::size_t> first;
  std::vector<std::size_t> rows;
};

StratumSequences build_stratum_sorted_indices(std::optional<std::span<const std::int64_t>> stratum,
                                              std::optional<std::span<const std::int64_t>> order, std::size_t n);

// An n x R result whose size in bytes does not fit a signed machine word cannot exist.
std::optional<ReplicationError> check_matrix_size(std::size_t rows, std::uint64_t reps);

// write(r, column) for every replicate r in parallel, column being out[r * rows ..].
template <class Write>
void write_columns(std::span<double> out, std::size_t rows, std::size_t reps, const Write& write) {
  parallel::for_blocks(reps, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r) write(r, out.subspan(r * rows, rows));
  });
}

}  // namespace qel::weighting::replication
