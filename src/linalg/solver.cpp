#include "linalg/solver.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "parallel/parallel.hpp"

namespace qel::linalg {
namespace {

constexpr double kTiny = 1e-30;
// A pivot this small against its diagonal entry means the matrix is singular to working
// precision; the test does not change when a variable is rescaled.
constexpr double kRelSingular = 1e-12;

enum class Chol { Ok, NotPositive, Singular };

// A = L L' for symmetric positive definite A (only the lower triangle is read), row by row.
Chol cholesky(std::span<const double> a, std::size_t k, std::vector<double>& l) {
  l.assign(k * k, 0.0);
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      double s = 0.0;
      for (std::size_t m = 0; m < j; ++m) s += l[i * k + m] * l[j * k + m];
      const double ljj = l[j * k + j];
      if (std::fabs(ljj) < kTiny) return Chol::NotPositive;
      l[i * k + j] = (a[i * k + j] - s) / ljj;
    }
    double s = 0.0;
    for (std::size_t m = 0; m < i; ++m) s += l[i * k + m] * l[i * k + m];
    const double aii = a[i * k + i];
    const double d = aii - s;
    if (aii > 0 && std::fabs(d) <= kRelSingular * aii) return Chol::Singular;
    if (d <= 0) return Chol::NotPositive;
    l[i * k + i] = std::sqrt(d);
  }
  return Chol::Ok;
}

// Gaussian elimination with partial pivoting on [A | B], B of r columns (k x r, row-major). The
// pivots and the multipliers come from A alone, and every column of B takes the same row
// operations, so each column's solution is that of the elimination on [A | b] with b that column.
std::optional<std::vector<double>> eliminate(std::span<const double> a, std::span<const double> b, std::size_t k,
                                             std::size_t r) {
  const std::size_t w = k + r;
  std::vector<double> m(k * w);
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t c = 0; c < k; ++c) m[i * w + c] = a[i * k + c];
    for (std::size_t c = 0; c < r; ++c) m[i * w + k + c] = b[i * r + c];
  }
  for (std::size_t col = 0; col < k; ++col) {
    std::size_t piv = col;
    double best = std::fabs(m[col * w + col]);
    for (std::size_t i = col + 1; i < k; ++i) {
      const double v = std::fabs(m[i * w + col]);
      if (v > best) {
        best = v;
        piv = i;
      }
    }
    if (best < kTiny) return std::nullopt;
    if (piv != col)
      for (std::size_t c = 0; c < w; ++c) std::swap(m[piv * w + c], m[col * w + c]);
    for (std::size_t i = col + 1; i < k; ++i) {
      const double f = m[i * w + col] / m[col * w + col];
      for (std::size_t c = col; c < w; ++c) m[i * w + c] -= f * m[col * w + c];
    }
  }
  std::vector<double> x(k * r, 0.0);
  for (std::size_t c = 0; c < r; ++c)
    for (std::size_t i = k; i-- > 0;) {
      double s = 0.0;
      for (std::size_t j = i + 1; j < k; ++j) s += m[i * w + j] * x[j * r + c];
      x[i * r + c] = (m[i * w + k + c] - s) / m[i * w + i];
    }
  return x;
}

// Columns c .. c + nb - 1 of B (nb <= L) solved by the substitutions through L and L' (lt = L'
// row-major, so both read rows), each column's sums in the order of a single solve; the columns
// run side by side in lanes, each its own chain of additions.
template <std::size_t L>
void substitute_lanes(const std::vector<double>& l, const std::vector<double>& lt, std::span<const double> b,
                      std::size_t k, std::size_t r, std::size_t c, std::size_t nb, double* x) {
  std::vector<double> y(k * L, 0.0), z(k * L, 0.0);
  for (std::size_t i = 0; i < k; ++i) {
    double s[L] = {};
    for (std::size_t j = 0; j < i; ++j)
      for (std::size_t q = 0; q < L; ++q) s[q] += l[i * k + j] * y[j * L + q];
    for (std::size_t q = 0; q < nb; ++q) y[i * L + q] = (b[i * r + c + q] - s[q]) / l[i * k + i];
  }
  for (std::size_t i = k; i-- > 0;) {
    double s[L] = {};
    for (std::size_t j = i + 1; j < k; ++j)
      for (std::size_t q = 0; q < L; ++q) s[q] += lt[i * k + j] * z[j * L + q];
    for (std::size_t q = 0; q < nb; ++q) z[i * L + q] = (y[i * L + q] - s[q]) / l[i * k + i];
  }
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t q = 0; q < nb; ++q) x[i * r + c + q] = z[i * L + q];
}

void substitute(const std::vector<double>& l, const std::vector<double>& lt, std::span<const double> b,
                std::size_t k, std::size_t r, std::size_t c0, std::size_t c1, double* x) {
  constexpr std::size_t kLanes = 8;
  for (std::size_t c = c0; c < c1; c += kLanes) {
    const std::size_t nb = std::min(kLanes, c1 - c);
    if (nb == 1)
      substitute_lanes<1>(l, lt, b, k, r, c, nb, x);
    else
      substitute_lanes<kLanes>(l, lt, b, k, r, c, nb, x);
  }
}

}  // namespace

std::optional<std::vector<double>> solve_kxk(std::span<const double> a, std::span<const double> b,
                                             std::size_t k) {
  return solve_kxk_columns(a, b, k, 1);
}

std::optional<std::vector<double>> solve_kxk_columns(std::span<const double> a, std::span<const double> b,
                                                     std::size_t k, std::size_t r) {
  if (k == 0) return std::vector<double>{};
  if (k > a.size() / k || a.size() < k * k || (r != 0 && k > b.size() / r) || b.size() < k * r)
    return std::nullopt;
  std::vector<double> l;
  const Chol c = cholesky(a, k, l);
  if (c == Chol::Singular) return std::nullopt;
  if (c == Chol::NotPositive) return eliminate(a, b, k, r);
  std::vector<double> lt(k * k);
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < k; ++j) lt[j * k + i] = l[i * k + j];
  std::vector<double> x(k * r);
  // Blocks of columns side by side when there are many (a fixed cut; each column is solved alone).
  constexpr std::size_t kColumns = 32;
  if (r > kColumns && k >= 64)
    parallel::for_fixed_blocks(r, kColumns, [&](std::size_t, std::size_t lo, std::size_t hi) {
      substitute(l, lt, b, k, r, lo, hi, x.data());
    });
  else
    substitute(l, lt, b, k, r, 0, r, x.data());
  return x;
}

}  // namespace qel::linalg
