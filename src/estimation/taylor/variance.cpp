#include "estimation/taylor/variance.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include <tsl/robin_map.h>
#include <tsl/robin_set.h>

#include "estimation/readers.hpp"
#include "estimation/row_cursor.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::taylor {
namespace {

using Matrix = std::vector<std::vector<double>>;

Matrix zero_matrix(std::size_t k) { return Matrix(k, std::vector<double>(k, 0.0)); }

double fpc_of_stratum(const TaylorDesign& d, std::uint32_t h) {
  if (!d.stratum_fpc || h >= d.stratum_fpc->size()) return 1.0;
  return (*d.stratum_fpc)[h];
}

// Adds every row's value into its code's total, t[p] += v[i], in row order over the first `rows`
// rows. `open(p)` is asked where a run of rows with one present code p starts whether p takes
// part (it may grow t); a run's total is carried in a register meanwhile: the same additions in
// the same order as adding row by row into t[p].
template <class Open>
void add_by_code(const double* v, const std::uint32_t* codes, std::size_t rows, std::vector<double>& t,
                 Open&& open) {
  std::size_t i = 0;
  while (i < rows) {
    const std::uint32_t p = codes[i];
    std::size_t j = i + 1;
    if (p != NULL_CODE && open(p)) {
      double acc = t[p] + v[i];
      for (; j < rows && codes[j] == p; ++j) acc += v[j];
      t[p] = acc;
    } else {
      while (j < rows && codes[j] == p) ++j;
    }
    i = j;
  }
}

// The rows of every code as runs of consecutive rows, in row order (a counting sort of the runs
// of equal codes); codes at or above `limit` and NULL_CODE are left out. nullopt when the codes do
// not come in runs (some fixed block of rows holds more runs than a sixteenth of its rows): the
// runs would then cost more than they save.
struct CodeRuns {
  std::size_t n_codes = 0;                                // the largest code present + 1
  std::vector<std::size_t> first;                         // code c: runs[first[c] .. first[c + 1])
  std::vector<std::pair<std::size_t, std::size_t>> runs;  // row ranges [lo, hi)
};

constexpr std::size_t kRunBlock = std::size_t{1} << 16;

std::optional<CodeRuns> code_runs(const std::uint32_t* codes, std::size_t rows, std::uint32_t limit) {
  struct Run {
    std::size_t lo, hi;
    std::uint32_t code;
  };
  const std::size_t nb = (rows + kRunBlock - 1) / kRunBlock;
  std::vector<std::vector<Run>> local(nb);
  std::vector<char> too_many(nb, 0);
  parallel::for_fixed_blocks(rows, kRunBlock, [&](std::size_t b, std::size_t lo, std::size_t hi) {
    auto& out = local[b];
    const std::size_t cap = (hi - lo) / 16 + 1;
    for (std::size_t i = lo; i < hi;) {
      const std::uint32_t c = codes[i];
      std::size_t j = i + 1;
      while (j < hi && codes[j] == c) ++j;
      if (c != NULL_CODE && c < limit) {
        if (out.size() >= cap) {
          too_many[b] = 1;
          return;
        }
        out.push_back({i, j, c});
      }
      i = j;
    }
  });
  for (const char t : too_many)
    if (t) return std::nullopt;
  CodeRuns r;
  std::size_t total = 0;
  for (const auto& l : local)
    for (const Run& run : l) {
      r.n_codes = std::max<std::size_t>(r.n_codes, std::size_t{run.code} + 1);
      ++total;
    }
  r.first.assign(r.n_codes + 1, 0);
  for (const auto& l : local)
    for (const Run& run : l) ++r.first[run.code + 1];
  for (std::size_t c = 0; c < r.n_codes; ++c) r.first[c + 1] += r.first[c];
  r.runs.resize(total);
  std::vector<std::size_t> at(r.first.begin(), r.first.end() - 1);
  for (const auto& l : local)
    for (const Run& run : l) r.runs[at[run.code]++] = {run.lo, run.hi};
  return r;
}

// A vector read in place, or scores handed out block by block (a block at a time into a small
// buffer): `sum(lo, hi, acc)` adds rows lo .. hi-1 to acc in row order.
struct SpanSource {
  const double* x;
  double sum(std::size_t lo, std::size_t hi, double acc) const {
    for (std::size_t i = lo; i < hi; ++i) acc += x[i];
    return acc;
  }
};

constexpr std::size_t kScoreSub = 512;

struct BlockSource {
  const ScoreBlocks* z;
  double sum(std::size_t lo, std::size_t hi, double acc) const {
    double buf[kScoreSub];
    for (std::size_t a = lo; a < hi; a += kScoreSub) {
      const std::size_t b = std::min(hi, a + kScoreSub);
      z->fill(a, b, buf);
      for (std::size_t k = 0; k < b - a; ++k) acc += buf[k];
    }
    return acc;
  }
};

// Totals of k vectors by code: t[j * size + c] = Σ v_j over the rows with code c < `limit`, each a
// plain sum in row order; `size` is `fixed` when given, else the largest such code present + 1;
// met[c] says whether some row has code c. With codes in runs (sorted files) every (vector, code)
// total follows the code's runs and the totals are formed side by side; otherwise each vector is
// one pass over the rows (the vectors side by side).
struct CodeTotals {
  std::vector<double> t;
  std::size_t size = 0;
  std::vector<char> met;
};

template <class Source>
CodeTotals totals_from_runs(const CodeRuns& runs, const std::vector<Source>& v, std::optional<std::size_t> fixed) {
  const std::size_t k = v.size();
  const std::size_t nc = runs.n_codes;
  CodeTotals out;
  out.size = fixed ? *fixed : nc;
  out.t.assign(k * out.size, 0.0);
  out.met.assign(out.size, 0);
  for (std::size_t c = 0; c < nc; ++c) out.met[c] = runs.first[c + 1] > runs.first[c] ? 1 : 0;
  parallel::for_blocks(k * nc, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t q = begin; q < end; ++q) {
      const std::size_t j = q / nc, c = q % nc;
      double acc = 0.0;
      for (std::size_t r = runs.first[c]; r < runs.first[c + 1]; ++r)
        acc = v[j].sum(runs.runs[r].first, runs.runs[r].second, acc);
      out.t[j * out.size + c] = acc;
    }
  });
  return out;
}

CodeTotals totals_by_code(const std::vector<std::span<const double>>& v, const std::uint32_t* codes,
                          std::size_t rows, std::uint32_t limit, std::optional<std::size_t> fixed) {
  const std::size_t k = v.size();
  CodeTotals out;
  if (const auto runs = code_runs(codes, rows, limit)) {
    std::vector<SpanSource> src;
    src.reserve(k);
    for (const auto& x : v) src.push_back({x.data()});
    return totals_from_runs(*runs, src, fixed);
  }
  // Row by row: the first vector's pass also finds the codes present; the others follow.
  if (k == 0) return out;
  std::vector<double> t0(fixed ? *fixed : 0, 0.0);
  out.met.assign(t0.size(), 0);
  out.size = t0.size();
  add_by_code(v[0].data(), codes, rows, t0, [&](std::uint32_t p) {
    if (p >= limit || (fixed && p >= *fixed)) return false;
    if (p >= t0.size()) {
      const std::size_t cap = std::max<std::size_t>(std::size_t{p} + 1, 2 * t0.size());
      t0.resize(cap, 0.0);
      out.met.resize(cap, 0);
    }
    out.met[p] = 1;
    out.size = std::max<std::size_t>(out.size, std::size_t{p} + 1);
    return true;
  });
  const std::size_t size = out.size;
  t0.resize(size);
  out.met.resize(size);
  out.t.assign(k * size, 0.0);
  std::copy(t0.begin(), t0.end(), out.t.begin());
  parallel::for_fixed_blocks(k - 1, 1, [&](std::size_t j1, std::size_t, std::size_t) {
    const std::size_t j = j1 + 1;
    std::vector<double> tj(size, 0.0);
    add_by_code(v[j].data(), codes, rows, tj, [limit, size](std::uint32_t p) { return p < limit && p < size; });
    std::copy(tj.begin(), tj.end(), out.t.begin() + static_cast<std::ptrdiff_t>(j * size));
  });
  return out;
}

// First-stage factor of PSU p for the second stage.
double stage1_factor_of_psu(const TaylorDesign& d, std::uint32_t p) {
  if (!d.strata_codes) return d.fpc0;
  if (!d.stratum_fpc || !d.psu_stratum || p >= d.psu_stratum->size()) return 1.0;
  const std::uint32_t h = (*d.psu_stratum)[p];
  return h < d.stratum_fpc->size() ? (*d.stratum_fpc)[h] : 1.0;
}

// Rows grouped by PSU code, each group in row order (a counting sort of the present codes).
struct PsuRows {
  std::vector<std::size_t> start;  // per code, size n_codes + 1
  std::vector<std::size_t> rows;
};

PsuRows group_rows_by_psu(const std::vector<std::uint32_t>& psu, std::size_t n) {
  PsuRows g;
  n = std::min(n, psu.size());
  std::uint32_t max_code = 0;
  bool any = false;
  for (std::size_t i = 0; i < n; ++i)
    if (psu[i] != NULL_CODE) {
      max_code = std::max(max_code, psu[i]);
      any = true;
    }
  const std::size_t d = any ? std::size_t{max_code} + 1 : 0;
  g.start.assign(d + 1, 0);
  for (std::size_t i = 0; i < n; ++i)
    if (psu[i] != NULL_CODE) ++g.start[psu[i] + 1];
  for (std::size_t p = 0; p < d; ++p) g.start[p + 1] += g.start[p];
  g.rows.resize(g.start[d]);
  std::vector<std::size_t> fill(g.start.begin(), g.start.end() - 1);
  for (std::size_t i = 0; i < n; ++i)
    if (psu[i] != NULL_CODE) g.rows[fill[psu[i]]++] = i;
  return g;
}

// The PSUs of the second stage: every PSU with rows whose first-stage sampling fraction 1 - F is
// positive and which has at least two SSUs is handed to `term(F, g, m, totals)`, g being the
// fpc_ssu value of its first row, m its number of SSUs and totals[j * m + s] the total of vector
// j over its rows with SSU s (SSUs renumbered by first appearance within the PSU).
template <class Term>
void for_second_stage(const TaylorDesign& d, const std::vector<std::span<const double>>& vecs, std::size_t n,
                      Term&& term) {
  if (!d.psu_codes || !d.ssu_codes)
    throw std::logic_error("two-stage design without PSU or SSU codes");
  const auto& psu = *d.psu_codes;
  const auto& ssu = *d.ssu_codes;
  const PsuRows g = group_rows_by_psu(psu, n);
  const std::size_t k = vecs.size();
  const std::size_t n_codes = g.start.size() - 1;
  tsl::robin_map<std::uint32_t, std::uint32_t> renum;
  std::vector<std::uint32_t> local;
  std::vector<double> totals;
  for (std::size_t p = 0; p < n_codes; ++p) {
    const std::size_t lo = g.start[p], hi = g.start[p + 1];
    if (lo == hi) continue;
    const double f = stage1_factor_of_psu(d, static_cast<std::uint32_t>(p));
    if (1.0 - f <= 0) continue;
    double gfac = 1.0;
    if (d.fpc_ssu) {
      const std::size_t first = g.rows[lo];
      gfac = first < d.fpc_ssu->size() ? (*d.fpc_ssu)[first] : 1.0;
    }
    renum.clear();
    local.clear();
    std::uint32_t m = 0;
    for (std::size_t r = lo; r < hi; ++r) {
      const std::size_t i = g.rows[r];
      const std::uint32_t s = i < ssu.size() ? ssu[i] : NULL_CODE;
      if (s == NULL_CODE) {
        local.push_back(NULL_CODE);
        continue;
      }
      auto [it, inserted] = renum.try_emplace(s, m);
      if (inserted) ++m;
      local.push_back(it->second);
    }
    if (m <= 1) continue;
    totals.assign(k * m, 0.0);
    for (std::size_t j = 0; j < k; ++j) {
      const auto& v = vecs[j];
      double* t = totals.data() + j * m;
      for (std::size_t r = lo; r < hi; ++r) {
        const std::uint32_t s = local[r - lo];
        const std::size_t i = g.rows[r];
        if (s != NULL_CODE && i < v.size()) t[s] += v[i];
      }
    }
    term(f, gfac, m, totals);
  }
}

// Σ over units of (x_j - mean_j)(x_l - mean_l) for the unit totals of vectors j and l, the
// means given; units u of vector j at t[j * stride + u] for u in `units`.
template <class Units>
double cross_sum(const double* tj, double mj, const double* tl, double ml, const Units& units) {
  double s = 0.0;
  for (const auto u : units) s += (tj[u] - mj) * (tl[u] - ml);
  return s;
}

struct Range {
  std::size_t n;
  struct It {
    std::size_t i;
    std::size_t operator*() const { return i; }
    It& operator++() {
      ++i;
      return *this;
    }
    bool operator!=(const It& o) const { return i != o.i; }
  };
  It begin() const { return {0}; }
  It end() const { return {n}; }
};

// Adds c to cells (j, l) and (l, j).
void add_sym(Matrix& m, std::size_t j, std::size_t l, double c) {
  m[j][l] += c;
  if (j != l) m[l][j] += c;
}

// All pairs j <= l in row-major order.
std::vector<std::pair<std::size_t, std::size_t>> upper_pairs(std::size_t k) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  out.reserve(k * (k + 1) / 2);
  for (std::size_t j = 0; j < k; ++j)
    for (std::size_t l = j; l < k; ++l) out.emplace_back(j, l);
  return out;
}

// The first stage over the n rows as units, the cross-product sums of the pairs computed in
// parallel (each one a plain sum in row order).
void rows_as_units(const std::vector<std::span<const double>>& v, std::size_t n, double fpc0, Matrix& m) {
  const std::size_t k = v.size();
  std::vector<double> mean(k);
  parallel::for_fixed_blocks(k, 1, [&](std::size_t j, std::size_t, std::size_t) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += v[j][i];
    mean[j] = s / static_cast<double>(n);
  });
  const auto pairs = upper_pairs(k);
  const double nd = static_cast<double>(n);
  const auto sums = parallel::ordered_map<double>(pairs.size(), [&](std::size_t q) {
    const auto [j, l] = pairs[q];
    return cross_sum(v[j].data(), mean[j], v[l].data(), mean[l], Range{n});
  });
  for (std::size_t q = 0; q < pairs.size(); ++q) {
    const double b = nd / (nd - 1.0) * sums[q];
    add_sym(m, pairs[q].first, pairs[q].second, fpc0 * b);
  }
}

// Stratified first stage with PSUs on k vectors; totals[j * dsz + p] the PSU totals.
void stratified_psu_stage(const TaylorDesign& d, std::span<const double> totals, std::size_t dsz,
                          const std::vector<char>& met, std::size_t k, Matrix& m) {
  const auto& lists = *d.stratum_psus;
  const auto& counts = *d.stratum_n_psu;
  auto t_at = [&](std::size_t j, std::uint32_t p) { return p < dsz ? totals[j * dsz + p] : 0.0; };
  std::vector<double> centre(k, 0.0);
  if (d.singleton_adjust) {
    std::size_t n_met = 0;
    for (std::size_t p = 0; p < dsz; ++p) n_met += met[p] ? 1 : 0;
    for (std::size_t j = 0; j < k; ++j) {
      double s = 0.0;
      for (std::size_t p = 0; p < dsz; ++p) s += totals[j * dsz + p];
      centre[j] = n_met > 0 ? s / static_cast<double>(n_met) : 0.0;
    }
  }
  std::vector<double> mean(k);
  for (std::uint32_t h = 0; h < d.n_strata && h < lists.size() && h < counts.size(); ++h) {
    const std::uint32_t nh = counts[h];
    const auto& list = lists[h];
    const double f = fpc_of_stratum(d, h);
    if (nh == 0) continue;
    if (nh >= 2) {
      const double nd = static_cast<double>(nh);
      for (std::size_t j = 0; j < k; ++j) {
        double s = 0.0;
        for (const std::uint32_t p : list) s += t_at(j, p);
        mean[j] = s / nd;
      }
      for (std::size_t j = 0; j < k; ++j)
        for (std::size_t l = j; l < k; ++l) {
          double s = 0.0;
          for (const std::uint32_t p : list) s += (t_at(j, p) - mean[j]) * (t_at(l, p) - mean[l]);
          add_sym(m, j, l, f * nd / (nd - 1.0) * s);
        }
    } else if (d.singleton_adjust && !list.empty()) {
      const std::uint32_t p = list[0];
      for (std::size_t j = 0; j < k; ++j)
        for (std::size_t l = j; l < k; ++l) add_sym(m, j, l, f * ((t_at(j, p) - centre[j]) * (t_at(l, p) - centre[l])));
    }
  }
}

// mean_j = (sum of t[j * len + p] over p, left to right) / len, for each of k blocks of len totals.
std::vector<double> block_means(const double* t, std::size_t len, std::size_t k) {
  std::vector<double> mean(k);
  const double d = static_cast<double>(len);
  for (std::size_t j = 0; j < k; ++j) {
    double s = 0.0;
    for (std::size_t p = 0; p < len; ++p) s += t[j * len + p];
    mean[j] = s / d;
  }
  return mean;
}

// Unstratified first stage with np > 1 PSUs on k vectors; t[j * np + p] the PSU totals.
void unstratified_psu_stage(std::span<const double> t, std::size_t np, std::size_t k, double fpc0, Matrix& m) {
  const std::vector<double> mean = block_means(t.data(), np, k);
  const double pd = static_cast<double>(np);
  for (std::size_t j = 0; j < k; ++j)
    for (std::size_t l = j; l < k; ++l) {
      const double cp = cross_sum(t.data() + j * np, mean[j], t.data() + l * np, mean[l], Range{np});
      const double b = pd / (pd - 1.0) * cp;
      add_sym(m, j, l, fpc0 * b);
    }
}

// Stratified first stage without PSUs: each row is a unit.
void stratified_rows_stage(const TaylorDesign& d, const std::vector<std::span<const double>>& v, std::size_t n,
                           Matrix& m) {
  const std::size_t k = v.size();
  const auto& sc = *d.strata_codes;
  const std::uint32_t ns = d.n_strata;
  const std::size_t rows = std::min(n, sc.size());
  std::vector<double> s(k * ns, 0.0);
  std::vector<std::uint64_t> cnt(ns, 0);
  std::vector<double> tot(k, 0.0);
  std::uint64_t n_present = 0;
  for (std::size_t i = 0; i < rows; ++i) {
    const std::uint32_t h = sc[i];
    if (h == NULL_CODE || h >= ns) continue;
    ++cnt[h];
    ++n_present;
  }
  parallel::for_fixed_blocks(k, 1, [&](std::size_t j, std::size_t, std::size_t) {
    for (std::size_t i = 0; i < rows; ++i) {
      const std::uint32_t h = sc[i];
      if (h == NULL_CODE || h >= ns) continue;
      s[j * ns + h] += v[j][i];
      tot[j] += v[j][i];
    }
  });
  // C_{jl,h} = Σ a_j a_l per stratum, each pair a plain sum in row order.
  const auto pairs = upper_pairs(k);
  const auto cross = parallel::ordered_map<std::vector<double>>(pairs.size(), [&](std::size_t q) {
    const auto [j, l] = pairs[q];
    std::vector<double> c(ns, 0.0);
    for (std::size_t i = 0; i < rows; ++i) {
      const std::uint32_t h = sc[i];
      if (h == NULL_CODE || h >= ns) continue;
      c[h] += v[j][i] * v[l][i];
    }
    return c;
  });
  std::vector<double> centre(k, 0.0);
  if (d.singleton_adjust && n_present > 0)
    for (std::size_t j = 0; j < k; ++j) centre[j] = tot[j] / static_cast<double>(n_present);
  for (std::uint32_t h = 0; h < ns; ++h) {
    const std::uint64_t mh = cnt[h];
    const double f = fpc_of_stratum(d, h);
    if (mh == 0) continue;
    if (mh >= 2) {
      const double md = static_cast<double>(mh);
      for (std::size_t q = 0; q < pairs.size(); ++q) {
        const auto [j, l] = pairs[q];
        const double sj = s[j * ns + h], sl = s[l * ns + h];
        add_sym(m, j, l, f * (((cross[q][h] - sj * sl / md) / (md - 1.0)) * md));
      }
    } else if (d.singleton_adjust) {
      for (std::size_t q = 0; q < pairs.size(); ++q) {
        const auto [j, l] = pairs[q];
        add_sym(m, j, l, f * ((s[j * ns + h] - centre[j]) * (s[l * ns + h] - centre[l])));
      }
    }
  }
}

// The design covariance of k vectors of length n (already swept): the stages of the variance
// with cross-products of deviations in place of squares. An unstratified design with at most one
// unit gives the zero matrix at once, without a second stage.
Matrix design_covariance(const std::vector<std::span<const double>>& v, std::size_t n, const TaylorDesign& d) {
  const std::size_t k = v.size();
  Matrix m = zero_matrix(k);
  if (!d.strata_codes) {
    if (d.psu_codes) {
      const std::size_t np = d.n_psu;
      if (n == 0 || np <= 1) {
        return m;
      } else {
        const auto& pc = *d.psu_codes;
        const std::size_t rows = std::min(n, pc.size());
        const std::vector<double> t =
            totals_by_code(v, pc.data(), rows, static_cast<std::uint32_t>(np), np).t;
        unstratified_psu_stage(t, np, k, d.fpc0, m);
      }
    } else {
      if (n <= 1) {
        return m;
      } else {
        rows_as_units(v, n, d.fpc0, m);
      }
    }
  } else if (d.psu_codes && d.stratum_psus && d.stratum_n_psu) {
    if (n > 0 && d.n_strata > 0) {
      const auto& pc = *d.psu_codes;
      const std::size_t rows = std::min(n, pc.size());
      // D = the largest present PSU code + 1; `met` marks the present codes.
      const CodeTotals tot = totals_by_code(v, pc.data(), rows, NULL_CODE, std::nullopt);
      stratified_psu_stage(d, tot.t, tot.size, tot.met, k, m);
    }
  } else if (n > 0) {
    stratified_rows_stage(d, v, n, m);
  }

  if (d.has_ssu) {
    Matrix s2 = zero_matrix(k);
    for_second_stage(d, v, n, [&](double f, double g, std::uint32_t mm, const std::vector<double>& totals) {
      const double md = static_cast<double>(mm);
      const std::vector<double> mean = block_means(totals.data(), mm, k);
      for (std::size_t j = 0; j < k; ++j)
        for (std::size_t l = j; l < k; ++l) {
          const double cp = cross_sum(totals.data() + j * mm, mean[j], totals.data() + l * mm, mean[l], Range{mm});
          add_sym(s2, j, l, (1.0 - f) * g * (md / (md - 1.0) * cp));
        }
    });
    for (std::size_t j = 0; j < k; ++j)
      for (std::size_t l = 0; l < k; ++l) m[j][l] = m[j][l] + s2[j][l];
  }
  return m;
}

// Score vectors with the design's sweep applied to copies (the caller's vectors untouched).
struct Swept {
  std::vector<std::vector<double>> copies;
  std::vector<std::span<const double>> spans;
};

Swept swept_vectors(const std::vector<std::span<const double>>& in, std::size_t n, const TaylorDesign& d) {
  Swept s;
  s.spans.reserve(in.size());
  const bool sweep = d.calib.has_value();
  // Vectors shorter than n are read with zeros beyond their end.
  bool all_full = true;
  for (const auto& v : in) all_full = all_full && v.size() >= n;
  if (!sweep && all_full) {
    for (const auto& v : in) s.spans.push_back(v.first(n));
    return s;
  }
  s.copies.reserve(in.size());
  for (const auto& v : in) {
    std::vector<double> c(n, 0.0);
    std::copy_n(v.begin(), std::min(n, v.size()), c.begin());
    if (sweep) d.calib->apply(c);
    s.copies.push_back(std::move(c));
  }
  for (const auto& c : s.copies) s.spans.emplace_back(c);
  return s;
}

std::uint32_t clamp_u32(std::uint64_t x) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(x, std::numeric_limits<std::uint32_t>::max()));
}

constexpr std::size_t kDfBlock = std::size_t{1} << 16;

// Marks, in parallel, every present code among the active rows (a set, so the cut of the rows
// into blocks does not matter).
template <class Active>
std::vector<char> mark_codes(std::size_t n, Active&& active, const std::uint32_t* codes, std::size_t n_codes) {
  std::unique_ptr<std::atomic<std::uint8_t>[]> seen(new std::atomic<std::uint8_t>[n_codes]());
  parallel::for_fixed_blocks(n, kDfBlock, [&](std::size_t, std::size_t lo, std::size_t hi) {
    // A row of the code marked last adds nothing: runs of one code are passed over.
    std::uint32_t last = NULL_CODE;
    for (std::size_t i = lo; i < hi; ++i) {
      const std::uint32_t p = codes[i];
      if (p == last || p == NULL_CODE || p >= n_codes || !active(i)) continue;
      last = p;
      if (!seen[p].load(std::memory_order_relaxed)) seen[p].store(1, std::memory_order_relaxed);
    }
  });
  std::vector<char> out(n_codes);
  for (std::size_t p = 0; p < n_codes; ++p) out[p] = static_cast<char>(seen[p].load(std::memory_order_relaxed));
  return out;
}

// Number of active rows per stratum (per-block counts added in block order).
template <class Active>
std::vector<std::uint64_t> count_per_stratum(std::size_t n, Active&& active, const std::uint32_t* strata,
                                             std::uint32_t n_levels) {
  const std::size_t nb = (n + kDfBlock - 1) / kDfBlock;
  std::vector<std::vector<std::uint64_t>> part(nb);
  parallel::for_fixed_blocks(n, kDfBlock, [&](std::size_t b, std::size_t lo, std::size_t hi) {
    std::vector<std::uint64_t> c(strata ? n_levels : 1, 0);
    for (std::size_t i = lo; i < hi; ++i) {
      if (!active(i)) continue;
      if (!strata) {
        ++c[0];
        continue;
      }
      const std::uint32_t h = strata[i];
      if (h != NULL_CODE && h < n_levels) ++c[h];
    }
    part[b] = std::move(c);
  });
  std::vector<std::uint64_t> total(strata ? n_levels : 1, 0);
  for (const auto& c : part)
    for (std::size_t h = 0; h < c.size(); ++h) total[h] += c[h];
  return total;
}

std::uint64_t df_sum(const std::vector<std::uint64_t>& counts) {
  std::uint64_t df = 0;
  for (const auto c : counts) df += c > 0 ? c - 1 : 0;
  return df;
}

// Degrees of freedom over the active rows. `psu_stratum`, when given, is the stratum of every PSU
// code (PSU codes nested in strata), which lets the PSUs be counted from a set of codes.
template <class Active>
std::uint32_t df_core(std::size_t n, Active&& active, const std::uint32_t* strata, std::uint32_t n_levels,
                      const std::uint32_t* psu, const std::vector<std::uint32_t>* psu_stratum) {
  if (strata && psu) {
    if (psu_stratum) {
      const auto seen = mark_codes(n, active, psu, psu_stratum->size());
      std::vector<std::uint64_t> count(n_levels, 0);
      for (std::size_t p = 0; p < seen.size(); ++p)
        if (seen[p] && (*psu_stratum)[p] < n_levels) ++count[(*psu_stratum)[p]];
      return clamp_u32(df_sum(count));
    }
    // Distinct PSUs per stratum for any codes: a PSU code is normally met in one stratum only, so
    // one owner per code answers almost every row; a code met in a second stratum goes to a set.
    std::uint32_t max_p = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (psu[i] != NULL_CODE) max_p = std::max(max_p, psu[i]);
    const bool dense = std::size_t{max_p} <= 2 * n + 1024;
    std::vector<std::uint32_t> owner(dense ? std::size_t{max_p} + 1 : 0, NULL_CODE);
    tsl::robin_set<std::uint64_t> pairs;
    std::vector<std::uint64_t> count(n_levels, 0);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t h = strata[i], p = psu[i];
      if (h == NULL_CODE || h >= n_levels || p == NULL_CODE || !active(i)) continue;
      if (dense) {
        std::uint32_t& o = owner[p];
        if (o == h) continue;
        if (o == NULL_CODE) {
          o = h;
          ++count[h];
          continue;
        }
      }
      if (pairs.insert((std::uint64_t{h} << 32) | p).second) ++count[h];
    }
    return clamp_u32(df_sum(count));
  }
  if (strata) return clamp_u32(df_sum(count_per_stratum(n, active, strata, n_levels)));
  if (psu) {
    std::uint32_t max_p = 0;
    bool any = false;
    for (std::size_t i = 0; i < n; ++i)
      if (psu[i] != NULL_CODE) {
        max_p = std::max(max_p, psu[i]);
        any = true;
      }
    if (!any) return 0;
    std::uint64_t distinct = 0;
    if (std::size_t{max_p} <= 2 * n + 1024) {
      for (const char c : mark_codes(n, active, psu, std::size_t{max_p} + 1)) distinct += c ? 1 : 0;
    } else {
      tsl::robin_set<std::uint32_t> set;
      for (std::size_t i = 0; i < n; ++i)
        if (psu[i] != NULL_CODE && active(i)) set.insert(psu[i]);
      distinct = set.size();
    }
    return clamp_u32(distinct > 0 ? distinct - 1 : 0);
  }
  return clamp_u32(df_sum(count_per_stratum(n, active, nullptr, 0)));
}

// Runs `f(active)` with the active-row test of the weights and the optional mask: weight present
// and > 0 (NaN is not), mask true (missing counts as false). Read in place when the weights are
// one chunk without missing values and the mask at most one chunk; else flagged in one pass.
template <class F>
std::uint32_t with_active(const frame::Float64View& w, const frame::BoolView* domain, std::size_t n, F&& f) {
  const auto ws = w.contiguous();
  if (ws && (!domain || domain->chunks().size() <= 1)) {
    const double* x = ws->data();
    if (!domain) return f([x](std::size_t i) { return x[i] > 0; });
    if (domain->chunks().empty()) return f([](std::size_t) { return false; });
    const frame::BoolChunk& mc = domain->chunks()[0];
    const std::size_t m = static_cast<std::size_t>(mc.length);
    return f([x, &mc, m](std::size_t i) {
      const auto k = static_cast<std::int64_t>(i);
      return i < m && x[i] > 0 && mc.validity.valid(k) && mc.value(k);
    });
  }
  std::vector<char> a(n, 0);
  F64Cursor c(w);
  double v = 0.0;
  const std::size_t wn = std::min(n, static_cast<std::size_t>(w.length()));
  for (std::size_t i = 0; i < wn; ++i) a[i] = c.next(v) && v > 0;
  if (domain) {
    const std::size_t m = std::min(n, static_cast<std::size_t>(domain->length()));
    MaskCursor mc(*domain);
    for (std::size_t i = 0; i < m; ++i) a[i] = mc.next() && a[i];
    for (std::size_t i = m; i < n; ++i) a[i] = 0;
  }
  return f([&a](std::size_t i) { return a[i] != 0; });
}

// The first stage of one vector from its PSU totals: fpc0 · np/(np - 1) · Σ (t - mean)² over the
// np PSUs of an unstratified design, or the strata's terms over their PSU lists.
double psu_stage_of_totals(const TaylorDesign& d, std::span<const double> t, std::size_t size,
                           const std::vector<char>& met) {
  if (!d.strata_codes) {
    double sum = 0.0;
    for (const double x : t) sum += x;
    const double pd = static_cast<double>(d.n_psu);
    const double mean = sum / pd;
    double ss = 0.0;
    for (const double x : t) ss += (x - mean) * (x - mean);
    return d.fpc0 * (pd / (pd - 1.0) * ss);
  }
  Matrix m = zero_matrix(1);
  stratified_psu_stage(d, t, size, met, 1, m);
  return m[0][0];
}

double psu_stage_of_totals(const TaylorDesign& d, const CodeTotals& tot) {
  return psu_stage_of_totals(d, tot.t, tot.size, tot.met);
}

// Whether the first stage sums PSU totals, and over which codes: an unstratified design's codes
// below n_psu (totals sized n_psu), a stratified design's every code (sized by the largest
// present code + 1). nullopt when the stage is empty (no rows, at most one PSU, no strata) or
// does not go by PSU.
struct PsuStage {
  std::uint32_t limit;
  std::optional<std::size_t> fixed;
};

std::optional<PsuStage> psu_stage_of(const TaylorDesign& d, std::size_t n) {
  if (!d.psu_codes || n == 0) return std::nullopt;
  if (!d.strata_codes) {
    if (d.n_psu <= 1) return std::nullopt;
    return PsuStage{d.n_psu, std::size_t{d.n_psu}};
  }
  if (!d.stratum_psus || !d.stratum_n_psu || d.n_strata == 0) return std::nullopt;
  return PsuStage{NULL_CODE, std::nullopt};
}

double second_stage_variance(const TaylorDesign& d, const std::vector<std::span<const double>>& spans,
                             std::size_t n) {
  double stage2 = 0.0;
  for_second_stage(d, spans, n, [&](double f, double g, std::uint32_t mm, const std::vector<double>& totals) {
    const double md = static_cast<double>(mm);
    double sum = 0.0;
    for (std::uint32_t u = 0; u < mm; ++u) sum += totals[u];
    const double mean = sum / md;
    double ss = 0.0;
    for (std::uint32_t u = 0; u < mm; ++u) ss += (totals[u] - mean) * (totals[u] - mean);
    stage2 += (1.0 - f) * g * (md / (md - 1.0) * ss);
  });
  return stage2;
}

}  // namespace

double taylor_variance_apply(std::span<const double> scores, const TaylorDesign& design) {
  const std::vector<std::span<const double>> in{scores};
  const Swept s = swept_vectors(in, scores.size(), design);
  const std::span<const double> z = s.spans[0];
  const std::size_t n = z.size();
  const TaylorDesign& d = design;

  double stage1 = 0.0;
  if (const auto stage = psu_stage_of(d, n)) {
    const auto& pc = *d.psu_codes;
    const std::size_t rows = std::min(n, pc.size());
    stage1 = psu_stage_of_totals(d, totals_by_code(s.spans, pc.data(), rows, stage->limit, stage->fixed));
  } else if (!d.strata_codes) {
    double b = 0.0;
    if (!d.psu_codes && n > 1) {
      double sum = 0.0;
      for (const double x : z) sum += x;
      const double nd = static_cast<double>(n);
      const double mean = sum / nd;
      double ss = 0.0;
      for (const double x : z) ss += (x - mean) * (x - mean);
      b = nd / (nd - 1.0) * ss;
    }
    stage1 = d.fpc0 * b;
  } else if (!(d.psu_codes && d.stratum_psus && d.stratum_n_psu) && n > 0) {
    Matrix m = zero_matrix(1);
    stratified_rows_stage(d, s.spans, n, m);
    stage1 = m[0][0];
  }
  const double stage2 = d.has_ssu ? second_stage_variance(d, s.spans, n) : 0.0;
  return stage1 + stage2;
}

double taylor_variance_apply(const ScoreBlocks& scores, const TaylorDesign& design) {
  const TaylorDesign& d = design;
  const std::size_t n = scores.n;
  // A first stage by PSU totals without sweep or second stage takes the scores block by block,
  // following the runs of PSU codes; anything else gets the scores as one vector.
  const auto stage = psu_stage_of(d, n);
  if (stage && !d.calib && !d.has_ssu) {
    const auto& pc = *d.psu_codes;
    const std::size_t rows = std::min(n, pc.size());
    if (const auto runs = code_runs(pc.data(), rows, stage->limit))
      return psu_stage_of_totals(d, totals_from_runs(*runs, std::vector<BlockSource>{{&scores}}, stage->fixed));
  }
  const auto z = std::make_unique_for_overwrite<double[]>(n);
  double* out = z.get();
  parallel::for_fixed_blocks(n, kRunBlock, [&scores, out](std::size_t, std::size_t lo, std::size_t hi) {
    for (std::size_t a = lo; a < hi; a += kScoreSub) {
      const std::size_t b = std::min(hi, a + kScoreSub);
      scores.fill(a, b, out + a);
    }
  });
  return taylor_variance_apply(std::span<const double>(out, n), d);
}

frame::Result<double> taylor_variance(const frame::Float64View& scores, const frame::Column* strata,
                                      const frame::Column* psu, const frame::Column* ssu,
                                      const frame::Float64View* fpc, const frame::Float64View* fpc_ssu,
                                      const std::optional<std::string>& singleton_method) {
  if (scores.length() == 0) return 0.0;
  QEL_ASSIGN_OR_RETURN(const TaylorDesign d, build_taylor_design(strata, psu, ssu, fpc, fpc_ssu, singleton_method));
  const std::vector<double> z = collect_f64_or_zero(scores);
  return taylor_variance_apply(z, d);
}

std::optional<PsuTotalsLayout> psu_totals_layout(const TaylorDesign& design, std::size_t rows, bool with_runs) {
  const TaylorDesign& d = design;
  const auto stage = psu_stage_of(d, rows);
  if (!stage || d.calib || d.has_ssu) return std::nullopt;
  PsuTotalsLayout l;
  const auto& pc = *d.psu_codes;
  l.codes = std::span<const std::uint32_t>(pc.data(), std::min(rows, pc.size()));
  l.limit = stage->limit;
  // The size and the codes met as the vector forms find them: `fixed`, else the largest code
  // met (below the limit) + 1.
  if (with_runs) {
    if (auto runs = code_runs(l.codes.data(), l.codes.size(), l.limit)) {
      l.size = stage->fixed ? *stage->fixed : runs->n_codes;
      l.met.assign(l.size, 0);
      for (std::size_t c = 0; c < runs->n_codes; ++c) l.met[c] = runs->first[c + 1] > runs->first[c] ? 1 : 0;
      l.first = std::move(runs->first);
      l.runs = std::move(runs->runs);
      return l;
    }
  }
  const std::size_t n = l.codes.size();
  const std::size_t cap = stage->fixed ? *stage->fixed : std::numeric_limits<std::size_t>::max();
  const auto taken = [&](std::uint32_t p) { return p != NULL_CODE && p < l.limit && std::size_t{p} < cap; };
  const std::size_t nb = (n + kRunBlock - 1) / kRunBlock;
  std::vector<std::size_t> top(nb, 0);
  parallel::for_fixed_blocks(n, kRunBlock, [&](std::size_t b, std::size_t lo, std::size_t hi) {
    std::size_t t = 0;
    for (std::size_t i = lo; i < hi; ++i)
      if (taken(l.codes[i])) t = std::max<std::size_t>(t, std::size_t{l.codes[i]} + 1);
    top[b] = t;
  });
  std::size_t size = 0;
  for (const std::size_t t : top) size = std::max(size, t);
  l.size = stage->fixed ? *stage->fixed : size;
  // Every code below the size is below the limit.
  l.met = mark_codes(n, [](std::size_t) { return true; }, l.codes.data(), l.size);
  return l;
}

double variance_from_psu_totals(const TaylorDesign& design, const PsuTotalsLayout& layout,
                                std::span<const double> totals) {
  // The vector form adds its (empty) second stage.
  const double stage2 = 0.0;
  return psu_stage_of_totals(design, totals.first(layout.size), layout.size, layout.met) + stage2;
}

std::vector<std::vector<double>> covariance_from_psu_totals(const TaylorDesign& design, const PsuTotalsLayout& layout,
                                                            std::span<const double> totals, std::size_t k) {
  if (k == 0) return {};
  Matrix m = zero_matrix(k);
  if (!design.strata_codes)
    unstratified_psu_stage(totals, layout.size, k, design.fpc0, m);
  else
    stratified_psu_stage(design, totals, layout.size, layout.met, k, m);
  return m;
}

std::vector<std::vector<double>> taylor_covariance_apply(const std::vector<std::vector<double>>& vectors,
                                                         const TaylorDesign& design) {
  const std::size_t k = vectors.size();
  if (k == 0) return {};
  const std::size_t n = vectors[0].size();
  if (n == 0) return zero_matrix(k);
  std::vector<std::span<const double>> in;
  in.reserve(k);
  for (const auto& v : vectors) in.emplace_back(v);
  const Swept s = swept_vectors(in, n, design);
  return design_covariance(s.spans, n, design);
}

frame::Result<std::vector<std::vector<double>>> taylor_variance_matrix(
    const std::vector<frame::Float64View>& scores, const frame::Column* strata, const frame::Column* psu,
    const frame::Float64View* fpc, const std::optional<std::string>& singleton_method) {
  const std::size_t k = scores.size();
  if (k == 0) return Matrix{};
  const auto n = static_cast<std::size_t>(scores[0].length());
  if (n == 0) return zero_matrix(k);
  const bool adjust = singleton_adjust_from(singleton_method);
  std::vector<std::vector<double>> z;
  z.reserve(k);
  for (const auto& c : scores) {
    auto v = collect_f64_or_zero(c);
    v.resize(n, 0.0);
    z.push_back(std::move(v));
  }
  std::vector<double> f;
  if (fpc) f = collect_f64_or_one(*fpc);
  Matrix m = zero_matrix(k);

  if (strata) {
    QEL_ASSIGN_OR_RETURN(const DesignCodes sc, design_col_codes(*strata));
    std::vector<std::uint32_t> pcodes;
    if (psu) {
      QEL_ASSIGN_OR_RETURN(DesignCodes pc, design_pair_codes(*strata, *psu));
      pcodes = std::move(pc.codes);
    } else {
      if (n >= NULL_CODE) return frame::fail(frame::Error::compute("too many rows for row-level units"));
      pcodes.resize(n);
      for (std::size_t i = 0; i < n; ++i) pcodes[i] = static_cast<std::uint32_t>(i);
    }
    const std::uint32_t ns = sc.n_levels;
    const StratumPsuMap map = build_stratum_psu_map(sc.codes, ns, pcodes);
    std::vector<double> fh(ns, 1.0);
    if (fpc) {
      std::vector<char> set(ns, 0);
      const std::size_t rows = std::min(f.size(), sc.codes.size());
      for (std::size_t i = 0; i < rows; ++i) {
        const std::uint32_t h = sc.codes[i];
        if (h == NULL_CODE || set[h]) continue;
        set[h] = 1;
        fh[h] = f[i];
      }
    }
    std::size_t dsz = 0;
    const std::size_t rows = std::min(n, pcodes.size());
    for (std::size_t i = 0; i < rows; ++i)
      if (pcodes[i] != NULL_CODE) dsz = std::max<std::size_t>(dsz, std::size_t{pcodes[i]} + 1);
    std::vector<double> t(k * dsz, 0.0);
    for (std::size_t j = 0; j < k; ++j)
      for (std::size_t i = 0; i < rows; ++i)
        if (pcodes[i] != NULL_CODE) t[j * dsz + pcodes[i]] += z[j][i];
    auto t_at = [&](std::size_t j, std::uint32_t p) { return p < dsz ? t[j * dsz + p] : 0.0; };
    // Singleton centre: the mean over the strata's PSU lists, a PSU listed in several strata
    // counted once per stratum.
    std::vector<double> centre(k, 0.0);
    if (adjust && ns > 0) {
      std::uint64_t cnt = 0;
      for (std::uint32_t h = 0; h < ns; ++h) cnt += map.n_psu[h];
      for (std::size_t j = 0; j < k; ++j) {
        double s = 0.0;
        for (std::uint32_t h = 0; h < ns; ++h)
          for (const std::uint32_t p : map.psus[h]) s += t_at(j, p);
        centre[j] = cnt > 0 ? s / static_cast<double>(cnt) : 0.0;
      }
    }
    std::vector<double> mean(k);
    for (std::uint32_t h = 0; h < ns; ++h) {
      const std::uint32_t nh = map.n_psu[h];
      const auto& list = map.psus[h];
      if (nh >= 2) {
        const double nd = static_cast<double>(nh);
        for (std::size_t j = 0; j < k; ++j) {
          double s = 0.0;
          for (const std::uint32_t p : list) s += t_at(j, p);
          mean[j] = s / nd;
        }
        for (std::size_t j = 0; j < k; ++j)
          for (std::size_t l = j; l < k; ++l) {
            double s = 0.0;
            for (const std::uint32_t p : list) s += (t_at(j, p) - mean[j]) * (t_at(l, p) - mean[l]);
            add_sym(m, j, l, fh[h] * nd / (nd - 1.0) * s);
          }
      } else if (nh == 1 && adjust) {
        const std::uint32_t p = list[0];
        for (std::size_t j = 0; j < k; ++j)
          for (std::size_t l = j; l < k; ++l)
            add_sym(m, j, l, fh[h] * ((t_at(j, p) - centre[j]) * (t_at(l, p) - centre[l])));
      }
    }
    return m;
  }

  const double fpc0 = fpc && !f.empty() ? f[0] : 1.0;
  std::vector<std::span<const double>> spans;
  for (const auto& v : z) spans.emplace_back(v);
  if (psu) {
    QEL_ASSIGN_OR_RETURN(const DesignCodes pc, design_col_codes(*psu));
    const std::size_t np = pc.n_levels;
    if (np <= 1) return m;
    std::vector<double> t(k * np, 0.0);
    const std::size_t rows = std::min(n, pc.codes.size());
    for (std::size_t j = 0; j < k; ++j)
      for (std::size_t i = 0; i < rows; ++i)
        if (pc.codes[i] != NULL_CODE) t[j * np + pc.codes[i]] += z[j][i];
    const double pd = static_cast<double>(np);
    std::vector<double> mean(k);
    for (std::size_t j = 0; j < k; ++j) {
      double s = 0.0;
      for (std::size_t p = 0; p < np; ++p) s += t[j * np + p];
      mean[j] = s / pd;
    }
    for (std::size_t j = 0; j < k; ++j)
      for (std::size_t l = j; l < k; ++l) {
        const double b = pd / (pd - 1.0) * cross_sum(t.data() + j * np, mean[j], t.data() + l * np, mean[l], Range{np});
        add_sym(m, j, l, fpc0 * b);
      }
    return m;
  }
  if (n <= 1) return m;
  rows_as_units(spans, n, fpc0, m);
  return m;
}

std::uint32_t df_from_codes(const std::vector<bool>& active, const DesignCodes* strata,
                            const std::vector<std::uint32_t>* psu) {
  std::size_t n = active.size();
  if (strata) n = std::min(n, strata->codes.size());
  if (psu) n = std::min(n, psu->size());
  auto is_active = [&](std::size_t i) { return static_cast<bool>(active[i]); };
  return df_core(n, is_active, strata ? strata->codes.data() : nullptr, strata ? strata->n_levels : 0,
                 psu ? psu->data() : nullptr, nullptr);
}

namespace {

std::uint32_t df_of_codes(const frame::Float64View& weights, const frame::BoolView* domain,
                          const std::vector<std::uint32_t>* strata, std::uint32_t n_levels,
                          const std::vector<std::uint32_t>* psu, const std::vector<std::uint32_t>* psu_stratum) {
  std::size_t n = static_cast<std::size_t>(weights.length());
  if (strata) n = std::min(n, strata->size());
  if (psu) n = std::min(n, psu->size());
  return with_active(weights, domain, n, [&](auto&& active) {
    return df_core(n, active, strata ? strata->data() : nullptr, n_levels, psu ? psu->data() : nullptr,
                   strata && psu ? psu_stratum : nullptr);
  });
}

// The stratum of every code of nested PSU codes (codes made from (stratum, PSU) pairs).
std::vector<std::uint32_t> stratum_of_pair_codes(const DesignCodes& strata, const DesignCodes& psu) {
  std::vector<std::uint32_t> out(psu.n_levels, NULL_CODE);
  std::size_t left = psu.n_levels;
  const std::size_t n = std::min(strata.codes.size(), psu.codes.size());
  for (std::size_t i = 0; i < n && left > 0; ++i) {
    const std::uint32_t p = psu.codes[i];
    if (p == NULL_CODE || p >= out.size() || out[p] != NULL_CODE) continue;
    out[p] = strata.codes[i];
    --left;
  }
  return out;
}

}  // namespace

std::uint32_t degrees_of_freedom_from_design(const frame::Float64View& weights, const TaylorDesign& design,
                                             const frame::BoolView* domain) {
  if (weights.length() == 0) return 0;
  const auto* sc = design.strata_codes ? &*design.strata_codes : nullptr;
  const auto* pc = design.psu_codes ? &*design.psu_codes : nullptr;
  const auto* ps = design.psu_stratum ? &*design.psu_stratum : nullptr;
  return df_of_codes(weights, domain, sc, design.n_strata, pc, ps);
}

frame::Result<std::uint32_t> degrees_of_freedom_in_domain(const frame::Float64View& weights,
                                                          const frame::Column* strata, const frame::Column* psu,
                                                          const frame::BoolView* domain) {
  if (weights.length() == 0) return 0u;
  std::optional<DesignCodes> sc, pc;
  if (strata) {
    QEL_ASSIGN_OR_RETURN(sc, design_col_codes(*strata));
    if (psu) {
      QEL_ASSIGN_OR_RETURN(pc, design_pair_codes(*strata, *psu));
    }
  } else if (psu) {
    QEL_ASSIGN_OR_RETURN(pc, design_col_codes(*psu));
  }
  std::optional<std::vector<std::uint32_t>> ps;
  if (sc && pc) ps = stratum_of_pair_codes(*sc, *pc);
  return df_of_codes(weights, domain, sc ? &sc->codes : nullptr, sc ? sc->n_levels : 0, pc ? &pc->codes : nullptr,
                     ps ? &*ps : nullptr);
}

}  // namespace qel::estimation::taylor
