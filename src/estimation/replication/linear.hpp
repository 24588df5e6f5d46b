// Replicate-weight kernels of the mean, the total and the ratio: the full-sample estimate and one
// estimate per replicate weight column, for the whole sample or per group.
//
// Two forms give the same numbers bit for bit: the matrix form reads a row-major copy of the
// replicate weights (values[i * R + r]) in one pass over the rows; the column form reads the
// replicate columns in place, one worker task per column. Every estimate adds the same products
// in row order to an accumulator that starts at 0.0.
//
// Per row i, with y the value (ratio: numerator), x the ratio's denominator, W a weight (the
// full-sample weight or a replicate weight) and m the optional row multiplier:
//   mean   numerator += y * u, denominator += u,      u = m * W (u = W without multipliers)
//   ratio  numerator += y * u, denominator += x * u
//   total  numerator += (y * W) * m                   (y * W without multipliers)
// A mean or ratio is numerator / denominator when the denominator is > 0, otherwise NaN.
//
// Every per-row span holds n values and the matrix n * R (the kernels check this and report a
// mismatch as an internal failure, std::logic_error). Kernels never fail otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "estimation/replication/replication.hpp"

namespace qel::estimation::replication {

// One estimate and its R replicate estimates (entry r from replicate column r).
struct ReplicateEstimates {
  double full = 0.0;
  std::vector<double> reps;
};

// Per group g < D: the full-sample estimate, the R replicate estimates (group-major) and the
// number of the group's rows (with a domain mask: those whose mask value is not 0.0).
struct DomainReplicateEstimates {
  std::vector<double> full;
  std::vector<std::vector<double>> reps;
  std::vector<std::uint32_t> rows;
};

// ---- whole sample: m multiplies the full-sample and the replicate weights ----------------------

ReplicateEstimates matrix_mean_estimates(std::span<const double> y, std::span<const double> w,
                                         std::span<const double> values, std::size_t n, std::size_t n_reps,
                                         OptSpan m);
ReplicateEstimates matrix_mean_estimates_cols(std::span<const double> y, std::span<const double> w,
                                              const RepColumns& cols, std::size_t n, OptSpan m);
ReplicateEstimates matrix_total_estimates(std::span<const double> y, std::span<const double> w,
                                          std::span<const double> values, std::size_t n, std::size_t n_reps,
                                          OptSpan m);
ReplicateEstimates matrix_total_estimates_cols(std::span<const double> y, std::span<const double> w,
                                               const RepColumns& cols, std::size_t n, OptSpan m);
ReplicateEstimates matrix_ratio_estimates(std::span<const double> y, std::span<const double> x,
                                          std::span<const double> w, std::span<const double> values,
                                          std::size_t n, std::size_t n_reps, OptSpan m);
ReplicateEstimates matrix_ratio_estimates_cols(std::span<const double> y, std::span<const double> x,
                                               std::span<const double> w, const RepColumns& cols, std::size_t n,
                                               OptSpan m);

// ---- by group: rows whose group is NULL_CODE enter no sum and are not read ------------------
// `m` multiplies the weights of the group rows as above; `mask` (the domain mask itself) only
// restricts the row counts to the rows whose mask value is not 0.0 (a NaN counts).

DomainReplicateEstimates matrix_mean_by_domain(std::span<const double> y, std::span<const double> w,
                                               std::span<const double> values, std::span<const std::uint32_t> row_domain,
                                               std::uint32_t n_domains, std::size_t n, std::size_t n_reps, OptSpan m,
                                               OptSpan mask);
DomainReplicateEstimates matrix_mean_by_domain_cols(std::span<const double> y, std::span<const double> w,
                                                    const RepColumns& cols, std::span<const std::uint32_t> row_domain,
                                                    std::uint32_t n_domains, std::size_t n, OptSpan m, OptSpan mask);
DomainReplicateEstimates matrix_total_by_domain(std::span<const double> y, std::span<const double> w,
                                                std::span<const double> values, std::span<const std::uint32_t> row_domain,
                                                std::uint32_t n_domains, std::size_t n, std::size_t n_reps, OptSpan m,
                                                OptSpan mask);
DomainReplicateEstimates matrix_total_by_domain_cols(std::span<const double> y, std::span<const double> w,
                                                     const RepColumns& cols, std::span<const std::uint32_t> row_domain,
                                                     std::uint32_t n_domains, std::size_t n, OptSpan m, OptSpan mask);
DomainReplicateEstimates matrix_ratio_by_domain(std::span<const double> y, std::span<const double> x,
                                                std::span<const double> w, std::span<const double> values,
                                                std::span<const std::uint32_t> row_domain, std::uint32_t n_domains,
                                                std::size_t n, std::size_t n_reps, OptSpan m, OptSpan mask);
DomainReplicateEstimates matrix_ratio_by_domain_cols(std::span<const double> y, std::span<const double> x,
                                                     std::span<const double> w, const RepColumns& cols,
                                                     std::span<const std::uint32_t> row_domain, std::uint32_t n_domains,
                                                     std::size_t n, OptSpan m, OptSpan mask);

}  // namespace qel::estimation::replication
