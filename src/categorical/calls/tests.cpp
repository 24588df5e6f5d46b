/*
 * Runs survey t-tests and rank tests, either once on the whole frame or once per level of a
 * by-column, and stacks the results into one frame. compute_qelttest and compute_qelranktest each
 * hand compute_by_groups a single-frame test and a LevelTests factory. compute_by_groups codes the
 * by-column while the factory reads the columns and design the levels share, then builds a
 * LevelPlan that lays them out in level order and yields a LevelTest run on each level's
 * contiguous row range. A level the LevelTest does not run falls back to the single-frame test on
 * a copy of the frame with an added column marking that level's rows. Rows are collected in level
 * order, each labelled with its level, and the first failure ends the call.
 */
#include "categorical/calls/tests.hpp"

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

#include "categorical/by_levels.hpp"
#include "categorical/calls/result_rows.hpp"
#include "categorical/ranktest.hpp"
#include "categorical/ttest.hpp"
#include "categorical/two_sample.hpp"
#include "estimation/basics.hpp"
#include "estimation/strings.hpp"
#include "estimation/taylor/degrees_of_freedom.hpp"
#include "estimation/taylor/flat_values.hpp"
#include "estimation/taylor_calls/levels.hpp"
#include "parallel/memory.hpp"
#include "parallel/parallel.hpp"

namespace qel::categorical::calls {
namespace {

using frame::Column;
using frame::Error;
using frame::Frame;
using frame::Result;

// The leading columns of a rank test's row: type, method, y, group.
ResultRow rank_row(std::string_view type, std::string_view method, const RankTestArgs& args) {
  ResultRow row;
  // Both rank rows start with these four cells, so two-sample and k-sample results share their
  // leading columns.
  row.text("type", type).text("method", method).text("y", args.y_col).text("group", args.group_col);
  return row;
}

// The one-sample row has no group or level columns, so its layout differs from the two-sample
// row's.
ResultRow one_sample_row(const TTestArgs& args, const TTestOneResult& r) {
  return ResultRow{}
      .text("type", "one-sample")
      .text("y", args.y_col)
      .num("estimate", r.estimate)
      .num("diff", r.diff)
      .num("se", r.se)
      .num("t", r.t)
      .num("df", r.df)
      .num("p_value", r.p_value)
      .count("n", r.n);
}

ResultRow two_sample_row(const TTestArgs& args, const TTestTwoResult& r) {
  return ResultRow{}
      .text("type", "two-sample")
      .text("y", args.y_col)
      .text("group", *args.group_col)
      .text("level_0", r.labels[0])
      .text("level_1", r.labels[1])
      .num("diff", r.diff)
      .num("se", r.se)
      .num("t", r.t)
      .num("df", r.df)
      .num("p_value", r.p_value)
      .num("mean_0", r.means[0])
      .num("mean_1", r.means[1])
      .num("se_0", r.ses[0])
      .num("se_1", r.ses[1])
      .count("n", r.n);
}

ResultRow rank_two_row(const RankTestArgs& args, std::string_view label, const TTestTwoResult& r) {
  return rank_row("two-sample", label, args)
      .num("delta", r.diff)
      .num("se", r.se)
      .num("t", r.t)
      .num("df", r.df)
      .num("p_value", r.p_value)
      .count("n", r.n);
}

// After group, this row has a UInt32 ndf where the two-sample rank row has a Float64 delta, so a
// level with two groups and a level with more give different layouts.
ResultRow rank_k_row(const RankTestArgs& args, std::string_view label, const RankTestKResult& r) {
  return rank_row("k-sample", label, args)
      .count("ndf", r.ndf)
      .num("ddf", r.ddf)
      .num("chisq", r.chisq)
      .num("f_stat", r.f_stat)
      .num("p_value", r.p_value)
      .count("n", r.n);
}

Error two_groups_needed(std::size_t found) {
  return Error::compute("Two-sample t-test requires exactly 2 groups, found " + std::to_string(found));
}

// Builds the frame for a level that is not run on its rows: a row is marked only where its
// by-value, as text, equals the level and, when both a domain column and value are given, its
// domain value also matches. A missing value counts as not matching.
Result<frame::Frame> with_domain_mask(const Frame& data, const std::string& by_col, const std::string& level,
                                      const std::optional<std::string>& domain_col,
                                      const std::optional<std::string>& domain_val) {
  QEL_ASSIGN_OR_RETURN(const Column by, column_as_text(data, by_col));
  QEL_ASSIGN_OR_RETURN(const frame::StringView by_view, by.str());
  const Column level_mask = frame::equal_mask(by_view, level);
  QEL_ASSIGN_OR_RETURN(const frame::BoolView lv, level_mask.boolean());
  std::vector<std::uint8_t> in(static_cast<std::size_t>(lv.length()), 0);
  // Each slot holds 0 or 1, so the domain's &= below intersects the two masks.
  lv.for_each([&](std::int64_t i, bool v, bool present) { in[static_cast<std::size_t>(i)] = present && v; });
  if (domain_col && domain_val) {
    QEL_ASSIGN_OR_RETURN(const Column dom, column_as_text(data, *domain_col));
    QEL_ASSIGN_OR_RETURN(const frame::StringView dv, dom.str());
    const Column dm = frame::equal_mask(dv, *domain_val);
    QEL_ASSIGN_OR_RETURN(const frame::BoolView dmv, dm.boolean());
    dmv.for_each([&](std::int64_t i, bool v, bool present) { in[static_cast<std::size_t>(i)] &= present && v; });
  }
  frame::StringBuilder b(in.size());
  // The mask is written as text, because the test receives this column with the value "true" as
  // its domain.
  for (const std::uint8_t f : in) b.append(f ? "true" : "false");
  std::vector<Column> cols = data.columns();
  // The column is appended after every existing column.
  cols.push_back(std::move(b).finish(kByDomainColumn));
  return Frame::make(std::move(cols));
}

// The level as a String column named by_col: after the last column, or in place of one so named.
Result<Frame> with_level(Frame f, const std::string& by_col, const std::string& level) {
  // One value repeated for every row of the test's result frame.
  Column c = frame::string_column_repeat(by_col, level, static_cast<std::size_t>(f.height()));
  std::vector<Column> cols = f.columns();
  // Replacing in place keeps the frames' columns in the same order for stacking.
  const auto it = std::find_if(cols.begin(), cols.end(), [&](const Column& x) { return x.name() == by_col; });
  if (it != cols.end())
    *it = std::move(c);
  else
    cols.push_back(std::move(c));
  return Frame::make(std::move(cols));
}

}  // namespace

Result<Frame> compute_by_groups(const Frame& data, const std::optional<std::string>& by_col,
                                const std::optional<std::string>& domain_col,
                                const std::optional<std::string>& domain_val, const PerFrameTest& test,
                                const LevelTests& level_tests) {
  // Without a by-column the test runs once, on the whole frame, with the caller's domain.
  if (!by_col) return test(data, domain_col, domain_val);
  // The distinct present by-values (as text) in byte order, each row's level coded once, and the
  // rows of every level; meanwhile what the levels' tests share is read and built, where each
  // level can be run on its own rows: the caller's domain read, and no column of the frame taking
  // the name of the level's domain column (an error at the first level, which the test on the
  // extended frame reports).
  std::optional<Result<ByColumn>> coded_by;
  // Filled only when the level tests are wanted and the coding gave at least one level.
  LevelOrder by_level;
  std::optional<LevelPlan> plan;
  std::vector<bool> in_domain;
  const bool has_domain = domain_col && domain_val;
  // The level tests are wanted only where a factory is given and the frame has no column named
  // kByDomainColumn.
  const bool on_rows_wanted = level_tests && !data.column(kByDomainColumn);
  // The two branches may run at once; only the first touches coded_by and by_level, and only the
  // second touches plan and in_domain.
  parallel::fork_join(
      [&] {
        coded_by.emplace(code_by_column(data, *by_col));
        // Ordering needs the coded column, so it follows the coding in the same branch.
        if (on_rows_wanted && *coded_by && !(*coded_by)->levels.empty()) by_level = order_by_level(**coded_by);
      },
      [&] {
        if (!on_rows_wanted) return;
        if (has_domain) {
          const Result<Column> dom = column_as_text(data, *domain_col);
          const Result<frame::StringView> dv = dom ? dom->str() : Result<frame::StringView>(frame::fail(dom.error()));
          // An unreadable domain leaves plan empty, so every level falls back to the frame test,
          // which reports the error.
          if (!dv) return;
          in_domain = estimation::collect_level_mask(*dv, *domain_val);
        }
        // A null pointer tells the factory that there is no caller domain.
        plan = level_tests(has_domain ? &in_domain : nullptr);
      });
  // A by-column error is reported before any level is tested.
  if (!*coded_by) return frame::fail(coded_by->error());
  const std::vector<std::string>& levels = (*coded_by)->levels;
  // A by-column with only missing values has no levels, so the whole frame is tested as if no
  // by-column were given.
  if (levels.empty()) return test(data, domain_col, domain_val);
  std::optional<LevelTest> on_rows;
  // The plan lays out the shared columns once, in level order, and gives the per-level test.
  if (plan) on_rows = (*plan)(by_level.rows());
  // The levels side by side, each one's row taken in level order; a level that cannot be run on
  // its rows is run on the frame with its domain column, when its turn comes. The first failing
  // level ends the call: no level after it is started.
  const std::optional<std::string> level_col(kByDomainColumn), level_val("true");
  // Each slot is filled by the first callback and consumed, in level order, by the second.
  std::vector<std::optional<Result<ResultRow>>> done(levels.size());
  // Each level's row, or its frame where it was run on the whole frame.
  std::vector<ResultRow> rows;
  std::vector<std::optional<Frame>> frames;
  rows.reserve(levels.size());
  frames.reserve(levels.size());
  bool any_frame = false;
  std::optional<frame::Error> failed;
  std::atomic<bool> stop{false};
  // The first callback computes a level's outcome, possibly alongside other levels; the second
  // takes the levels in order, so rows and frames stay aligned with levels.
  parallel::follow_in_order(
      levels.size(),
      [&](std::size_t l) {
        // Relaxed order is enough: after a failure the collector ignores every later slot, so the
        // flag only spares work.
        if (on_rows && !stop.load(std::memory_order_relaxed))
          done[l] = (*on_rows)(estimation::taylor::RowSubset{by_level.start[l], by_level.start[l + 1] - by_level.start[l]});
      },
      [&](std::size_t l) {
        // After a failure no further level is collected or run on the frame.
        if (failed) return;
        std::optional<Result<ResultRow>> row = std::move(done[l]);
        // Moving out of an optional leaves it engaged, so reset frees the slot at once.
        done[l].reset();
        // An empty outcome means no LevelTest exists or it declined this level, so the level runs
        // on the frame below.
        if (row) {
          if (!*row) {
            failed = std::move(*row).error();
            stop.store(true, std::memory_order_relaxed);
            return;
          }
          (*row)->put_text(*by_col, levels[l]);
          rows.push_back(std::move(**row));
          // An empty frame slot keeps rows and frames aligned with levels.
          frames.emplace_back();
          return;
        }
        Result<Frame> extended = with_domain_mask(data, *by_col, levels[l], domain_col, domain_val);
        // Each step passes on the error of the step before, so the first failure is the one
        // reported.
        Result<Frame> one = extended ? test(*extended, level_col, level_val) : Result<Frame>(frame::fail(extended.error()));
        Result<Frame> labelled = one ? with_level(std::move(*one), *by_col, levels[l]) : std::move(one);
        if (!labelled) {
          failed = std::move(labelled).error();
          stop.store(true, std::memory_order_relaxed);
          return;
        }
        // An empty row keeps the indexes aligned for the merge below.
        rows.emplace_back();
        frames.push_back(std::move(*labelled));
        any_frame = true;
      });
  if (failed) return frame::fail(std::move(*failed));
  // Where every level gave a row, the rows are stacked directly, without a frame per level.
  if (!any_frame) return stack_rows(rows);
  std::vector<Frame> all;
  all.reserve(levels.size());
  // Without a failure, rows holds one entry per level.
  for (std::size_t l = 0; l < rows.size(); ++l) {
    if (frames[l]) {
      all.push_back(std::move(*frames[l]));
      continue;
    }
    QEL_ASSIGN_OR_RETURN(Frame f, rows[l].frame());
    all.push_back(std::move(f));
  }
  return stack_frames(all);
}

Result<Frame> compute_qelttest_single(const Frame& data, const TTestArgs& args,
                                      const std::optional<std::string>& domain_col,
                                      const std::optional<std::string>& domain_val,
                                      const std::optional<estimation::CalibSweep>& sweep) {
  QEL_ASSIGN_OR_RETURN(const estimation::DesignColumns dc, estimation::read_design_columns(data, args.design));
  // The check's value is unused; only its error is returned.
  QEL_TRY(estimation::rows_as_u32(data.height()));
  if (args.group_col) {
    QEL_ASSIGN_OR_RETURN(const TwoSampleData d,
                         prepare_two_sample_data(data, args.y_col, args.weight_col, *args.group_col, domain_col,
                                                 domain_val));
    // Only two groups are accepted here; any other count is an error carrying the number found.
    if (d.labels.size() != 2) return frame::fail(two_groups_needed(d.labels.size()));
    QEL_ASSIGN_OR_RETURN(const TTestTwoResult r, ttest_two_sample(d, dc, args.null_value, sweep));
    return two_sample_row(args, r).frame();
  }
  QEL_ASSIGN_OR_RETURN(const frame::Float64View y, data.f64(args.y_col));
  QEL_ASSIGN_OR_RETURN(const frame::Float64View w, data.f64(args.weight_col));
  TTestOneResult r;
  // A domain column or value given alone is ignored, and the whole sample is tested.
  if (domain_col && domain_val) {
    QEL_ASSIGN_OR_RETURN(const Column dom, column_as_text(data, *domain_col));
    QEL_ASSIGN_OR_RETURN(const frame::StringView dv, dom.str());
    // The mask holds the rows whose domain text equals the value.
    const Column mask = frame::equal_mask(dv, *domain_val);
    QEL_ASSIGN_OR_RETURN(const frame::BoolView mv, mask.boolean());
    QEL_ASSIGN_OR_RETURN(r, ttest_one_sample_domain(y, w, mv, dc, args.null_value, sweep));
  } else {
    QEL_ASSIGN_OR_RETURN(r, ttest_one_sample(y, w, dc, args.null_value, sweep));
  }
  return one_sample_row(args, r).frame();
}

Result<Frame> compute_qelranktest_single(const Frame& data, const RankTestArgs& args,
                                         const std::optional<std::string>& domain_col,
                                         const std::optional<std::string>& domain_val) {
  // An unset method name stays unset; method_label takes either case.
  const std::optional<RankScoreMethod> method =
      args.score_method ? RankScoreMethod::from_str(*args.score_method) : std::nullopt;
  const std::string_view label = method_label(method);
  QEL_ASSIGN_OR_RETURN(const estimation::DesignColumns dc, estimation::read_design_columns(data, args.design));
  QEL_TRY(estimation::rows_as_u32(data.height()));
  // While the data are prepared the design is built, and the rows are sorted by value while the
  // group is coded where no row's value or weight changes.
  RankAhead ahead;
  std::optional<Result<TwoSampleData>> prepared;
  // prepare_two_sample_data fills ahead.sorted while the other branch builds ahead.design, without
  // calibration, and the rank tests use both.
  parallel::fork_join(
      [&] {
        prepared.emplace(prepare_two_sample_data(data, args.y_col, args.weight_col, args.group_col, domain_col,
                                                 domain_val, &ahead.sorted));
      },
      [&] { ahead.design.emplace(dc.build(std::nullopt)); });
  // A preparation error is reported before any design error, which the rank tests report through
  // ahead.
  if (!*prepared) return frame::fail(prepared->error());
  const TwoSampleData& d = **prepared;
  // Exactly two labels give the two-sample test; any other count goes to the k-sample test.
  if (d.labels.size() == 2) {
    QEL_ASSIGN_OR_RETURN(const TTestTwoResult r, ranktest_two_sample(d, dc, method, &ahead));
    return rank_two_row(args, label, r).frame();
  }
  QEL_ASSIGN_OR_RETURN(const RankTestKResult r, ranktest_k_sample(d, dc, method, &ahead));
  return rank_k_row(args, label, r).frame();
}

namespace {

// Whether a column the test reads is named like the level's domain column: the test on the
// extended frame then reads that column.
bool reads_level_column(std::initializer_list<const std::optional<std::string>*> names) {
  // A true result stops the level tests, so every level then runs on the extended frame.
  for (const auto* n : names)
    if (*n && **n == kByDomainColumn) return true;
  return false;
}

bool reads_level_column(const estimation::DesignColumnNames& d, const std::string& y, const std::string& w,
                        const std::optional<std::string>& group) {
  // Wrapping y and w as optionals lets one list cover the required and the optional names.
  const std::optional<std::string> yy(y), ww(w);
  return reads_level_column({&yy, &ww, &group, &d.strata_col, &d.psu_col, &d.ssu_col, &d.fpc_col, &d.fpc_ssu_col});
}

// What the tests of all levels share, read and built once: the design columns and the design,
// laid out for the variances of the levels' rows. None where a read or the design fails (the
// test of the first level then reports it, in its order).
struct LevelDesign {
  estimation::DesignColumns columns;
  estimation::taylor::TaylorDesign design;
  std::optional<estimation::taylor::RowSubsets> subsets;
  // The pointers point into this object, so callers must hold the shared pointer while using them.
  SubsetDesign subset() const { return SubsetDesign{&design, &*subsets}; }

  static std::shared_ptr<LevelDesign> make(const Frame& data, const estimation::DesignColumnNames& names,
                                           const std::optional<estimation::CalibSweep>& sweep) {
    auto dc = estimation::read_design_columns(data, names);
    // Each failure returns nullptr without its error; the frame test of the first level reports
    // it.
    if (!dc || !estimation::rows_as_u32(data.height())) return nullptr;
    auto built = dc->build(sweep);
    if (!built) return nullptr;
    auto out = std::make_shared<LevelDesign>(LevelDesign{std::move(*dc), std::move(*built), std::nullopt});
    // subsets is built only after the design has been moved into the shared object, from the
    // design that object keeps.
    out->subsets.emplace(out->design, static_cast<std::size_t>(data.height()));
    return out;
  }
};

// The one-sample test's columns, gathered in the levels' order, with the whole sample's degrees
// of freedom (which the test in a domain reports).
struct OneSampleColumns {
  estimation::taylor::detail::FlatValues y_read, w_read;
  const std::vector<bool>* in_domain;
  parallel::UninitVector<double> y, w;
  parallel::UninitVector<std::uint8_t> flags;
  std::uint32_t df = 0;
  OneSampleRows rows() const { return OneSampleRows{y, w, flags}; }

  OneSampleColumns(const frame::Float64View& yv, const frame::Float64View& wv, const std::vector<bool>* in,
                   const estimation::taylor::TaylorDesign& design)
      : y_read(yv), w_read(wv), in_domain(in), df(estimation::taylor::degrees_of_freedom_from_design(wv, design, nullptr)) {}

  // Scatters row i's values and flags to place p of the level order; the vectors are sized to the
  // rows that have a level.
  void lay_out(const estimation::taylor::RowOrder& order) {
    const std::size_t m = order.size;
    parallel::size_for_scatter(y, m);
    parallel::size_for_scatter(w, m);
    parallel::size_for_scatter(flags, m);
    // Bit 0: the row takes part; bit 1: it is in the caller's domain.
    const double *yv = y_read.values(), *wv = w_read.values();
    double *to_y = y.data(), *to_w = w.data();
    std::uint8_t* to_flags = flags.data();
    // With no domain and no missing y or w, every row takes part and is in the domain, so its
    // flags are 3.
    if (in_domain == nullptr && y_read.all_present() && w_read.all_present()) {
      order.each([=](std::size_t i, std::size_t p) {
        to_y[p] = yv[i];
        to_w[p] = wv[i];
        to_flags[p] = 3;
      });
      return;
    }
    order.each([&, yv, wv, to_y, to_w, to_flags](std::size_t i, std::size_t p) {
      const bool in = in_domain == nullptr || (*in_domain)[i];
      to_y[p] = yv[i];
      to_w[p] = wv[i];
      // For example, a row in the domain with a missing y gets 2, and a row outside the domain
      // gets 0.
      to_flags[p] = static_cast<std::uint8_t>((y_read.present(i) && w_read.present(i) && in) | (in << 1));
    });
  }
};

// The row of a level's test from its outcome: none (not to be had on its rows), its error, or
// its result.
template <class R, class Make>
std::optional<Result<ResultRow>> level_row(std::optional<Result<R>> r, Make&& make) {
  // An empty outcome stays empty so the level falls back to the frame; an error becomes an error
  // row.
  if (!r) return std::nullopt;
  if (!*r) return Result<ResultRow>(frame::fail(r->error()));
  return make(**r);
}

// The design and the columns of the levels' tests read and built side by side; none where
// either fails.
template <class Columns, class Read>
std::optional<std::pair<std::shared_ptr<LevelDesign>, std::shared_ptr<Columns>>> level_inputs(
    const Frame& data, const estimation::DesignColumnNames& names, const std::optional<estimation::CalibSweep>& sweep,
    Read&& read) {
  std::shared_ptr<LevelDesign> ld;
  std::shared_ptr<Columns> cols;
  // Either read failing gives no inputs, so the levels fall back to the frame test.
  parallel::fork_join([&] { ld = LevelDesign::make(data, names, sweep); }, [&] { cols = read(); });
  if (!ld || !cols) return std::nullopt;
  return std::make_pair(std::move(ld), std::move(cols));
}

// Both laid out in the levels' order, side by side.
template <class Columns>
void lay_out(LevelDesign& ld, Columns& cols, const estimation::taylor::RowOrder& order) {
  // Both are laid out from the same order, so place p refers to the same row in the design and in
  // the columns.
  parallel::fork_join([&] { ld.subsets->lay_out(order); }, [&] { cols.lay_out(order); });
}

LevelTests ttest_levels(const Frame& data, const TTestArgs& args, const std::optional<estimation::CalibSweep>& sweep) {
  // data, args and sweep are captured by reference, so they must outlive the returned factory and
  // every plan and test it makes.
  return [&data, &args, &sweep](const std::vector<bool>* in_domain) -> std::optional<LevelPlan> {
    // A test column named like the level column would be read from the extended frame, so the plan
    // is refused.
    if (reads_level_column(args.design, args.y_col, args.weight_col, args.group_col)) return std::nullopt;
    if (args.group_col) {
      auto in = level_inputs<TwoSampleSource>(data, args.design, sweep, [&]() -> std::shared_ptr<TwoSampleSource> {
        auto src = TwoSampleSource::read(data, args.y_col, args.weight_col, *args.group_col, in_domain);
        return src ? std::make_shared<TwoSampleSource>(std::move(*src)) : nullptr;
      });
      if (!in) return std::nullopt;
      // The pair of shared pointers is copied into the plan, which keeps the design and source
      // alive for its tests.
      return LevelPlan([&args, in = *in](const estimation::taylor::RowOrder& order) {
        auto [ld, source] = in;
        lay_out(*ld, *source, order);
        return LevelTest([&args, ld, source](const estimation::taylor::RowSubset& rows) -> std::optional<Result<ResultRow>> {
          const TwoSampleData d = source->of_rows(rows);
          // As in the single test, a level with other than two groups is an error carrying the
          // count.
          if (d.labels.size() != 2) return Result<ResultRow>(frame::fail(two_groups_needed(d.labels.size())));
          return level_row(ttest_two_sample_rows(d, ld->subset(), args.null_value, source->max_abs_value()),
                           [&](const TTestTwoResult& r) { return two_sample_row(args, r); });
        });
      });
    }
    // A y or weight column that cannot be read as Float64 leaves the levels to the frame test,
    // which reports the error.
    const auto yv = data.f64(args.y_col);
    const auto wv = data.f64(args.weight_col);
    if (!yv || !wv) return std::nullopt;
    // The whole sample's degrees of freedom need the design.
    const std::shared_ptr<LevelDesign> ld = LevelDesign::make(data, args.design, sweep);
    if (!ld) return std::nullopt;
    // in_domain points to compute_by_groups's vector, which outlives the plan and its tests.
    auto cols = std::make_shared<OneSampleColumns>(*yv, *wv, in_domain, ld->design);
    return LevelPlan([&args, ld, cols](const estimation::taylor::RowOrder& order) {
      lay_out(*ld, *cols, order);
      return LevelTest([&args, ld, cols](const estimation::taylor::RowSubset& rows) -> std::optional<Result<ResultRow>> {
        // An error becomes an error row; this test never declines a level, so each level runs on
        // its rows.
        auto r = ttest_one_sample_rows(cols->rows(), rows, ld->subset(), cols->df, args.null_value);
        if (!r) return Result<ResultRow>(frame::fail(r.error()));
        return one_sample_row(args, *r);
      });
    });
  };
}

LevelTests ranktest_levels(const Frame& data, const RankTestArgs& args) {
  return [&data, &args](const std::vector<bool>* in_domain) -> std::optional<LevelPlan> {
    if (reads_level_column(args.design, args.y_col, args.weight_col, args.group_col)) return std::nullopt;
    // No calibration is passed, as in the single rank test, whose design is built without it.
    auto in = level_inputs<TwoSampleSource>(data, args.design, std::nullopt, [&]() -> std::shared_ptr<TwoSampleSource> {
      auto src = TwoSampleSource::read(data, args.y_col, args.weight_col, args.group_col, in_domain);
      return src ? std::make_shared<TwoSampleSource>(std::move(*src)) : nullptr;
    });
    if (!in) return std::nullopt;
    const std::optional<RankScoreMethod> method =
        args.score_method ? RankScoreMethod::from_str(*args.score_method) : std::nullopt;
    return LevelPlan([&args, in = *in, method](const estimation::taylor::RowOrder& order) {
      auto [ld, source] = in;
      lay_out(*ld, *source, order);
      return LevelTest([&args, ld, source, method](const estimation::taylor::RowSubset& rows) -> std::optional<Result<ResultRow>> {
        const TwoSampleData d = source->of_rows(rows);
        const std::string_view label = method_label(method);
        // Each level picks its test by its own group count, so levels of one call can get
        // different row layouts.
        if (d.labels.size() == 2)
          return level_row(ranktest_two_sample_rows(d, ld->subset(), method),
                           [&](const TTestTwoResult& r) { return rank_two_row(args, label, r); });
        return level_row(ranktest_k_sample_rows(d, ld->subset(), method),
                         [&](const RankTestKResult& r) { return rank_k_row(args, label, r); });
      });
    });
  };
}

}  // namespace

Result<Frame> compute_qelttest(const Frame& data, const TTestArgs& args) {
  // The sweep is made once and shared by the frame test and the level tests, which both capture it
  // by reference.
  const std::optional<estimation::CalibSweep> sweep = estimation::make_calib(data, args.weight_col, args.calib);
  return compute_by_groups(
      data, args.by_col, args.domain_col, args.domain_val,
      [&](const Frame& f, const std::optional<std::string>& dc, const std::optional<std::string>& dv) {
        return compute_qelttest_single(f, args, dc, dv, sweep);
      },
      ttest_levels(data, args, sweep));
}

Result<Frame> compute_qelranktest(const Frame& data, const RankTestArgs& args) {
  // The rank test takes no calibration, on the whole frame or per level.
  return compute_by_groups(
      data, args.by_col, args.domain_col, args.domain_val,
      [&](const Frame& f, const std::optional<std::string>& dc, const std::optional<std::string>& dv) {
        return compute_qelranktest_single(f, args, dc, dv);
      },
      ranktest_levels(data, args));
}

}  // namespace qel::categorical::calls
