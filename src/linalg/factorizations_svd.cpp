// ThinSvd, apart from the other factorisations: Eigen's divide-and-conquer SVD takes longer to
// compile than all of them together.
#include "linalg/factorizations.hpp"

#include <Eigen/SVD>
#include <algorithm>
#include <limits>

namespace qel::linalg {

ThinSvd::ThinSvd(const Matrix& a) {
  if (a.size() == 0) {
    u_.resize(a.rows(), 0);
    v_.resize(a.cols(), 0);
    info_ = Eigen::Success;
    return;
  }
  // Eigen's decomposition does not converge on non-finite input; refuse it up front.
  if (!a.allFinite()) return;
  Eigen::BDCSVD<Matrix> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
  if (svd.info() != Eigen::Success) return;
  u_ = svd.matrixU();
  v_ = svd.matrixV();
  s_ = svd.singularValues();
  if (!u_.allFinite() || !v_.allFinite() || !s_.allFinite()) return;
  info_ = Eigen::Success;
}

Matrix ThinSvd::pseudo_inverse() const {
  const Eigen::Index r = s_.size();
  const double largest = r > 0 ? s_(0) : 0.0;
  const double cut = static_cast<double>(std::max(u_.rows(), v_.rows())) * std::numeric_limits<double>::epsilon() *
                     largest;
  Vector inv(r);
  for (Eigen::Index i = 0; i < r; ++i) inv(i) = s_(i) > cut ? 1.0 / s_(i) : 0.0;
  return v_ * inv.asDiagonal() * u_.transpose();
}

Matrix ThinSvd::solve(const Matrix& b) const { return pseudo_inverse() * b; }

}  // namespace qel::linalg
