// Balanced repeated replication with Fay's coefficient.

#include <cmath>
#include <memory>

#include "rng/rng.hpp"
#include "weighting/replication/groups.hpp"
#include "weighting/replication/hadamard.hpp"

namespace qel::weighting::replication {

Built<std::uint64_t> brr_hadamard_order(std::uint64_t n_strata) {
  if (n_strata >= kMaxHadamardStart)
    return std::unexpected(ReplicationError::invalid_input("no Hadamard matrix order above " +
                                                           std::to_string(n_strata) + " fits in 64 bits"));
  return hadamard_order(n_strata + 1);
}

Built<ReplicatePlan> plan_brr_weights(std::span<const double> w, std::span<const std::int64_t> stratum,
                                      std::span<const std::int64_t> psu, std::optional<std::uint64_t> n_reps,
                                      std::optional<std::uint64_t> seed, double fay) {
  const std::size_t n = w.size();
  // The first array of the wrong length is the one reported, stratum codes first.
  if (stratum.size() != n) return std::unexpected(ReplicationError::dimension_mismatch(n, stratum.size()));
  if (psu.size() != n) return std::unexpected(ReplicationError::dimension_mismatch(n, psu.size()));
  if (!(fay >= 0.0 && fay < 1.0)) return std::unexpected(ReplicationError::invalid_input("fay_coef must be in [0, 1)"));
  const StratumPsuList g = build_stratum_psu_list(stratum, psu);
  const std::size_t h_count = g.stratum_count();
  // The stratum named is the one with the smallest code.
  for (std::size_t h = 0; h < h_count; ++h)
    if (g.psus_in(h) != 2) return std::unexpected(ReplicationError::brr_stratum_size(g.strata[h], g.psus_in(h)));

  // Each stratum's pair (first, second), in ascending PSU order unless a seed shuffles it:
  // one below(2) per stratum, strata in ascending order, swapping the pair when it gives 0.
  std::vector<unsigned char> first_is_smaller(h_count, 1);
  if (seed) {
    rng::Rng rng(*seed);
    for (std::size_t h = 0; h < h_count; ++h) {
      std::int64_t pair[2] = {0, 1};
      rng.shuffle(pair);
      first_is_smaller[h] = pair[0] == 0;
    }
  }

  const Built<std::uint64_t> order = brr_hadamard_order(h_count);
  if (!order) return std::unexpected(order.error());
  const std::uint64_t p_order = *order;
  if (n_reps && *n_reps > p_order) {
    const std::string p = std::to_string(p_order);
    return std::unexpected(ReplicationError::invalid_input(
        "n_reps=" + std::to_string(*n_reps) + " exceeds the Hadamard matrix order " + p + " for " +
        std::to_string(h_count) + " strata; BRR supports at most " + p + " distinct replicates here (n_reps <= " +
        p + ", or omit n_reps to use " + p + ")"));
  }
  if (auto e = check_matrix_size(n, p_order)) return std::unexpected(*e);

  // Per row: its stratum index k and whether its PSU is the first of the pair.
  auto row_stratum = std::make_shared<std::vector<std::size_t>>(n);
  auto row_first = std::make_shared<std::vector<unsigned char>>(n);
  for (std::size_t h = 0; h < h_count; ++h) {
    const std::size_t smaller = g.first_psu[h];
    for (std::size_t t = smaller; t < smaller + 2; ++t)
      for (std::size_t i : g.rows_of_psu(t)) {
        (*row_stratum)[i] = h;
        (*row_first)[i] = (t == smaller) == (first_is_smaller[h] != 0);
      }
  }

  ReplicatePlan plan;
  plan.rows = n;
  plan.reps = static_cast<std::size_t>(p_order);
  plan.rep_df = static_cast<double>(h_count);
  auto m = std::make_shared<const HadamardMatrix>(*try_get_hadamard(p_order));
  plan.fill = [w, m, row_stratum, row_first, h_count, fay](std::span<double> out) {
    const double up = 2.0 - fay;
    write_columns(out, w.size(), m->order(), [&](std::size_t r, std::span<double> column) {
      // Stratum k reads row k + 1 of the matrix (row 0 is never used): the first PSU gets
      // 2 - fay where the entry is +1, the second where it is -1, the other one fay.
      std::vector<unsigned char> plus(h_count);
      for (std::size_t k = 0; k < h_count; ++k) plus[k] = (*m)((k + 1) % m->order(), r) > 0.0;
      for (std::size_t i = 0; i < column.size(); ++i) {
        const bool up_here = plus[(*row_stratum)[i]] == (*row_first)[i];
        column[i] = (up_here ? up : fay) * w[i];
      }
    });
  };
  return plan;
}

Built<ReplicateWeights> create_brr_weights(std::span<const double> w, std::span<const std::int64_t> stratum,
                                           std::span<const std::int64_t> psu, std::optional<std::uint64_t> n_reps,
                                           std::optional<std::uint64_t> seed, double fay) {
  return materialise(plan_brr_weights(w, stratum, psu, n_reps, seed, fay));
}

}  // namespace qel::weighting::replication
