// Calibration within domains: the rows of each domain, in input order, are calibrated on their
// own; the domains run as parallel tasks and their rows go back to their input positions.

#include <utility>

#include "parallel/parallel.hpp"
#include "weighting/calibration.hpp"

namespace qel::weighting::calibration {
namespace {

// One calibrated domain: its rows in input order and its control totals.
struct DomainTask {
  std::span<const std::size_t> rows;
  const std::vector<double>* totals;
};

// Rows `rows` of the view, in that order, as an owned matrix.
WeightMatrix gather_rows(const MatrixView& m, std::span<const std::size_t> rows) {
  WeightMatrix out = WeightMatrix::uninit(rows.size(), m.cols);
  for (std::size_t j = 0; j < m.cols; ++j) {
    const VectorView col = column_of(m, j);
    double* dst = out.column(j);
    for (std::size_t i = 0; i < rows.size(); ++i) dst[i] = col[rows[i]];
  }
  return out;
}

}  // namespace

Result<WeightMatrix> calibrate_by_domain(const MatrixView& w, const MatrixView& x, std::span<const std::int64_t> domain,
                                         const DomainControls& controls, std::optional<std::span<const double>> scale,
                                         bool additive) {
  const std::size_t n = w.rows;
  if (domain.size() != n) return fail(WeightingError::dimension_mismatch(n, domain.size()));
  if (x.rows != n) return fail(WeightingError::dimension_mismatch(n, x.rows));
  if (scale && scale->size() != n) return fail(WeightingError::dimension_mismatch(n, scale->size()));

  // A stable ordering of the rows by ascending domain code (a counting sort over the codes'
  // ranks), so that every domain is one run of rows in input order.
  const GroupMapping map = create_group_mapping(domain);
  const std::size_t n_domains = map.groups.size();
  std::vector<std::size_t> start(n_domains + 1, 0);
  for (std::size_t g : map.positions) ++start[g + 1];
  for (std::size_t g = 0; g < n_domains; ++g) start[g + 1] += start[g];
  std::vector<std::size_t> order(n);
  {
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < n; ++i) order[next[map.positions[i]]++] = i;
  }

  // A task for every domain with controls; controls of codes absent from `domain` are never read.
  std::vector<DomainTask> tasks;
  for (std::size_t g = 0; g < n_domains; ++g) {
    const auto it = controls.find(map.groups[g]);
    if (it == controls.end()) continue;
    tasks.push_back({std::span<const std::size_t>(order).subspan(start[g], start[g + 1] - start[g]), &it->second});
  }

  auto results = parallel::try_ordered_map<WeightMatrix, WeightingError>(tasks.size(), [&](std::size_t t) {
    const DomainTask& task = tasks[t];
    const WeightMatrix wd = gather_rows(w, task.rows);
    const WeightMatrix xd = gather_rows(x, task.rows);
    std::vector<double> sd;
    if (scale) {
      sd.reserve(task.rows.size());
      for (std::size_t i : task.rows) sd.push_back((*scale)[i]);
    }
    return calibrate_linear(wd.view(), xd.view(), *task.totals,
                            scale ? std::optional<std::span<const double>>(sd) : std::nullopt, additive);
  });
  if (!results) return fail(std::move(results).error());

  WeightMatrix out = additive ? WeightMatrix::filled(n, w.cols, 1.0) : WeightMatrix::copy_of(w);
  for (std::size_t t = 0; t < tasks.size(); ++t) {
    const WeightMatrix& block = (*results)[t];
    for (std::size_t j = 0; j < w.cols; ++j) {
      const double* src = block.column(j);
      double* dst = out.column(j);
      for (std::size_t i = 0; i < tasks[t].rows.size(); ++i) dst[tasks[t].rows[i]] = src[i];
    }
  }
  return out;
}

}  // namespace qel::weighting::calibration
