#include "estimation/taylor/swept_totals.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "estimation/null_code.hpp"
#include "linalg/solver.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::taylor::detail {
namespace {

// Items swept side by side in one pass of the rows: at most this many, fewer when that leaves
// threads idle.
constexpr std::size_t kMaxLanes = 16;

// A weight that makes 0 / w (and 0 · v / w) an exact zero.
bool divides_zero(double w) { return std::isfinite(w) && w != 0.0; }

}  // namespace

bool add_swept_totals(const ItemScores& s, const CalibSweep& calib, const UnitTotals& first,
                      const UnitTotals& second) {
  const std::size_t n = s.n;
  const std::size_t r = s.items();
  const std::size_t per = s.per_group;
  const bool post = calib.kind == CalibKind::PostStratification && calib.pins_total;
  const bool linear = calib.kind == CalibKind::Calibration;
  if ((!post && !linear) || n != calib.n_rows() || calib.prev_wgt.size() < n) return false;
  const double* w = calib.new_wgt.data();
  const double* v = calib.prev_wgt.data();

  // Post-stratification: V_c = Σ v over the rows of cell c, in row order.
  const std::uint32_t* cell = nullptr;
  const std::size_t levels = calib.n_levels.empty() ? 0 : calib.n_levels[0];
  std::vector<double> vs;
  if (post) {
    if (calib.cell_codes.empty() || calib.cell_codes[0].size() < n) return false;
    cell = calib.cell_codes[0].data();
    vs.assign(levels, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t c = cell[i];
      if (c >= levels) continue;
      if (!std::isfinite(v[i]) || !divides_zero(w[i])) return false;
      vs[c] += v[i];
    }
  }

  // Linear calibration: the rows whose regressors are all finite, and the system Σ g xᵀ (g = v x)
  // over those with a prior weight, the same for every item.
  const auto& x = calib.aux;
  const std::size_t k = x.size();
  std::vector<char> fits;
  std::vector<double> a;
  if (linear) {
    if (k == 0) return false;
    for (const auto& col : x)
      if (col.size() < n) return false;
    fits.assign(n, 1);
    a.assign(k * k, 0.0);
    std::vector<double> g(k);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < k; ++j)
        if (!std::isfinite(x[j][i])) fits[i] = 0;
      if (v[i] == 0 || !fits[i]) continue;
      if (!divides_zero(w[i])) return false;
      for (std::size_t j = 0; j < k; ++j) {
        g[j] = v[i] * x[j][i];
        if (!std::isfinite(g[j])) return false;
      }
      for (std::size_t j = 0; j < k; ++j)
        for (std::size_t l = 0; l < k; ++l) a[j * k + l] += g[j] * x[l][i];
    }
  }

  // Each row's group and its place among the group's rows (its own item scores).
  std::vector<std::uint32_t> group_of(n, NULL_CODE), place_of(n, 0);
  for (std::size_t g = 0; g + 1 < s.start.size(); ++g)
    for (std::size_t j = s.start[g]; j < s.start[g + 1]; ++j)
      if (s.row[j] < n) {
        group_of[s.row[j]] = static_cast<std::uint32_t>(g);
        place_of[s.row[j]] = static_cast<std::uint32_t>(j);
      }

  const std::size_t lanes =
      std::clamp<std::size_t>((r + parallel::concurrency() - 1) / std::max<std::size_t>(1, parallel::concurrency()), 1,
                              kMaxLanes);
  parallel::for_fixed_blocks(r, lanes, [&](std::size_t, std::size_t i0, std::size_t i1) {
    const std::size_t m = i1 - i0;
    // Per lane: the share A_c / V_c of every cell with V_c != 0 (coef[c * m + q]), or β
    // (coef[j * m + q]) and whether the system was solved.
    std::vector<double> coef((post ? levels : k) * m, 0.0);
    std::vector<char> solved(m, 1);
    std::vector<double> sums(post ? levels : k);
    for (std::size_t q = 0; q < m; ++q) {
      const std::size_t i = i0 + q, g = i / per, l = i % per;
      std::fill(sums.begin(), sums.end(), 0.0);
      for (std::size_t j = s.start[g]; j < s.start[g + 1]; ++j) {
        const std::size_t row = s.row[j];
        if (row >= n) continue;
        const double z = s.z[j * per + l];
        if (post) {
          const std::uint32_t c = cell[row];
          if (c < levels) sums[c] += z * v[row] / w[row];
        } else if (v[row] != 0 && fits[row]) {
          const double y = z / w[row];
          for (std::size_t jj = 0; jj < k; ++jj) sums[jj] += y * (v[row] * x[jj][row]);
        }
      }
      if (post) {
        for (std::size_t c = 0; c < levels; ++c)
          if (vs[c] != 0) coef[c * m + q] = sums[c] / vs[c];
      } else {
        const auto beta = linalg::solve_kxk(a, sums, k);
        solved[q] = beta ? 1 : 0;
        if (beta)
          for (std::size_t jj = 0; jj < k; ++jj) coef[jj * m + q] = (*beta)[jj];
      }
    }
    std::vector<double> val(m), fit(m);
    for (std::size_t row = 0; row < n; ++row) {
      const std::uint32_t c1 = row < first.rows ? first.code[row] : NULL_CODE;
      const std::uint32_t c2 = row < second.rows ? second.code[row] : NULL_CODE;
      const bool to1 = c1 != NULL_CODE && c1 < first.limit;
      const bool to2 = c2 != NULL_CODE && c2 < second.limit;
      if (!to1 && !to2) continue;
      std::fill(val.begin(), val.end(), 0.0);
      const std::uint32_t g = group_of[row];
      if (g != NULL_CODE && g * per + per > i0 && g * per < i1) {
        const double* z = s.z.data() + std::size_t{place_of[row]} * per;
        for (std::size_t i = std::max<std::size_t>(i0, g * per); i < std::min<std::size_t>(i1, g * per + per); ++i)
          val[i - i0] = z[i % per];
      }
      if (post) {
        const std::uint32_t c = cell[row];
        if (c < levels && vs[c] != 0) {
          const double* share = coef.data() + c * m;
          for (std::size_t q = 0; q < m; ++q) val[q] = val[q] - share[q] * w[row];
        }
      } else if (fits[row]) {
        std::fill(fit.begin(), fit.end(), 0.0);
        for (std::size_t jj = 0; jj < k; ++jj) {
          const double xv = x[jj][row];
          const double* beta = coef.data() + jj * m;
          for (std::size_t q = 0; q < m; ++q) fit[q] += xv * beta[q];
        }
        for (std::size_t q = 0; q < m; ++q)
          if (solved[q]) val[q] = val[q] - fit[q] * w[row];
      }
      for (std::size_t q = 0; q < m; ++q) {
        if (to1) first.t[(i0 + q) * first.size + c1] += val[q];
        if (to2) second.t[(i0 + q) * second.size + c2] += val[q];
      }
    }
  });
  return true;
}

}  // namespace qel::estimation::taylor::detail
