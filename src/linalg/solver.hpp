// The small dense linear solver: one k x k system, Cholesky first, elimination as the fallback.
// The calibration sweep, the weighted least squares fits and the rank tests build on it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace qel::linalg {

// Solve A x = b (A k x k row-major): Cholesky, else Gaussian elimination with partial
// pivoting; none when the system has no usable solution. A Cholesky pivot d of a column with a
// positive diagonal entry A_jj that satisfies |d| <= 1e-12 A_jj means A is singular to working
// precision: none, without the fallback.
std::optional<std::vector<double>> solve_kxk(std::span<const double> a, std::span<const double> b,
                                             std::size_t k);

// A X = B for r right-hand sides (B and X k x r, row-major), column c of X bit for bit
// solve_kxk(a, column c of B, k): A is factorised (or its elimination's pivots chosen) once.
// None exactly when solve_kxk gives none, which does not depend on the right-hand side.
std::optional<std::vector<double>> solve_kxk_columns(std::span<const double> a, std::span<const double> b,
                                                     std::size_t k, std::size_t r);

}  // namespace qel::linalg
