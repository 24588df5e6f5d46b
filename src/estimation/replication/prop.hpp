// Replicate-weight kernels of the proportions of a category column's levels: the full-sample
// share of every level and its share under every replicate weight column, for the whole sample
// or per group.
//
// Levels are the distinct present category values of every row, whatever its weight, multiplier
// or group (so a level may have share 0), sorted ascending: integers by value, texts by their
// UTF-8 bytes (a proper prefix first; the order of taylor_prop's levels). A row whose category is
// missing is no level and enters no sum.
//
// Per row i of level l, with W a weight (full-sample or replicate) and m the optional multiplier:
//   num_l += u, den += u,   u = m * W (u = W without multipliers)
// and the share of l is num_l / den when den > 0, otherwise NaN. A row whose multiplier is 0.0
// (outside the domain, or lacking its category) is skipped: it would add nothing.
//
// Two forms give the same numbers bit for bit: the matrix form reads a row-major copy of the
// replicate weights (values[i * R + r]) in one pass over the rows; the column form finds every
// row's level once, then sums each replicate column in place as its own worker task. Each sum
// adds the same terms in row order from 0.0.
//
// Every per-row input holds n values and the matrix n * R (checked: a mismatch is an internal
// failure, std::logic_error). n must be below 2^32 (the drivers refuse taller frames). Group
// accumulators whose count overflows a size throw std::bad_alloc. The kernels never fail
// otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "estimation/replication/replication.hpp"
#include "frame/column.hpp"

namespace qel::estimation::replication {

// K levels: est[l] the full-sample share of level l, reps[l][r] its share under replicate r.
template <class Level>
struct PropEstimates {
  std::vector<Level> levels;
  std::vector<double> est;
  std::vector<std::vector<double>> reps;
};

// D groups x K levels, group-major: est[g][l], reps[g][l][r]; counts[g] the rows of group g
// (with a domain mask: those whose mask value is not 0.0, a NaN counting), whatever their
// category or weight.
template <class Level>
struct GroupedPropEstimates {
  std::vector<Level> levels;
  std::vector<std::vector<double>> est;
  std::vector<std::vector<std::vector<double>>> reps;
  std::vector<std::uint32_t> counts;
};

// ---- whole sample: m multiplies the full-sample and the replicate weights ----------------------

PropEstimates<std::int64_t> matrix_prop_estimates(const frame::Int64View& values, std::span<const double> w,
                                                  std::span<const double> rep_values, std::size_t n,
                                                  std::size_t n_reps, OptSpan m);
PropEstimates<std::int64_t> matrix_prop_estimates_cols(const frame::Int64View& values, std::span<const double> w,
                                                       const RepColumns& cols, std::size_t n, OptSpan m);
PropEstimates<std::string> matrix_prop_estimates_str(const frame::StringView& values, std::span<const double> w,
                                                     std::span<const double> rep_values, std::size_t n,
                                                     std::size_t n_reps, OptSpan m);
PropEstimates<std::string> matrix_prop_estimates_str_cols(const frame::StringView& values,
                                                          std::span<const double> w, const RepColumns& cols,
                                                          std::size_t n, OptSpan m);

// ---- by group (matrix form): rows whose group is NULL_CODE enter no sum and no count ----------
// Levels still come from every row. `m` multiplies the group rows' weights as above; `mask`
// (the domain mask itself) only restricts the counts.

GroupedPropEstimates<std::int64_t> matrix_prop_by_domain(const frame::Int64View& values, std::span<const double> w,
                                                         std::span<const double> rep_values,
                                                         std::span<const std::uint32_t> row_domain,
                                                         std::uint32_t n_domains, std::size_t n, std::size_t n_reps,
                                                         OptSpan m, OptSpan mask);
GroupedPropEstimates<std::string> matrix_prop_by_domain_str(const frame::StringView& values,
                                                            std::span<const double> w,
                                                            std::span<const double> rep_values,
                                                            std::span<const std::uint32_t> row_domain,
                                                            std::uint32_t n_domains, std::size_t n,
                                                            std::size_t n_reps, OptSpan m, OptSpan mask);

// ---- by group (column form): the same numbers, the replicate columns read in place ----------

GroupedPropEstimates<std::int64_t> matrix_prop_by_domain_cols(const frame::Int64View& values,
                                                              std::span<const double> w, const RepColumns& cols,
                                                              std::span<const std::uint32_t> row_domain,
                                                              std::uint32_t n_domains, std::size_t n, OptSpan m,
                                                              OptSpan mask);
GroupedPropEstimates<std::string> matrix_prop_by_domain_str_cols(const frame::StringView& values,
                                                                 std::span<const double> w, const RepColumns& cols,
                                                                 std::span<const std::uint32_t> row_domain,
                                                                 std::uint32_t n_domains, std::size_t n, OptSpan m,
                                                                 OptSpan mask);

}  // namespace qel::estimation::replication
