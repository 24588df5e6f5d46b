#include "weighting/raking.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "parallel/parallel.hpp"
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

// One column's pass: its largest |F - 1| over the levels that hold rows (NaN skipped), or where
// the pass failed: the first margin, and in it the first level, whose sum is not positive while
// its target is.
struct ColumnPass {
  double deviation = 0.0;
  bool failed = false;
  std::size_t margin = 0;
  std::size_t level = 0;
};

// Every margin in turn over one column: S = the level sums of the weights the margins before
// left (in row order), F = target / S, every weight multiplied by its level's factor. Every
// level of the target array takes part, so a positive target of a level without rows fails
// wherever the level sits. The update of one margin and the sums of the next share a loop.
ColumnPass column_pass(double* w, std::size_t n, const std::vector<MarginSpec>& margins,
                       const std::vector<std::vector<unsigned char>>& present) {
  ColumnPass r;
  std::vector<double> sums(margins[0].targets.size(), 0.0), next, factors;
  const std::size_t* idx = margins[0].indices.data();
  for (std::size_t i = 0; i < n; ++i) sums[idx[i]] += w[i];
  for (std::size_t m = 0; m < margins.size(); ++m) {
    const MarginSpec& spec = margins[m];
    factors.assign(spec.targets.size(), 1.0);
    for (std::size_t level = 0; level < spec.targets.size(); ++level) {
      const double s = sums[level], t = spec.targets[level];
      if (s > kPositive) {
        factors[level] = t / s;
      } else if (t > kPositive) {
        r.failed = true;
        r.margin = m;
        r.level = level;
        return r;
      }
      const double d = std::abs(factors[level] - 1.0);
      if (present[m][level] && d > r.deviation) r.deviation = d;
    }
    idx = spec.indices.data();
    const double* f = factors.data();
    if (m + 1 < margins.size()) {
      next.assign(margins[m + 1].targets.size(), 0.0);
      const std::size_t* idx_next = margins[m + 1].indices.data();
      for (std::size_t i = 0; i < n; ++i) {
        const double v = w[i] * f[idx[i]];
        w[i] = v;
        next[idx_next[i]] += v;
      }
      std::swap(sums, next);
    } else {
      for (std::size_t i = 0; i < n; ++i) w[i] *= f[idx[i]];
    }
  }
  return r;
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

  // The columns share the passes: each column runs the margins of a pass on its own (a task per
  // column), then the pass's failures and deviations are combined.
  WeightMatrix out = WeightMatrix::uninit(w.rows, w.cols);
  parallel::for_fixed_blocks(w.cols, 1, [&](std::size_t c, std::size_t, std::size_t) {
    const VectorView src = column_of(w, c);
    double* dst = out.column(c);
    for (std::size_t i = 0; i < w.rows; ++i) dst[i] = src[i];
  });
  std::vector<ColumnPass> passes(w.cols);
  bool converged = false;
  for (std::uint64_t pass = 0; pass < o.max_iter; ++pass) {
    parallel::for_fixed_blocks(w.cols, 1, [&](std::size_t c, std::size_t, std::size_t) {
      passes[c] = column_pass(out.column(c), w.rows, margins, present);
    });
    // The error the margins, levels and columns meet first, in that order.
    const ColumnPass* first = nullptr;
    double deviation = 0.0;
    for (const ColumnPass& p : passes) {
      if (p.failed && (first == nullptr || std::pair(p.margin, p.level) < std::pair(first->margin, first->level)))
        first = &p;
      deviation = std::max(deviation, p.deviation);
    }
    if (first != nullptr) return fail(WeightingError::zero_group_total(first->level));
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
