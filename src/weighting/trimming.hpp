// Weight trimming: caps weights at an upper threshold and raises small ones to a lower one,
// optionally spreading what was cut (or added) over the other weights in proportion to their
// size, in passes until the share of changed weights is small enough.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "parallel/memory.hpp"
#include "weighting/utils.hpp"

namespace qel::weighting {

struct TrimOptions {
  std::optional<double> upper;  // none, or at or below 0: no cap (at or below 0: no trimming at all)
  std::optional<double> lower;  // used only when given and above 0
  bool redistribute = true;
  std::uint64_t max_iter = 10;
  // stop when (changed weights) / (non-zero weights) is at most this and every weight lies
  // within its bounds
  double tol = 1e-6;
};

struct TrimResult {
  parallel::UninitVector<double> weights;
  std::uint64_t n_trimmed_upper = 0;  // caps, summed over the passes
  std::uint64_t n_trimmed_lower = 0;  // raises to the floor, summed over the passes
  double sum_before = 0.0;
  double sum_after = 0.0;
  double ess_before = 0.0;  // (sum w)^2 / sum w^2
  double ess_after = 0.0;
  std::uint64_t iterations = 0;
  bool converged = false;
};

Result<TrimResult> trim_impl(const VectorView& weights, const TrimOptions& options);

// The weights of trim_impl on every column (the columns side by side); the first column in
// order that fails fails the call.
Result<WeightMatrix> trim_matrix_impl(const MatrixView& weights, const TrimOptions& options);

}  // namespace qel::weighting
