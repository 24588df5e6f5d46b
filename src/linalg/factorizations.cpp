/*
 * Each factorisation does its work in its constructor and leaves info_ at its NumericalIssue
 * default unless every pivot passes a test relative to the matrix's scale. Cholesky uses the
 * shared cholesky_columns helper, Bunch-Kaufman runs LAPACK dsytrf and dsytrs on its own copy ld_,
 * and LU wraps Eigen's PartialPivLU. Each solve reads only the stored factors.
 */
#include "linalg/factorizations.hpp"

#include <cmath>
#include <lapacke.h>
#include <limits>
#include <new>

namespace qel::linalg {

// The test v > s is false for NaN, so a NaN entry never becomes the maximum, and an empty matrix
// keeps 0.
double max_abs_entry(const Matrix& a) {
  double s = 0.0;
  for (Eigen::Index j = 0; j < a.cols(); ++j)
    for (Eigen::Index i = 0; i < a.rows(); ++i) {
      const double v = std::fabs(a(i, j));
      if (v > s) s = v;
    }
  return s;
}

// ---- Cholesky ---------------------------------------------------------------------------------

Cholesky::Cholesky(const Matrix& a) : l_(Matrix::Zero(a.rows(), a.cols())) {
  // A non-square matrix stops here with l_ all zero and info_ still NumericalIssue.
  if (a.cols() != a.rows()) return;
  // A pivot negligible against its diagonal entry is singular to working precision (also false
  // for a NaN pivot or diagonal, and whenever A_jj <= 0).
  const bool ok = cholesky_columns(
      a, l_, [&](Eigen::Index j, double d) { return d > kPivotTolerance * a(j, j) && a(j, j) > 0.0; }, true);
  if (ok) info_ = Eigen::Success;
}

Matrix Cholesky::solve(const Matrix& b) const {
  Matrix x = b;
  const Eigen::Index k = l_.rows();
  // Each column of B is solved in place, forward through L and then back through L'. The back pass
  // reads l_(l, i), so L' is never formed.
  for (Eigen::Index c = 0; c < x.cols(); ++c) {
    for (Eigen::Index i = 0; i < k; ++i) {  // L y = b
      double s = x(i, c);
      for (Eigen::Index l = 0; l < i; ++l) s -= l_(i, l) * x(l, c);
      x(i, c) = s / l_(i, i);
    }
    for (Eigen::Index i = k; i-- > 0;) {  // L' x = y
      double s = x(i, c);
      for (Eigen::Index l = i + 1; l < k; ++l) s -= l_(l, i) * x(l, c);
      x(i, c) = s / l_(i, i);
    }
  }
  return x;
}

// ---- Bunch-Kaufman ----------------------------------------------------------------------------

BunchKaufman::BunchKaufman(const Matrix& a) : ld_(a) {
  const Eigen::Index k = a.rows();
  if (a.cols() != k) return;
  if (k == 0) {
    info_ = Eigen::Success;
    return;
  }
  // The scale comes from A itself and is taken before dsytrf overwrites ld_ with its factors.
  const double scale = max_abs_entry(a);
  ipiv_.assign(static_cast<std::size_t>(k), 0);
  const lapack_int n = static_cast<lapack_int>(k);
  const lapack_int rc = LAPACKE_dsytrf(LAPACK_COL_MAJOR, 'L', n, ld_.data(), n, ipiv_.data());
  if (rc == LAPACK_WORK_MEMORY_ERROR) throw std::bad_alloc();
  if (rc != 0) return;  // rc > 0: an exactly zero pivot; rc < 0: a bad argument
  const double tol = kPivotTolerance * scale;
  for (Eigen::Index j = 0; j < k; ++j) {
    // dsytrf marks a 1x1 pivot with a positive ipiv entry. A 2x2 block has negative entries in
    // both of its rows, and ++j below skips the second row.
    if (ipiv_[static_cast<std::size_t>(j)] > 0) {  // 1x1 block
      const double d = ld_(j, j);
      if (!std::isfinite(d) || !(std::fabs(d) > tol)) return;
    } else {  // 2x2 block in rows j, j + 1 (both carry the same negative pivot index)
      // A negative index in the last row has no partner row, so the factorisation is refused.
      if (j + 1 >= k) return;
      const double det = ld_(j, j) * ld_(j + 1, j + 1) - ld_(j + 1, j) * ld_(j + 1, j);
      // The determinant scales as an entry squared, hence tol * scale. For example, scale 2 gives
      // tol 2e-12 and a threshold of 4e-12.
      if (!std::isfinite(det) || !(std::fabs(det) > tol * scale)) return;
      ++j;
    }
  }
  info_ = Eigen::Success;
}

Matrix BunchKaufman::solve(const Matrix& b) const {
  Matrix x = b;
  const lapack_int n = static_cast<lapack_int>(ld_.rows());
  if (n == 0 || x.cols() == 0) return x;
  const lapack_int rc = LAPACKE_dsytrs(LAPACK_COL_MAJOR, 'L', n, static_cast<lapack_int>(x.cols()), ld_.data(), n,
                                       ipiv_.data(), x.data(), n);
  if (rc == LAPACK_WORK_MEMORY_ERROR) throw std::bad_alloc();
  if (rc != 0) x.setConstant(std::numeric_limits<double>::quiet_NaN());
  return x;
}

// ---- LU ---------------------------------------------------------------------------------------

PartialPivLu::PartialPivLu(const Matrix& a) {
  const Eigen::Index k = a.rows();
  if (a.cols() != k) return;
  if (k == 0) {
    info_ = Eigen::Success;
    return;
  }
  lu_.compute(a);
  const double tol = kPivotTolerance * max_abs_entry(a);
  const Matrix& m = lu_.matrixLU();
  for (Eigen::Index j = 0; j < k; ++j) {
    const double u = m(j, j);
    if (!std::isfinite(u) || !(std::fabs(u) > tol)) return;
  }
  info_ = Eigen::Success;
}

Matrix PartialPivLu::solve(const Matrix& b) const {
  // An empty right-hand side returns at once. This also covers the 0 x 0 system, for which lu_ was
  // never computed.
  if (b.rows() == 0) return b;
  return lu_.solve(b);
}

}  // namespace qel::linalg
