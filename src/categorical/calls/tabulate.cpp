#include "categorical/calls/tabulate.hpp"

#include <cmath>
#include <algorithm>
#include <limits>
#include <span>
#include <optional>
#include <string_view>
#include <vector>

#include <tsl/robin_map.h>

#include "categorical/rao_scott.hpp"
#include "categorical/tabulation.hpp"
#include "categorical/two_sample.hpp"
#include "estimation/basics.hpp"
#include "estimation/null_code.hpp"
#include "estimation/taylor/degrees_of_freedom.hpp"
#include "estimation/taylor/variance.hpp"
#include "estimation/taylor_calls/compute.hpp"
#include "linalg/matrix.hpp"
#include "parallel/memory.hpp"
#include "parallel/parallel.hpp"

namespace qel::categorical::calls {
namespace {

namespace taylor = estimation::taylor;
using estimation::NULL_CODE;
using frame::Column;
using frame::Frame;
using frame::Result;

using estimation::kNaN;
constexpr std::string_view kCellSep = "__by__";

Result<DomainFlags> read_domain(const Frame& data, const std::string& name) {
  QEL_ASSIGN_OR_RETURN(const Column* col, data.column(name));
  QEL_ASSIGN_OR_RETURN(const Column b, frame::strict_cast(*col, frame::DType::of(frame::TypeId::Boolean)));
  QEL_ASSIGN_OR_RETURN(const frame::BoolView v, b.boolean());
  DomainFlags flags(static_cast<std::size_t>(v.length()), 0);
  v.for_each([&](std::int64_t i, bool value, bool present) { flags[static_cast<std::size_t>(i)] = present && value; });
  return flags;
}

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

// The cells of the table test: the row and column levels whose cells' proportions sum to more
// than 0 (keep_occupied_levels), kept row level i and kept column level j at i*C + j, p of
// every cell (0 where no table level is the cell), and the table levels that are cells of the
// test with their cells, in cell order. A table level "{row}__by__{col}" is the cell of the first
// (row, column) pair in row-major order whose label it is.
struct TestCells {
  std::uint32_t rows = 0, cols = 0;
  std::vector<double> p;
  std::vector<std::uint32_t> levels;
  std::vector<std::size_t> at;
};

Result<TestCells> test_cells(const std::vector<std::string>& levels, std::span<const double> est,
                             const std::vector<std::string>& row_levels, const std::vector<std::string>& col_levels) {
  const std::size_t r = row_levels.size(), c = col_levels.size();
  std::size_t m = 0, mm = 0;
  if (__builtin_mul_overflow(r, c, &m) || __builtin_mul_overflow(m, m, &mm) ||
      mm > std::numeric_limits<std::size_t>::max() / sizeof(double))
    return frame::fail(frame::Error::compute("the table test of " + std::to_string(r) + " x " + std::to_string(c) +
                                             " levels is too large"));
  tsl::robin_map<std::string_view, std::uint32_t> row_of, col_of;
  for (std::size_t i = 0; i < r; ++i) row_of.try_emplace(row_levels[i], static_cast<std::uint32_t>(i));
  for (std::size_t j = 0; j < c; ++j) col_of.try_emplace(col_levels[j], static_cast<std::uint32_t>(j));
  // Each level's (row, column) pair: of the splits of its label at a separator into a row and a
  // column level, the one of the first row level.
  struct Cell {
    std::size_t grid;
    std::uint32_t level;
  };
  std::vector<Cell> cells;
  for (std::size_t l = 0; l < levels.size(); ++l) {
    const std::string_view label = levels[l];
    std::size_t best = m;
    for (std::size_t cut = label.find(kCellSep); cut != std::string_view::npos; cut = label.find(kCellSep, cut + 1)) {
      const auto i = row_of.find(label.substr(0, cut));
      const auto j = col_of.find(label.substr(cut + kCellSep.size()));
      if (i != row_of.end() && j != col_of.end()) best = std::min(best, std::size_t{i->second} * c + j->second);
    }
    if (best < m) cells.push_back({best, static_cast<std::uint32_t>(l)});
  }
  std::sort(cells.begin(), cells.end(), [](const Cell& a, const Cell& b) { return a.grid < b.grid; });
  // The row and column sums of the proportions in row-major order; the cells that no level is
  // add +0.0, which leaves a sum unchanged.
  std::vector<double> row(r, 0.0), col(c, 0.0);
  for (const Cell& x : cells) {
    row[x.grid / c] += est[x.level];
    col[x.grid % c] += est[x.level];
  }
  constexpr std::uint32_t kDropped = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> row_at(r, kDropped), col_at(c, kDropped);
  TestCells t;
  for (std::size_t i = 0; i < r; ++i)
    if (row[i] > 0) row_at[i] = t.rows++;
  for (std::size_t j = 0; j < c; ++j)
    if (col[j] > 0) col_at[j] = t.cols++;
  const std::uint64_t df = t.rows < 2 || t.cols < 2 ? 0 : std::uint64_t{t.rows - 1} * (t.cols - 1);
  if (df > kMaxTestDf)
    return frame::fail(frame::Error::compute("the table test of " + std::to_string(t.rows) + " x " +
                                             std::to_string(t.cols) + " levels is too large: its " +
                                             std::to_string(df) + " degrees of freedom exceed the " +
                                             std::to_string(kMaxTestDf) + " it takes"));
  t.p.assign(std::size_t{t.rows} * t.cols, 0.0);
  for (const Cell& x : cells) {
    const std::uint32_t i = row_at[x.grid / c], j = col_at[x.grid % c];
    if (i == kDropped || j == kDropped) continue;
    const std::size_t at = std::size_t{i} * t.cols + j;
    t.p[at] = est[x.level];
    t.levels.push_back(x.level);
    t.at.push_back(at);
  }
  return t;
}

// V of the test: the covariance of the test's levels at their cells, 0 elsewhere.
linalg::Matrix test_covariance(const TestCells& t, const std::vector<std::vector<double>>& cov) {
  const auto m = static_cast<Eigen::Index>(t.p.size());
  linalg::Matrix v = linalg::Matrix::Zero(m, m);
  for (std::size_t a = 0; a < t.at.size(); ++a)
    for (std::size_t b = 0; b < t.at.size(); ++b)
      v(static_cast<Eigen::Index>(t.at[a]), static_cast<Eigen::Index>(t.at[b])) = cov[a][b];
  return v;
}

}  // namespace

Result<std::pair<Frame, Frame>> compute_tabulate(const Frame& data, const TabulateArgs& args) {
  const std::optional<estimation::CalibSweep> sweep = estimation::make_calib(data, args.weight_col, args.calib);
  std::optional<DomainFlags> domain;
  if (args.domain_col) {
    QEL_ASSIGN_OR_RETURN(domain, read_domain(data, *args.domain_col));
  }
  const DomainFlags* mask = domain ? &*domain : nullptr;
  QEL_ASSIGN_OR_RETURN(const frame::Float64View w_in, data.f64(args.weight_col));
  QEL_ASSIGN_OR_RETURN(const estimation::DesignColumns dc, estimation::read_design_columns(data, args.design));
  std::uint64_t n_rows = 0;
  if (mask)
    for (const std::uint8_t f : *mask) n_rows += f;
  else
    n_rows = static_cast<std::uint64_t>(data.height());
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
  parallel::fork_join(
      [&] {
        parallel::fork_join([&] { rows = code_domain_levels(row_view, mask); },
                            [&] {
                              if (col_view) cols = code_domain_levels(*col_view, mask);
                            });
      },
      [&] { design.emplace(dc.build(sweep)); });
  if (col_text)
    cells = code_cells(rows, cols);
  else
    cells = std::move(rows);
  // The weights over the domain: the column itself where it is one chunk without a missing value
  // and there is no domain, else a copy with 0 outside the domain.
  std::optional<Column> w_col;
  const auto dense = w_in.contiguous();
  if (mask != nullptr || !dense) {
    std::vector<double> w = parallel::prefaulted_vector<double>(static_cast<std::size_t>(w_in.length()));
    if (dense) {
      parallel::for_fixed_blocks(w.size(), std::size_t{1} << 16, [&](std::size_t, std::size_t lo, std::size_t hi) {
        for (std::size_t r = lo; r < hi; ++r) w[r] = in_domain(mask, r) ? (*dense)[r] : 0.0;
      });
    } else {
      w_in.for_each([&](std::int64_t i, double v, bool present) {
        const auto r = static_cast<std::size_t>(i);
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
  std::size_t kk = 0, kn = 0;
  if (__builtin_mul_overflow(k, k, &kk) || __builtin_mul_overflow(k, rows_n, &kn) ||
      kk > std::numeric_limits<std::size_t>::max() / sizeof(double) ||
      kn > std::numeric_limits<std::size_t>::max() / sizeof(double))
    return frame::fail(frame::Error::compute("the covariance of " + std::to_string(k) + " levels over " +
                                             std::to_string(rows_n) + " rows is too large"));

  Result<taylor::TaylorDesign>& built = *design;
  LevelEstimates est;
  std::pair<std::uint64_t, std::uint64_t> counts{1, n_rows};
  std::optional<TestCells> test;
  if (built) {
    std::optional<Result<CellProportions>> proportions;
    parallel::fork_join([&] { proportions.emplace(cell_proportions(k, cells.codes, wv, *built)); },
                        [&] { counts = count_strata_psus(*built, n_rows, mask); });
    QEL_ASSIGN_OR_RETURN(const CellProportions p, std::move(*proportions));
    // The test's cells come from the proportions: a test too large is refused before any
    // variance is formed, and only the covariance of its cells is.
    if (col_text) {
      QEL_ASSIGN_OR_RETURN(test, test_cells(cells.levels, p.est, rows.levels, cols.levels));
    }
    std::span<const std::uint32_t> chosen;
    if (test && test->rows >= 2 && test->cols >= 2) chosen = test->levels;
    QEL_ASSIGN_OR_RETURN(est, cell_estimates(p, cells.levels, cells.codes, wv, *built, chosen));
  } else {
    // In the order of their sources: the degrees of freedom (strata and PSU), the levels' weight
    // sum, then the rest of the design, which only the levels' variances need.
    QEL_ASSIGN_OR_RETURN(est.df, taylor::degrees_of_freedom_in_domain(wv, dc.strata, dc.psu, nullptr));
    if (k > 0) {
      double sum = 0.0;
      const std::span<const double> ws = *wv.contiguous();
      for (std::size_t i = 0; i < ws.size(); ++i)
        if (cells.codes[i] != NULL_CODE) sum += ws[i];
      if (sum == 0) return frame::fail(frame::Error::compute("Sum of weights is zero"));
      return frame::fail(std::move(built).error());
    }
  }

  std::vector<double> shown_est = est.est, shown_se = est.se;
  if (args.compute_totals && built) std::tie(shown_est, shown_se) = estimate_totals(k, cells.codes, wv, *built);
  std::vector<std::string> row_label, col_label;
  std::vector<double> cv;
  for (std::size_t l = 0; l < k; ++l) {
    const std::string& level = cells.levels[l];
    const std::size_t cut = col_text ? level.find(kCellSep) : std::string::npos;
    row_label.push_back(cut == std::string::npos ? level : level.substr(0, cut));
    col_label.push_back(cut == std::string::npos ? std::string() : level.substr(cut + kCellSep.size()));
    cv.push_back(shown_est[l] == 0 || std::isnan(shown_est[l]) ? kNaN : std::fabs(shown_se[l] / shown_est[l]));
  }
  std::vector<Column> table;
  table.push_back(frame::string_column("rowvar", row_label));
  table.push_back(frame::string_column("colvar", col_label));
  table.push_back(frame::f64_column("est", std::move(shown_est)));
  table.push_back(frame::f64_column("se", std::move(shown_se)));
  table.push_back(frame::f64_column("cv", std::move(cv)));
  table.push_back(frame::f64_column("deff", est.deff));
  table.push_back(frame::u32_column("df", std::vector<std::uint32_t>(k, est.df)));
  table.push_back(frame::u32_column("n", std::vector<std::uint32_t>(k, n_u32)));
  QEL_ASSIGN_OR_RETURN(Frame table_frame, Frame::make(std::move(table)));

  if (!col_text) return std::pair<Frame, Frame>(std::move(table_frame), test_frame({}, {}, {}, {}, {}));
  if (!test) {
    // Without a design there is no level: nothing to test.
    QEL_ASSIGN_OR_RETURN(test, test_cells({}, {}, rows.levels, cols.levels));
  }
  linalg::Matrix v;
  if (test->rows >= 2 && test->cols >= 2) v = test_covariance(*test, est.cov);
  est.cov = {};
  const RaoScottResult rs = rao_scott(test->p, std::move(v), test->rows, test->cols, n_rows, counts.first, counts.second);
  Frame tests = test_frame({"chisq", "f"}, {rs.x2, rs.f_stat}, {rs.df, rs.d0}, {kNaN, rs.ddf}, {rs.p_chisq, rs.p_f});
  return std::pair<Frame, Frame>(std::move(table_frame), std::move(tests));
}

}  // namespace qel::categorical::calls
