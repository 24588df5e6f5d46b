// The rescaled bootstrap of PSUs and the Poisson bootstrap of units.

#include <algorithm>
#include <cmath>
#include <memory>

#include "rng/rng.hpp"
#include "text/format.hpp"
#include "weighting/replication/groups.hpp"

namespace qel::weighting::replication {

Built<ReplicatePlan> plan_bootstrap_weights(std::span<const double> w,
                                            std::optional<std::span<const std::int64_t>> stratum,
                                            std::span<const std::int64_t> psu, std::uint64_t n_reps,
                                            std::uint64_t seed) {
  const std::size_t n = w.size();
  if (psu.size() != n) return std::unexpected(ReplicationError::dimension_mismatch(n, psu.size()));
  if (stratum && stratum->size() != n) return std::unexpected(ReplicationError::dimension_mismatch(n, stratum->size()));
  if (n_reps == 0) return std::unexpected(ReplicationError::invalid_input("Bootstrap requires n_reps >= 1"));
  if (auto e = check_matrix_size(n, n_reps)) return std::unexpected(*e);
  // Held by shared_ptr so the fill closure keeps the grouping alive after this returns and across
  // copies of the plan.
  auto g = std::make_shared<const StratumPsuList>(build_stratum_psu_list(stratum, psu));

  ReplicatePlan plan;
  plan.rows = n;
  plan.reps = static_cast<std::size_t>(n_reps);
  plan.rep_df = static_cast<double>(n_reps - 1);
  // w is captured as a span, a view, so the caller's weights must still exist whenever fill runs.
  plan.fill = [w, g, seed, reps = plan.reps](std::span<double> out) {
    std::size_t widest = 0;
    // The largest stratum sizes each replicate's hits buffer once, reused for every stratum.
    for (std::size_t h = 0; h < g->stratum_count(); ++h) widest = std::max(widest, g->psus_in(h));
    write_columns(out, w.size(), reps, [&](std::size_t b, std::span<double> column) {
      // One generator per replicate, its draws taken stratum after stratum in ascending order.
      rng::Rng rng(seed + static_cast<std::uint64_t>(b));
      std::vector<std::uint64_t> hits(widest);
      for (std::size_t h = 0; h < g->stratum_count(); ++h) {
        const std::size_t n_h = g->psus_in(h), t0 = g->first_psu[h];
        // A stratum of one PSU keeps its weights and takes no draws, so the streams of later
        // strata are unchanged.
        if (n_h == 1) {
          for (std::size_t i : g->rows_of_psu(t0)) column[i] = w[i];
          continue;
        }
        // n_h - 1 PSUs drawn with replacement; a PSU drawn m times gets g_h (w m) with
        // g_h = n_h / (n_h - 1), one not drawn 0.
        std::fill(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(n_h), 0);
        // Example n_h = 3: two draws; hits {2, 0, 1} with scale 1.5 give PSU 0 rows 3w, PSU 1 rows
        // 0, PSU 2 rows 1.5w.
        for (std::size_t d = 0; d + 1 < n_h; ++d) ++hits[rng.below(n_h)];
        const double scale = static_cast<double>(n_h) / (static_cast<double>(n_h) - 1.0);
        for (std::size_t j = 0; j < n_h; ++j) {
          const double m = static_cast<double>(hits[j]);
          for (std::size_t i : g->rows_of_psu(t0 + j)) column[i] = hits[j] > 0 ? scale * (w[i] * m) : 0.0;
        }
      }
    });
  };
  return plan;
}

// Unlike the PSU bootstrap, empty input is rejected, and every weight must pass w >= 1; NaN fails
// that test too.
Built<ReplicatePlan> plan_poisson_bootstrap_weights(std::span<const double> w, std::uint64_t n_reps,
                                                    std::uint64_t seed) {
  const std::size_t n = w.size();
  if (n_reps == 0) return std::unexpected(ReplicationError::invalid_input("Poisson bootstrap requires n_reps >= 1"));
  if (n == 0)
    return std::unexpected(ReplicationError::invalid_input("Poisson bootstrap requires at least one observation"));
  for (std::size_t i = 0; i < n; ++i)
    if (!(w[i] >= 1.0))
      return std::unexpected(ReplicationError::invalid_input(
          "Poisson bootstrap requires weights >= 1 (the adjustment factor is sqrt((w - 1) / w)); observation " +
          std::to_string(i) + " has weight " + text::format_float(w[i])));
  if (auto e = check_matrix_size(n, n_reps)) return std::unexpected(*e);
  // delta = w sqrt((w - 1) / w): the division, the root, then the product.
  auto delta = std::make_shared<std::vector<double>>(n);
  // Example w = 4: delta = 4 sqrt(0.75), about 3.464, so a replicate gives 7.464 or 0.536; w = 1
  // gives delta 0 and the weight unchanged.
  for (std::size_t i = 0; i < n; ++i) (*delta)[i] = w[i] * std::sqrt((w[i] - 1.0) / w[i]);

  ReplicatePlan plan;
  plan.rows = n;
  plan.reps = static_cast<std::size_t>(n_reps);
  plan.rep_df = static_cast<double>(n_reps - 1);
  plan.fill = [w, delta, seed, reps = plan.reps](std::span<double> out) {
    write_columns(out, w.size(), reps, [&](std::size_t r, std::span<double> column) {
      // Row i takes bit i of the replicate's stream: bit (i mod 64) of word i div 64.
      rng::RngBits bits{rng::Rng(seed + static_cast<std::uint64_t>(r))};
      for (std::size_t i = 0; i < column.size(); ++i)
        column[i] = bits.next_bit() != 0 ? w[i] + (*delta)[i] : w[i] - (*delta)[i];
    });
  };
  return plan;
}

// materialise passes on the planner's error or allocates the rows x reps matrix and fills it.
Built<ReplicateWeights> create_bootstrap_weights(std::span<const double> w,
                                                 std::optional<std::span<const std::int64_t>> stratum,
                                                 std::span<const std::int64_t> psu, std::uint64_t n_reps,
                                                 std::uint64_t seed) {
  return materialise(plan_bootstrap_weights(w, stratum, psu, n_reps, seed));
}

Built<ReplicateWeights> create_poisson_bootstrap_weights(std::span<const double> w, std::uint64_t n_reps,
                                                         std::uint64_t seed) {
  return materialise(plan_poisson_bootstrap_weights(w, n_reps, seed));
}

}  // namespace qel::weighting::replication
