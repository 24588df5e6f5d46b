#include "regression/glm/crossprod.hpp"

namespace qel::regression::glm {

void crossprod_block(std::size_t m, std::size_t k, const double* vb, const double* const* cols, double* sb,
                     double* acc) {
  for (std::size_t i = 0; i < k; ++i) {
    const double* xi = cols[i];
    for (std::size_t t = 0; t < m; ++t) sb[t] = vb[t] * xi[t];
    std::size_t j = i;
    // Four entries at a time: independent sums, each still over the rows in order.
    for (; j + 4 <= k; j += 4) {
      const double* x0 = cols[j];
      const double* x1 = cols[j + 1];
      const double* x2 = cols[j + 2];
      const double* x3 = cols[j + 3];
      double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
      for (std::size_t t = 0; t < m; ++t) {
        const double s = sb[t];
        s0 += s * x0[t];
        s1 += s * x1[t];
        s2 += s * x2[t];
        s3 += s * x3[t];
      }
      acc[i * k + j] += s0;
      acc[i * k + j + 1] += s1;
      acc[i * k + j + 2] += s2;
      acc[i * k + j + 3] += s3;
    }
    for (; j < k; ++j) {
      const double* xj = cols[j];
      double s0 = 0.0;
      for (std::size_t t = 0; t < m; ++t) s0 += sb[t] * xj[t];
      acc[i * k + j] += s0;
    }
  }
}

std::vector<const double*> column_pointers(std::span<const double> x, std::size_t n, std::size_t k) {
  std::vector<const double*> cols(k);
  for (std::size_t j = 0; j < k; ++j) cols[j] = x.data() + j * n;
  return cols;
}

void accumulate_weighted_crossprod(std::span<const double* const> x, std::span<const double> v, std::size_t n,
                                   std::size_t k, std::span<double> out) {
  crossprod_packed(n, k, out, [&](std::size_t b, std::size_t e, double* vb, double* xb, const double** cols) {
    return pack_rows(x, v.data() + b, b, e, vb, xb, cols);
  });
}

}  // namespace qel::regression::glm
