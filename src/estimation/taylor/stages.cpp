#include "estimation/taylor/stages.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <tsl/robin_map.h>

#include "estimation/taylor/code_marks.hpp"
#include "estimation/taylor/code_totals.hpp"
#include "estimation/taylor/cross_products.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::taylor::detail {
namespace {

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

double fpc_of_stratum(const TaylorDesign& d, std::uint32_t h) {
  if (!d.stratum_fpc || h >= d.stratum_fpc->size()) return 1.0;
  return (*d.stratum_fpc)[h];
}

std::vector<const double*> pointers(const std::vector<std::span<const double>>& v) {
  std::vector<const double*> out;
  out.reserve(v.size());
  for (const auto& s : v) out.push_back(s.data());
  return out;
}

// The SSU totals of the second stage are handed to the stage term in runs of PSUs, each run
// holding about this many totals (a PSU is never cut): memory stays bounded for many vectors.
constexpr std::size_t kSecondStageChunk = std::size_t{1} << 20;

}  // namespace

Matrix zero_matrix(std::size_t k) {
  // Rows allocated and cleared side by side once they weigh some megabytes.
  if (k < 512) return Matrix(k, std::vector<double>(k, 0.0));
  Matrix m(k);
  parallel::for_blocks(k, 32, [&](std::size_t b, std::size_t e) {
    for (std::size_t j = b; j < e; ++j) m[j].assign(k, 0.0);
  });
  return m;
}

std::vector<double> stratum_factors(const TaylorDesign& d, std::size_t n) {
  std::vector<double> f(n);
  for (std::size_t h = 0; h < n; ++h) f[h] = fpc_of_stratum(d, static_cast<std::uint32_t>(h));
  return f;
}

namespace {

// From this many vectors on, the pairs of a stage term run as rows of pairs over deviations
// formed once (add_cross_products) instead of one pair at a time.
constexpr std::size_t kManyVectors = 3;

// Pass 2 of the stage term for many vectors (read through units.vector(j)(u)), given the unit
// counts and the group means of pass 1: the entries of the groups that add a term, each group's
// in the order of `each` (a grouping that visits its groups interleaved, rows in their strata, is
// sorted by group first, stably).
template <class Groups, class Units>
void add_many_cross_products(const Groups& groups, std::size_t k, const Units& units, std::size_t size,
                             FactorOrder order, std::span<const double> centre, const std::vector<std::size_t>& count,
                             const std::vector<double>& mean, Matrix& m) {
  const std::size_t ng = groups.size();
  const bool singletons = !centre.empty();
  auto adds = [&](std::size_t h) { return count[h] >= 2 || (count[h] == 1 && singletons); };
  StageEntries entries;
  bool in_order = true;
  std::size_t last = 0;
  groups.each([&](std::size_t h, std::size_t u) {
    if (!adds(h)) return;
    in_order = in_order && h >= last;
    last = h;
    entries.group.push_back(static_cast<std::uint32_t>(h));
    entries.unit.push_back(u);
  });
  if (!in_order) {
    std::vector<std::size_t> at(ng + 1, 0);
    for (const std::uint32_t h : entries.group) ++at[h + 1];
    for (std::size_t h = 0; h < ng; ++h) at[h + 1] += at[h];
    StageEntries sorted;
    sorted.group.resize(entries.group.size());
    sorted.unit.resize(entries.unit.size());
    for (std::size_t e = 0; e < entries.group.size(); ++e) {
      const std::size_t p = at[entries.group[e]]++;
      sorted.group[p] = entries.group[e];
      sorted.unit[p] = entries.unit[e];
    }
    entries = std::move(sorted);
  }
  std::vector<char> single(ng, 0);
  // A group's term from its sum c: a · c with a = F · n / (n - 1) (strata; a = F for a single
  // unit), or F · (b · c) with b = n / (n - 1): the groupings of the pairwise form, the factors
  // formed once.
  std::vector<double> a(ng, 0.0), b(ng, 0.0);
  const bool whole = order == FactorOrder::Whole;
  for (std::size_t h = 0; h < ng; ++h) {
    single[h] = count[h] == 1 && singletons ? 1 : 0;
    const double f = groups.factor(h);
    const double nd = static_cast<double>(count[h]);
    a[h] = single[h] ? f : f * nd / (nd - 1.0);
    b[h] = nd / (nd - 1.0);
  }
  std::vector<double> outer(whole ? ng : 0);
  for (std::size_t h = 0; h < outer.size(); ++h) outer[h] = groups.factor(h);
  const GroupFactors forms{outer, whole ? b : a, whole};
  add_cross_products(
      entries, k, single, [&](std::size_t j, std::size_t u) { return u < size ? units.vector(j)(u) : 0.0; },
      [&](std::size_t j, std::uint32_t h) { return single[h] ? centre[j] : mean[j * ng + h]; },
      [&](std::uint32_t h, double c) { return whole && !single[h] ? groups.factor(h) * (b[h] * c) : a[h] * c; }, m,
      &forms);
}

}  // namespace

namespace {

// Unit totals held as vectors, read in place.
struct PointerUnits {
  std::span<const double* const> t;
  struct Vector {
    const double* p;
    double operator()(std::size_t u) const { return p[u]; }
  };
  Vector vector(std::size_t j) const { return {t[j]}; }
};

// The stage term of k vectors of unit totals read through units.vector(j)(u), u < size.
template <class Groups, class Units>
void stage_term(const Groups& groups, std::size_t k, const Units& units, std::size_t size, FactorOrder order,
                std::span<const double> centre, Matrix& m) {
  const std::size_t ng = groups.size();
  if (k == 0 || ng == 0) return;
  const bool singletons = !centre.empty();
  auto at = [size](const auto& t, std::size_t u) { return u < size ? t(u) : 0.0; };
  // Pass 1: the group sums of every vector (and, with the first, the unit counts), then the means.
  std::vector<std::size_t> count(ng, 0);
  std::vector<double> mean(k * ng, 0.0);
  parallel::for_fixed_blocks(k, 1, [&](std::size_t j, std::size_t, std::size_t) {
    double* s = mean.data() + j * ng;
    const auto t = units.vector(j);
    if (j == 0)
      groups.each([&](std::size_t h, std::size_t u) {
        s[h] += at(t, u);
        ++count[h];
      });
    else
      groups.each([&](std::size_t h, std::size_t u) { s[h] += at(t, u); });
  });
  for (std::size_t j = 0; j < k; ++j)
    for (std::size_t h = 0; h < ng; ++h)
      if (count[h] >= 2) mean[j * ng + h] = mean[j * ng + h] / static_cast<double>(count[h]);
  if (k >= kManyVectors) {
    add_many_cross_products(groups, k, units, size, order, centre, count, mean, m);
    return;
  }
  // Pass 2: per pair, the cross-products of the deviations summed per group, then each group's
  // term in group order.
  const auto pairs = upper_pairs(k);
  parallel::for_fixed_blocks(pairs.size(), 1, [&](std::size_t q, std::size_t, std::size_t) {
    const auto [j, l] = pairs[q];
    const auto tj = units.vector(j);
    const auto tl = units.vector(l);
    const double* mj = mean.data() + j * ng;
    const double* ml = mean.data() + l * ng;
    std::vector<double> c(ng, 0.0);
    groups.each([&](std::size_t h, std::size_t u) {
      if (count[h] >= 2)
        c[h] += (at(tj, u) - mj[h]) * (at(tl, u) - ml[h]);
      else if (singletons)
        c[h] = (at(tj, u) - centre[j]) * (at(tl, u) - centre[l]);
    });
    for (std::size_t h = 0; h < ng; ++h) {
      const double f = groups.factor(h);
      if (count[h] >= 2) {
        const double nd = static_cast<double>(count[h]);
        add_sym(m, j, l, order == FactorOrder::Strata ? f * nd / (nd - 1.0) * c[h] : f * (nd / (nd - 1.0) * c[h]));
      } else if (count[h] == 1 && singletons) {
        add_sym(m, j, l, f * c[h]);
      }
    }
  });
}

// The first stage with rows as the units (in their strata, or as the one group of an
// unstratified design; the singleton centre of strata is the mean score of every row that has
// a stratum) of k vectors of length n.
template <class Units>
void row_stage(const Units& units, std::size_t k, std::size_t n, const TaylorDesign& d, Matrix& m) {
  if (!d.strata_codes) {
    stage_term(AllUnits{n, d.fpc0}, k, units, n, FactorOrder::Whole, {}, m);
    return;
  }
  const auto& sc = *d.strata_codes;
  const std::size_t rows = std::min(n, sc.size());
  const std::uint32_t ns = d.n_strata;
  std::vector<double> centre;
  if (d.singleton_adjust) {
    // The mean score of every row that has a stratum, summed in row order.
    centre.assign(k, 0.0);
    std::size_t present = 0;
    for (std::size_t i = 0; i < rows; ++i) present += sc[i] < ns ? 1 : 0;
    parallel::for_fixed_blocks(k, 1, [&](std::size_t j, std::size_t, std::size_t) {
      const auto t = units.vector(j);
      double s = 0.0;
      for (std::size_t i = 0; i < rows; ++i)
        if (sc[i] < ns) s += t(i);
      centre[j] = present > 0 ? s / static_cast<double>(present) : 0.0;
    });
  }
  const std::vector<double> f = stratum_factors(d, ns);
  stage_term(RowStrata{std::span<const std::uint32_t>(sc.data(), rows), f}, k, units, n, FactorOrder::Strata, centre,
             m);
}

}  // namespace

template <class Groups>
void add_stage_term(const Groups& groups, std::span<const double* const> units, std::size_t size,
                    FactorOrder order, std::span<const double> centre, Matrix& m) {
  stage_term(groups, units.size(), PointerUnits{units}, size, order, centre, m);
}

template void add_stage_term<StratumLists>(const StratumLists&, std::span<const double* const>, std::size_t,
                                           FactorOrder, std::span<const double>, Matrix&);
template void add_stage_term<RowStrata>(const RowStrata&, std::span<const double* const>, std::size_t,
                                        FactorOrder, std::span<const double>, Matrix&);
template void add_stage_term<AllUnits>(const AllUnits&, std::span<const double* const>, std::size_t,
                                       FactorOrder, std::span<const double>, Matrix&);
template void add_stage_term<UnitRanges>(const UnitRanges&, std::span<const double* const>, std::size_t,
                                         FactorOrder, std::span<const double>, Matrix&);

template <class Groups>
std::vector<double> stage_term_variances(const Groups& groups, std::span<const double* const> units, std::size_t size,
                                         FactorOrder order, std::span<const double> centre) {
  const std::size_t k = units.size(), ng = groups.size();
  std::vector<double> v(k, 0.0);
  if (k == 0 || ng == 0) return v;
  const bool singletons = !centre.empty();
  auto at = [size](const double* t, std::size_t u) { return u < size ? t[u] : 0.0; };
  // Pass 1: every vector's group sums and the unit counts, then the means (mean[h * k + j]).
  std::vector<std::size_t> count(ng, 0);
  std::vector<double> mean(ng * k, 0.0);
  groups.each([&](std::size_t h, std::size_t u) {
    double* s = mean.data() + h * k;
    for (std::size_t j = 0; j < k; ++j) s[j] += at(units[j], u);
    ++count[h];
  });
  for (std::size_t h = 0; h < ng; ++h)
    if (count[h] >= 2)
      for (std::size_t j = 0; j < k; ++j) mean[h * k + j] = mean[h * k + j] / static_cast<double>(count[h]);
  // Pass 2: each vector's squared deviations summed per group, then each group's term in group
  // order.
  std::vector<double> c(ng * k, 0.0);
  groups.each([&](std::size_t h, std::size_t u) {
    double* ch = c.data() + h * k;
    if (count[h] >= 2) {
      const double* mh = mean.data() + h * k;
      for (std::size_t j = 0; j < k; ++j) {
        const double t = at(units[j], u);
        ch[j] += (t - mh[j]) * (t - mh[j]);
      }
    } else if (singletons) {
      for (std::size_t j = 0; j < k; ++j) {
        const double t = at(units[j], u);
        ch[j] = (t - centre[j]) * (t - centre[j]);
      }
    }
  });
  for (std::size_t h = 0; h < ng; ++h) {
    const double f = groups.factor(h);
    if (count[h] >= 2) {
      const double nd = static_cast<double>(count[h]);
      for (std::size_t j = 0; j < k; ++j)
        v[j] += order == FactorOrder::Strata ? f * nd / (nd - 1.0) * c[h * k + j] : f * (nd / (nd - 1.0) * c[h * k + j]);
    } else if (count[h] == 1 && singletons) {
      for (std::size_t j = 0; j < k; ++j) v[j] += f * c[h * k + j];
    }
  }
  return v;
}

template std::vector<double> stage_term_variances<StratumLists>(const StratumLists&, std::span<const double* const>,
                                                                std::size_t, FactorOrder, std::span<const double>);
template std::vector<double> stage_term_variances<AllUnits>(const AllUnits&, std::span<const double* const>,
                                                            std::size_t, FactorOrder, std::span<const double>);
template std::vector<double> stage_term_variances<UnitRanges>(const UnitRanges&, std::span<const double* const>,
                                                              std::size_t, FactorOrder, std::span<const double>);

namespace {

// Lays out the PSU stage of k vectors of PSU totals and hands it to apply(groups, units, order,
// centre): the PSUs as one group without strata, else the strata's PSU lists with, under the
// singleton rule, the centre (Σ_p t_j,p) / (number of codes met).
template <class Apply>
decltype(auto) with_psu_stage(const TaylorDesign& d, std::span<const double> totals, std::size_t size,
                              const std::vector<char>& met, std::size_t k, Apply&& apply) {
  std::vector<const double*> t(k);
  for (std::size_t j = 0; j < k; ++j) t[j] = totals.data() + j * size;
  if (!d.strata_codes) return apply(AllUnits{size, d.fpc0}, t, FactorOrder::Whole, std::span<const double>{});
  const auto& lists = *d.stratum_psus;
  const std::size_t ns = std::min<std::size_t>({d.n_strata, lists.size(), d.stratum_n_psu->size()});
  const std::vector<double> f = stratum_factors(d, ns);
  std::vector<double> centre;
  if (d.singleton_adjust) {
    std::size_t n_met = 0;
    for (std::size_t p = 0; p < size; ++p) n_met += met[p] ? 1 : 0;
    centre.assign(k, 0.0);
    for (std::size_t j = 0; j < k; ++j) {
      double s = 0.0;
      for (std::size_t p = 0; p < size; ++p) s += t[j][p];
      centre[j] = n_met > 0 ? s / static_cast<double>(n_met) : 0.0;
    }
  }
  return apply(StratumLists{&lists, f}, t, FactorOrder::Strata, std::span<const double>(centre));
}

}  // namespace

void add_psu_stage(const TaylorDesign& d, std::span<const double> totals, std::size_t size,
                   const std::vector<char>& met, std::size_t k, Matrix& m) {
  with_psu_stage(d, totals, size, met, k,
                 [&](const auto& groups, std::span<const double* const> t, FactorOrder order,
                     std::span<const double> centre) { add_stage_term(groups, t, size, order, centre, m); });
}

std::vector<double> psu_stage_variances(const TaylorDesign& d, std::span<const double> totals, std::size_t size,
                                        const std::vector<char>& met, std::size_t k) {
  return with_psu_stage(d, totals, size, met, k,
                        [&](const auto& groups, std::span<const double* const> t, FactorOrder order,
                            std::span<const double> centre) {
                          return stage_term_variances(groups, t, size, order, centre);
                        });
}

bool single_unit(const TaylorDesign& d, std::size_t n) {
  if (d.strata_codes) return false;
  return n == 0 || (d.psu_codes ? d.n_psu : n) <= 1;
}

FirstStage first_stage_of(const TaylorDesign& d, std::size_t n) {
  if (single_unit(d, n)) return FirstStage::Empty;
  if (d.psu_codes && (!d.strata_codes || (d.stratum_psus && d.stratum_n_psu))) {
    if (n == 0 || (d.strata_codes && d.n_strata == 0)) return FirstStage::Empty;
    return FirstStage::ByPsu;
  }
  return FirstStage::ByRow;
}

CodeTotals first_stage_totals(const std::vector<std::span<const double>>& v, std::size_t n, const TaylorDesign& d) {
  const auto& pc = *d.psu_codes;
  const std::size_t rows = std::min(n, pc.size());
  // Unstratified: the codes below n_psu, totals sized n_psu. Stratified: every code, sized by
  // the largest code present + 1.
  return d.strata_codes ? totals_by_code(v, pc.data(), rows, NULL_CODE, std::nullopt)
                        : totals_by_code(v, pc.data(), rows, d.n_psu, std::size_t{d.n_psu});
}

void add_first_stage(const std::vector<std::span<const double>>& v, std::size_t n, const TaylorDesign& d,
                     Matrix& m) {
  const std::size_t k = v.size();
  const FirstStage stage = first_stage_of(d, n);
  if (stage == FirstStage::Empty) return;
  if (stage == FirstStage::ByPsu) {
    const CodeTotals tot = first_stage_totals(v, n, d);
    add_psu_stage(d, tot.t, tot.size, tot.met, k, m);
    return;
  }
  const std::vector<const double*> t = pointers(v);
  row_stage(PointerUnits{t}, k, n, d, m);
}

void add_row_stage(const LevelScores& units, std::size_t n, const TaylorDesign& d, Matrix& m) {
  row_stage(units, units.levels.size(), n, d, m);
}

void add_second_stage(const std::vector<std::span<const double>>& v, std::size_t n, const TaylorDesign& d,
                      Matrix& m) {
  const SecondStage st = second_stage_of(n, d);
  const std::size_t k = v.size();
  const std::size_t groups = st.factors.size();
  // The groups in runs, the totals of a run's units (vector j's at totals[j]) handed to the stage
  // term together; a group's term does not depend on the run it is in.
  std::vector<std::vector<double>> totals(k);
  std::vector<std::size_t> first;
  for (std::size_t g_lo = 0; g_lo < groups;) {
    std::size_t g_hi = g_lo + 1;
    while (g_hi < groups && k * (st.first[g_hi] - st.first[g_lo]) < kSecondStageChunk) ++g_hi;
    const std::size_t units = st.first[g_hi] - st.first[g_lo];
    first.clear();
    for (std::size_t g = g_lo; g <= g_hi; ++g) first.push_back(st.first[g] - st.first[g_lo]);
    parallel::for_fixed_blocks(k, 1, [&](std::size_t j, std::size_t, std::size_t) {
      totals[j].assign(units, 0.0);
      second_stage_totals(st, v[j], g_lo, g_hi, totals[j].data());
    });
    std::vector<const double*> t(k);
    for (std::size_t j = 0; j < k; ++j) t[j] = totals[j].data();
    add_stage_term(UnitRanges{first, std::span<const double>(st.factors).subspan(g_lo, g_hi - g_lo)}, t, units,
                   FactorOrder::Whole, {}, m);
    g_lo = g_hi;
  }
}

}  // namespace qel::estimation::taylor::detail
