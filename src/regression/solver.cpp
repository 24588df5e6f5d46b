/*
 * Solves a small dense k x k system by a Cholesky factorisation that reads only the lower
 * triangle, then forward and back substitution. If the factorisation meets a non-positive pivot,
 * the system goes to Gaussian elimination with partial pivoting on the full matrix, so symmetric
 * indefinite systems can still be solved. A pivot that is positive in its diagonal but vanishes
 * against it ends the solve with no result and no fallback.
 */
#include "regression/solver.hpp"

#include <cmath>
#include <utility>

namespace qel::regression {
namespace {

// Absolute floor for divisors: a Cholesky diagonal or an elimination pivot below it counts as
// zero.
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
    // Checked before the sign test, so a tiny negative d also counts as singular: with aii = 4 and
    // s = 4 - 1e-13, d = 1e-13 <= 4e-12 gives Singular.
    if (aii > 0 && std::fabs(d) <= kRelSingular * aii) return Chol::Singular;
    // A clearly negative pivot, or any pivot when aii <= 0, means the matrix is not positive
    // definite; solve_kxk then tries elimination instead.
    if (d <= 0) return Chol::NotPositive;
    l[i * k + i] = std::sqrt(d);
  }
  return Chol::Ok;
}

// Gaussian elimination with partial pivoting on [A | b].
std::optional<std::vector<double>> eliminate(std::span<const double> a, std::span<const double> b, std::size_t k) {
  const std::size_t w = k + 1;
  std::vector<double> m(k * w);
  for (std::size_t r = 0; r < k; ++r) {
    for (std::size_t c = 0; c < k; ++c) m[r * w + c] = a[r * k + c];
    m[r * w + k] = b[r];
  }
  for (std::size_t col = 0; col < k; ++col) {
    std::size_t piv = col;
    double best = std::fabs(m[col * w + col]);
    for (std::size_t r = col + 1; r < k; ++r) {
      const double v = std::fabs(m[r * w + col]);
      if (v > best) {
        best = v;
        piv = r;
      }
    }
    // The largest remaining entry in this column is below kTiny, so the matrix is singular to
    // working precision and there is no solution.
    if (best < kTiny) return std::nullopt;
    if (piv != col)
      for (std::size_t c = 0; c < w; ++c) std::swap(m[piv * w + c], m[col * w + c]);
    for (std::size_t r = col + 1; r < k; ++r) {
      const double f = m[r * w + col] / m[col * w + col];
      for (std::size_t c = col; c < w; ++c) m[r * w + c] -= f * m[col * w + c];
    }
  }
  std::vector<double> x(k, 0.0);
  for (std::size_t i = k; i-- > 0;) {
    double s = 0.0;
    for (std::size_t j = i + 1; j < k; ++j) s += m[i * w + j] * x[j];
    x[i] = (m[i * w + k] - s) / m[i * w + i];
  }
  return x;
}

}  // namespace

std::optional<std::vector<double>> solve_kxk(std::span<const double> a, std::span<const double> b,
                                             std::size_t k) {
  if (k == 0) return std::vector<double>{};
  // The first test rejects a k whose square would overflow, before a.size() < k * k is evaluated.
  if (k > a.size() / k || a.size() < k * k || b.size() < k) return std::nullopt;
  std::vector<double> l;
  const Chol c = cholesky(a, k, l);
  if (c == Chol::Singular) return std::nullopt;
  if (c == Chol::NotPositive) return eliminate(a, b, k);
  std::vector<double> y(k), x(k);
  // Forward solve L y = b, then back solve L' x = y, reading L' through the transposed index l[j *
  // k + i].
  for (std::size_t i = 0; i < k; ++i) {
    double s = 0.0;
    for (std::size_t j = 0; j < i; ++j) s += l[i * k + j] * y[j];
    y[i] = (b[i] - s) / l[i * k + i];
  }
  for (std::size_t i = k; i-- > 0;) {
    double s = 0.0;
    for (std::size_t j = i + 1; j < k; ++j) s += l[j * k + i] * x[j];
    x[i] = (y[i] - s) / l[i * k + i];
  }
  return x;
}

}  // namespace qel::regression
