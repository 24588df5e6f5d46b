#include "estimation/taylor/own_rows_stage.hpp"

#include "estimation/taylor/cross_products.hpp"

namespace qel::estimation::taylor::detail {

void add_first_stage_own_rows(const TaylorDesign& d, std::size_t n, const OwnRows& own, std::size_t k, Matrix& m) {
  if (k == 0 || single_unit(d, n) || d.psu_codes) return;
  const std::size_t per = own.per_group;
  const std::size_t rows = d.strata_codes ? std::min(n, d.strata_codes->size()) : n;
  const std::uint32_t ns = d.strata_codes ? d.n_strata : 1;
  auto stratum = [&](std::size_t i) -> std::uint32_t { return d.strata_codes ? (*d.strata_codes)[i] : 0; };
  // The vectors' values: row i's own items take its scores, every other vector 0.
  auto value = [&](std::size_t j, std::size_t i) {
    const std::size_t l = j - std::size_t{own.group[i]} * per;  // wraps past per off the row's group
    return l < per ? own.z[i * per + l] : 0.0;
  };
  // Pass 1: the units of every stratum and each vector's sum over them in row order (its own
  // rows: the others add zeros), then the means.
  std::vector<std::size_t> count(ns, 0);
  std::vector<double> mean(k * ns, 0.0);
  for (std::size_t i = 0; i < rows; ++i) {
    const std::uint32_t h = stratum(i);
    if (h >= ns) continue;
    ++count[h];
    const std::uint32_t g = own.group[i];
    if (g == NULL_CODE) continue;
    for (std::size_t l = 0; l < per; ++l) mean[(g * per + l) * ns + h] += own.z[i * per + l];
  }
  for (std::size_t j = 0; j < k; ++j)
    for (std::size_t h = 0; h < ns; ++h)
      if (count[h] >= 2) mean[j * ns + h] = mean[j * ns + h] / static_cast<double>(count[h]);
  // The singleton centre of strata: each vector's mean over every row that has a stratum.
  std::vector<double> centre;
  if (d.strata_codes && d.singleton_adjust) {
    centre.assign(k, 0.0);
    std::size_t present = 0;
    for (std::size_t i = 0; i < rows; ++i) {
      if (stratum(i) >= ns) continue;
      ++present;
      const std::uint32_t g = own.group[i];
      if (g == NULL_CODE) continue;
      for (std::size_t l = 0; l < per; ++l) centre[g * per + l] += own.z[i * per + l];
    }
    for (std::size_t j = 0; j < k; ++j) centre[j] = present > 0 ? centre[j] / static_cast<double>(present) : 0.0;
  }
  const bool singletons = !centre.empty();
  const std::vector<double> f = d.strata_codes ? stratum_factors(d, ns) : std::vector<double>{d.fpc0};
  const bool whole = !d.strata_codes;
  // The rows of every stratum that adds a term, stratum by stratum, each in row order.
  std::vector<std::size_t> at(ns + 1, 0);
  auto adds = [&](std::uint32_t h) { return h < ns && (count[h] >= 2 || (count[h] == 1 && singletons)); };
  for (std::size_t i = 0; i < rows; ++i)
    if (adds(stratum(i))) ++at[stratum(i) + 1];
  for (std::size_t h = 0; h < ns; ++h) at[h + 1] += at[h];
  StageEntries entries;
  entries.group.resize(at[ns]);
  entries.unit.resize(at[ns]);
  for (std::size_t i = 0; i < rows; ++i) {
    const std::uint32_t h = stratum(i);
    if (!adds(h)) continue;
    const std::size_t p = at[h]++;
    entries.group[p] = h;
    entries.unit[p] = i;
  }
  std::vector<char> single(ns, 0);
  std::vector<double> a(ns, 0.0), b(ns, 0.0);
  for (std::size_t h = 0; h < ns; ++h) {
    single[h] = count[h] == 1 && singletons ? 1 : 0;
    const double nd = static_cast<double>(count[h]);
    a[h] = single[h] ? f[h] : f[h] * nd / (nd - 1.0);
    b[h] = nd / (nd - 1.0);
  }
  const GroupFactors forms{f, whole ? b : a, whole};
  add_cross_products(
      entries, k, single, value, [&](std::size_t j, std::uint32_t h) { return single[h] ? centre[j] : mean[j * ns + h]; },
      [&](std::uint32_t h, double c) { return whole ? f[h] * (b[h] * c) : a[h] * c; }, m, &forms);
}

}  // namespace qel::estimation::taylor::detail
