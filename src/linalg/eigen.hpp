// Eigen-decomposition of a symmetric matrix.
#pragma once

#include <expected>

#include <Eigen/Core>

#include "linalg/matrix.hpp"

namespace qel::linalg {

// A = V diag(values) V', values ascending, the columns of V orthonormal.
struct SymmetricEigen {
  Vector values;
  Matrix vectors;
};

// Reads the lower triangle of the square matrix `a` (Eigen's SelfAdjointEigenSolver: Householder
// tridiagonalisation, then implicit symmetric QR steps; backward stable). Fails with
// Eigen::InvalidInput when `a` is not square or holds a NaN or infinite entry, and with
// Eigen::NoConvergence when the QR iteration does not converge.
std::expected<SymmetricEigen, Eigen::ComputationInfo> symmetric_eigen(const Matrix& a);

// The eigenvalues alone, ascending, with the failures of symmetric_eigen: the same values bit for
// bit (the QR steps on the tridiagonal form do not depend on whether the rotations are also
// gathered into V), without the O(n^3) work of forming V.
std::expected<Vector, Eigen::ComputationInfo> symmetric_eigenvalues(const Matrix& a);

}  // namespace qel::linalg
