/*
 * Computes replicate-weight estimates of a mean, a total or a ratio: once with the full-sample
 * weights and once per replicate, for the whole sample or per group. Replicate weights come either
 * as one row-major matrix, read in a single pass over the rows, or as separate columns, each a
 * parallel task. Every entry point first checks the input lengths and throws logic_error on a
 * mismatch. It then picks a template instance by estimator and by whether a multiplier m is given;
 * add_row and finish do the arithmetic for all of them.
 */
#include "estimation/replication/linear.hpp"

#include <limits>
#include <stdexcept>
#include <string>

#include "estimation/basics.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::replication {
namespace {

// The three estimators share one accumulation and differ only in add_row and finish.
enum class Est { Mean, Total, Ratio };

// The rows' inputs, as raw pointers; x and m are read only where the estimator and the
// instantiation use them.
struct Rows {
  // x is the ratio's denominator, and m an optional per-row factor on the weight.
  const double* y = nullptr;
  const double* x = nullptr;
  const double* m = nullptr;
};

// Adds row i, with weight wi, to one accumulator pair (see the header for the arithmetic).
template <Est E, bool HasM>
inline void add_row(double& num, double& den, const Rows& in, std::size_t i, double wi) {
  // For a total, num sums y * w (times m when given) and den is unused. For a mean or ratio, u is
  // w or m * w, num sums y * u, and den sums u or x * u.
  if constexpr (E == Est::Total) {
    if constexpr (HasM)
      num += (in.y[i] * wi) * in.m[i];
    else
      num += in.y[i] * wi;
  } else {
    double u = wi;
    if constexpr (HasM) u = in.m[i] * wi;
    num += in.y[i] * u;
    if constexpr (E == Est::Mean)
      den += u;
    else
      den += in.x[i] * u;
  }
}

template <Est E>
inline double finish(double num, double den) {
  // A total is its sum. A mean or ratio is num / den only for a positive den, so an empty group,
  // all-zero weights or a negative sum give NaN. Example: y 2 and 4 with weights 1 and 3 give num
  // 14 and den 4, a mean of 3.5.
  if constexpr (E == Est::Total) {
    return num;
  } else {
    return den > 0.0 ? num / den : kNaN;
  }
}

// One estimate from one weight column: one pass, both sums in registers.
template <Est E, bool HasM>
double column_estimate(const Rows& in, const double* wt, std::size_t n) {
  // Both sums stay in locals across the loop; den stays 0 for a total.
  double num = 0.0, den = 0.0;
  for (std::size_t i = 0; i < n; ++i) add_row<E, HasM>(num, den, in, i, wt[i]);
  return finish<E>(num, den);
}

// The D group estimates from one weight column; rows outside every group are not read.
template <Est E, bool HasM>
std::vector<double> column_group_estimates(const Rows& in, const double* wt, const std::uint32_t* rd,
                                           std::uint32_t n_domains, std::size_t n) {
  std::vector<double> num(n_domains, 0.0), den(n_domains, 0.0);
  // Rows whose code is at or above n_domains are not read.
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t g = rd[i];
    if (g >= n_domains) continue;  // NULL_CODE
    add_row<E, HasM>(num[g], den[g], in, i, wt[i]);
  }
  for (std::uint32_t g = 0; g < n_domains; ++g) num[g] = finish<E>(num[g], den[g]);
  return num;
}

// ---- shape checks: a mismatch is a caller's bug, never read past a buffer ----------------------

void require(bool ok, const char* what) {
  // Thrown rather than returned, so every check runs before any pointer is read.
  if (!ok) throw std::logic_error(std::string("replicate kernel: ") + what);
}

void check_rows(std::size_t n, std::span<const double> y, std::span<const double> x, bool has_x,
                std::span<const double> w, OptSpan m) {
  require(y.size() == n && w.size() == n, "value or weight length differs from the row count");
  require(!has_x || x.size() == n, "denominator length differs from the row count");
  require(!m || m->size() == n, "multiplier length differs from the row count");
}

void check_matrix(std::size_t n, std::size_t n_reps, std::span<const double> values) {
  // The product n * n_reps is first checked for overflow so the size test below is exact; with no
  // replicates it is 0.
  require(n_reps == 0 || n <= std::numeric_limits<std::size_t>::max() / n_reps, "matrix size overflows");
  require(values.size() == n * n_reps, "matrix size differs from rows x replicates");
}

void check_cols(std::size_t n, const RepColumns& cols) {
  for (const auto& c : cols) require(c.size() == n, "replicate column length differs from the row count");
}

void check_groups(std::size_t n, std::span<const std::uint32_t> row_domain, OptSpan mask) {
  require(row_domain.size() == n, "group index length differs from the row count");
  require(!mask || mask->size() == n, "mask length differs from the row count");
}

// x is read only for a ratio, so the empty span passed by mean and total gives a pointer that is
// never dereferenced.
Rows rows_of(std::span<const double> y, std::span<const double> x, OptSpan m) {
  return Rows{y.data(), x.data(), m ? m->data() : nullptr};
}

// ---- whole sample ------------------------------------------------------------------------------

template <Est E, bool HasM>
ReplicateEstimates matrix_estimates(const Rows& in, const double* w, const double* values, std::size_t n,
                                    std::size_t n_reps) {
  // One pass over the rows: row i's replicate weights are the contiguous n_reps values starting at
  // i * n_reps, added to the full sums and each replicate's sums in the same step.
  double full_num = 0.0, full_den = 0.0;
  std::vector<double> num(n_reps, 0.0), den(n_reps, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    add_row<E, HasM>(full_num, full_den, in, i, w[i]);
    const double* row = values + i * n_reps;
    for (std::size_t r = 0; r < n_reps; ++r) add_row<E, HasM>(num[r], den[r], in, i, row[r]);
  }
  ReplicateEstimates out;
  out.full = finish<E>(full_num, full_den);
  // num is reused in place as the replicate output.
  for (std::size_t r = 0; r < n_reps; ++r) num[r] = finish<E>(num[r], den[r]);
  out.reps = std::move(num);
  return out;
}

// Task 0 is the full sample, task r + 1 replicate column r; each column whole on one worker.
template <Est E, bool HasM>
ReplicateEstimates column_estimates(const Rows& in, const double* w, const RepColumns& cols, std::size_t n) {
  // Result t follows task t, so all[0] is the full estimate and all[r + 1] is replicate r.
  std::vector<double> all = parallel::ordered_map<double>(cols.size() + 1, [&](std::size_t t) {
    return column_estimate<E, HasM>(in, t == 0 ? w : cols[t - 1].data(), n);
  });
  ReplicateEstimates out;
  out.full = all[0];
  out.reps.assign(all.begin() + 1, all.end());
  return out;
}

template <Est E>
ReplicateEstimates whole_matrix(std::span<const double> y, std::span<const double> x, std::span<const double> w,
                                std::span<const double> values, std::size_t n, std::size_t n_reps, OptSpan m) {
  check_rows(n, y, x, E == Est::Ratio, w, m);
  check_matrix(n, n_reps, values);
  const Rows in = rows_of(y, x, m);
  // The multiplier picks the instance once, so the per-row loop never tests for it.
  return m ? matrix_estimates<E, true>(in, w.data(), values.data(), n, n_reps)
           : matrix_estimates<E, false>(in, w.data(), values.data(), n, n_reps);
}

template <Est E>
ReplicateEstimates whole_cols(std::span<const double> y, std::span<const double> x, std::span<const double> w,
                              const RepColumns& cols, std::size_t n, OptSpan m) {
  check_rows(n, y, x, E == Est::Ratio, w, m);
  check_cols(n, cols);
  const Rows in = rows_of(y, x, m);
  return m ? column_estimates<E, true>(in, w.data(), cols, n) : column_estimates<E, false>(in, w.data(), cols, n);
}

// ---- by group ----------------------------------------------------------------------------------

template <Est E, bool HasM>
DomainReplicateEstimates matrix_groups(const Rows& in, const double* w, const double* values,
                                       const std::uint32_t* rd, std::uint32_t n_domains, std::size_t n,
                                       std::size_t n_reps) {
  // Replicate accumulators are group-major, with group g's n_reps sums starting at g * n_reps.
  // Example: with 3 replicates, group 2, replicate 1 sits at 7.
  std::vector<double> full_num(n_domains, 0.0), full_den(n_domains, 0.0);
  std::vector<double> num(std::size_t{n_domains} * n_reps, 0.0), den(std::size_t{n_domains} * n_reps, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t g = rd[i];
    if (g >= n_domains) continue;  // NULL_CODE: the row's weights are not read
    add_row<E, HasM>(full_num[g], full_den[g], in, i, w[i]);
    const double* row = values + i * n_reps;
    double* gn = num.data() + std::size_t{g} * n_reps;
    double* gd = den.data() + std::size_t{g} * n_reps;
    for (std::size_t r = 0; r < n_reps; ++r) add_row<E, HasM>(gn[r], gd[r], in, i, row[r]);
  }
  DomainReplicateEstimates out;
  out.full.resize(n_domains);
  out.reps.resize(n_domains);
  // Each group is finished on its own, so a group with no rows gets 0 for a total and NaN for a
  // mean or ratio.
  for (std::uint32_t g = 0; g < n_domains; ++g) {
    out.full[g] = finish<E>(full_num[g], full_den[g]);
    auto& reps = out.reps[g];
    reps.resize(n_reps);
    for (std::size_t r = 0; r < n_reps; ++r)
      reps[r] = finish<E>(num[std::size_t{g} * n_reps + r], den[std::size_t{g} * n_reps + r]);
  }
  return out;
}

// Task 0 the full sample, task r + 1 replicate column r, each yielding D group estimates; then
// transposed to the group-major layout of the matrix form.
template <Est E, bool HasM>
DomainReplicateEstimates column_groups(const Rows& in, const double* w, const RepColumns& cols,
                                       const std::uint32_t* rd, std::uint32_t n_domains, std::size_t n) {
  // Each task returns n_domains estimates, giving a table indexed task first.
  auto per_task = parallel::ordered_map<std::vector<double>>(cols.size() + 1, [&](std::size_t t) {
    return column_group_estimates<E, HasM>(in, t == 0 ? w : cols[t - 1].data(), rd, n_domains, n);
  });
  DomainReplicateEstimates out;
  out.full = std::move(per_task[0]);
  // Transposed to group-major, out.reps[g][r] = per_task[r + 1][g], matching the layout of
  // matrix_groups.
  out.reps.assign(n_domains, std::vector<double>(cols.size()));
  for (std::size_t r = 0; r < cols.size(); ++r)
    for (std::uint32_t g = 0; g < n_domains; ++g) out.reps[g][r] = per_task[r + 1][g];
  return out;
}

template <Est E>
DomainReplicateEstimates groups_matrix(std::span<const double> y, std::span<const double> x,
                                       std::span<const double> w, std::span<const double> values,
                                       std::span<const std::uint32_t> row_domain, std::uint32_t n_domains,
                                       std::size_t n, std::size_t n_reps, OptSpan m, OptSpan mask) {
  check_rows(n, y, x, E == Est::Ratio, w, m);
  check_matrix(n, n_reps, values);
  check_groups(n, row_domain, mask);
  // The group accumulators hold n_domains * n_reps entries, so that product is also checked for
  // overflow.
  require(n_reps == 0 || n_domains <= std::numeric_limits<std::size_t>::max() / n_reps, "group accumulators overflow");
  const Rows in = rows_of(y, x, m);
  auto out = m ? matrix_groups<E, true>(in, w.data(), values.data(), row_domain.data(), n_domains, n, n_reps)
               : matrix_groups<E, false>(in, w.data(), values.data(), row_domain.data(), n_domains, n, n_reps);
  // The mask goes only to the row counts; the estimates take every row whose group code is below
  // n_domains.
  out.rows = group_row_counts(row_domain, n_domains, mask);
  return out;
}

template <Est E>
DomainReplicateEstimates groups_cols(std::span<const double> y, std::span<const double> x,
                                     std::span<const double> w, const RepColumns& cols,
                                     std::span<const std::uint32_t> row_domain, std::uint32_t n_domains,
                                     std::size_t n, OptSpan m, OptSpan mask) {
  check_rows(n, y, x, E == Est::Ratio, w, m);
  check_cols(n, cols);
  check_groups(n, row_domain, mask);
  const Rows in = rows_of(y, x, m);
  auto out = m ? column_groups<E, true>(in, w.data(), cols, row_domain.data(), n_domains, n)
               : column_groups<E, false>(in, w.data(), cols, row_domain.data(), n_domains, n);
  // Row counts are taken as in the matrix form.
  out.rows = group_row_counts(row_domain, n_domains, mask);
  return out;
}

}  // namespace

ReplicateEstimates matrix_mean_estimates(std::span<const double> y, std::span<const double> w,
                                         std::span<const double> values, std::size_t n, std::size_t n_reps,
                                         OptSpan m) {
  // Mean and total pass an empty x, which is never read.
  return whole_matrix<Est::Mean>(y, {}, w, values, n, n_reps, m);
}

ReplicateEstimates matrix_mean_estimates_cols(std::span<const double> y, std::span<const double> w,
                                              const RepColumns& cols, std::size_t n, OptSpan m) {
  return whole_cols<Est::Mean>(y, {}, w, cols, n, m);
}

ReplicateEstimates matrix_total_estimates(std::span<const double> y, std::span<const double> w,
                                          std::span<const double> values, std::size_t n, std::size_t n_reps,
                                          OptSpan m) {
  return whole_matrix<Est::Total>(y, {}, w, values, n, n_reps, m);
}

ReplicateEstimates matrix_total_estimates_cols(std::span<const double> y, std::span<const double> w,
                                               const RepColumns& cols, std::size_t n, OptSpan m) {
  return whole_cols<Est::Total>(y, {}, w, cols, n, m);
}

ReplicateEstimates matrix_ratio_estimates(std::span<const double> y, std::span<const double> x,
                                          std::span<const double> w, std::span<const double> values,
                                          std::size_t n, std::size_t n_reps, OptSpan m) {
  return whole_matrix<Est::Ratio>(y, x, w, values, n, n_reps, m);
}

ReplicateEstimates matrix_ratio_estimates_cols(std::span<const double> y, std::span<const double> x,
                                               std::span<const double> w, const RepColumns& cols, std::size_t n,
                                               OptSpan m) {
  return whole_cols<Est::Ratio>(y, x, w, cols, n, m);
}

DomainReplicateEstimates matrix_mean_by_domain(std::span<const double> y, std::span<const double> w,
                                               std::span<const double> values, std::span<const std::uint32_t> row_domain,
                                               std::uint32_t n_domains, std::size_t n, std::size_t n_reps, OptSpan m,
                                               OptSpan mask) {
  // row_domain gives each row's group, with NULL_CODE for none; every span must have n entries.
  return groups_matrix<Est::Mean>(y, {}, w, values, row_domain, n_domains, n, n_reps, m, mask);
}

DomainReplicateEstimates matrix_mean_by_domain_cols(std::span<const double> y, std::span<const double> w,
                                                    const RepColumns& cols, std::span<const std::uint32_t> row_domain,
                                                    std::uint32_t n_domains, std::size_t n, OptSpan m, OptSpan mask) {
  return groups_cols<Est::Mean>(y, {}, w, cols, row_domain, n_domains, n, m, mask);
}

DomainReplicateEstimates matrix_total_by_domain(std::span<const double> y, std::span<const double> w,
                                                std::span<const double> values, std::span<const std::uint32_t> row_domain,
                                                std::uint32_t n_domains, std::size_t n, std::size_t n_reps, OptSpan m,
                                                OptSpan mask) {
  return groups_matrix<Est::Total>(y, {}, w, values, row_domain, n_domains, n, n_reps, m, mask);
}

DomainReplicateEstimates matrix_total_by_domain_cols(std::span<const double> y, std::span<const double> w,
                                                     const RepColumns& cols, std::span<const std::uint32_t> row_domain,
                                                     std::uint32_t n_domains, std::size_t n, OptSpan m, OptSpan mask) {
  return groups_cols<Est::Total>(y, {}, w, cols, row_domain, n_domains, n, m, mask);
}

DomainReplicateEstimates matrix_ratio_by_domain(std::span<const double> y, std::span<const double> x,
                                                std::span<const double> w, std::span<const double> values,
                                                std::span<const std::uint32_t> row_domain, std::uint32_t n_domains,
                                                std::size_t n, std::size_t n_reps, OptSpan m, OptSpan mask) {
  // Only the ratio forms pass x, and only they have its length checked.
  return groups_matrix<Est::Ratio>(y, x, w, values, row_domain, n_domains, n, n_reps, m, mask);
}

DomainReplicateEstimates matrix_ratio_by_domain_cols(std::span<const double> y, std::span<const double> x,
                                                     std::span<const double> w, const RepColumns& cols,
                                                     std::span<const std::uint32_t> row_domain, std::uint32_t n_domains,
                                                     std::size_t n, OptSpan m, OptSpan mask) {
  return groups_cols<Est::Ratio>(y, x, w, cols, row_domain, n_domains, n, m, mask);
}

}  // namespace qel::estimation::replication
