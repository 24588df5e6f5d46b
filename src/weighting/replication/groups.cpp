/*
 * Groups rows by stratum and PSU or by stratum and a key, checks that a replicate matrix fits in
 * memory, formats replication errors and turns a plan into stored weights. build_stratum_psu_list
 * hashes each row's (stratum, PSU) pair to a dense id in order of first appearance, sorts the
 * distinct pairs, then scatters rows into place by prefix sums of the per-pair counts.
 * build_stratum_sorted_indices stable-sorts row positions by stratum, then key. materialise
 * allocates the whole matrix and calls the plan's fill once.
 */
#include "weighting/replication/groups.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

#include <tsl/robin_map.h>

#include "frame/hash.hpp"

namespace qel::weighting::replication {
namespace {

// The stratum code every row gets when no stratum codes are given.
constexpr std::int64_t kSingleStratum = 1;

struct PairHash {
  std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& p) const noexcept {
    // The first code is multiplied by an odd constant before the xor, so swapping the two codes
    // changes the input to mix64.
    return static_cast<std::size_t>(
        frame::mix64(static_cast<std::uint64_t>(p.first) * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(p.second)));
  }
};

}  // namespace

StratumPsuList build_stratum_psu_list(std::optional<std::span<const std::int64_t>> stratum,
                                      std::span<const std::int64_t> psu) {
  const std::size_t n = psu.size();
  auto stratum_of = [&](std::size_t i) { return stratum ? (*stratum)[i] : kSingleStratum; };
  // Distinct (stratum, PSU) pairs in order of first appearance, with their row counts.
  tsl::robin_map<std::pair<std::int64_t, std::int64_t>, std::size_t, PairHash> index;
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
  std::vector<std::size_t> count;
  std::vector<std::size_t> id(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A new pair gets the next id, pairs.size(); a repeated pair keeps its first id.
    auto [it, fresh] = index.try_emplace({stratum_of(i), psu[i]}, pairs.size());
    if (fresh) {
      pairs.push_back(it->first);
      count.push_back(0);
    }
    id[i] = it->second;
    ++count[it->second];
  }
  std::vector<std::size_t> sorted(pairs.size());
  std::iota(sorted.begin(), sorted.end(), std::size_t{0});
  // Pair ids are ordered lexicographically: stratum code, then PSU code.
  std::sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t b) { return pairs[a] < pairs[b]; });

  StratumPsuList out;
  std::vector<std::size_t> rank(pairs.size());
  out.psu_codes.reserve(pairs.size());
  out.first_row.assign(pairs.size() + 1, 0);
  for (std::size_t t = 0; t < sorted.size(); ++t) {
    const auto& [s, p] = pairs[sorted[t]];
    // rank maps a first-appearance id to its sorted position, the PSU number t.
    rank[sorted[t]] = t;
    if (out.strata.empty() || out.strata.back() != s) {
      out.strata.push_back(s);
      out.first_psu.push_back(t);
    }
    out.psu_codes.push_back(p);
    // Prefix sum of counts: counts 2 and 3 in sorted order give first_row {0, 2, 5}.
    out.first_row[t + 1] = out.first_row[t] + count[sorted[t]];
  }
  // Closing entry so psus_in works for the last stratum; with no rows, strata is empty and
  // first_psu is {0}.
  out.first_psu.push_back(pairs.size());
  std::vector<std::size_t> next(out.first_row.begin(), out.first_row.end() - 1);
  out.rows.resize(n);
  // Rows are placed in ascending i, so each PSU's rows stay ascending.
  for (std::size_t i = 0; i < n; ++i) out.rows[next[rank[id[i]]]++] = i;
  return out;
}

StratumSequences build_stratum_sorted_indices(std::optional<std::span<const std::int64_t>> stratum,
                                              std::optional<std::span<const std::int64_t>> order, std::size_t n) {
  auto stratum_of = [&](std::size_t i) { return stratum ? (*stratum)[i] : kSingleStratum; };
  auto key_of = [&](std::size_t i) { return order ? (*order)[i] : static_cast<std::int64_t>(i); };
  StratumSequences out;
  out.rows.resize(n);
  std::iota(out.rows.begin(), out.rows.end(), std::size_t{0});
  // Stable, so rows with equal stratum and key keep their position order.
  std::stable_sort(out.rows.begin(), out.rows.end(), [&](std::size_t a, std::size_t b) {
    const std::int64_t sa = stratum_of(a), sb = stratum_of(b);
    return sa != sb ? sa < sb : key_of(a) < key_of(b);
  });
  for (std::size_t i = 0; i < n; ++i)
    if (i == 0 || stratum_of(out.rows[i]) != stratum_of(out.rows[i - 1])) out.first.push_back(i);
  out.first.push_back(n);
  return out;
}

std::optional<ReplicationError> check_matrix_size(std::size_t rows, std::uint64_t reps) {
  constexpr std::uint64_t kMaxValues = static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(double);
  std::uint64_t values = 0;
  // With rows 0 the product is 0, so only the reps test rejects a huge reps.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(rows), reps, &values) || values > kMaxValues ||
      reps > kMaxValues)
    return ReplicationError::invalid_input("replicate weights of " + std::to_string(rows) + " rows and " +
                                           std::to_string(reps) + " replicates do not fit in memory");
  return std::nullopt;
}

std::string ReplicationError::display() const {
  switch (kind_) {
    case Kind::DimensionMismatch:
      return "Dimension mismatch: expected " + std::to_string(a_) + ", got " + std::to_string(b_);
    case Kind::InvalidInput:
      return "Invalid input: " + message_;
    case Kind::BrrStratumSize:
      return "BRR requires 2 PSUs per stratum, stratum " + std::to_string(code_) + " has " + std::to_string(a_);
    case Kind::PairedJkStratumSize:
      return "Paired JK requires \u22652 PSUs per stratum, stratum " + std::to_string(code_) + " has " +
             std::to_string(a_);
    // InsufficientPsus leaves the switch and is formatted after it.
    case Kind::InsufficientPsus:
      break;
  }
  return "Insufficient PSUs: required " + std::to_string(a_) + ", got " + std::to_string(b_);
}

Built<ReplicateWeights> materialise(Built<ReplicatePlan>&& built) {
  if (!built) return std::unexpected(built.error());
  const ReplicatePlan& plan = *built;
  ReplicateWeights out;
  out.rows = plan.rows;
  out.reps = plan.reps;
  out.rep_df = plan.rep_df;
  out.rep_coefs = plan.rep_coefs;
  // The planners shown run check_matrix_size first; fill is expected to write every element of
  // this buffer.
  out.weights.resize(plan.rows * plan.reps);
  plan.fill(out.weights);
  return out;
}

}  // namespace qel::weighting::replication
