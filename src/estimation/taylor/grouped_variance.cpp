#include "estimation/taylor/grouped_variance.hpp"

#include <algorithm>
#include <memory>
#include <optional>

#include "estimation/taylor/group_rows.hpp"
#include "estimation/taylor/own_rows_stage.hpp"
#include "estimation/taylor/psu_totals.hpp"
#include "estimation/taylor/stages.hpp"
#include "estimation/taylor/swept_totals.hpp"
#include "estimation/taylor/variance.hpp"
#include "parallel/memory.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::taylor {
namespace {

using detail::Matrix;
using detail::zero_matrix;

// f(row, score) for the rows of item i, ascending.
template <class F>
void each_score(const ItemScores& s, std::size_t i, F&& f) {
  const std::size_t k = s.per_group, g = i / k, l = i % k;
  for (std::size_t j = s.start[g]; j < s.start[g + 1]; ++j)
    if (s.row[j] < s.n) f(std::size_t{s.row[j]}, s.z[j * k + l]);
}

// Item i's full-length vector written to out[0 .. n).
void fill_vector(const ItemScores& s, std::size_t i, double* out) {
  std::fill_n(out, s.n, 0.0);
  each_score(s, i, [out](std::size_t r, double z) { out[r] = z; });
}

// The items in blocks of `block`, each block's vectors formed side by side into buffers kept for
// the whole run (one per item of a block), use(i, vector) called on each, the blocks one after
// the other.
template <class Use>
void by_vector_blocks(const ItemScores& s, std::size_t block, Use&& use) {
  const std::size_t r = s.items();
  std::vector<std::unique_ptr<double[]>> buf(std::min(block, r));
  for (auto& b : buf) b = std::make_unique_for_overwrite<double[]>(s.n);
  for (std::size_t lo = 0; lo < r; lo += block) {
    const std::size_t hi = std::min(r, lo + block);
    parallel::for_fixed_blocks(hi - lo, 1, [&](std::size_t q, std::size_t, std::size_t) {
      double* v = buf[q].get();
      fill_vector(s, lo + q, v);
      use(lo + q, std::span<double>(v, s.n));
    });
  }
}

// How many full-length vectors are formed at once: one per thread up to kVectorsAtOnce, fewer
// when the sweep forms regressor vectors of its own per vector (post-stratification without
// pinned totals), so that they weigh about as much as a few of the columns read.
constexpr std::size_t kVectorsAtOnce = 4;
std::size_t vectors_at_once(const TaylorDesign& d) {
  std::size_t per_vector = 1;
  if (d.calib && d.calib->kind == CalibKind::PostStratification && !d.calib->pins_total &&
      !d.calib->n_levels.empty())
    per_vector += d.calib->n_levels[0];
  return std::max<std::size_t>(1, std::min(parallel::concurrency(), kVectorsAtOnce / per_vector));
}

// The values of the full-length vectors held at once for the covariance of vectors taken in
// blocks (beyond two vectors per block).
constexpr std::size_t kVectorValues = std::size_t{1} << 23;

// With PSU codes: every item's PSU totals of the first stage and, with SSUs, its SSU totals of the
// second, each a sum over the item's rows in row order (of its swept vector under a sweep).
// The second stage of r items, its PSUs in runs holding about kSecondStageValues totals of all
// items (a PSU is never cut), the runs in PSU order: fill(ua, ub, t, stride) gives the items'
// totals of units ua .. ub - 1 (item i's at t[i] .. t[i] + ub - ua), and every run's terms are
// added to m (every pair) or, per item, to own[i] (a 1 x 1 matrix each), as the one-vector form
// adds them.
constexpr std::size_t kSecondStageValues = std::size_t{1} << 20;

template <class Fill>
void second_stage_in_runs(const detail::SecondStageUnits& units, std::size_t r, Fill&& fill, Matrix* m,
                          std::vector<Matrix>* own) {
  const std::size_t q_count = units.factors.size();
  std::vector<const double*> t(r);
  std::vector<std::size_t> first;
  for (std::size_t qa = 0, qb = 0; qa < q_count; qa = qb) {
    qb = qa + 1;
    while (qb < q_count && r * (units.first[qb + 1] - units.first[qa]) <= kSecondStageValues) ++qb;
    const std::size_t ua = units.first[qa], ub = units.first[qb];
    first.assign(qb - qa + 1, 0);
    for (std::size_t q = qa; q <= qb; ++q) first[q - qa] = units.first[q] - ua;
    const std::span<const double> factors(units.factors.data() + qa, qb - qa);
    fill(ua, ub, t);
    const detail::UnitRanges groups{first, factors};
    if (m) {
      detail::add_stage_term(groups, t, ub - ua, detail::FactorOrder::Whole, {}, *m);
      continue;
    }
    parallel::for_fixed_blocks(r, 1, [&](std::size_t i, std::size_t, std::size_t) {
      detail::add_stage_term(groups, std::span<const double* const>(&t[i], 1), ub - ua, detail::FactorOrder::Whole,
                             {}, (*own)[i]);
    });
  }
}

// With PSU codes: every item's PSU totals of the first stage and, with SSUs, its SSU totals of the
// second, each a sum over the item's rows in row order (of its swept vector under a sweep). Without
// a sweep the SSU totals are formed run of PSUs by run from the rows of each unit, never all at once.
ItemVariances by_unit_totals(const ItemScores& s, const TaylorDesign& d, bool with_cov) {
  const std::size_t r = s.items();
  const std::size_t n = s.n;
  const bool one = detail::single_unit(d, n);
  const auto layout = first_stage_layout(d, n, false);
  std::optional<detail::SecondStageUnits> second;
  if (d.has_ssu) second.emplace(detail::second_stage_units(d, n));
  const bool stored2 = second && d.calib;
  const std::size_t size1 = layout ? layout->size : 0;
  const std::size_t lim1 = layout ? std::min<std::size_t>(layout->limit, size1) : 0;
  const std::size_t size2 = stored2 ? second->size() : 0;
  std::vector<double> t1 = parallel::prefaulted_vector<double>(r * size1);
  std::vector<double> t2 = parallel::prefaulted_vector<double>(r * size2);
  const std::uint32_t* code1 = layout ? layout->codes.data() : nullptr;
  const std::size_t rows1 = layout ? layout->codes.size() : 0;
  const std::uint32_t* code2 = stored2 ? second->unit.data() : nullptr;
  const std::size_t rows2 = stored2 ? second->unit.size() : 0;
  auto add = [&](std::size_t i, std::size_t row, double z) {
    if (row < rows1) {
      const std::uint32_t c = code1[row];
      if (c != NULL_CODE && c < lim1) t1[i * size1 + c] += z;
    }
    if (row < rows2) {
      const std::uint32_t u = code2[row];
      if (u != NULL_CODE) t2[i * size2 + u] += z;
    }
  };
  if (!d.calib) {
    parallel::for_fixed_blocks(r, 1, [&](std::size_t i, std::size_t, std::size_t) {
      each_score(s, i, [&](std::size_t row, double z) { add(i, row, z); });
    });
  } else if (!detail::add_swept_totals(s, *d.calib, detail::UnitTotals{code1, rows1, lim1, size1, t1.data()},
                                       detail::UnitTotals{code2, rows2, NULL_CODE, size2, t2.data()})) {
    by_vector_blocks(s, vectors_at_once(d), [&](std::size_t i, std::span<double> v) {
      d.calib->apply(v);
      for (std::size_t row = 0; row < n; ++row) add(i, row, v[row]);
    });
  }

  // The second stage's totals for a run of units: stored, or from the rows of each unit (in row
  // order), each row's item scores found through its group and place among the group's rows.
  std::vector<std::size_t> unit_start;
  std::vector<std::uint32_t> unit_rows;
  RowPlaces places;
  std::vector<double> run;
  if (second && !stored2) {
    const std::size_t units = second->size();
    unit_start = detail::scatter_by_group(
        second->unit.size(), second->unit.data(), static_cast<std::uint32_t>(units), [](std::size_t) { return true; },
        [&](std::size_t total) { unit_rows.resize(total); },
        [&](std::size_t p, std::size_t i) { unit_rows[p] = static_cast<std::uint32_t>(i); });
    places = row_places(s);
  }
  auto fill = [&](std::size_t ua, std::size_t ub, std::vector<const double*>& t) {
    const std::size_t cu = ub - ua;
    if (stored2) {
      for (std::size_t i = 0; i < r; ++i) t[i] = t2.data() + i * size2 + ua;
      return;
    }
    run.resize(r * cu);
    parallel::fill(std::span<double>(run), 0.0);
    const std::size_t per = s.per_group;
    parallel::for_blocks(cu, 64, [&](std::size_t b, std::size_t e) {
      for (std::size_t u = b; u < e; ++u)
        for (std::size_t x = unit_start[ua + u]; x < unit_start[ua + u + 1]; ++x) {
          const std::uint32_t row = unit_rows[x];
          const std::uint32_t g = places.group[row];
          if (g == NULL_CODE) continue;
          const double* z = s.z.data() + std::size_t{places.place[row]} * per;
          for (std::size_t l = 0; l < per; ++l) run[(g * per + l) * cu + u] += z[l];
        }
    });
    for (std::size_t i = 0; i < r; ++i) t[i] = run.data() + i * cu;
  };

  ItemVariances out;
  if (!with_cov) {
    // Each item's variance on its own totals (the diagonal of the matrix forms, bit for bit).
    std::vector<Matrix> own2(second ? r : 0, zero_matrix(1));
    if (second) second_stage_in_runs(*second, r, fill, nullptr, &own2);
    out.var = parallel::ordered_map<double>(r, [&](std::size_t i) {
      Matrix a = zero_matrix(1);
      if (layout && !one)
        detail::add_psu_stage(d, std::span<const double>(t1).subspan(i * size1, size1), size1, layout->met, 1, a);
      return (one ? d.fpc0 * 0.0 : a[0][0]) + (second ? own2[i][0][0] : 0.0);
    });
    return out;
  }
  Matrix m1 = zero_matrix(r), m2 = zero_matrix(r);
  if (layout && !one) detail::add_psu_stage(d, t1, size1, layout->met, r, m1);
  if (second) second_stage_in_runs(*second, r, fill, &m2, nullptr);
  out.var.resize(r);
  // An unstratified design with at most one unit: the factor times an empty between-unit term.
  for (std::size_t i = 0; i < r; ++i) out.var[i] = (one ? d.fpc0 * 0.0 : m1[i][i]) + (second ? m2[i][i] : 0.0);
  // The covariance of such a design (or of vectors without rows) is the zero matrix, without a
  // second stage.
  if (n == 0 || one) {
    out.cov = zero_matrix(r);
    return out;
  }
  if (second)
    parallel::for_blocks(r, 16, [&](std::size_t b, std::size_t e) {
      for (std::size_t j = b; j < e; ++j)
        for (std::size_t l = 0; l < r; ++l) m1[j][l] = m1[j][l] + m2[j][l];
    });
  out.cov = std::move(m1);
  return out;
}

// Rows as the units, without a sweep: the vectors laid out by row (each row's group and its
// scores), the stage formed from them without forming the vectors; the variances are the
// diagonal.
ItemVariances by_own_rows(const ItemScores& s, const TaylorDesign& d, bool with_cov) {
  const std::size_t r = s.items(), per = s.per_group, n = s.n;
  std::vector<std::uint32_t> group(n, NULL_CODE);
  std::vector<double> z = parallel::prefaulted_vector<double>(n * per);
  const std::size_t groups = s.start.size() - 1;
  parallel::for_fixed_blocks(groups, 1, [&](std::size_t g, std::size_t, std::size_t) {
    for (std::size_t j = s.start[g]; j < s.start[g + 1]; ++j) {
      const std::size_t row = s.row[j];
      if (row >= n) continue;
      group[row] = static_cast<std::uint32_t>(g);
      std::copy_n(s.z.data() + j * per, per, z.data() + row * per);
    }
  });
  const bool one = detail::single_unit(d, n);
  Matrix m = zero_matrix(r);
  detail::add_first_stage_own_rows(d, n, detail::OwnRows{group, z, per}, r, m);
  ItemVariances out;
  out.var.resize(r);
  for (std::size_t i = 0; i < r; ++i) out.var[i] = (one ? d.fpc0 * 0.0 : m[i][i]) + 0.0;
  if (with_cov) out.cov = n == 0 || one ? zero_matrix(r) : std::move(m);
  return out;
}

// Rows as the units under a sweep: the variance of every vector, and the covariance of the
// vectors taken in blocks, two blocks at a time (each pair's number does not depend on the other
// vectors given).
ItemVariances by_vectors(const ItemScores& s, const TaylorDesign& d, bool with_cov) {
  const std::size_t r = s.items();
  ItemVariances out;
  out.var.resize(r);
  by_vector_blocks(s, vectors_at_once(d),
                   [&](std::size_t i, std::span<double> v) { out.var[i] = taylor_variance_apply(v, d); });
  if (!with_cov) return out;
  out.cov = zero_matrix(r);
  // Four vectors per item of a block are alive at once (two blocks, and their swept copies).
  const std::size_t block = std::clamp<std::size_t>(kVectorValues / (4 * std::max<std::size_t>(s.n, 1)), 2, r);
  std::vector<std::vector<double>> a, b;
  auto form = [&](std::size_t lo, std::size_t hi, std::vector<std::vector<double>>& into) {
    into.resize(hi - lo);
    parallel::for_fixed_blocks(hi - lo, 1, [&](std::size_t q, std::size_t, std::size_t) {
      into[q].resize(s.n);
      fill_vector(s, lo + q, into[q].data());
    });
  };
  for (std::size_t alo = 0; alo < r; alo += block) {
    const std::size_t ahi = std::min(r, alo + block);
    form(alo, ahi, a);
    for (std::size_t blo = alo; blo < r; blo += block) {
      const std::size_t bhi = std::min(r, blo + block);
      // Block b's vectors follow block a's for the one call, and leave again after it.
      if (blo != alo) {
        form(blo, bhi, b);
        for (auto& v : b) a.push_back(std::move(v));
      }
      const Matrix m = taylor_covariance_apply(a, d);
      a.resize(ahi - alo);
      auto item = [&](std::size_t q) { return q < ahi - alo ? alo + q : blo + (q - (ahi - alo)); };
      for (std::size_t p = 0; p < m.size(); ++p)
        for (std::size_t q = 0; q < m.size(); ++q) out.cov[item(p)][item(q)] = m[p][q];
    }
  }
  return out;
}

}  // namespace

RowPlaces row_places(const ItemScores& s) {
  const std::size_t n = s.n;
  RowPlaces out;
  out.group.resize(n);
  out.place.resize(n);
  parallel::fill(std::span<std::uint32_t>(out.group), NULL_CODE);
  // A row belongs to one group at most: the groups write apart.
  parallel::for_blocks(s.start.empty() ? 0 : s.start.size() - 1, 1, [&](std::size_t gb, std::size_t ge) {
    for (std::size_t g = gb; g < ge; ++g)
      for (std::size_t j = s.start[g]; j < s.start[g + 1]; ++j)
        if (s.row[j] < n) {
          out.group[s.row[j]] = static_cast<std::uint32_t>(g);
          out.place[s.row[j]] = static_cast<std::uint32_t>(j);
        }
  });
  return out;
}

ItemVariances item_variances(const ItemScores& scores, const TaylorDesign& design, bool with_cov) {
  if (scores.items() == 0) return {};
  if (design.psu_codes) return by_unit_totals(scores, design, with_cov);
  // Without the covariance a vector's variance is its own pass over the rows.
  return design.calib || !with_cov ? by_vectors(scores, design, with_cov) : by_own_rows(scores, design, with_cov);
}

}  // namespace qel::estimation::taylor
