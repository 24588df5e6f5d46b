// Successive difference replication.

#include <cstring>
#include <memory>

#include "weighting/replication/groups.hpp"
#include "weighting/replication/hadamard.hpp"

namespace qel::weighting::replication {
namespace {

// The double nearest 2^(-3/2); 1 / (2 sqrt 2) computed in floating point is one unit in the
// last place lower.
constexpr double kHalfRootHalf = 0.3535533905932738;

}  // namespace

Built<ReplicatePlan> plan_sdr_weights(std::span<const double> w, std::optional<std::span<const std::int64_t>> stratum,
                                      std::optional<std::span<const std::int64_t>> order, std::uint64_t n_reps) {
  const std::size_t n = w.size();
  // Two replicates would read the same Hadamard row twice: every factor 1, every variance 0.
  if (n_reps <= 2) return std::unexpected(ReplicationError::invalid_input("SDR requires \u22653 replicates"));
  if (stratum && stratum->size() != n) return std::unexpected(ReplicationError::dimension_mismatch(n, stratum->size()));
  if (order && order->size() != n) return std::unexpected(ReplicationError::dimension_mismatch(n, order->size()));
  if (n_reps > kMaxHadamardStart)
    return std::unexpected(ReplicationError::invalid_input("no Hadamard matrix order of at least " +
                                                           std::to_string(n_reps) + " fits in 64 bits"));
  // A whole Hadamard order of replicates: the columns of a partial matrix are not balanced.
  const std::uint64_t p_order = hadamard_order(n_reps);
  if (auto e = check_matrix_size(n, p_order)) return std::unexpected(*e);
  auto seq = std::make_shared<const StratumSequences>(build_stratum_sorted_indices(stratum, order, n));

  ReplicatePlan plan;
  plan.rows = n;
  plan.reps = static_cast<std::size_t>(p_order);
  plan.rep_df = static_cast<double>(p_order);
  if (n == 0) {
    plan.fill = [](std::span<double>) {};
    return plan;
  }
  auto m = std::make_shared<const HadamardMatrix>(*try_get_hadamard(p_order));
  plan.fill = [w, m, seq](std::span<double> out) {
    const std::uint64_t p = m->order(), d = p - 1;
    write_columns(out, w.size(), p, [&](std::size_t r, std::span<double> column) {
      std::memcpy(column.data(), w.data(), w.size() * sizeof(double));
      for (std::size_t s = 0; s + 1 < seq->first.size(); ++s) {
        const std::size_t lo = seq->first[s], m_h = seq->first[s + 1] - lo;
        if (m_h < 2) continue;  // a single unit keeps its weight
        // The rows run on across the strata: the unit at place i of a stratum after lo units
        // pairs rows ((lo + i) mod d) + 1 and ((lo + i + 1) mod d) + 1 of the matrix, the last
        // unit closing the circle with the stratum's first row. Were every stratum to start
        // at row 1, the units at one place in every stratum would share their factors, and the
        // strata's deviations would add before they are squared.
        for (std::size_t i = 0; i < m_h; ++i) {
          const double a = (*m)(((lo + i) % d) + 1, r);
          const double b = i + 1 == m_h ? (*m)((lo % d) + 1, r) : (*m)(((lo + i + 1) % d) + 1, r);
          const double factor = (kHalfRootHalf * (a - b)) + 1.0;
          const std::size_t j = seq->rows[lo + i];
          column[j] = w[j] * factor;
        }
      }
    });
  };
  return plan;
}

Built<ReplicateWeights> create_sdr_weights(std::span<const double> w,
                                           std::optional<std::span<const std::int64_t>> stratum,
                                           std::optional<std::span<const std::int64_t>> order, std::uint64_t n_reps) {
  return materialise(plan_sdr_weights(w, stratum, order, n_reps));
}

}  // namespace qel::weighting::replication
