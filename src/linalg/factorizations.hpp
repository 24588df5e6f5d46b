// Dense factorisations of square matrices and their solves. Each factorisation reports a
// failure value (Eigen's ComputationInfo) and never throws: a caller asks `info()` before it
// asks for a solution.
//
// Pivot tests are relative to the scale of the matrix, so that a matrix that is singular to
// working precision is refused whatever the units of its rows and columns:
// - Cholesky: the pivot d_j = A_jj - sum_{l<j} L_jl^2 must exceed 1e-12 * A_jj (a NaN pivot or
//   diagonal fails);
// - Bunch-Kaufman and LU: a pivot (a 1x1 block of D, the determinant of a 2x2 block, a diagonal
//   entry of U) at or below 1e-12 of the largest absolute entry of A (squared for a 2x2
//   determinant) is singular, and so is a non-finite one.
#pragma once

#include <Eigen/Core>
#include <cmath>
#include <Eigen/LU>
#include <vector>

#include "linalg/matrix.hpp"

namespace qel::linalg {

using Info = Eigen::ComputationInfo;

// The relative size below which a pivot counts as zero.
inline constexpr double kPivotTolerance = 1e-12;

// A = L L' of a symmetric matrix, from its lower triangle.
class Cholesky {
 public:
  explicit Cholesky(const Matrix& a);
  Info info() const noexcept { return info_; }
  // X with A X = B; only meaningful when info() is Success.
  Matrix solve(const Matrix& b) const;

 private:
  Matrix l_;
  Info info_ = Eigen::NumericalIssue;
};

// P A P' = L D L' of a symmetric indefinite matrix, D with 1x1 and 2x2 diagonal blocks (LAPACK
// dsytrf on the lower triangle).
class BunchKaufman {
 public:
  explicit BunchKaufman(const Matrix& a);
  Info info() const noexcept { return info_; }
  Matrix solve(const Matrix& b) const;

 private:
  Matrix ld_;
  std::vector<int> ipiv_;
  Info info_ = Eigen::NumericalIssue;
};

// P A = L U with partial (row) pivoting.
class PartialPivLu {
 public:
  explicit PartialPivLu(const Matrix& a);
  Info info() const noexcept { return info_; }
  Matrix solve(const Matrix& b) const;

 private:
  Eigen::PartialPivLU<Matrix> lu_;
  Info info_ = Eigen::NumericalIssue;
};

// Thin singular value decomposition A = U S V' and the pseudo-inverse A+ = V S+ U', where
// singular values at or below max(rows, cols) * machine epsilon * the largest one count as 0.
// Fails (NumericalIssue) on non-finite input.
class ThinSvd {
 public:
  explicit ThinSvd(const Matrix& a);
  Info info() const noexcept { return info_; }
  Matrix pseudo_inverse() const;
  // A+ B.
  Matrix solve(const Matrix& b) const;

 private:
  Matrix u_, v_;
  Vector s_;
  Info info_ = Eigen::NumericalIssue;
};

// The largest absolute entry of a matrix (NaN entries ignored; 0 for an empty matrix).
double max_abs_entry(const Matrix& a);

// Column-by-column Cholesky of the lower triangle of A into L (k x k, zero on entry): the pivot
// d = A_jj - sum_{l<j} L_jl^2 of column j is offered to keep(j, d); a kept column gets
// L_jj = sqrt(d) and L_rj = (A_rj - sum_{l<j} L_rl L_jl) / L_jj below, a refused one stays 0, so
// that it drops out of the later columns. With stop_at_refusal the first refusal ends the
// factorisation and false is returned.
template <class Keep>
bool cholesky_columns(const Matrix& a, Matrix& l, Keep&& keep, bool stop_at_refusal) {
  const Eigen::Index k = a.rows();
  bool all_kept = true;
  for (Eigen::Index j = 0; j < k; ++j) {
    double d = a(j, j);
    for (Eigen::Index q = 0; q < j; ++q) d -= l(j, q) * l(j, q);
    if (!keep(j, d)) {
      all_kept = false;
      if (stop_at_refusal) return false;
      continue;
    }
    const double ljj = std::sqrt(d);
    l(j, j) = ljj;
    for (Eigen::Index r = j + 1; r < k; ++r) {
      double s = a(r, j);
      for (Eigen::Index q = 0; q < j; ++q) s -= l(r, q) * l(j, q);
      l(r, j) = s / ljj;
    }
  }
  return all_kept;
}

}  // namespace qel::linalg
