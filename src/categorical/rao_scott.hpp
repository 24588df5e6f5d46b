// The Rao-Scott first- and second-order corrected tests of independence of a two-way table of
// estimated cell proportions under a complex design.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "linalg/matrix.hpp"

namespace qel::categorical {

struct RaoScottResult {
  double x2 = 0.0;       // Pearson statistic N sum (p - e)^2 / e
  double df = 0.0;       // (R-1)(C-1)
  double p_chisq = 1.0;  // first-order corrected chi-square p-value
  double f_stat = 0.0;   // X2 / tr(Delta)
  double d0 = 0.0;       // tr(Delta)^2 / tr(Delta^2)
  double ddf = 0.0;      // d0 (n_psu - n_strata)
  double p_f = 1.0;      // upper tail of F(d0, ddf)
};

// The cells of a two-way table: proportion p[i*C + j] of row level i and column level j, and the
// design covariance of p (rows of R*C values, same indexing).
struct TableCells {
  std::vector<double> p;
  std::vector<std::vector<double>> v;
  std::uint32_t rows = 0, cols = 0;
};

// The table without the row and column levels whose cells' proportions do not sum to more than 0:
// such a level holds no estimate (it occurs only on rows without the other variable or of weight
// 0), and keeping it would add contrasts over empty cells to the test.
TableCells keep_occupied_levels(const TableCells& t);

// With m = R C and k = (R-1)(C-1): Cm = the interaction columns with the main effects projected
// out; D = diag(1/p) (0 where p = 0); Delta = pinv(Cm' D Cm / N) Cm' D V D Cm; the F test uses
// tr(Delta) and tr(Delta^2), the chi-square test the mean eigenvalue tr(Delta) / k. No error
// value: degenerate tables give F = d0 = ddf = 0 and p-values 1, and non-finite inputs (on which
// no eigen-decomposition exists) give NaN statistics and p-values beside the Pearson X2.
RaoScottResult rao_scott(std::span<const double> p, const std::vector<std::vector<double>>& v, std::uint32_t r,
                         std::uint32_t c, std::uint64_t n, std::uint64_t n_strata, std::uint64_t n_psu);
// The same with V as the m x m matrix it becomes, taken over (any shape when k = 0, where it is
// not read), so that no copy of it is made.
RaoScottResult rao_scott(std::span<const double> p, linalg::Matrix v, std::uint32_t r, std::uint32_t c,
                         std::uint64_t n, std::uint64_t n_strata, std::uint64_t n_psu);

// The largest test rao_scott is given: k = (R-1)(C-1) degrees of freedom. Its matrices are
// m x m (V) and k x m, m = R C, and its products and eigen-decomposition take about k m^2 + 10 k^3
// operations: a 2 x 1201 table (k = 1200, m = 2402) needs about 150 MB and several seconds, and
// the time grows with the cube of k.
inline constexpr std::uint64_t kMaxTestDf = 1200;

}  // namespace qel::categorical
