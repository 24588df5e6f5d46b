// Raking (iterative proportional fitting) of a weight matrix to the level totals of several
// categorical margins. All columns share the passes, the convergence test and the bounds test.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "parallel/vector_isa.hpp"
#include "weighting/utils.hpp"

namespace qel::weighting {

struct RakeOptions {
  std::optional<double> lower;  // bounds on final / initial weight, tested after the last pass
  std::optional<double> upper;
  std::uint64_t max_iter = 100;
  double tol = 1e-6;  // converged when every factor of a pass is within tol of 1
};

// One level index array (n non-negative entries) and one target array per margin. The index
// arrays are read in place or copied into a narrower type; the result is column-major.
Result<WeightMatrix> rake_impl(const MatrixView& w, const std::vector<std::span<const std::int64_t>>& indices,
                               std::vector<std::vector<double>> targets, const RakeOptions& options);

// The instruction sets the raking's inner loops are built for; all give the same bits.
using RakeKernels = parallel::VectorIsa;
// Those the processor runs, narrowest first; rake_impl uses the last.
std::vector<RakeKernels> runnable_rake_kernels();
// rake_impl with the given set (one the processor runs).
Result<WeightMatrix> rake_impl_with(RakeKernels kernels, const MatrixView& w,
                                    const std::vector<std::span<const std::int64_t>>& indices,
                                    std::vector<std::vector<double>> targets, const RakeOptions& options);

}  // namespace qel::weighting
