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

}  // namespace qel::linalg
