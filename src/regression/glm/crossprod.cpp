#include "regression/glm/crossprod.hpp"

namespace qel::regression::glm {

namespace {

// Entries (i, j) .. (i, j + W - 1) of one block: W independent sums, each over the rows in order,
// added to out[0 .. W).
template <std::size_t W>
void block_entries(std::size_t m, const double* sb, const double* const* xj, double* out) {
  double s[W] = {};
  for (std::size_t t = 0; t < m; ++t) {
    const double v = sb[t];
#pragma GCC unroll 8
    for (std::size_t q = 0; q < W; ++q) s[q] += v * xj[q][t];
  }
  for (std::size_t q = 0; q < W; ++q) out[q] += s[q];
}

}  // namespace

void crossprod_block(std::size_t m, std::size_t k, const double* vb, const double* const* cols, double* sb,
                     double* acc) {
  for (std::size_t i = 0; i < k; ++i) {
    const double* xi = cols[i];
    for (std::size_t t = 0; t < m; ++t) sb[t] = vb[t] * xi[t];
    // Up to eight entries of row i of the triangle in one walk over the rows.
    std::size_t j = i;
    for (; j + 8 <= k; j += 8) block_entries<8>(m, sb, cols + j, acc + i * k + j);
    double* out = acc + i * k + j;
    switch (k - j) {
      case 7: block_entries<7>(m, sb, cols + j, out); break;
      case 6: block_entries<6>(m, sb, cols + j, out); break;
      case 5: block_entries<5>(m, sb, cols + j, out); break;
      case 4: block_entries<4>(m, sb, cols + j, out); break;
      case 3: block_entries<3>(m, sb, cols + j, out); break;
      case 2: block_entries<2>(m, sb, cols + j, out); break;
      case 1: block_entries<1>(m, sb, cols + j, out); break;
      default: break;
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
