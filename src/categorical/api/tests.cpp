/*
 * Runs survey t-tests and rank tests, once on the whole frame or once per level of a by column,
 * and returns the results as one frame. compute_by_groups appends a "true"/"false" mask column for
 * each level, then calls the single-frame test with that column as the domain. It labels each
 * level's result with the level and stacks all results by column position. Each single test first
 * reads the design columns and checks that the row count fits 32 bits. It then prepares the data,
 * runs the test and writes one row through Row.
 */
#include "categorical/api/tests.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "categorical/ranktest.hpp"
#include "categorical/ttest.hpp"
#include "categorical/two_sample.hpp"
#include "estimation/basics.hpp"
#include "estimation/strings.hpp"
#include "parallel/parallel.hpp"

namespace qel::categorical::api {
namespace {

using frame::Column;
using frame::Frame;
using frame::Result;

// A one-row frame built column by column.
struct Row {
  // Holds one single-value column per call, in call order; that order becomes the frame's column
  // order.
  std::vector<Column> cols;
  Row& text(const char* name, std::string_view v) {
    cols.push_back(frame::string_column_repeat(name, v, 1));
    return *this;
  }
  Row& num(const char* name, double v) {
    cols.push_back(frame::f64_column(name, {v}));
    return *this;
  }
  Row& count(const char* name, std::uint32_t v) {
    cols.push_back(frame::u32_column(name, {v}));
    return *this;
  }
  Result<Frame> finish() { return Frame::make(std::move(cols)); }
};

// The leading columns of a rank test's row: type, method, y, group.
Row rank_row(std::string_view type, std::string_view method, const RankTestArgs& args) {
  Row row;
  row.text("type", type).text("method", method).text("y", args.y_col).text("group", args.group_col);
  return row;
}

// Marks with 1 each row whose by value equals the level; a missing by value gives 0. The domain
// narrows this further only when both a domain column and a domain value are given.
Result<frame::Frame> with_domain_mask(const Frame& data, const std::string& by_col, const std::string& level,
                                      const std::optional<std::string>& domain_col,
                                      const std::optional<std::string>& domain_val) {
  QEL_ASSIGN_OR_RETURN(const Column by, column_as_text(data, by_col));
  QEL_ASSIGN_OR_RETURN(const frame::StringView by_view, by.str());
  const Column level_mask = frame::equal_mask(by_view, level);
  QEL_ASSIGN_OR_RETURN(const frame::BoolView lv, level_mask.boolean());
  std::vector<std::uint8_t> in(static_cast<std::size_t>(lv.length()), 0);
  lv.for_each([&](std::int64_t i, bool v, bool present) { in[static_cast<std::size_t>(i)] = present && v; });
  if (domain_col && domain_val) {
    QEL_ASSIGN_OR_RETURN(const Column dom, column_as_text(data, *domain_col));
    QEL_ASSIGN_OR_RETURN(const frame::StringView dv, dom.str());
    const Column dm = frame::equal_mask(dv, *domain_val);
    QEL_ASSIGN_OR_RETURN(const frame::BoolView dmv, dm.boolean());
    dmv.for_each([&](std::int64_t i, bool v, bool present) { in[static_cast<std::size_t>(i)] &= present && v; });
  }
  // The mask is stored as text so that the single tests can select it through the same
  // text-equality domain path, using the value "true".
  frame::StringBuilder b(in.size());
  for (const std::uint8_t f : in) b.append(f ? "true" : "false");
  std::vector<Column> cols = data.columns();
  cols.push_back(std::move(b).finish(kByDomainColumn));
  return Frame::make(std::move(cols));
}

// The level as a String column named by_col: after the last column, or in place of one so named.
Result<Frame> with_level(Frame f, const std::string& by_col, const std::string& level) {
  Column c = frame::string_column_repeat(by_col, level, static_cast<std::size_t>(f.height()));
  std::vector<Column> cols = f.columns();
  const auto it = std::find_if(cols.begin(), cols.end(), [&](const Column& x) { return x.name() == by_col; });
  if (it != cols.end())
    *it = std::move(c);
  else
    cols.push_back(std::move(c));
  return Frame::make(std::move(cols));
}

}  // namespace

// Takes each column's type from the first frame and reads the other frames' columns at the same
// positions. String and UInt32 columns keep their type, and any other type is rebuilt as Float64.
// Nulls are kept. With no frames, the result is an empty frame.
Result<Frame> stack_frames(const std::vector<Frame>& frames) {
  if (frames.empty()) return Frame();
  const Frame& first = frames[0];
  std::vector<Column> out;
  for (std::size_t c = 0; c < first.width(); ++c) {
    const Column& proto = first.columns()[c];
    switch (proto.dtype().id) {
      case frame::TypeId::String: {
        frame::StringBuilder b;
        for (const Frame& f : frames) {
          QEL_ASSIGN_OR_RETURN(const frame::StringView v, f.columns()[c].str());
          v.for_each([&](std::int64_t, std::string_view t, bool present) { present ? b.append(t) : b.append_null(); });
        }
        out.push_back(std::move(b).finish(proto.name()));
        break;
      }
      case frame::TypeId::UInt32: {
        frame::UInt32Builder b;
        for (const Frame& f : frames) {
          QEL_ASSIGN_OR_RETURN(const frame::UInt32View v, f.columns()[c].u32());
          v.for_each([&](std::int64_t, std::uint32_t x, bool present) { present ? b.append(x) : b.append_null(); });
        }
        out.push_back(std::move(b).finish(proto.name()));
        break;
      }
      default: {
        frame::Float64Builder b;
        for (const Frame& f : frames) {
          QEL_ASSIGN_OR_RETURN(const frame::Float64View v, f.columns()[c].f64());
          v.for_each([&](std::int64_t, double x, bool present) { present ? b.append(x) : b.append_null(); });
        }
        out.push_back(std::move(b).finish(proto.name()));
      }
    }
  }
  return Frame::make(std::move(out));
}

// Without a by column, or with one that holds no non-null value, the test runs once with the
// caller's domain. Otherwise levels are sorted by bytes and tested in that order. Example: by
// values b, a, null, a give two result rows, for a then b.
Result<Frame> compute_by_groups(const Frame& data, const std::optional<std::string>& by_col,
                                const std::optional<std::string>& domain_col,
                                const std::optional<std::string>& domain_val, const PerFrameTest& test) {
  if (!by_col) return test(data, domain_col, domain_val);
  QEL_ASSIGN_OR_RETURN(const Column by, column_as_text(data, *by_col));
  QEL_ASSIGN_OR_RETURN(const Column uniq, frame::unique(by));
  QEL_ASSIGN_OR_RETURN(const frame::StringView uniq_view, uniq.str());
  std::vector<std::string> levels = estimation::collect_non_null_strings(uniq_view);
  std::stable_sort(levels.begin(), levels.end(),
                   [](const std::string& a, const std::string& b) { return std::string_view(a) < std::string_view(b); });
  if (levels.empty()) return test(data, domain_col, domain_val);
  // The test sees only the mask as its domain, because the caller's domain is already folded into
  // the mask by with_domain_mask.
  const std::optional<std::string> level_col(kByDomainColumn), level_val("true");
  std::vector<Frame> kept;
  kept.reserve(levels.size());
  for (const std::string& level : levels) {
    QEL_ASSIGN_OR_RETURN(const Frame extended, with_domain_mask(data, *by_col, level, domain_col, domain_val));
    // The mask column is added fresh for each level, so each level's test sees only that level's
    // rows.
    QEL_ASSIGN_OR_RETURN(Frame one, test(extended, level_col, level_val));
    QEL_ASSIGN_OR_RETURN(Frame labelled, with_level(std::move(one), *by_col, level));
    kept.push_back(std::move(labelled));
  }
  return stack_frames(kept);
}

Result<Frame> compute_qelttest_single(const Frame& data, const TTestArgs& args,
                                      const std::optional<std::string>& domain_col,
                                      const std::optional<std::string>& domain_val,
                                      const std::optional<estimation::CalibSweep>& sweep) {
  QEL_ASSIGN_OR_RETURN(const DesignColumns dc, read_design_columns(data, args.design));
  // Fails when the frame height does not fit 32 bits, before any test work is done.
  QEL_TRY(estimation::rows_as_u32(data.height()));
  if (args.group_col) {
    QEL_ASSIGN_OR_RETURN(const TwoSampleData d,
                         prepare_two_sample_data(data, args.y_col, args.weight_col, *args.group_col, domain_col,
                                                 domain_val));
    // The two-sample test needs exactly two group labels. Any other count is an error that reports
    // the count found.
    if (d.labels.size() != 2)
      return frame::fail(frame::Error::compute("Two-sample t-test requires exactly 2 groups, found " +
                                               std::to_string(d.labels.size())));
    QEL_ASSIGN_OR_RETURN(const TTestTwoResult r, ttest_two_sample(d, dc, args.null_value, sweep));
    return Row{}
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
        .count("n", r.n)
        .finish();
  }
  QEL_ASSIGN_OR_RETURN(const frame::Float64View y, data.f64(args.y_col));
  QEL_ASSIGN_OR_RETURN(const frame::Float64View w, data.f64(args.weight_col));
  TTestOneResult r;
  // The domain applies only when both its column and its value are given; either alone runs the
  // test over all rows.
  if (domain_col && domain_val) {
    QEL_ASSIGN_OR_RETURN(const Column dom, column_as_text(data, *domain_col));
    QEL_ASSIGN_OR_RETURN(const frame::StringView dv, dom.str());
    const Column mask = frame::equal_mask(dv, *domain_val);
    QEL_ASSIGN_OR_RETURN(const frame::BoolView mv, mask.boolean());
    QEL_ASSIGN_OR_RETURN(r, ttest_one_sample_domain(y, w, mv, dc, args.null_value, sweep));
  } else {
    QEL_ASSIGN_OR_RETURN(r, ttest_one_sample(y, w, dc, args.null_value, sweep));
  }
  return Row{}
      .text("type", "one-sample")
      .text("y", args.y_col)
      .num("estimate", r.estimate)
      .num("diff", r.diff)
      .num("se", r.se)
      .num("t", r.t)
      .num("df", r.df)
      .num("p_value", r.p_value)
      .count("n", r.n)
      .finish();
}

Result<Frame> compute_qelranktest_single(const Frame& data, const RankTestArgs& args,
                                         const std::optional<std::string>& domain_col,
                                         const std::optional<std::string>& domain_val) {
  const std::optional<RankScoreMethod> method =
      args.score_method ? RankScoreMethod::from_str(*args.score_method) : std::nullopt;
  const std::string_view label = method_label(method);
  QEL_ASSIGN_OR_RETURN(const DesignColumns dc, read_design_columns(data, args.design));
  QEL_TRY(estimation::rows_as_u32(data.height()));
  // While the data are prepared the design is built, and the rows are sorted by value while the
  // group is coded where no row's value or weight changes.
  RankAhead ahead;
  // The prepared data are built on one branch while the design is built on the other. ahead hands
  // both the sorted rows and the design to the rank tests.
  std::optional<Result<TwoSampleData>> prepared;
  parallel::fork_join(
      [&] {
        prepared.emplace(prepare_two_sample_data(data, args.y_col, args.weight_col, args.group_col, domain_col,
                                                 domain_val, &ahead.sorted));
      },
      [&] { ahead.design.emplace(dc.build(std::nullopt)); });
  QEL_ASSIGN_OR_RETURN(const TwoSampleData d, std::move(*prepared));
  // Exactly two labels run the two-sample test; any other count goes to the k-sample test.
  if (d.labels.size() == 2) {
    QEL_ASSIGN_OR_RETURN(const TTestTwoResult r, ranktest_two_sample(d, dc, method, &ahead));
    return rank_row("two-sample", label, args)
        .num("delta", r.diff)
        .num("se", r.se)
        .num("t", r.t)
        .num("df", r.df)
        .num("p_value", r.p_value)
        .count("n", r.n)
        .finish();
  }
  QEL_ASSIGN_OR_RETURN(const RankTestKResult r, ranktest_k_sample(d, dc, method, &ahead));
  return rank_row("k-sample", label, args)
      .count("ndf", r.ndf)
      .num("ddf", r.ddf)
      .num("chisq", r.chisq)
      .num("f_stat", r.f_stat)
      .num("p_value", r.p_value)
      .count("n", r.n)
      .finish();
}

Result<Frame> compute_qelttest(const Frame& data, const TTestArgs& args) {
  // The calibration sweep is made once and shared by the test of every by level.
  const std::optional<estimation::CalibSweep> sweep = estimation::make_calib(data, args.weight_col, args.calib);
  return compute_by_groups(data, args.by_col, args.domain_col, args.domain_val,
                           [&](const Frame& f, const std::optional<std::string>& dc,
                               const std::optional<std::string>& dv) {
                             return compute_qelttest_single(f, args, dc, dv, sweep);
                           });
}

// Runs with the same per-level flow as the t-test, but without calibration.
Result<Frame> compute_qelranktest(const Frame& data, const RankTestArgs& args) {
  return compute_by_groups(data, args.by_col, args.domain_col, args.domain_val,
                           [&](const Frame& f, const std::optional<std::string>& dc,
                               const std::optional<std::string>& dv) {
                             return compute_qelranktest_single(f, args, dc, dv);
                           });
}

}  // namespace qel::categorical::api
