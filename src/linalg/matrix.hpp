// The one owned dense matrix type of the module and its strided read-only view. Column-major,
// as Eigen and LAPACK store matrices; a row-major buffer of r x c values is the view of its
// transpose.
#pragma once

#include <cstddef>

#include <Eigen/Core>

namespace qel::linalg {

using Matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>;
using Vector = Eigen::Matrix<double, Eigen::Dynamic, 1>;

// A view of `rows` x `cols` values at `data`, column j starting `stride` values after column j - 1.
using ConstMatrixView = Eigen::Map<const Matrix, Eigen::Unaligned, Eigen::OuterStride<>>;

inline ConstMatrixView view(const double* data, std::ptrdiff_t rows, std::ptrdiff_t cols, std::ptrdiff_t stride) {
  return ConstMatrixView(data, rows, cols, Eigen::OuterStride<>(stride));
}

}  // namespace qel::linalg
