#include "regression/glm/sandwich.hpp"

#include <algorithm>
#include <atomic>

#include "estimation/null_code.hpp"
#include "estimation/taylor/code_totals.hpp"
#include "estimation/taylor/coding.hpp"
#include "estimation/taylor/design.hpp"
#include "parallel/parallel.hpp"
#include "regression/glm/crossprod.hpp"
#include "regression/glm/row_loops.hpp"

namespace qel::regression::glm {
namespace {

using estimation::NULL_CODE;

// The design degrees of freedom from the counted rows, the distinct strata and the distinct units
// among them.
double df_of_counts(const FitDesign& d, std::uint64_t rows, std::uint64_t strata_met, std::uint64_t units);

Codes with_null_level(estimation::taylor::DesignCodes dc) {
  Codes out{std::move(dc.codes), dc.n_levels};
  bool any_null = false;
  for (std::uint32_t& c : out.codes)
    if (c == NULL_CODE) {
      c = out.n_levels;
      any_null = true;
    }
  if (any_null) ++out.n_levels;
  return out;
}

frame::Status row_codes_fit(std::size_t n) {
  if (n >= NULL_CODE) return frame::fail(frame::Error::compute("too many rows for one design code per row"));
  return {};
}

// The value of row `row` of a Float64 column, a missing value read as 1.0.
double value_or_one(const frame::Float64View& col, std::size_t row) {
  std::size_t at = 0;
  for (const auto& c : col.chunks()) {
    const auto len = static_cast<std::size_t>(c.length);
    if (row < at + len) {
      const auto i = static_cast<std::int64_t>(row - at);
      return c.validity.valid(i) ? c.values[i] : 1.0;
    }
    at += len;
  }
  return 1.0;
}

// The upper triangle of a p x p row-major matrix copied to its lower triangle.
void mirror(std::vector<double>& m, std::size_t p) {
  for (std::size_t i = 0; i < p; ++i)
    for (std::size_t j = i + 1; j < p; ++j) m[j * p + i] = m[i * p + j];
}

// The sums of the columns [c0, c0 + W) of group_sums in one walk over the rows: each column's
// running total in a register of its own, the columns' additions independent of one another.
template <std::size_t W, class Group, class Value>
void sum_columns(std::size_t c0, std::size_t n, std::size_t p, std::size_t groups, const Group& g, const Value& value,
                 std::vector<double>& t) {
  std::size_t cur = groups;
  double acc[W] = {};
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t gi = g(i);
    if (gi != cur) {
      if (cur != groups)
        for (std::size_t w = 0; w < W; ++w) t[cur * p + c0 + w] = acc[w];
      cur = gi;
      for (std::size_t w = 0; w < W; ++w) acc[w] = t[gi * p + c0 + w];
    }
#pragma GCC unroll 4
    for (std::size_t w = 0; w < W; ++w) acc[w] += value(i, c0 + w);
  }
  if (cur != groups)
    for (std::size_t w = 0; w < W; ++w) t[cur * p + c0 + w] = acc[w];
}

// sum_i z_ic per group g(i) (group-major, p per group), each over its rows in row order; one
// task per three columns. A run of rows of one group is summed in a register that continues
// from the group's total so far: the same additions in the same order as adding row by row
// into the table.
template <class Group>
std::vector<double> group_sums(const ScoreColumns& z, std::size_t n, std::size_t p, std::size_t groups, Group&& g) {
  constexpr std::size_t kPerWalk = 3;
  std::vector<double> t(groups * p, 0.0);
  const auto walk = [&](std::size_t c0, std::size_t width, const auto& value) {
    switch (width) {
      case 3: return sum_columns<3>(c0, n, p, groups, g, value, t);
      case 2: return sum_columns<2>(c0, n, p, groups, g, value, t);
      default: return sum_columns<1>(c0, n, p, groups, g, value, t);
    }
  };
  parallel::for_fixed_blocks(p, kPerWalk, [&](std::size_t, std::size_t c0, std::size_t c1) {
    const double* const* cols = z.cols.data();
    if (z.factor == nullptr) {
      walk(c0, c1 - c0, [&](std::size_t i, std::size_t c) { return cols[c][i]; });
    } else {
      const double* r = z.factor;
      walk(c0, c1 - c0, [&](std::size_t i, std::size_t c) { return r[i] == 0.0 ? 0.0 : r[i] * cols[c][i]; });
    }
  });
  return t;
}

// The totals of the columns [c0, c0 + W) over the rows of one unit, its runs in row order, each
// column's running total in a register of its own.
template <std::size_t W>
void unit_columns(const ScoreColumns& z, const estimation::taylor::detail::CodeRuns& runs, std::size_t u,
                  std::size_t c0, double* out) {
  double acc[W] = {};
  for (std::size_t q = runs.first[u]; q < runs.first[u + 1]; ++q)
    for (std::size_t i = runs.runs[q].first; i < runs.runs[q].second; ++i) {
#pragma GCC unroll 4
      for (std::size_t w = 0; w < W; ++w) acc[w] += z.at(i, c0 + w);
    }
  for (std::size_t w = 0; w < W; ++w) out[c0 + w] = acc[w];
}

// The unit totals of group_sums (t[u * p + c]) when the units' rows come in runs (sorted
// files), nullopt otherwise: the units shared among tasks, each total summed over its unit's
// runs in row order from 0, the additions of the walk over the rows in their order.
std::optional<std::vector<double>> unit_sums_by_runs(const ScoreColumns& z, const FitDesign& d, std::size_t p) {
  constexpr std::size_t kUnitsPerTask = 16, kPerWalk = 4;
  const auto runs = estimation::taylor::detail::code_runs(d.units.data(), d.n, d.n_units);
  if (!runs) return std::nullopt;
  std::vector<double> t(std::size_t{d.n_units} * p, 0.0);
  parallel::for_fixed_blocks(runs->n_codes, kUnitsPerTask, [&](std::size_t, std::size_t u0, std::size_t u1) {
    for (std::size_t u = u0; u < u1; ++u)
      for (std::size_t c0 = 0; c0 < p; c0 += kPerWalk) {
        double* out = t.data() + u * p;
        switch (std::min(kPerWalk, p - c0)) {
          case 4: unit_columns<4>(z, *runs, u, c0, out); break;
          case 3: unit_columns<3>(z, *runs, u, c0, out); break;
          case 2: unit_columns<2>(z, *runs, u, c0, out); break;
          default: unit_columns<1>(z, *runs, u, c0, out); break;
        }
      }
  });
  return t;
}

// Adds to m (upper triangle) per stratum with m_h >= 2: f_h sum_c (t_hc - tbar_h)(t_hc - tbar_h)',
// over its units c in order of first appearance, t_hc the unit totals (t[u * p + c]).
void add_centred_unit_totals(const std::vector<double>& t, const FitDesign& d, std::size_t p, std::vector<double>& m) {
  std::vector<double> mean(p), dev(p), s(p * p);
  for (std::uint32_t h = 0; h < d.n_strata; ++h) {
    const std::size_t lo = d.unit_start[h], hi = d.unit_start[h + 1];
    if (d.m[h] < 2) continue;
    const double md = static_cast<double>(d.m[h]);
    for (std::size_t c = 0; c < p; ++c) {
      double sum = 0.0;
      for (std::size_t q = lo; q < hi; ++q) sum += t[std::size_t{d.stratum_units[q]} * p + c];
      mean[c] = sum / md;
    }
    std::fill(s.begin(), s.end(), 0.0);
    for (std::size_t q = lo; q < hi; ++q) {
      const double* tu = t.data() + std::size_t{d.stratum_units[q]} * p;
      for (std::size_t c = 0; c < p; ++c) dev[c] = tu[c] - mean[c];
      for (std::size_t a = 0; a < p; ++a)
        for (std::size_t b = a; b < p; ++b) s[a * p + b] += dev[a] * dev[b];
    }
    const double f = d.f[h];
    for (std::size_t a = 0; a < p; ++a)
      for (std::size_t b = a; b < p; ++b) m[a * p + b] += f * s[a * p + b];
  }
}

// Rows as units: adds sum_i f_h(i) (z_i - zbar_h)(z_i - zbar_h)' over the rows of the frame to m
// (upper triangle) through the weighted cross-product, rows of strata with f_h = 0 left out.
// `sums` holds the stratum totals of z (p per stratum), made means here. block_scores(b) gives
// the scores of the rows of the block that starts at row b, asked for in row order: a function
// (i, out) that writes the p scores of row i to out[c * kCrossprodBlock].
template <class BlockScores>
void add_row_unit_deviations(const FitDesign& d, std::size_t p, std::vector<double>& sums, std::vector<double>& m,
                             BlockScores&& block_scores) {
  std::vector<double>& mean = sums;
  for (std::uint32_t h = 0; h < d.n_strata; ++h)
    for (std::size_t c = 0; c < p; ++c)
      if (d.m[h] > 0) mean[std::size_t{h} * p + c] /= static_cast<double>(d.m[h]);
  crossprod_packed(RowBlocks(d.n), p, m,
                   [&](std::size_t b, std::size_t e, std::size_t, double* vb, double* xb, const double** cols) {
                     auto scores = block_scores(b);
                     std::size_t q = 0;
                     for (std::size_t i = b; i < e; ++i) {
                       const std::uint32_t h = d.stratum(i);
                       const double f = d.f[h];
                       if (f == 0.0) continue;
                       vb[q] = f;
                       const double* mh = mean.data() + std::size_t{h} * p;
                       scores(i, xb + q);
                       for (std::size_t c = 0; c < p; ++c) xb[c * kCrossprodBlock + q] -= mh[c];
                       ++q;
                     }
                     for (std::size_t c = 0; c < p; ++c) cols[c] = xb + c * kCrossprodBlock;
                     return q;
                   });
}

}  // namespace

frame::Result<Codes> design_codes(const frame::Column* strata, const frame::Column* psu, std::size_t n) {
  namespace taylor = estimation::taylor;
  if (strata && psu) {
    QEL_ASSIGN_OR_RETURN(auto dc, taylor::design_pair_codes(*strata, *psu));
    return with_null_level(std::move(dc));
  }
  if (strata || psu) {
    QEL_ASSIGN_OR_RETURN(auto dc, taylor::design_col_codes(strata ? *strata : *psu));
    return with_null_level(std::move(dc));
  }
  QEL_TRY(row_codes_fit(n));
  Codes out;
  out.codes.resize(n);
  for (std::size_t i = 0; i < n; ++i) out.codes[i] = static_cast<std::uint32_t>(i);
  out.n_levels = static_cast<std::uint32_t>(n);
  return out;
}

std::vector<double> stratum_scales(std::span<const std::uint32_t> m, const std::vector<double>* fpc_first) {
  std::vector<double> f(m.size(), 0.0);
  for (std::size_t h = 0; h < m.size(); ++h) {
    if (m[h] < 2) continue;
    const double md = static_cast<double>(m[h]);
    f[h] = fpc_first ? ((*fpc_first)[h] * md) / (md - 1.0) : md / (md - 1.0);
  }
  return f;
}

frame::Result<FitDesign> build_fit_design(const frame::Column* strata, const frame::Column* psu,
                                          const frame::Column* fpc, std::size_t n) {
  FitDesign d;
  d.n = n;
  d.has_strata = strata != nullptr;
  d.has_psu = psu != nullptr;
  QEL_TRY(row_codes_fit(n));
  // Integer strata and PSUs: both codings from one look at the two columns (their first error
  // the strata's, as coding them one after the other gives).
  std::optional<frame::Result<estimation::taylor::DesignCodes>> pairs;
  if (strata) {
    std::optional<frame::Result<Codes>> coded_strata;
    if (psu && strata->dtype().is_integer() && psu->dtype().is_integer()) {
      auto sp = estimation::taylor::detail::code_strata_and_pairs(*strata, psu);
      auto sc = estimation::taylor::detail::codes_only(std::move(*sp.strata));
      if (!sc) return frame::fail(std::move(sc).error());
      coded_strata.emplace(with_null_level(std::move(*sc)));
      pairs = std::move(sp.pairs);
    } else {
      coded_strata.emplace(design_codes(strata, nullptr, n));
    }
    QEL_ASSIGN_OR_RETURN(Codes sc, std::move(*coded_strata));
    d.strata = std::move(sc.codes);
    d.n_strata = sc.n_levels;
  } else {
    d.n_strata = 1;
  }
  const std::uint32_t h_count = d.n_strata;
  d.m.assign(h_count, 0);
  std::vector<std::size_t> first_row(h_count, n);
  if (psu) {
    auto coded = pairs    ? std::move(*pairs)
                 : strata ? estimation::taylor::design_pair_codes(*strata, *psu)
                          : estimation::taylor::design_col_codes(*psu);
    if (!coded) return frame::fail(coded.error());
    // Units: the PSU codes, rewritten in place; the missing-PSU level becomes one extra unit per
    // stratum.
    d.units = std::move(coded->codes);
    std::vector<std::uint32_t> extra(h_count, NULL_CODE);
    std::vector<std::uint32_t> unit_stratum(coded->n_levels, 0);
    std::vector<char> seen(coded->n_levels, 0);
    std::uint32_t next = coded->n_levels;
    std::vector<std::uint32_t> order;  // units in order of first appearance
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t h = d.stratum(i);
      if (first_row[h] == n) first_row[h] = i;
      std::uint32_t u = d.units[i];
      if (u == NULL_CODE) {
        if (extra[h] == NULL_CODE) {
          extra[h] = next++;
          seen.push_back(0);
          unit_stratum.push_back(h);
        }
        u = extra[h];
        d.units[i] = u;
      }
      if (!seen[u]) {
        seen[u] = 1;
        order.push_back(u);
        unit_stratum[u] = h;
        ++d.m[h];
      }
    }
    d.n_units = next;
    d.unit_start.assign(std::size_t{h_count} + 1, 0);
    for (const std::uint32_t u : order) ++d.unit_start[std::size_t{unit_stratum[u]} + 1];
    for (std::uint32_t h = 0; h < h_count; ++h) d.unit_start[h + 1] += d.unit_start[h];
    d.stratum_units.resize(order.size());
    std::vector<std::size_t> at(d.unit_start.begin(), d.unit_start.end() - 1);
    for (const std::uint32_t u : order) d.stratum_units[at[unit_stratum[u]]++] = u;
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t h = d.stratum(i);
      if (first_row[h] == n) first_row[h] = i;
      ++d.m[h];
    }
  }
  std::optional<std::vector<double>> fpc_first;
  if (fpc) {
    QEL_ASSIGN_OR_RETURN(const frame::Column cast, frame::strict_cast(*fpc, frame::DType::of(frame::TypeId::Float64)));
    QEL_ASSIGN_OR_RETURN(const frame::Float64View view, cast.f64());
    fpc_first.emplace(h_count, 1.0);
    for (std::uint32_t h = 0; h < h_count; ++h)
      if (first_row[h] < n) (*fpc_first)[h] = value_or_one(view, first_row[h]);
  }
  d.f = stratum_scales(d.m, fpc_first ? &*fpc_first : nullptr);
  return d;
}

std::vector<double> design_vcov_of_totals(const ScoreColumns& z, const FitDesign& d) {
  const std::size_t p = z.cols.size(), n = d.n;
  if (p == 0) return {};
  std::vector<double> m(p * p, 0.0);

  if (d.has_psu) {
    // Unit totals over the rows in row order, then per stratum the totals of its units centred
    // on their mean.
    std::optional<std::vector<double>> by_runs = unit_sums_by_runs(z, d, p);
    const std::vector<double> t = by_runs ? std::move(*by_runs) : group_sums(z, n, p, d.n_units, [&](std::size_t i) {
      return d.units[i];
    });
    add_centred_unit_totals(t, d, p, m);
    mirror(m, p);
    return m;
  }

  // Rows as units: sum f_h (z_i - zbar_h)(z_i - zbar_h)' with the stratum means formed first,
  // through the weighted cross-product; rows of strata with f_h = 0 add nothing.
  std::vector<double> mean = group_sums(z, n, p, d.n_strata, [&](std::size_t i) { return d.stratum(i); });
  add_row_unit_deviations(d, p, mean, m, [&](std::size_t) {
    return [&](std::size_t i, double* out) {
      for (std::size_t c = 0; c < p; ++c) out[c * kCrossprodBlock] = z.at(i, c);
    };
  });
  mirror(m, p);
  return m;
}

std::vector<double> design_vcov_of_subset(const ScoreColumns& z, const FitDesign& d, const DesignRows& rows) {
  const std::span<const std::uint32_t> frame_rows = rows.frame_rows;
  if (frame_rows.empty()) return design_vcov_of_totals(z, d);
  const std::size_t p = z.cols.size(), nl = frame_rows.size();
  if (p == 0) return {};
  std::vector<double> m(p * p, 0.0);
  // A total over rows in row order from +0 never is -0, so the frame's zero scores, which
  // design_vcov_of_totals adds, change no total: they are left out. The totals of the units
  // (or strata) are then those of the subset's rows, in row order.
  const auto totals = [&](std::size_t groups, const auto& group) {
    std::vector<double> t(groups * p, 0.0);
    for (std::size_t r = 0; r < nl; ++r) {
      double* tg = t.data() + std::size_t{group(r)} * p;
      for (std::size_t c = 0; c < p; ++c) tg[c] += z.at(r, c);
    }
    return t;
  };
  if (d.has_psu) {
    add_centred_unit_totals(totals(d.n_units, [&](std::size_t r) { return rows.units[r]; }), d, p, m);
    mirror(m, p);
    return m;
  }
  // Rows as units: every row of the frame deviates from its stratum's mean, the rows outside the
  // subset from 0, in the blocks of the frame's rows.
  std::vector<double> mean = totals(d.n_strata, [&](std::size_t r) { return rows.stratum(r); });
  add_row_unit_deviations(d, p, mean, m, [&](std::size_t b) {
    // From the subset's first row at or after b on, its rows met in turn.
    std::size_t at = static_cast<std::size_t>(std::lower_bound(frame_rows.begin(), frame_rows.end(), b) -
                                              frame_rows.begin());
    return [&, at](std::size_t i, double* out) mutable {
      while (at < nl && frame_rows[at] < i) ++at;
      const bool in = at < nl && frame_rows[at] == i;
      for (std::size_t c = 0; c < p; ++c) out[c * kCrossprodBlock] = in ? z.at(at, c) : 0.0;
    };
  });
  mirror(m, p);
  return m;
}

double design_df(const FitDesign& d, std::span<const std::uint8_t> counted) {
  const std::size_t n = d.n;
  // The counted rows by task, and the distinct strata and units among them flagged by the tasks
  // of one parallel walk (a flag only goes from 0 to 1, written only while it is 0), then counted.
  std::vector<std::uint8_t> stratum_seen(d.n_strata, 0), unit_seen(d.has_psu ? d.n_units : 0, 0);
  std::vector<std::uint64_t> rows_of((n + kTaskRows - 1) / kTaskRows, 0);
  parallel::for_fixed_blocks(n, kTaskRows, [&](std::size_t t, std::size_t lo, std::size_t hi) {
    const auto flag = [](std::uint8_t& f) {
      const std::atomic_ref<std::uint8_t> seen(f);
      if (seen.load(std::memory_order_relaxed) == 0) seen.store(1, std::memory_order_relaxed);
    };
    std::uint64_t rows = 0;
    for (std::size_t i = lo; i < hi; ++i) {
      if (!counted[i]) continue;
      ++rows;
      flag(stratum_seen[d.stratum(i)]);
      if (d.has_psu) flag(unit_seen[d.units[i]]);
    }
    rows_of[t] = rows;
  });
  std::uint64_t rows = 0, strata_met = 0, units = 0;
  for (const std::uint64_t r : rows_of) rows += r;
  for (const std::uint8_t f : stratum_seen) strata_met += f;
  for (const std::uint8_t f : unit_seen) units += f;
  return df_of_counts(d, rows, strata_met, units);
}

double design_df(const FitDesign& d, std::span<const std::uint8_t> counted, const DesignRows& subset) {
  if (subset.frame_rows.empty()) return design_df(d, counted);
  std::vector<std::uint8_t> stratum_seen(d.n_strata, 0), unit_seen(d.has_psu ? d.n_units : 0, 0);
  std::uint64_t rows = 0, strata_met = 0, units = 0;
  for (std::size_t t = 0; t < subset.frame_rows.size(); ++t) {
    if (!counted[t]) continue;
    ++rows;
    std::uint8_t& s = stratum_seen[subset.stratum(t)];
    strata_met += s == 0;
    s = 1;
    if (d.has_psu) {
      std::uint8_t& u = unit_seen[subset.units[t]];
      units += u == 0;
      u = 1;
    }
  }
  return df_of_counts(d, rows, strata_met, units);
}

namespace {

double df_of_counts(const FitDesign& d, std::uint64_t rows, std::uint64_t strata_met, std::uint64_t units) {
  double df;
  if (d.has_psu) {
    // Units are nested in strata, so sum_h c_h is the count of distinct units.
    df = d.has_strata ? static_cast<double>(units - strata_met) : (units < 2 ? 1.0 : static_cast<double>(units - 1));
  } else if (d.has_strata) {
    df = static_cast<double>(rows - strata_met);
  } else {
    df = rows < 2 ? 1.0 : static_cast<double>(rows - 1);
  }
  return df < 2.0 ? 1.0 : df;
}

}  // namespace

}  // namespace qel::regression::glm
