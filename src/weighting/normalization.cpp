/*
 * Scales weight columns so that each group's sum, or each whole column's sum, reaches a target.
 * Grouped inputs go through normalize_grouped, which post-stratification also reuses after its own
 * checks. Ungrouped inputs get one factor per column. Every factor comes from factor_of. Each path
 * fails at the first group or column that cannot reach its target, and otherwise multiplies each
 * entry by its factor.
 */
#include "weighting/normalization.hpp"

#include <string>
#include <vector>

#include "text/format.hpp"

namespace qel::weighting {
namespace {

using text::format_float;

// Factor of one group and column: target / sum when the sum is positive; 1 when neither is
// positive; nothing (the caller's error) when only the target is.
std::optional<double> factor_of(double target, double sum) {
  // Example: target 10 and sum 4 give factor 2.5. A sum at or below kPositive counts as empty.
  if (sum > kPositive) return target / sum;
  // An empty group cannot be scaled up to a positive target.
  if (target > kPositive) return std::nullopt;
  // With both at or below kPositive (for example target 0, sum 0), the weights stay as they are.
  return 1.0;
}

// Steps after the group mapping: sums, targets (controls or row counts), factors, result.
Result<WeightMatrix> normalize_grouped(const MatrixView& w, const GroupMapping& map,
                                       std::optional<std::span<const double>> controls) {
  const std::size_t n_groups = map.groups.size();
  // sums(g, k) is the total of column k over the rows that map to group g.
  const WeightMatrix sums = sum_by_group_2d(w, map.positions, n_groups);
  std::vector<double> targets(n_groups, 0.0);
  if (controls) {
    // Controls pair with groups by mapping position, so the first control belongs to the first
    // group in the mapping.
    if (controls->size() != n_groups) return fail(WeightingError::dimension_mismatch(n_groups, controls->size()));
    targets.assign(controls->begin(), controls->end());
  } else {
    std::vector<std::size_t> counts(n_groups, 0);
    // Without controls, each group targets its row count, which makes its mean weight 1. A group
    // of three rows gets target 3.
    for (std::size_t g : map.positions) ++counts[g];
    for (std::size_t g = 0; g < n_groups; ++g) targets[g] = static_cast<double>(counts[g]);
  }
  // factors(g, k), group by group, column by column: the first failing pair decides the error.
  WeightMatrix factors = WeightMatrix::filled(n_groups, w.cols, 1.0);
  for (std::size_t g = 0; g < n_groups; ++g) {
    for (std::size_t k = 0; k < w.cols; ++k) {
      const std::optional<double> f = factor_of(targets[g], sums(g, k));
      // The message names the group's mapping position g, not its code.
      if (!f)
        return fail(WeightingError::invalid_input("Cannot normalize group " + std::to_string(g) +
                                                  ": current sum is 0 but target is " + format_float(targets[g])));
      factors(g, k) = *f;
    }
  }
  const std::span<const std::size_t> pos = map.positions;
  return WeightMatrix::map_of(w, [&](std::size_t i, std::size_t k, double v) { return v * factors(pos[i], k); });
}

}  // namespace

Result<WeightMatrix> normalize_impl(const MatrixView& w, std::optional<std::span<const std::int64_t>> groups,
                                    std::optional<std::span<const double>> controls) {
  if (groups) {
    if (groups->size() != w.rows) return fail(WeightingError::dimension_mismatch(w.rows, groups->size()));
    return normalize_grouped(w, create_group_mapping(*groups), controls);
  }
  // One target per column: n, a single control for every column, or one control per column.
  std::vector<double> targets(w.cols, static_cast<double>(w.rows));
  if (controls) {
    // With a single column, a single control fits either branch and yields the same target.
    if (controls->size() == 1) targets.assign(w.cols, (*controls)[0]);
    else if (controls->size() == w.cols) targets.assign(controls->begin(), controls->end());
    else return fail(WeightingError::dimension_mismatch(w.cols, controls->size()));
  }
  std::vector<double> factors(w.cols, 1.0);
  for (std::size_t k = 0; k < w.cols; ++k) {
    const VectorView col = column_of(w, k);
    double sum = 0.0;
    // Summed in row order.
    for (std::size_t i = 0; i < w.rows; ++i) sum += col[i];
    const std::optional<double> f = factor_of(targets[k], sum);
    if (!f)
      return fail(WeightingError::invalid_input("Cannot normalize: current sum is 0 but target is " +
                                                format_float(targets[k])));
    factors[k] = *f;
  }
  return WeightMatrix::map_of(w, [&](std::size_t, std::size_t k, double v) { return v * factors[k]; });
}

Result<WeightMatrix> poststratify_impl(const MatrixView& w, std::span<const std::int64_t> strata,
                                       std::span<const double> controls) {
  if (strata.size() != w.rows) return fail(WeightingError::dimension_mismatch(w.rows, strata.size()));
  const GroupMapping map = create_group_mapping(strata);
  // Only the number of strata is compared with the number of controls; controls pair with strata
  // by mapping position.
  if (map.groups.size() != controls.size())
    return fail(WeightingError::invalid_input("Post-stratification requires exact match: " +
                                              std::to_string(map.groups.size()) + " strata in data but " +
                                              std::to_string(controls.size()) + " controls provided"));
  for (std::size_t j = 0; j < controls.size(); ++j)
    if (controls[j] < 0)
      return fail(WeightingError::invalid_input("Control total for stratum " + std::to_string(j) +
                                                " is negative: " + format_float(controls[j])));
  return normalize_grouped(w, map, controls);
}

}  // namespace qel::weighting
