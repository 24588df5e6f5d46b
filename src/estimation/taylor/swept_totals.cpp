#include "estimation/taylor/swept_totals.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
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

// The lanes of a row two at a time, then the last alone: each lane its own number, by the same
// operations in the same order as one lane at a time.
using LanePair = double __attribute__((vector_size(16)));
LanePair load_pair(const double* p) {
  LanePair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void store_pair(double* p, LanePair v) { std::memcpy(p, &v, sizeof v); }

// a[q] = a[q] - b[q] · s
void subtract_scaled(double* a, const double* b, double s, std::size_t m) {
  const LanePair sv = {s, s};
  std::size_t q = 0;
  for (; q + 2 <= m; q += 2) store_pair(a + q, load_pair(a + q) - load_pair(b + q) * sv);
  for (; q < m; ++q) a[q] = a[q] - b[q] * s;
}

// a[q] += s · b[q]
void add_scaled(double* a, double s, const double* b, std::size_t m) {
  const LanePair sv = {s, s};
  std::size_t q = 0;
  for (; q + 2 <= m; q += 2) store_pair(a + q, load_pair(a + q) + sv * load_pair(b + q));
  for (; q < m; ++q) a[q] += s * b[q];
}

// a[q] += b[q]
void add_lanes(double* a, const double* b, std::size_t m) {
  std::size_t q = 0;
  for (; q + 2 <= m; q += 2) store_pair(a + q, load_pair(a + q) + load_pair(b + q));
  for (; q < m; ++q) a[q] += b[q];
}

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
  const RowPlaces places = row_places(s);
  const std::vector<std::uint32_t>& group_of = places.group;
  const std::vector<std::uint32_t>& place_of = places.place;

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
    // The block's totals unit by unit, its items side by side (a row adds to one place of each
    // unit's m sums), copied to the items' totals after the pass.
    std::vector<double> t1(first.size * m, 0.0), t2(second.size * m, 0.0);
    std::vector<double> val_buf(m), fit_buf(m);
    double* val = val_buf.data();
    double* fit = fit_buf.data();
    const bool all_solved = std::all_of(solved.begin(), solved.end(), [](char c) { return c != 0; });
    for (std::size_t row = 0; row < n; ++row) {
      const std::uint32_t c1 = row < first.rows ? first.code[row] : NULL_CODE;
      const std::uint32_t c2 = row < second.rows ? second.code[row] : NULL_CODE;
      const bool to1 = c1 != NULL_CODE && c1 < first.limit;
      const bool to2 = c2 != NULL_CODE && c2 < second.limit;
      if (!to1 && !to2) continue;
      std::fill_n(val, m, 0.0);
      const std::uint32_t g = group_of[row];
      if (g != NULL_CODE && g * per + per > i0 && g * per < i1) {
        const double* z = s.z.data() + std::size_t{place_of[row]} * per;
        for (std::size_t i = std::max<std::size_t>(i0, g * per); i < std::min<std::size_t>(i1, g * per + per); ++i)
          val[i - i0] = z[i % per];
      }
      const double wr = w[row];
      if (post) {
        const std::uint32_t c = cell[row];
        if (c < levels && vs[c] != 0) {
          subtract_scaled(val, coef.data() + c * m, wr, m);
        }
      } else if (fits[row]) {
        std::fill_n(fit, m, 0.0);
        for (std::size_t jj = 0; jj < k; ++jj) add_scaled(fit, x[jj][row], coef.data() + jj * m, m);
        if (all_solved)
          subtract_scaled(val, fit, wr, m);
        else
          for (std::size_t q = 0; q < m; ++q)
            if (solved[q]) val[q] = val[q] - fit[q] * wr;
      }
      if (to1) add_lanes(t1.data() + std::size_t{c1} * m, val, m);
      if (to2) add_lanes(t2.data() + std::size_t{c2} * m, val, m);
    }
    for (std::size_t q = 0; q < m; ++q) {
      for (std::size_t c = 0; c < first.size; ++c) first.t[(i0 + q) * first.size + c] = t1[c * m + q];
      for (std::size_t c = 0; c < second.size; ++c) second.t[(i0 + q) * second.size + c] = t2[c * m + q];
    }
  });
  return true;
}

}  // namespace qel::estimation::taylor::detail
