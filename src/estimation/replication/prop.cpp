/*
 * Computes replicate-weight proportions of a categorical column (int64 or text): for each level,
 * the weighted share of rows in that level under the full-sample weight and under each replicate
 * weight, for the whole sample or per group. code_of turns the column into sorted levels plus one
 * level code per row, and skip_zero_multipliers drops rows whose multiplier is 0.0. The matrix
 * form then reads the row-major replicate matrix in one pass (matrix_shares, group_shares). The
 * column form runs one parallel::ordered_map task per weight column (column_shares,
 * column_group_shares) and transposes the results. A share is numerator / denominator when the
 * denominator is > 0, otherwise NaN; length mismatches throw std::logic_error and unallocatable
 * accumulator sizes throw std::bad_alloc.
 */
#include "estimation/replication/prop.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <numeric>
#include <stdexcept>
#include <string_view>

#include <tsl/robin_map.h>

#include "estimation/basics.hpp"
#include "estimation/null_code.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::replication {
namespace {

// Every length and size check in this file goes through here, so each mismatch surfaces as
// std::logic_error with the kernel prefix.
void require(bool ok, const char* what) {
  if (!ok) throw std::logic_error(std::string("proportion kernel: ") + what);
}

// The sorted levels and, per row, the position of its category among them (NULL_CODE where the
// category is missing, or where the row is left out of the sums).
template <class Level>
struct Coded {
  // Distinct present values in ascending order; a row's code is an index into this vector.
  std::vector<Level> levels;
  // One entry per row: its level index, or NULL_CODE.
  std::vector<std::uint32_t> codes;
};

// One pass numbers the distinct values in order of first appearance (one hash lookup per row,
// none where a row repeats the previous row's value, as sorted or clustered data do); sorting
// the distinct values then renumbers the rows. Texts are keyed by views into the column's own
// buffers and copied once per level.
template <class Level, class Key, class View>
Coded<Level> code_levels(const View& view, std::size_t n) {
  // Testing the sign first keeps a negative length from being cast to a huge size_t that could
  // equal n.
  require(view.length() >= 0 && static_cast<std::size_t>(view.length()) == n,
          "category length differs from the row count");
  // Distinct values never outnumber rows, so this bound also keeps every first-appearance number
  // within uint32.
  require(n <= std::numeric_limits<std::uint32_t>::max(), "more rows than level codes");
  Coded<Level> out;
  // Rows the view reports as not present are never written and keep NULL_CODE.
  out.codes.assign(n, NULL_CODE);
  tsl::robin_map<Key, std::uint32_t> seen;
  std::vector<Key> first;
  Key last{};
  // NULL_CODE here means no present row has been seen yet, so the default-constructed `last` is
  // never taken as a real previous value.
  std::uint32_t last_code = NULL_CODE;
  view.for_each([&](std::int64_t row, Key v, bool present) {
    if (!present) return;
    // Example 7, 7, 5, 7: the second 7 reuses code 0 with no lookup; 5 gets code 1; the last 7 is
    // looked up, is not fresh, and gets 0 again. Missing rows return early and do not reset
    // `last`, so a run split by a missing row still skips the lookup.
    if (last_code == NULL_CODE || v != last) {
      // try_emplace inserts only unseen values, and the next first-appearance number is the
      // current size of `first`.
      auto [it, fresh] = seen.try_emplace(v, static_cast<std::uint32_t>(first.size()));
      if (fresh) first.push_back(v);
      last_code = it->second;
      last = v;
    }
    out.codes[static_cast<std::size_t>(row)] = last_code;
  });
  // Integers compare by value; views compare as unsigned bytes (char_traits<char>), which is
  // the order std::string gives taylor_prop's levels. The values are distinct.
  std::vector<std::uint32_t> order(first.size());
  // order lists the first-appearance numbers sorted by their values.
  std::iota(order.begin(), order.end(), 0u);
  // Continuing the example, first = [7, 5], so order = [1, 0].
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return first[a] < first[b]; });
  std::vector<std::uint32_t> rank(first.size());
  out.levels.reserve(first.size());
  for (std::uint32_t p = 0; p < order.size(); ++p) {
    // rank maps a first-appearance number to its sorted position: rank[1] = 0 and rank[0] = 1, so
    // levels become [5, 7].
    rank[order[p]] = p;
    // For text, this builds a std::string from the view, which is the one copy per level.
    out.levels.emplace_back(first[order[p]]);
  }
  // Rows with a value are renumbered to sorted positions; NULL_CODE rows stay as they are.
  for (std::uint32_t& c : out.codes)
    if (c != NULL_CODE) c = rank[c];
  return out;
}

// Integer columns are keyed by the value itself.
Coded<std::int64_t> code_of(const frame::Int64View& v, std::size_t n) {
  return code_levels<std::int64_t, std::int64_t>(v, n);
}
// Text columns are keyed by std::string_view, and levels are owned std::string copies.
Coded<std::string> code_of(const frame::StringView& v, std::size_t n) {
  return code_levels<std::string, std::string_view>(v, n);
}

void check_rows(std::size_t n, std::span<const double> w, OptSpan m) {
  require(w.size() == n, "weight length differs from the row count");
  // The multiplier is optional; when it is present it must match the row count.
  require(!m || m->size() == n, "multiplier length differs from the row count");
}

void check_matrix(std::size_t n, std::size_t n_reps, std::span<const double> values) {
  // Rules out wraparound in n * n_reps before the size comparison; with zero replicates the matrix
  // must be empty.
  require(n_reps == 0 || n <= std::numeric_limits<std::size_t>::max() / n_reps, "matrix size overflows");
  require(values.size() == n * n_reps, "matrix size differs from rows x replicates");
}

// A row with multiplier 0.0 adds nothing to any sum: it leaves the sums (its level stays).
void skip_zero_multipliers(std::vector<std::uint32_t>& codes, OptSpan m) {
  // Without multipliers, no row is skipped.
  if (!m) return;
  // Coding has already run, so a level whose rows all have multiplier 0.0 stays in levels and gets
  // share 0 or NaN. A NaN multiplier is not == 0.0, so that row stays in and carries NaN into the
  // sums.
  for (std::size_t i = 0; i < codes.size(); ++i)
    if ((*m)[i] == 0.0) codes[i] = NULL_CODE;
}

// Also yields NaN for a negative or NaN denominator, because neither compares > 0.
inline double share(double num, double den) { return den > 0.0 ? num / den : kNaN; }

// ---- whole sample ------------------------------------------------------------------------------

// The K shares under one weight column: K numerators and the denominator in one pass.
template <bool HasM>
std::vector<double> column_shares(const std::uint32_t* codes, const double* wt, const double* m, std::size_t n,
                                  std::size_t k) {
  // The K numerators, which are later overwritten in place by the shares.
  std::vector<double> acc(k, 0.0);
  double* num = acc.data();
  double den = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t c = codes[i];
    // Rows without a category, or skipped for a zero multiplier, add to neither the numerator nor
    // the denominator.
    if (c == NULL_CODE) continue;
    double u = wt[i];
    if constexpr (HasM) u = m[i] * wt[i];
    // Example without m: codes [0, 1, 0] and weights [1, 2, 3] give num = [4, 2] and den = 6, so
    // the shares are [0.667, 0.333].
    num[c] += u;
    den += u;
  }
  for (double& v : acc) v = share(v, den);
  return acc;
}

template <bool HasM>
void matrix_shares(const std::uint32_t* codes, const double* w, const double* m, const double* values,
                   std::size_t n, std::size_t n_reps, std::size_t k, std::vector<double>& est,
                   std::vector<std::vector<double>>& reps) {
  // rnum is level-major: the replicate-r numerator of level l sits at l * R + r, and rden holds
  // one denominator per replicate.
  std::vector<double> num(k, 0.0), rnum(k * n_reps, 0.0), rden(n_reps, 0.0);
  double den = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t c = codes[i];
    if (c == NULL_CODE) continue;
    double u = w[i];
    if constexpr (HasM) u = m[i] * w[i];
    num[c] += u;
    den += u;
    // Row i's R replicate weights are contiguous at i * R in the row-major matrix.
    const double* row = values + i * n_reps;
    double* acc = rnum.data() + std::size_t{c} * n_reps;
    for (std::size_t r = 0; r < n_reps; ++r) {
      double a = row[r];
      // The multiplier scales every replicate weight of the row, just as it scales the full-sample
      // weight.
      if constexpr (HasM) a = m[i] * row[r];
      acc[r] += a;
      rden[r] += a;
    }
  }
  est.resize(k);
  // reps[l][r] is the share of level l under replicate r.
  reps.assign(k, std::vector<double>(n_reps));
  for (std::size_t l = 0; l < k; ++l) {
    est[l] = share(num[l], den);
    for (std::size_t r = 0; r < n_reps; ++r) reps[l][r] = share(rnum[l * n_reps + r], rden[r]);
  }
}

// Shared by the int64 and text entry points. Choosing the template on m once means the inner loops
// carry no per-row multiplier test.
template <class Level, class View>
PropEstimates<Level> whole_matrix(const View& values, std::span<const double> w, std::span<const double> rep_values,
                                  std::size_t n, std::size_t n_reps, OptSpan m) {
  check_rows(n, w, m);
  check_matrix(n, n_reps, rep_values);
  Coded<Level> coded = code_of(values, n);
  // Must follow coding so that zero-multiplier rows lose their sums but keep their levels.
  skip_zero_multipliers(coded.codes, m);
  PropEstimates<Level> out;
  const std::size_t k = coded.levels.size();
  if (m)
    matrix_shares<true>(coded.codes.data(), w.data(), m->data(), rep_values.data(), n, n_reps, k, out.est, out.reps);
  else
    matrix_shares<false>(coded.codes.data(), w.data(), nullptr, rep_values.data(), n, n_reps, k, out.est, out.reps);
  // Levels are moved out last because est and reps are already sized from k.
  out.levels = std::move(coded.levels);
  return out;
}

// Task 0 is the full sample, task r + 1 replicate column r, each on its own K + 1 accumulators
// over the shared level codes; the per-replicate vectors are then transposed to per level.
template <class Level, class View>
PropEstimates<Level> whole_cols(const View& values, std::span<const double> w, const RepColumns& cols,
                                std::size_t n, OptSpan m) {
  check_rows(n, w, m);
  // Each replicate column is read in place and must have one weight per row.
  for (const auto& c : cols) require(c.size() == n, "replicate column length differs from the row count");
  Coded<Level> coded = code_of(values, n);
  skip_zero_multipliers(coded.codes, m);
  const std::size_t k = coded.levels.size();
  const std::uint32_t* codes = coded.codes.data();
  const double* mp = m ? m->data() : nullptr;
  // Tasks share the read-only codes and multipliers, and each returns its own vector. Results are
  // indexed by task, so per_task[0] is the full sample.
  auto per_task = parallel::ordered_map<std::vector<double>>(cols.size() + 1, [&](std::size_t t) {
    const double* wt = t == 0 ? w.data() : cols[t - 1].data();
    return mp != nullptr ? column_shares<true>(codes, wt, mp, n, k) : column_shares<false>(codes, wt, mp, n, k);
  });
  PropEstimates<Level> out;
  out.est = std::move(per_task[0]);
  out.reps.assign(k, std::vector<double>(cols.size()));
  for (std::size_t r = 0; r < cols.size(); ++r)
    for (std::size_t l = 0; l < k; ++l) out.reps[l][r] = per_task[r + 1][l];
  out.levels = std::move(coded.levels);
  return out;
}

// ---- by group ----------------------------------------------------------------------------------

template <bool HasM, class Level>
void group_shares(const std::uint32_t* codes, const std::uint32_t* rd, std::uint32_t n_domains, const double* w,
                  const double* m, const double* values, std::size_t n, std::size_t n_reps, std::size_t k,
                  GroupedPropEstimates<Level>& out) {
  const std::size_t d = n_domains;
  // num[g * K + l], den[g], rnum[(g * K + l) * R + r] and rden[g * R + r].
  std::vector<double> num(d * k, 0.0), den(d, 0.0), rnum(d * k * n_reps, 0.0), rden(d * n_reps, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t g = rd[i];
    // Any group index >= n_domains is skipped, not only NULL_CODE.
    if (g >= n_domains) continue;  // NULL_CODE: the row's weights are not read
    const std::uint32_t c = codes[i];
    if (c == NULL_CODE) continue;
    double u = w[i];
    if constexpr (HasM) u = m[i] * w[i];
    // The (group, level) cell, so that the numerators of all groups share one flat array.
    const std::size_t cell = std::size_t{g} * k + c;
    num[cell] += u;
    den[g] += u;
    const double* row = values + i * n_reps;
    double* acc = rnum.data() + cell * n_reps;
    // Each group's R replicate denominators.
    double* gd = rden.data() + std::size_t{g} * n_reps;
    for (std::size_t r = 0; r < n_reps; ++r) {
      double a = row[r];
      if constexpr (HasM) a = m[i] * row[r];
      acc[r] += a;
      gd[r] += a;
    }
  }
  out.est.assign(d, std::vector<double>(k));
  // reps[g][l][r] is the share of level l in group g under replicate r.
  out.reps.assign(d, std::vector<std::vector<double>>(k, std::vector<double>(n_reps)));
  for (std::size_t g = 0; g < d; ++g)
    for (std::size_t l = 0; l < k; ++l) {
      const std::size_t cell = g * k + l;
      out.est[g][l] = share(num[cell], den[g]);
      for (std::size_t r = 0; r < n_reps; ++r)
        out.reps[g][l][r] = share(rnum[cell * n_reps + r], rden[g * n_reps + r]);
    }
}

// The D x K shares under one weight column (group-major), from every row's cell g * K + l
// (NULL_CODE: in no group, or without a category) and each cell's group: every cell's numerator
// and every group's denominator in one pass.
template <bool HasM>
std::vector<double> column_group_shares(const std::uint32_t* cells, const std::uint32_t* group_of,
                                        std::uint32_t n_domains, const double* wt, const double* m, std::size_t n,
                                        std::size_t k) {
  const std::size_t d = n_domains;
  // num is indexed by cell and den by group; both are reset for each weight column.
  std::vector<double> acc(d * k, 0.0), den_acc(d, 0.0);
  double* num = acc.data();
  double* den = den_acc.data();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t cell = cells[i];
    if (cell == NULL_CODE) continue;
    double u = wt[i];
    if constexpr (HasM) u = m[i] * wt[i];
    num[cell] += u;
    // group_of gives the cell's group, so the loop needs no separate group-index stream.
    den[group_of[cell]] += u;
  }
  for (std::size_t g = 0; g < d; ++g)
    for (std::size_t l = 0; l < k; ++l) num[g * k + l] = share(num[g * k + l], den[g]);
  return acc;
}

// The coded levels checked against the sizes the accumulators need.
template <class Level, class View>
Coded<Level> code_for_groups(const View& values, std::size_t n, std::uint32_t n_domains, std::size_t n_reps,
                             OptSpan m) {
  Coded<Level> coded = code_of(values, n);
  skip_zero_multipliers(coded.codes, m);
  // Accumulators too many to be counted in a size cannot be allocated either.
  std::size_t cells = 0, rep_cells = 0;
  // Checks D * K cells, D * K * R replicate cells and their byte size; an overflow in any of them
  // throws bad_alloc, as the allocation would.
  if (__builtin_mul_overflow(std::size_t{n_domains}, coded.levels.size(), &cells) ||
      __builtin_mul_overflow(cells, n_reps, &rep_cells) ||
      rep_cells > std::numeric_limits<std::size_t>::max() / sizeof(double))
    throw std::bad_alloc();
  return coded;
}

template <class Level, class View>
GroupedPropEstimates<Level> groups_matrix(const View& values, std::span<const double> w,
                                          std::span<const double> rep_values,
                                          std::span<const std::uint32_t> row_domain, std::uint32_t n_domains,
                                          std::size_t n, std::size_t n_reps, OptSpan m, OptSpan mask) {
  check_rows(n, w, m);
  check_matrix(n, n_reps, rep_values);
  require(row_domain.size() == n, "group index length differs from the row count");
  require(!mask || mask->size() == n, "mask length differs from the row count");
  // Coding, zero-multiplier skipping and the size check happen before any accumulator is built.
  Coded<Level> coded = code_for_groups<Level>(values, n, n_domains, n_reps, m);
  const std::size_t k = coded.levels.size();
  GroupedPropEstimates<Level> out;
  if (m)
    group_shares<true>(coded.codes.data(), row_domain.data(), n_domains, w.data(), m->data(), rep_values.data(), n,
                       n_reps, k, out);
  else
    group_shares<false>(coded.codes.data(), row_domain.data(), n_domains, w.data(), nullptr, rep_values.data(), n,
                        n_reps, k, out);
  // Counts come only from the group index and mask, so rows without a category or with multiplier
  // 0.0 are still counted.
  out.counts = group_row_counts(row_domain, n_domains, mask);
  out.levels = std::move(coded.levels);
  return out;
}

// Task 0 the full sample, task r + 1 replicate column r, each with its own D x K + D accumulators
// over the shared level codes; then laid out group-major as the matrix form.
template <class Level, class View>
GroupedPropEstimates<Level> groups_cols(const View& values, std::span<const double> w, const RepColumns& cols,
                                        std::span<const std::uint32_t> row_domain, std::uint32_t n_domains,
                                        std::size_t n, OptSpan m, OptSpan mask) {
  check_rows(n, w, m);
  for (const auto& c : cols) require(c.size() == n, "replicate column length differs from the row count");
  require(row_domain.size() == n, "group index length differs from the row count");
  require(!mask || mask->size() == n, "mask length differs from the row count");
  // The number of replicate columns plays the role of R in the size check.
  Coded<Level> coded = code_for_groups<Level>(values, n, n_domains, cols.size(), m);
  const std::size_t k = coded.levels.size(), d = n_domains;
  // One code per row for the (group, level) cell, so that each pass reads one code stream. More
  // cells than codes could not have their accumulators allocated either.
  if (d * k >= NULL_CODE) throw std::bad_alloc();
  std::vector<std::uint32_t> cells(n, NULL_CODE);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t g = row_domain[i], c = coded.codes[i];
    // Example with K = 3: group 2 and level 1 give cell 7, and group_of[7] = 7 / 3 = 2.
    if (g < n_domains && c != NULL_CODE) cells[i] = static_cast<std::uint32_t>(g * k + c);
  }
  std::vector<std::uint32_t> group_of(d * k);
  for (std::size_t cell = 0; cell < d * k; ++cell) group_of[cell] = static_cast<std::uint32_t>(cell / k);
  const double* mp = m ? m->data() : nullptr;
  // As in whole_cols, task 0 uses the full-sample weights and task r + 1 uses replicate column r;
  // all tasks share cells and group_of.
  auto per_task = parallel::ordered_map<std::vector<double>>(cols.size() + 1, [&](std::size_t t) {
    const double* wt = t == 0 ? w.data() : cols[t - 1].data();
    return mp != nullptr ? column_group_shares<true>(cells.data(), group_of.data(), n_domains, wt, mp, n, k)
                         : column_group_shares<false>(cells.data(), group_of.data(), n_domains, wt, mp, n, k);
  });
  GroupedPropEstimates<Level> out;
  out.est.assign(d, std::vector<double>(k));
  out.reps.assign(d, std::vector<std::vector<double>>(k, std::vector<double>(cols.size())));
  for (std::size_t g = 0; g < d; ++g)
    for (std::size_t l = 0; l < k; ++l) {
      out.est[g][l] = per_task[0][g * k + l];
      // Cell g * K + l of task r + 1 becomes reps[g][l][r], the same layout as group_shares.
      for (std::size_t r = 0; r < cols.size(); ++r) out.reps[g][l][r] = per_task[r + 1][g * k + l];
    }
  out.counts = group_row_counts(row_domain, n_domains, mask);
  out.levels = std::move(coded.levels);
  return out;
}

}  // namespace

// Integer column, row-major replicate matrix.
PropEstimates<std::int64_t> matrix_prop_estimates(const frame::Int64View& values, std::span<const double> w,
                                                  std::span<const double> rep_values, std::size_t n,
                                                  std::size_t n_reps, OptSpan m) {
  return whole_matrix<std::int64_t>(values, w, rep_values, n, n_reps, m);
}

// Integer column, replicate columns read in place.
PropEstimates<std::int64_t> matrix_prop_estimates_cols(const frame::Int64View& values, std::span<const double> w,
                                                       const RepColumns& cols, std::size_t n, OptSpan m) {
  return whole_cols<std::int64_t>(values, w, cols, n, m);
}

// Text column, row-major matrix; levels are sorted as unsigned bytes.
PropEstimates<std::string> matrix_prop_estimates_str(const frame::StringView& values, std::span<const double> w,
                                                     std::span<const double> rep_values, std::size_t n,
                                                     std::size_t n_reps, OptSpan m) {
  return whole_matrix<std::string>(values, w, rep_values, n, n_reps, m);
}

// Text column, replicate columns read in place.
PropEstimates<std::string> matrix_prop_estimates_str_cols(const frame::StringView& values,
                                                          std::span<const double> w, const RepColumns& cols,
                                                          std::size_t n, OptSpan m) {
  return whole_cols<std::string>(values, w, cols, n, m);
}

// Integer column by group; counts honour the optional mask.
GroupedPropEstimates<std::int64_t> matrix_prop_by_domain(const frame::Int64View& values, std::span<const double> w,
                                                         std::span<const double> rep_values,
                                                         std::span<const std::uint32_t> row_domain,
                                                         std::uint32_t n_domains, std::size_t n, std::size_t n_reps,
                                                         OptSpan m, OptSpan mask) {
  return groups_matrix<std::int64_t>(values, w, rep_values, row_domain, n_domains, n, n_reps, m, mask);
}

// Text column by group with the row-major matrix.
GroupedPropEstimates<std::string> matrix_prop_by_domain_str(const frame::StringView& values,
                                                            std::span<const double> w,
                                                            std::span<const double> rep_values,
                                                            std::span<const std::uint32_t> row_domain,
                                                            std::uint32_t n_domains, std::size_t n,
                                                            std::size_t n_reps, OptSpan m, OptSpan mask) {
  return groups_matrix<std::string>(values, w, rep_values, row_domain, n_domains, n, n_reps, m, mask);
}


// Integer column by group, one parallel task per weight column.
GroupedPropEstimates<std::int64_t> matrix_prop_by_domain_cols(const frame::Int64View& values,
                                                              std::span<const double> w, const RepColumns& cols,
                                                              std::span<const std::uint32_t> row_domain,
                                                              std::uint32_t n_domains, std::size_t n, OptSpan m,
                                                              OptSpan mask) {
  return groups_cols<std::int64_t>(values, w, cols, row_domain, n_domains, n, m, mask);
}

// Text column by group, one parallel task per weight column.
GroupedPropEstimates<std::string> matrix_prop_by_domain_str_cols(const frame::StringView& values,
                                                                 std::span<const double> w, const RepColumns& cols,
                                                                 std::span<const std::uint32_t> row_domain,
                                                                 std::uint32_t n_domains, std::size_t n, OptSpan m,
                                                                 OptSpan mask) {
  return groups_cols<std::string>(values, w, cols, row_domain, n_domains, n, m, mask);
}

}  // namespace qel::estimation::replication
