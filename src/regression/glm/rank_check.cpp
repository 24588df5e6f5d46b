#include "regression/glm/rank_check.hpp"

#include <cmath>

#include "linalg/factorizations.hpp"

namespace qel::regression::glm {
namespace {

using linalg::Matrix;

bool first_column_finite(const Matrix& x) { return x.cols() == 0 || x.col(0).allFinite(); }

// The cascade; `accept` tests a Bunch-Kaufman or LU result, and `none` is what comes back when
// even the SVD fails and there is no LU result to fall back on (inversion reports failure).
template <class Accept>
std::optional<Matrix> cascade(const Matrix& a, const Matrix& b, Accept&& accept, bool lu_when_svd_fails) {
  {
    const linalg::Cholesky chol(a);
    if (chol.info() == Eigen::Success) return chol.solve(b);
  }
  {
    const linalg::BunchKaufman bk(a);
    if (bk.info() == Eigen::Success) {
      Matrix x = bk.solve(b);
      if (accept(x)) return x;
    }
  }
  const linalg::PartialPivLu lu(a);
  // A failed pivot test leaves no usable LU solution: it counts as a non-finite one.
  Matrix x_lu = lu.info() == Eigen::Success ? lu.solve(b)
                                            : Matrix::Constant(b.rows(), b.cols(), std::nan(""));
  if (accept(x_lu)) return x_lu;
  const linalg::ThinSvd svd(a);
  if (svd.info() == Eigen::Success) return svd.solve(b);
  if (lu_when_svd_fails) return x_lu;
  return std::nullopt;
}

}  // namespace

frame::Status check_rank(const Matrix& a, std::span<const frame::Column* const> predictors) {
  const Eigen::Index k = a.rows();
  Matrix l = Matrix::Zero(k, k);
  std::vector<Eigen::Index> deficient;
  // Relative to the diagonal entry of A itself; NaN and A_ii <= 0 are deficient too.
  linalg::cholesky_columns(
      a, l,
      [&](Eigen::Index i, double s) {
        const bool kept = s > a(i, i) * 1e-11 && a(i, i) > 0.0;
        if (!kept) deficient.push_back(i);
        return kept;
      },
      false);
  if (deficient.empty()) return {};
  std::string names;
  for (std::size_t d = 0; d < deficient.size(); ++d) {
    if (d > 0) names += ", ";
    names += '\'';
    names += predictors[static_cast<std::size_t>(deficient[d])]->name();
    names += '\'';
  }
  return frame::fail(frame::Error::compute("GLM design matrix is rank deficient: " + names +
                                           " is collinear with the columns before it. Drop it, or one of the "
                                           "columns it duplicates."));
}

Matrix solve_linear_system(const Matrix& a, const Matrix& b) {
  return *cascade(a, b, first_column_finite, true);
}

frame::Result<Matrix> invert_matrix(const Matrix& a) {
  const Matrix identity = Matrix::Identity(a.rows(), a.cols());
  auto inv = cascade(a, identity, [](const Matrix& x) { return x.allFinite(); }, false);
  if (!inv) return frame::fail(frame::Error::compute(
      "GLM information matrix could not be inverted (degenerate or non-finite fit)"));
  return std::move(*inv);
}

}  // namespace qel::regression::glm
