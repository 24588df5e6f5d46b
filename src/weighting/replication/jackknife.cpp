// The delete-one-PSU and the paired jackknife.

#include <algorithm>
#include <cstring>
#include <memory>

#include "rng/rng.hpp"
#include "weighting/replication/groups.hpp"

namespace qel::weighting::replication {
namespace {

// n_h / (n_h - 1), the factor of the rows a replicate keeps in the stratum it changes.
double keep_factor(std::size_t n_h) {
  const double x = static_cast<double>(n_h);
  return x / (x - 1.0);
}

// Column of a replicate that drops PSU `dropped` of stratum h: w, with the rows of the dropped
// PSU at 0 and the other rows of h at w n_h / (n_h - 1).
void drop_one(std::span<const double> w, const StratumPsuList& g, std::size_t h, std::size_t dropped,
              std::span<double> column) {
  if (!w.empty()) std::memcpy(column.data(), w.data(), w.size() * sizeof(double));
  const std::size_t n_h = g.psus_in(h);
  for (std::size_t t = g.first_psu[h]; t < g.first_psu[h + 1]; ++t) {
    if (t == dropped) {
      for (std::size_t i : g.rows_of_psu(t)) column[i] = 0.0;
      continue;
    }
    const double f = keep_factor(n_h);  // never reached for a stratum of one PSU
    for (std::size_t i : g.rows_of_psu(t)) column[i] = w[i] * f;
  }
}

std::optional<ReplicationError> check_lengths(std::size_t n, std::span<const std::int64_t> psu,
                                              std::optional<std::span<const std::int64_t>> stratum) {
  if (psu.size() != n) return ReplicationError::dimension_mismatch(n, psu.size());
  if (stratum && stratum->size() != n) return ReplicationError::dimension_mismatch(n, stratum->size());
  return std::nullopt;
}

Built<ReplicatePlan> plan_jkn(std::span<const double> w, std::optional<std::span<const std::int64_t>> stratum,
                              std::span<const std::int64_t> psu) {
  if (auto e = check_lengths(w.size(), psu, stratum)) return std::unexpected(*e);
  auto g = std::make_shared<const StratumPsuList>(build_stratum_psu_list(stratum, psu));
  const std::size_t t_count = g->psu_count();
  if (t_count <= 1) return std::unexpected(ReplicationError::insufficient_psus(2, t_count));
  if (auto e = check_matrix_size(w.size(), t_count)) return std::unexpected(*e);

  // Replicate t drops PSU t; its stratum and coefficient (n_h - 1) / n_h.
  std::vector<std::size_t> stratum_of(t_count);
  ReplicatePlan plan;
  plan.rows = w.size();
  plan.reps = t_count;
  plan.rep_df = static_cast<double>(t_count - g->stratum_count());
  plan.rep_coefs.resize(t_count);
  for (std::size_t h = 0; h < g->stratum_count(); ++h) {
    const double x = static_cast<double>(g->psus_in(h));
    for (std::size_t t = g->first_psu[h]; t < g->first_psu[h + 1]; ++t) {
      stratum_of[t] = h;
      plan.rep_coefs[t] = (x - 1.0) / x;
    }
  }
  plan.fill = [w, g, stratum_of = std::move(stratum_of)](std::span<double> out) {
    write_columns(out, w.size(), stratum_of.size(),
                  [&](std::size_t t, std::span<double> column) { drop_one(w, *g, stratum_of[t], t, column); });
  };
  return plan;
}

Built<ReplicatePlan> plan_jk2(std::span<const double> w, std::optional<std::span<const std::int64_t>> stratum,
                              std::span<const std::int64_t> psu, std::uint64_t seed) {
  const std::size_t n = w.size();
  if (psu.size() != n) return std::unexpected(ReplicationError::dimension_mismatch(n, psu.size()));
  if (!stratum) return std::unexpected(ReplicationError::invalid_input("JK2 requires stratum"));
  if (stratum->size() != n) return std::unexpected(ReplicationError::dimension_mismatch(n, stratum->size()));
  auto g = std::make_shared<const StratumPsuList>(build_stratum_psu_list(stratum, psu));
  const std::size_t h_count = g->stratum_count();
  // The stratum named is the one with the smallest code.
  for (std::size_t h = 0; h < h_count; ++h)
    if (g->psus_in(h) < 2) return std::unexpected(ReplicationError::paired_jk_stratum_size(g->strata[h], g->psus_in(h)));
  if (auto e = check_matrix_size(n, h_count)) return std::unexpected(*e);

  // Every draw, in ascending stratum order, before any replicate is built.
  rng::Rng rng(seed);
  std::vector<std::size_t> dropped(h_count);
  for (std::size_t h = 0; h < h_count; ++h) dropped[h] = g->first_psu[h] + rng.below(g->psus_in(h));

  ReplicatePlan plan;
  plan.rows = n;
  plan.reps = h_count;
  plan.rep_df = static_cast<double>(h_count);
  // Dropping one of m PSUs at random gives a squared deviation whose expectation is the
  // stratum's delete-one jackknife variance divided by m - 1, so the coefficient is m - 1
  // (1 for the two-PSU strata the method is meant for).
  plan.rep_coefs.resize(h_count);
  for (std::size_t h = 0; h < h_count; ++h) plan.rep_coefs[h] = static_cast<double>(g->psus_in(h) - 1);
  plan.fill = [w, g, dropped = std::move(dropped)](std::span<double> out) {
    write_columns(out, w.size(), dropped.size(),
                  [&](std::size_t h, std::span<double> column) { drop_one(w, *g, h, dropped[h], column); });
  };
  return plan;
}

}  // namespace

Built<ReplicatePlan> plan_jk_weights(std::span<const double> w, std::optional<std::span<const std::int64_t>> stratum,
                                     std::span<const std::int64_t> psu, bool paired, std::uint64_t seed) {
  return paired ? plan_jk2(w, stratum, psu, seed) : plan_jkn(w, stratum, psu);
}

Built<ReplicateWeights> create_jk_weights(std::span<const double> w,
                                          std::optional<std::span<const std::int64_t>> stratum,
                                          std::span<const std::int64_t> psu, bool paired, std::uint64_t seed) {
  return materialise(plan_jk_weights(w, stratum, psu, paired, seed));
}

}  // namespace qel::weighting::replication
