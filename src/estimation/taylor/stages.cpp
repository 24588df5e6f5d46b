#include "estimation/taylor/stages.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <tsl/robin_map.h>

#include "estimation/taylor/psu_totals.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::taylor::detail {
namespace {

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

// All pairs j <= l in row-major order.
std::vector<std::pair<std::size_t, std::size_t>> upper_pairs(std::size_t k) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  out.reserve(k * (k + 1) / 2);
  for (std::size_t j = 0; j < k; ++j)
    for (std::size_t l = j; l < k; ++l) out.emplace_back(j, l);
  return out;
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

}  // namespace

Matrix zero_matrix(std::size_t k) { return Matrix(k, std::vector<double>(k, 0.0)); }

double fpc_of_stratum(const TaylorDesign& d, std::uint32_t h) {
  if (!d.stratum_fpc || h >= d.stratum_fpc->size()) return 1.0;
  return (*d.stratum_fpc)[h];
}

void add_sym(Matrix& m, std::size_t j, std::size_t l, double c) {
  m[j][l] += c;
  if (j != l) m[l][j] += c;
}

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

}  // namespace qel::estimation::taylor::detail
