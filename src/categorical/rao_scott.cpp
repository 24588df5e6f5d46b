#include "categorical/rao_scott.hpp"

#include <cmath>
#include <utility>

#include "estimation/basics.hpp"
#include "linalg/eigen.hpp"
#include "linalg/matrix.hpp"
#include "numeric/distributions.hpp"

namespace qel::categorical {
namespace {

using estimation::kNaN;

using linalg::Matrix;
using linalg::Vector;

// The interaction contrasts B - P B, P the orthogonal projector on the main effects (intercept,
// row and column indicators). On the complete R x C grid the projection of a cell function is
// its row mean plus its column mean minus its grand mean, so the column of interaction (a, b)
// holds [i = a][j = b] - [i = a]/C - [j = b]/R + 1/(R C) at cell (i, j).
Matrix interaction_contrasts(std::uint32_t r, std::uint32_t c) {
  const std::size_t m = std::size_t{r} * c;
  const std::size_t k = std::size_t{r - 1} * (c - 1);
  Matrix cm(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(k));
  const double inv_c = 1.0 / c, inv_r = 1.0 / r, inv_rc = 1.0 / (static_cast<double>(r) * c);
  for (std::uint32_t a = 1; a < r; ++a)
    for (std::uint32_t b = 1; b < c; ++b) {
      const auto col = static_cast<Eigen::Index>(std::size_t{a - 1} * (c - 1) + (b - 1));
      for (std::uint32_t i = 0; i < r; ++i)
        for (std::uint32_t j = 0; j < c; ++j) {
          const double same_row = i == a ? 1.0 : 0.0, same_col = j == b ? 1.0 : 0.0;
          cm(static_cast<Eigen::Index>(std::size_t{i} * c + j), col) =
              same_row * same_col - same_row * inv_c - same_col * inv_r + inv_rc;
        }
    }
  return cm;
}

// Moore-Penrose pseudo-inverse of a symmetric matrix from its eigen-decomposition, keeping the
// eigenvalues whose magnitude exceeds 2^-52 max(rows, cols) max|lambda| (for a symmetric matrix
// the singular values are the eigenvalue magnitudes). False when no decomposition exists.
bool symmetric_pinv(const Matrix& a, Matrix& out) {
  auto eig = linalg::symmetric_eigen(a);
  if (!eig) return false;
  const Vector& lambda = eig->values;
  const double largest = lambda.size() == 0 ? 0.0 : lambda.cwiseAbs().maxCoeff();
  const double tol = std::ldexp(1.0, -52) * static_cast<double>(a.rows()) * largest;
  Vector inv = Vector::Zero(lambda.size());
  for (Eigen::Index i = 0; i < lambda.size(); ++i)
    if (std::fabs(lambda(i)) > tol) inv(i) = 1.0 / lambda(i);
  out = eig->vectors * inv.asDiagonal() * eig->vectors.transpose();
  return true;
}

double pearson_x2(std::span<const double> p, std::uint32_t r, std::uint32_t c, std::uint64_t n) {
  std::vector<double> row(r, 0.0), col(c, 0.0);
  for (std::uint32_t i = 0; i < r; ++i)
    for (std::uint32_t j = 0; j < c; ++j) {
      row[i] += p[std::size_t{i} * c + j];
      col[j] += p[std::size_t{i} * c + j];
    }
  double sum = 0.0;
  for (std::uint32_t i = 0; i < r; ++i)
    for (std::uint32_t j = 0; j < c; ++j) {
      const double e = row[i] * col[j];
      if (e > 0) {
        const double dev = p[std::size_t{i} * c + j] - e;
        sum += dev * dev / e;
      }
    }
  return static_cast<double>(n) * sum;
}

}  // namespace

TableCells keep_occupied_levels(const TableCells& t) {
  std::vector<double> row(t.rows, 0.0), col(t.cols, 0.0);
  for (std::uint32_t i = 0; i < t.rows; ++i)
    for (std::uint32_t j = 0; j < t.cols; ++j) {
      row[i] += t.p[std::size_t{i} * t.cols + j];
      col[j] += t.p[std::size_t{i} * t.cols + j];
    }
  std::vector<std::size_t> keep_r, keep_c;
  for (std::uint32_t i = 0; i < t.rows; ++i)
    if (row[i] > 0) keep_r.push_back(i);
  for (std::uint32_t j = 0; j < t.cols; ++j)
    if (col[j] > 0) keep_c.push_back(j);
  TableCells out;
  out.rows = static_cast<std::uint32_t>(keep_r.size());
  out.cols = static_cast<std::uint32_t>(keep_c.size());
  std::vector<std::size_t> cells;
  cells.reserve(keep_r.size() * keep_c.size());
  for (const std::size_t i : keep_r)
    for (const std::size_t j : keep_c) cells.push_back(i * t.cols + j);
  out.p.reserve(cells.size());
  out.v.assign(cells.size(), std::vector<double>(cells.size()));
  for (std::size_t a = 0; a < cells.size(); ++a) {
    out.p.push_back(t.p[cells[a]]);
    for (std::size_t b = 0; b < cells.size(); ++b) out.v[a][b] = t.v[cells[a]][cells[b]];
  }
  return out;
}

RaoScottResult rao_scott(std::span<const double> p, const std::vector<std::vector<double>>& v, std::uint32_t r,
                         std::uint32_t c, std::uint64_t n, std::uint64_t n_strata, std::uint64_t n_psu) {
  const std::size_t m = std::size_t{r} * c;
  Matrix vm;
  if (r >= 2 && c >= 2) {
    vm.resize(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(m));
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < m; ++j) vm(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = v[i][j];
  }
  return rao_scott(p, std::move(vm), r, c, n, n_strata, n_psu);
}

RaoScottResult rao_scott(std::span<const double> p, Matrix vm, std::uint32_t r, std::uint32_t c, std::uint64_t n,
                         std::uint64_t n_strata, std::uint64_t n_psu) {
  RaoScottResult out;
  const std::size_t m = std::size_t{r} * c;
  const std::size_t k = r < 2 || c < 2 ? 0 : std::size_t{r - 1} * (c - 1);
  out.df = static_cast<double>(k);
  out.x2 = pearson_x2(p, r, c, n);

  double tr = 0.0, tr2 = 0.0;
  if (k > 0) {
    // Each matrix is let go once the next no longer needs it: V and the contrasts are the
    // largest.
    Matrix cm = interaction_contrasts(r, c);
    Vector d = Vector::Zero(static_cast<Eigen::Index>(m));
    for (std::size_t i = 0; i < m; ++i)
      if (p[i] != 0) d(static_cast<Eigen::Index>(i)) = 1.0 / p[i];
    const Vector d_n = d / static_cast<double>(n);
    Matrix m1 = cm.transpose() * (d_n.asDiagonal() * cm);
    Matrix dcm = d.asDiagonal() * cm;
    cm = Matrix();
    Matrix m2 = dcm.transpose() * vm * dcm;
    vm = Matrix();
    dcm = Matrix();
    Matrix m1_pinv;
    if (!m2.allFinite() || !symmetric_pinv(m1, m1_pinv)) {
      out.p_chisq = out.f_stat = out.d0 = out.ddf = out.p_f = kNaN;
      return out;
    }
    m1 = Matrix();
    const Matrix delta = m1_pinv * m2;
    m1_pinv = Matrix();
    m2 = Matrix();
    tr = delta.trace();
    tr2 = (delta * delta).trace();
  }

  const double dbar = tr > 1e-9 && k > 0 ? tr / static_cast<double>(k) : 1.0;
  if (tr > 1e-9) {
    out.f_stat = out.x2 / tr;
    out.d0 = tr * tr / tr2;
    out.ddf = out.d0 * (static_cast<double>(n_psu) - static_cast<double>(n_strata));
  }

  const double q = out.x2 / dbar;
  if (std::isnan(q))
    out.p_chisq = kNaN;
  else if (k == 0 || q <= 0)
    out.p_chisq = 1.0;
  else
    out.p_chisq = numeric::regularized_upper_gamma(static_cast<double>(k) / 2.0, q / 2.0);

  const double f = out.f_stat, d0 = out.d0, ddf = out.ddf;
  if (std::isnan(f) || std::isnan(d0) || std::isnan(ddf)) {
    out.p_f = kNaN;
  } else if (f <= 0 || d0 <= 0 || ddf <= 0) {
    out.p_f = 1.0;
  } else {
    // 1 - I_x(d0/2, ddf/2) at x = F d0 / (F d0 + ddf), as I_{1-x}(ddf/2, d0/2) with
    // 1 - x = ddf / (F d0 + ddf), so that a small p-value keeps its digits.
    const double y = ddf / (f * d0 + ddf);
    out.p_f = y >= 1 ? 1.0 : y <= 0 ? 0.0 : numeric::incomplete_beta_by_cf(y, ddf / 2.0, d0 / 2.0);
  }
  return out;
}

}  // namespace qel::categorical
