#include "estimation/replication/quantile.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "estimation/basics.hpp"
#include "estimation/replication/quantile_order.hpp"
#include "estimation/taylor/weighted_sort.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::replication {
namespace {

// a * b, refusing a product that does not fit (the drivers check their sizes first).
std::size_t checked_mul(std::size_t a, std::size_t b) {
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a)
    throw std::length_error("replicate quantile result size overflows");
  return a * b;
}

// Strict weak order: numbers ascending, every NaN after every number, -0 and 0 equivalent (so a
// stable sort keeps them in row order). The kept rows are finite; the order is total anyway.
template <class T>
bool value_before(const T& a, const T& b) noexcept {
  return a.value < b.value || (std::isnan(b.value) && !std::isnan(a.value));
}

// The kept weights of a sorted sample, in sorted order, become their cumulative shares: running
// sums from the first, each divided by the total (the last running sum, i.e. the sorted weights
// added one by one). Then the rule at every probability, written to out[0 .. probs.size()).
void quantiles_from_sorted(std::span<const double> values, std::span<double> weights, std::span<const double> probs,
                           taylor::QelQuantileMethod rule, double* out) {
  if (values.empty()) {
    std::fill(out, out + probs.size(), kNaN);
    return;
  }
  double running = 0.0;
  for (double& w : weights) {
    running += w;
    w = running;
  }
  const double total = running;
  if (!(total > 0.0)) {
    std::fill(out, out + probs.size(), kNaN);
    return;
  }
  for (double& w : weights) w /= total;
  for (std::size_t j = 0; j < probs.size(); ++j) out[j] = taylor::weighted_quantile(values, weights, rule, probs[j]);
}

// Rows usable in every input, and replicates the matrix holds.
std::size_t usable_rows(std::span<const double> values, std::span<const double> full_weights,
                        const RepWeightMatrix& matrix, std::size_t n_rows, std::size_t n_reps) {
  std::size_t n = std::min({n_rows, values.size(), full_weights.size()});
  if (n_reps > 0) n = std::min({n, matrix.n_rows, matrix.values.size() / matrix.n_reps});
  return n;
}

// Rows usable in every input, the columns included.
std::size_t usable_rows(std::span<const double> values, std::span<const double> full_weights, const RepColumns& cols,
                        std::size_t n_rows) {
  std::size_t n = std::min({n_rows, values.size(), full_weights.size()});
  for (const std::span<const double>& c : cols) n = std::min(n, c.size());
  return n;
}

// Full-sample estimates into full[g * P ...], then replicate r of group g, probability j into
// reps[(g * P + j) * R + r]. The weight vectors (the full sample first, then the replicates in
// order) are taken kLanes at a time, the blocks side by side, each by one pass of its own;
// `replicate(r)` gives replicate r's weights.
template <class Replicate>
void estimate_all(const SortedRows& rows, std::span<const double> full_weights, std::size_t n_reps,
                  Replicate replicate, std::span<const double> probs, taylor::QelQuantileMethod rule,
                  std::vector<double>& full, std::vector<double>& reps) {
  const std::size_t n_probs = probs.size();
  full.assign(checked_mul(rows.groups(), n_probs), kNaN);
  reps.assign(checked_mul(full.size(), n_reps), kNaN);
  if (n_probs == 0) return;
  const std::size_t n_vectors = n_reps + 1;
  const std::size_t n_blocks = n_vectors / kLanes + (n_vectors % kLanes != 0);
  // As few tasks as take the blocks in as many rounds as all the workers would: each makes a
  // pass's scratch, which is large.
  const std::size_t workers = std::max<std::size_t>(parallel::concurrency(), 1);
  const std::size_t rounds = (n_blocks + workers - 1) / workers;
  parallel::for_each_with_state(
      n_blocks, (n_blocks + rounds - 1) / rounds, [&] { return rows.make_pass(); },
      [&](SortedRows::Pass& pass, std::size_t block) {
        WeightLanes lanes;
        const std::size_t v0 = block * kLanes;
        lanes.width = std::min(kLanes, n_vectors - v0);
        for (std::size_t l = 0; l < lanes.width; ++l) {
          const std::size_t v = v0 + l;
          if (v == 0) {
            lanes.weights[l] = {full_weights.data(), 1};
            lanes.out[l] = {full.data(), 1};
          } else {
            lanes.weights[l] = replicate(v - 1);
            lanes.out[l] = {reps.data() + (v - 1), n_reps};
          }
        }
        rows.estimate(pass, lanes, probs, rule);
      });
}

// The matrix's replicate r: rows n_reps apart.
auto matrix_replicate(const RepWeightMatrix& matrix) {
  return [&matrix](std::size_t r) { return StridedWeights{matrix.values.data() + r, matrix.n_reps}; };
}
auto column_replicate(const RepColumns& cols) {
  return [&cols](std::size_t r) { return StridedWeights{cols[r].data(), 1}; };
}

std::vector<std::uint32_t> group_counts(const SortedRows& rows) {
  std::vector<std::uint32_t> counts(rows.groups());
  for (std::size_t g = 0; g < rows.groups(); ++g) counts[g] = static_cast<std::uint32_t>(rows.rows(g));
  return counts;
}

}  // namespace

std::vector<double> weighted_quantiles_vec(std::span<const double> values, std::span<const double> weights,
                                           std::size_t n, std::span<const double> probs,
                                           taylor::QelQuantileMethod rule) {
  n = std::min({n, values.size(), weights.size()});
  std::vector<taylor::ValueWeight> kept;
  for (std::size_t i = 0; i < n; ++i)
    if (std::isfinite(values[i]) && weights[i] > 0.0) kept.push_back({values[i], weights[i]});
  std::stable_sort(kept.begin(), kept.end(), value_before<taylor::ValueWeight>);
  std::vector<double> sorted(kept.size()), shares(kept.size());
  for (std::size_t k = 0; k < kept.size(); ++k) {
    sorted[k] = kept[k].value;
    shares[k] = kept[k].weight;
  }
  std::vector<double> out(probs.size());
  quantiles_from_sorted(sorted, shares, probs, rule, out.data());
  return out;
}

QuantileEstimates matrix_quantile_estimates(std::span<const double> values, std::span<const double> full_weights,
                                            const RepWeightMatrix& matrix, std::size_t n_rows, std::size_t n_reps,
                                            std::span<const double> probs, taylor::QelQuantileMethod rule) {
  n_reps = std::min(n_reps, matrix.n_reps);
  const std::size_t n = usable_rows(values, full_weights, matrix, n_rows, n_reps);
  QuantileEstimates e;
  e.n_reps = n_reps;
  const SortedRows rows(values, n);
  estimate_all(rows, full_weights, n_reps, matrix_replicate(matrix), probs, rule, e.full, e.reps);
  return e;
}

QuantileEstimates column_quantile_estimates(std::span<const double> values, std::span<const double> full_weights,
                                            const RepColumns& cols, std::size_t n_rows, std::span<const double> probs,
                                            taylor::QelQuantileMethod rule) {
  const std::size_t n = usable_rows(values, full_weights, cols, n_rows);
  QuantileEstimates e;
  e.n_reps = cols.size();
  const SortedRows rows(values, n);
  estimate_all(rows, full_weights, cols.size(), column_replicate(cols), probs, rule, e.full, e.reps);
  return e;
}

DomainQuantileEstimates matrix_quantile_by_domain(std::span<const double> values, std::span<const double> full_weights,
                                                  const RepWeightMatrix& matrix, std::span<const std::uint32_t> row_domain,
                                                  std::uint32_t n_domains, std::size_t n_rows, std::size_t n_reps,
                                                  std::span<const double> probs, taylor::QelQuantileMethod rule) {
  n_reps = std::min(n_reps, matrix.n_reps);
  const std::size_t n = std::min(usable_rows(values, full_weights, matrix, n_rows, n_reps), row_domain.size());
  DomainQuantileEstimates e;
  e.n_domains = n_domains;
  e.n_probs = probs.size();
  e.n_reps = n_reps;
  const SortedRows rows(values, row_domain, n_domains, n);
  e.counts = group_counts(rows);
  estimate_all(rows, full_weights, n_reps, matrix_replicate(matrix), probs, rule, e.full, e.reps);
  return e;
}

DomainQuantileEstimates column_quantile_by_domain(std::span<const double> values, std::span<const double> full_weights,
                                                  const RepColumns& cols, std::span<const std::uint32_t> row_domain,
                                                  std::uint32_t n_domains, std::size_t n_rows,
                                                  std::span<const double> probs, taylor::QelQuantileMethod rule) {
  const std::size_t n = std::min(usable_rows(values, full_weights, cols, n_rows), row_domain.size());
  DomainQuantileEstimates e;
  e.n_domains = n_domains;
  e.n_probs = probs.size();
  e.n_reps = cols.size();
  const SortedRows rows(values, row_domain, n_domains, n);
  e.counts = group_counts(rows);
  estimate_all(rows, full_weights, cols.size(), column_replicate(cols), probs, rule, e.full, e.reps);
  return e;
}

}  // namespace qel::estimation::replication
