/*
 * Wraps Eigen's self-adjoint solver in std::expected. Both functions refuse a non-square or
 * non-finite matrix with InvalidInput, and return empty results for a 0 x 0 matrix without running
 * the solver. On any other failure they pass the solver's own info code through.
 */
#include "linalg/eigen.hpp"

#include <Eigen/Eigenvalues>

namespace qel::linalg {

std::expected<SymmetricEigen, Eigen::ComputationInfo> symmetric_eigen(const Matrix& a) {
  if (a.rows() != a.cols() || !a.allFinite()) return std::unexpected(Eigen::InvalidInput);
  if (a.rows() == 0) return SymmetricEigen{Vector(0), Matrix(0, 0)};
  Eigen::SelfAdjointEigenSolver<Matrix> solver(a, Eigen::ComputeEigenvectors);
  if (solver.info() != Eigen::Success) return std::unexpected(solver.info());
  return SymmetricEigen{solver.eigenvalues(), solver.eigenvectors()};
}

std::expected<Vector, Eigen::ComputationInfo> symmetric_eigenvalues(const Matrix& a) {
  if (a.rows() != a.cols() || !a.allFinite()) return std::unexpected(Eigen::InvalidInput);
  if (a.rows() == 0) return Vector(0);
  Eigen::SelfAdjointEigenSolver<Matrix> solver(a, Eigen::EigenvaluesOnly);
  if (solver.info() != Eigen::Success) return std::unexpected(solver.info());
  return Vector(solver.eigenvalues());
}

}  // namespace qel::linalg
