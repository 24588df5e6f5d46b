// Small dense linear solver and weighted least squares kernel.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace qel::regression {

// Solve A x = b (A k x k row-major): Cholesky, else Gaussian elimination with partial
// pivoting; none when the system has no usable solution.
std::optional<std::vector<double>> solve_kxk(std::span<const double> a, std::span<const double> b,
                                             std::size_t k);

}  // namespace qel::regression
