// The rank check of the first X'WX of a fit, and the fixed cascade of factorisations that
// solves and inverts the symmetric systems of the regression.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "frame/column.hpp"
#include "frame/error.hpp"
#include "linalg/matrix.hpp"

namespace qel::regression::glm {

// Cholesky without pivoting, column by column: column i is deficient when its pivot
// s = A_ii - sum_{j<i} L_ij^2 is not above 1e-11 * A_ii (also when s or A_ii is NaN, and
// whenever A_ii <= 0); a deficient column stays 0 in L, so it drops out of the later columns.
// Of two dependent columns the later one is named:
// "GLM design matrix is rank deficient: 'x2', 'x5' is collinear with the columns before it. ..."
frame::Status check_rank(const linalg::Matrix& a, std::span<const frame::Column* const> predictors);

// X with A X = B, by the first of these whose result passes: Cholesky (untested), Bunch-Kaufman
// (first column finite), LU with partial pivoting (first column finite), the pseudo-inverse from
// the thin SVD (untested); when the SVD itself fails, the LU solution as it is. Never fails: a
// non-finite solution is left to the caller.
linalg::Matrix solve_linear_system(const linalg::Matrix& a, const linalg::Matrix& b);

// A^-1 by the same cascade on the identity (every entry finite for Bunch-Kaufman and LU), or
// "GLM information matrix could not be inverted (degenerate or non-finite fit)" when all four
// steps fail.
frame::Result<linalg::Matrix> invert_matrix(const linalg::Matrix& a);

}  // namespace qel::regression::glm
