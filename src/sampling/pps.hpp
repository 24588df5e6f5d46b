// The five PPS methods, each on one set of N units with normalised sizes p (summing to 1 over
// the set) and sample size n >= 1 (n < N for the methods without replacement). Units are
// reported in position order, except Murphy's two rows, which follow the draws.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sampling/pps_frame.hpp"

namespace qel::sampling {

// Systematic: one random start on the cumulated shares of the units left after certainty
// extraction, n_rem points a step 1 / n_rem apart.
Selected<PpsSelection> pps_sys(std::span<const std::int64_t> frame, Positions positions, const Shares& p,
                               std::uint64_t n, double threshold, std::uint64_t seed);

// The units that the systematic points start + i / n_rem (start = u / n_rem) fall on, given
// the certainty split and g, the sum of p over the units that are not certain (g > 0).
std::vector<std::size_t> systematic_units(const Shares& p, const CertaintySplit& split, double g, double u);

// n independent draws with replacement; probability 1 - (1 - p)^n, never certain.
PpsSelection pps_wr(std::span<const std::int64_t> frame, Positions positions, const Shares& p, std::uint64_t n,
                    std::uint64_t seed);

// Brewer's draw-by-draw method after certainty extraction.
Selected<PpsSelection> pps_brewer(std::span<const std::int64_t> frame, Positions positions, const Shares& p,
                                  std::uint64_t n, double threshold, std::uint64_t seed);

// Murphy's method for exactly two units, with its exact inclusion probabilities.
Selected<PpsSelection> pps_murphy(std::span<const std::int64_t> frame, Positions positions, const Shares& p,
                                  std::uint64_t seed);

// The Rao-Sampford rejective method after certainty extraction.
Selected<PpsSelection> pps_rs(std::span<const std::int64_t> frame, Positions positions, const Shares& p,
                              std::uint64_t n, double threshold, std::uint64_t seed);

}  // namespace qel::sampling
