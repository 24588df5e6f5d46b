// Normalization of weight columns to target totals, overall or within groups of rows, and
// post-stratification (normalization to one non-negative control per stratum present).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "weighting/utils.hpp"

namespace qel::weighting {

// Every column scaled, within each group (codes in ascending order) or as a whole, to its
// target: the control given for the group or column, else the group's row count or n.
Result<WeightMatrix> normalize_impl(const MatrixView& w, std::optional<std::span<const std::int64_t>> groups,
                                    std::optional<std::span<const double>> controls);

// normalize_impl with one control per stratum present, none negative.
Result<WeightMatrix> poststratify_impl(const MatrixView& w, std::span<const std::int64_t> strata,
                                       std::span<const double> controls);

}  // namespace qel::weighting
