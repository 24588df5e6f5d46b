// Weighted quantiles under the full-sample weights and under every replicate weight column, for
// the whole sample or for the groups of a domain index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "estimation/replication/replication.hpp"
#include "estimation/taylor/quantile_rule.hpp"

namespace qel::estimation::replication {

// Quantiles of one weight vector over rows 0 .. n - 1 (n is cut to the shorter slice): the rows
// with a finite value and a weight > 0 (a NaN weight fails the test), stably sorted by value; the
// cumulative weight shares in that order, the total being the sum of the sorted weights; then
// the rule at each probability. NaN for every probability when no row is kept. Never fails.
std::vector<double> weighted_quantiles_vec(std::span<const double> values, std::span<const double> weights,
                                           std::size_t n, std::span<const double> probs,
                                           taylor::QelQuantileMethod rule);

struct QuantileEstimates {
  std::vector<double> full;  // per probability
  std::vector<double> reps;  // probability-major: the n_reps estimates of probability j from j * n_reps
  std::size_t n_reps = 0;
  std::span<const double> replicates(std::size_t j) const { return std::span(reps).subspan(j * n_reps, n_reps); }
};

// The whole sample: weighted_quantiles_vec under the full-sample weights and under each replicate
// column of the matrix in turn, bit for bit. Rows are cut to the shortest of the inputs and the
// replicates to the matrix's own count. The rows are sorted once for all the weight vectors,
// which are then taken side by side on the worker pool; never fails.
QuantileEstimates matrix_quantile_estimates(std::span<const double> values, std::span<const double> full_weights,
                                            const RepWeightMatrix& matrix, std::size_t n_rows, std::size_t n_reps,
                                            std::span<const double> probs, taylor::QelQuantileMethod rule);
// The same with the replicate weights read in place, one column per replicate (rows cut to the
// shortest column too): the same estimates as the matrix of those columns gives.
QuantileEstimates column_quantile_estimates(std::span<const double> values, std::span<const double> full_weights,
                                            const RepColumns& cols, std::size_t n_rows, std::span<const double> probs,
                                            taylor::QelQuantileMethod rule);

struct DomainQuantileEstimates {
  std::vector<double> full;           // group-major: group g, probability j at g * n_probs + j
  std::vector<double> reps;           // the n_reps estimates of (g, j) from (g * n_probs + j) * n_reps
  std::vector<std::uint32_t> counts;  // rows assigned to each group
  std::uint32_t n_domains = 0;
  std::size_t n_probs = 0;
  std::size_t n_reps = 0;
  double full_at(std::size_t g, std::size_t j) const { return full[g * n_probs + j]; }
  std::span<const double> replicates(std::size_t g, std::size_t j) const {
    return std::span(reps).subspan((g * n_probs + j) * n_reps, n_reps);
  }
};

// Per group of `row_domain` (NULL_CODE, or any index not below n_domains: in no group), the same
// estimates over the group's rows; one sort and one pass per weight vector serve every group.
// Never fails.
DomainQuantileEstimates matrix_quantile_by_domain(std::span<const double> values, std::span<const double> full_weights,
                                                  const RepWeightMatrix& matrix, std::span<const std::uint32_t> row_domain,
                                                  std::uint32_t n_domains, std::size_t n_rows, std::size_t n_reps,
                                                  std::span<const double> probs, taylor::QelQuantileMethod rule);
DomainQuantileEstimates column_quantile_by_domain(std::span<const double> values, std::span<const double> full_weights,
                                                  const RepColumns& cols, std::span<const std::uint32_t> row_domain,
                                                  std::uint32_t n_domains, std::size_t n_rows,
                                                  std::span<const double> probs, taylor::QelQuantileMethod rule);

}  // namespace qel::estimation::replication
