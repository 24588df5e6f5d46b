/*
 * Tabulates one categorical variable, or the cells of a row-by-column pair, under a survey design:
 * each level gets an estimate, standard error, CV, design effect, df and n. With two variables it
 * also gives a Rao–Scott chi-square and F test. Levels are coded while the design is built in
 * parallel. Weights are zeroed outside the domain, and a row with a missing weight is dropped from
 * every level. Estimation and the strata/PSU counts then run side by side. For the test,
 * table_cells lays the estimates into a row-major cell matrix before rao_scott.
 */
#include "categorical/api/tabulate.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include <tsl/robin_map.h>

#include "categorical/rao_scott.hpp"
#include "categorical/tabulation.hpp"
#include "estimation/null_code.hpp"
#include "estimation/basics.hpp"
#include "estimation/taylor/degrees_of_freedom.hpp"
#include "estimation/taylor/variance.hpp"
#include "estimation/taylor_api/compute.hpp"
#include "parallel/memory.hpp"
#include "parallel/parallel.hpp"
#include "categorical/two_sample.hpp"

namespace qel::categorical::api {
namespace {

namespace taylor = estimation::taylor;
using estimation::NULL_CODE;
using frame::Column;
using frame::Frame;
using frame::Result;

using estimation::kNaN;
// Joins a row label and a column label into one cell level, and is searched for again later to
// split the two apart.
constexpr std::string_view kCellSep = "__by__";

// A strict cast to Boolean: a cast failure is returned as an error. Both null and false give 0, so
// rows with a missing domain value fall outside the domain.
Result<DomainFlags> read_domain(const Frame& data, const std::string& name) {
  QEL_ASSIGN_OR_RETURN(const Column* col, data.column(name));
  QEL_ASSIGN_OR_RETURN(const Column b, frame::strict_cast(*col, frame::DType::of(frame::TypeId::Boolean)));
  QEL_ASSIGN_OR_RETURN(const frame::BoolView v, b.boolean());
  DomainFlags flags(static_cast<std::size_t>(v.length()), 0);
  v.for_each([&](std::int64_t i, bool value, bool present) { flags[static_cast<std::size_t>(i)] = present && value; });
  return flags;
}

// Builds one row per statistic. Empty vectors give a zero-row frame that still has all five
// columns, which is what a one-variable tabulation returns.
Frame test_frame(std::vector<std::string> stat, std::vector<double> value, std::vector<double> df,
                 std::vector<double> df2, std::vector<double> p) {
  std::vector<Column> cols;
  cols.push_back(frame::string_column("stat", stat));
  cols.push_back(frame::f64_column("value", std::move(value)));
  cols.push_back(frame::f64_column("df", std::move(df)));
  cols.push_back(frame::f64_column("df2", std::move(df2)));
  cols.push_back(frame::f64_column("p_value", std::move(p)));
  return *Frame::make(std::move(cols));
}

// The cells of the table test: row level i and column level j at i*C + j, from the table's levels
// (labels "{row}__by__{col}"); cells absent from the data keep 0.
Result<TableCells> table_cells(const LevelEstimates& est, const std::vector<std::string>& row_levels,
                               const std::vector<std::string>& col_levels) {
  // Builds the matrix p and v for rao_scott. Example: with row levels {a,b} and column levels
  // {x,y}, the level "b__by__x" lands at index 1*2+0 = 2.
  TableCells t;
  t.rows = static_cast<std::uint32_t>(row_levels.size());
  t.cols = static_cast<std::uint32_t>(col_levels.size());
  std::size_t m = 0, mm = 0;
  // m is the cell count and mm is the count of covariance entries, and mm must fit in bytes. For
  // example, 3 x 4 levels give m = 12 and 144 doubles.
  if (__builtin_mul_overflow(row_levels.size(), col_levels.size(), &m) || __builtin_mul_overflow(m, m, &mm) ||
      mm > std::numeric_limits<std::size_t>::max() / sizeof(double))
    return frame::fail(frame::Error::compute("the table test of " + std::to_string(row_levels.size()) + " x " +
                                             std::to_string(col_levels.size()) + " levels is too large"));
  // try_emplace keeps the first index when two pairs join to the same label.
  tsl::robin_map<std::string, std::size_t> cell_of;
  for (std::size_t i = 0; i < row_levels.size(); ++i)
    for (std::size_t j = 0; j < col_levels.size(); ++j)
      cell_of.try_emplace(row_levels[i] + std::string(kCellSep) + col_levels[j], i * col_levels.size() + j);
  const std::size_t k = est.levels.size();
  // m serves as the sentinel for an estimated level that matches no table cell; such a level is
  // skipped in the copy below.
  std::vector<std::size_t> at(k, m);
  for (std::size_t l = 0; l < k; ++l)
    if (const auto it = cell_of.find(est.levels[l]); it != cell_of.end()) at[l] = it->second;
  t.p.assign(m, 0.0);
  t.v.assign(m, std::vector<double>(m, 0.0));
  // Each matched level copies its estimate, and its covariance with every other matched level,
  // into the cell positions.
  for (std::size_t a = 0; a < k; ++a) {
    if (at[a] == m) continue;
    t.p[at[a]] = est.est[a];
    for (std::size_t b = 0; b < k; ++b)
      if (at[b] != m) t.v[at[a]][at[b]] = est.cov[a][b];
  }
  return t;
}

}  // namespace

// Order of steps: read the inputs, code the levels alongside the design, build the domain weights,
// guard the sizes, estimate, build the table frame, then run the test when there is a column
// variable.
Result<std::pair<Frame, Frame>> compute_tabulate(const Frame& data, const TabulateArgs& args) {
  const std::optional<estimation::CalibSweep> sweep = estimation::make_calib(data, args.weight_col, args.calib);
  std::optional<DomainFlags> domain;
  if (args.domain_col) {
    QEL_ASSIGN_OR_RETURN(domain, read_domain(data, *args.domain_col));
  }
  // A null mask means every row is in the domain.
  const DomainFlags* mask = domain ? &*domain : nullptr;
  QEL_ASSIGN_OR_RETURN(const frame::Float64View w_in, data.f64(args.weight_col));
  QEL_ASSIGN_OR_RETURN(const DesignColumns dc, read_design_columns(data, args.design));
  // n_rows is the domain's row count, or the frame height when there is no domain. It fills the n
  // column and is passed to rao_scott.
  std::uint64_t n_rows = 0;
  if (mask)
    for (const std::uint8_t f : *mask) n_rows += f;
  else
    n_rows = static_cast<std::uint64_t>(data.height());
  // Fails when the row count does not fit the UInt32 n column.
  QEL_ASSIGN_OR_RETURN(const std::uint32_t n_u32, estimation::rows_as_u32(static_cast<std::int64_t>(n_rows)));
  QEL_ASSIGN_OR_RETURN(const Column row_text, column_as_text(data, args.rowvar_col));
  QEL_ASSIGN_OR_RETURN(const frame::StringView row_view, row_text.str());
  std::optional<Column> col_text;
  if (args.colvar_col) {
    QEL_ASSIGN_OR_RETURN(col_text, column_as_text(data, *args.colvar_col));
  }

  // Level codes over the domain; a row of missing weight is left out of every level. The row and
  // column codes side by side, and meanwhile the design (its errors come after the checks below).
  std::optional<Result<taylor::TaylorDesign>> design;
  CodedLevels rows, cols, cells;
  std::optional<frame::StringView> col_view;
  if (col_text) {
    QEL_ASSIGN_OR_RETURN(col_view, col_text->str());
  }
  // The nested fork_join codes the row and column variables concurrently, and both run
  // concurrently with the design build.
  parallel::fork_join(
      [&] {
        parallel::fork_join([&] { rows = code_domain_levels(row_view, mask); },
                            [&] {
                              if (col_view) cols = code_domain_levels(*col_view, mask);
                            });
      },
      [&] { design.emplace(dc.build(sweep)); });
  // Without a column variable, the cells are the row levels themselves, so rows is moved from and
  // only used again when col_text is set.
  if (col_text)
    cells = code_cells(rows, cols);
  else
    cells = std::move(rows);
  // The weights over the domain: the column itself where it is one chunk without a missing value
  // and there is no domain, else a copy with 0 outside the domain.
  std::optional<Column> w_col;
  const auto dense = w_in.contiguous();
  // A copy is needed whenever there is a domain or the weights are not one null-free chunk;
  // otherwise the original column is used unchanged.
  if (mask != nullptr || !dense) {
    std::vector<double> w = parallel::prefaulted_vector<double>(static_cast<std::size_t>(w_in.length()));
    if (dense) {
      // The copy is filled in parallel, in blocks of 65536 rows, with 0 for each row outside the
      // domain.
      parallel::for_fixed_blocks(w.size(), std::size_t{1} << 16, [&](std::size_t, std::size_t lo, std::size_t hi) {
        for (std::size_t r = lo; r < hi; ++r) w[r] = in_domain(mask, r) ? (*dense)[r] : 0.0;
      });
    } else {
      w_in.for_each([&](std::int64_t i, double v, bool present) {
        const auto r = static_cast<std::size_t>(i);
        // A missing weight removes the row from every level by nulling its cell code.
        if (!present)
          cells.codes[r] = NULL_CODE;
        else if (in_domain(mask, r))
          w[r] = v;
      });
    }
    w_col = frame::f64_column(args.weight_col, std::move(w));
  }
  const frame::Float64View wv = w_col ? *w_col->f64() : w_in;
  const std::size_t k = cells.levels.size();
  // K levels over n rows keep K score vectors of n values and a K x K covariance.
  const auto rows_n = static_cast<std::size_t>(wv.length());
  // For example, k = 10 levels over 1,000,000 rows need 100 covariance doubles and 10,000,000
  // score doubles; both products must fit in bytes.
  std::size_t kk = 0, kn = 0;
  if (__builtin_mul_overflow(k, k, &kk) || __builtin_mul_overflow(k, rows_n, &kn) ||
      kk > std::numeric_limits<std::size_t>::max() / sizeof(double) ||
      kn > std::numeric_limits<std::size_t>::max() / sizeof(double))
    return frame::fail(frame::Error::compute("the covariance of " + std::to_string(k) + " levels over " +
                                             std::to_string(rows_n) + " rows is too large"));

  Result<taylor::TaylorDesign>& built = *design;
  LevelEstimates est;
  // These counts stay {1, n_rows} when the design fails to build.
  std::pair<std::uint64_t, std::uint64_t> counts{1, n_rows};
  if (built) {
    std::optional<Result<LevelEstimates>> estimated;
    // The estimates and the strata/PSU counts both read the built design and run side by side.
    parallel::fork_join([&] { estimated.emplace(estimate_proportions(cells.levels, cells.codes, wv, *built)); },
                        [&] { counts = count_strata_psus(*built, n_rows, mask); });
    QEL_ASSIGN_OR_RETURN(est, std::move(*estimated));
  } else {
    // In the order of their sources: the degrees of freedom (strata and PSU), the levels' weight
    // sum, then the rest of the design, which only the levels' variances need.
    QEL_ASSIGN_OR_RETURN(est.df, taylor::degrees_of_freedom_in_domain(wv, dc.strata, dc.psu, nullptr));
    // With no level there is nothing whose variance needs the design, so its error is dropped and
    // an empty table results.
    if (k > 0) {
      double sum = 0.0;
      // wv is contiguous here: it is either the copy made above or the original column, which is
      // only kept when it is dense.
      const std::span<const double> ws = *wv.contiguous();
      for (std::size_t i = 0; i < ws.size(); ++i)
        if (cells.codes[i] != NULL_CODE) sum += ws[i];
      if (sum == 0) return frame::fail(frame::Error::compute("Sum of weights is zero"));
      return frame::fail(std::move(built).error());
    }
  }

  std::vector<double> shown_est = est.est, shown_se = est.se;
  // Totals replace the shown estimates only when they are asked for and the design was built.
  if (args.compute_totals && built) std::tie(shown_est, shown_se) = estimate_totals(k, cells.codes, wv, *built);
  std::vector<std::string> row_label, col_label;
  std::vector<double> cv;
  for (std::size_t l = 0; l < k; ++l) {
    const std::string& level = cells.levels[l];
    // Labels are split only when there is a column variable; otherwise colvar is empty text.
    const std::size_t cut = col_text ? level.find(kCellSep) : std::string::npos;
    row_label.push_back(cut == std::string::npos ? level : level.substr(0, cut));
    col_label.push_back(cut == std::string::npos ? std::string() : level.substr(cut + kCellSep.size()));
    // The CV is |se/est|, and NaN when est is 0 or NaN. For example, est 0.25 and se 0.05 give
    // 0.2.
    cv.push_back(shown_est[l] == 0 || std::isnan(shown_est[l]) ? kNaN : std::fabs(shown_se[l] / shown_est[l]));
  }
  std::vector<Column> table;
  table.push_back(frame::string_column("rowvar", row_label));
  table.push_back(frame::string_column("colvar", col_label));
  table.push_back(frame::f64_column("est", std::move(shown_est)));
  table.push_back(frame::f64_column("se", std::move(shown_se)));
  table.push_back(frame::f64_column("cv", std::move(cv)));
  table.push_back(frame::f64_column("deff", est.deff));
  // The df and n columns repeat one value over all k rows.
  table.push_back(frame::u32_column("df", std::vector<std::uint32_t>(k, est.df)));
  table.push_back(frame::u32_column("n", std::vector<std::uint32_t>(k, n_u32)));
  QEL_ASSIGN_OR_RETURN(Frame table_frame, Frame::make(std::move(table)));

  if (!col_text) return std::pair<Frame, Frame>(std::move(table_frame), test_frame({}, {}, {}, {}, {}));
  if (!built) est.levels.clear();  // no level: nothing to test
  QEL_ASSIGN_OR_RETURN(const TableCells all, table_cells(est, rows.levels, cols.levels));
  // rao_scott receives the cell table as narrowed by keep_occupied_levels, together with its row
  // and column counts.
  const TableCells t = keep_occupied_levels(all);
  const RaoScottResult rs = rao_scott(t.p, t.v, t.rows, t.cols, n_rows, counts.first, counts.second);
  // The chisq row has df only, with NaN in df2; the F row carries its numerator and denominator
  // degrees of freedom.
  Frame tests = test_frame({"chisq", "f"}, {rs.x2, rs.f_stat}, {rs.df, rs.d0}, {kNaN, rs.ddf}, {rs.p_chisq, rs.p_f});
  return std::pair<Frame, Frame>(std::move(table_frame), std::move(tests));
}

}  // namespace qel::categorical::api
