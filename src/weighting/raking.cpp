#include "weighting/raking.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "text/format.hpp"

namespace qel::weighting {
namespace {

// Checks of the index arrays, in order: margins present, as many target arrays as index
// arrays, every index array of n non-negative entries.
Status check_indices(std::size_t n, const std::vector<std::vector<std::int64_t>>& indices, std::size_t n_targets) {
  if (indices.empty()) return fail(WeightingError::invalid_input("No margins provided"));
  if (indices.size() != n_targets)
    return fail(WeightingError::invalid_input("Margin count mismatch: " + std::to_string(indices.size()) +
                                              " indices vs " + std::to_string(n_targets) + " targets"));
  for (const auto& idx : indices) {
    if (idx.size() != n) return fail(WeightingError::dimension_mismatch(n, idx.size()));
    if (std::any_of(idx.begin(), idx.end(), [](std::int64_t v) { return v < 0; }))
      return fail(WeightingError::invalid_input("Margin indices must be non-negative"));
  }
  return {};
}

// Then, margin by margin, a target for every level, and no negative target.
Status check_targets(const std::vector<MarginSpec>& margins) {
  for (const MarginSpec& m : margins)
    if (m.targets.size() < m.n_levels) return fail(WeightingError::dimension_mismatch(m.n_levels, m.targets.size()));
  for (const MarginSpec& m : margins)
    for (std::size_t level = 0; level < m.targets.size(); ++level)
      if (m.targets[level] < 0)
        return fail(WeightingError::invalid_input("Raking target for group " + std::to_string(level) +
                                                  " is negative: " + text::format_float(m.targets[level])));
  return {};
}

// One margin step: F = target / current sum per level and column, every weight multiplied by
// its level's factor. Returns the largest |F - 1| over the levels that hold rows (NaN skipped).
// Every level of the target array takes part, so a positive target of a level without rows fails
// wherever the level sits.
Result<double> margin_step(WeightMatrix& w, const MarginSpec& m, const std::vector<unsigned char>& present) {
  const std::size_t n_levels = m.targets.size();
  const WeightMatrix sums = sum_by_group_2d(w.view(), m.indices, n_levels);
  WeightMatrix factors = WeightMatrix::filled(n_levels, w.cols, 1.0);
  double deviation = 0.0;
  for (std::size_t level = 0; level < n_levels; ++level) {
    const double t = m.targets[level];
    for (std::size_t c = 0; c < w.cols; ++c) {
      const double s = sums(level, c);
      double f = 1.0;
      if (s > kPositive) f = t / s;
      else if (t > kPositive) return fail(WeightingError::zero_group_total(level));
      factors(level, c) = f;
      const double d = std::abs(f - 1.0);
      if (present[level] && d > deviation) deviation = d;
    }
  }
  for (std::size_t c = 0; c < w.cols; ++c) {
    double* col = w.column(c);
    const double* f = factors.column(c);
    for (std::size_t i = 0; i < w.rows; ++i) col[i] *= f[m.indices[i]];
  }
  return deviation;
}

}  // namespace

MarginSpec MarginSpec::make(std::span<const std::int64_t> indices, std::vector<double> targets) {
  MarginSpec m;
  m.indices.assign(indices.begin(), indices.end());
  m.n_levels = m.indices.empty() ? 1 : *std::max_element(m.indices.begin(), m.indices.end()) + 1;
  m.targets = std::move(targets);
  return m;
}

Result<WeightMatrix> rake_impl(const MatrixView& w, const std::vector<std::vector<std::int64_t>>& indices,
                               std::vector<std::vector<double>> targets, const RakeOptions& o) {
  QEL_TRY(check_indices(w.rows, indices, targets.size()));
  std::vector<MarginSpec> margins;
  margins.reserve(indices.size());
  for (std::size_t m = 0; m < indices.size(); ++m) margins.push_back(MarginSpec::make(indices[m], std::move(targets[m])));
  QEL_TRY(check_targets(margins));
  // The levels that hold rows: only their factors are applied, so only they count in |F - 1|.
  std::vector<std::vector<unsigned char>> present;
  for (const MarginSpec& m : margins) {
    auto& p = present.emplace_back(m.targets.size(), 0);
    for (std::size_t level : m.indices) p[level] = 1;
  }

  WeightMatrix out = WeightMatrix::copy_of(w);
  bool converged = false;
  for (std::uint64_t pass = 0; pass < o.max_iter; ++pass) {
    double deviation = 0.0;
    for (std::size_t m = 0; m < margins.size(); ++m) {
      QEL_ASSIGN_OR_RETURN(const double d, margin_step(out, margins[m], present[m]));
      deviation = std::max(deviation, d);
    }
    if (deviation < o.tol) {
      converged = true;
      break;
    }
  }
  if (check_bounds(out, w, o.lower, o.upper)) return out;
  return fail(WeightingError::invalid_input(converged ? "Raking exceeded weight bounds"
                                                      : "Raking exceeded weight bounds (max_iter reached without convergence)"));
}

}  // namespace qel::weighting
