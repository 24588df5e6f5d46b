// The computations behind ttest_rs and ranktest_rs: one test on one frame, and the driver that
// repeats it for every level of a by-column.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "categorical/calls/result_rows.hpp"
#include "estimation/calib_sweep.hpp"
#include "estimation/design_args.hpp"
#include "estimation/design_columns.hpp"
#include "estimation/taylor/row_subsets.hpp"
#include "frame/error.hpp"
#include "frame/frame.hpp"

namespace qel::categorical::calls {

// The String column that marks a by-level's rows, "true" inside the level.
inline constexpr const char* kByDomainColumn = "__qel_by_domain__";

struct TTestArgs {
  std::string y_col, weight_col;
  std::optional<std::string> group_col;
  estimation::DesignColumnNames design;
  double null_value = 0.0;
  std::optional<std::string> domain_col, domain_val, by_col;
  estimation::CalibArgs calib;
};

struct RankTestArgs {
  std::string y_col, group_col, weight_col;
  estimation::DesignColumnNames design;
  std::optional<std::string> score_method;
  std::optional<std::string> domain_col, domain_val, by_col;
};

// One test on one frame, with the domain given by a column and a value (used only when both are).
using PerFrameTest = std::function<frame::Result<frame::Frame>(
    const frame::Frame&, const std::optional<std::string>& domain_col, const std::optional<std::string>& domain_val)>;

// The test of one level run on the level's rows alone (a subset of the order of its LevelPlan):
// its row or error, or none where it cannot give the bits of the test on the whole frame
// with the level as its domain.
using LevelTest = std::function<std::optional<frame::Result<ResultRow>>(const estimation::taylor::RowSubset& rows)>;
// The level test of a call laid out for the rows of every level next to each other, each level's
// ascending (the order must outlive the test).
using LevelPlan = std::function<LevelTest(const estimation::taylor::RowOrder& order)>;
// Reads and builds once what the tests of all levels share, given the rows of the caller's domain
// (null: no domain; the flags must outlive the plan); none where no level can be run on its rows
// alone.
using LevelTests = std::function<std::optional<LevelPlan>(const std::vector<bool>* in_domain)>;

// Without by_col (or when it has no present value): the test on `data`. Otherwise, for every
// present by-value in byte order, the test on `data` with the String column "__qel_by_domain__"
// ("true" on the level's rows inside the caller's domain) as its domain, the level in a String
// column named by_col (after the last column, or in place of a column of that name); the frames
// stacked in level order. The first failing level's error ends the call. With `level_tests`, each
// level is run on its own rows where that gives the same frame or error.
frame::Result<frame::Frame> compute_by_groups(const frame::Frame& data, const std::optional<std::string>& by_col,
                                              const std::optional<std::string>& domain_col,
                                              const std::optional<std::string>& domain_val,
                                              const PerFrameTest& test, const LevelTests& level_tests = {});

// The one-row frame of a t-test: two-sample with group_col (exactly two labels), else one-sample
// (in the domain when both domain arguments are given).
frame::Result<frame::Frame> compute_qelttest_single(const frame::Frame& data, const TTestArgs& args,
                                                    const std::optional<std::string>& domain_col,
                                                    const std::optional<std::string>& domain_val,
                                                    const std::optional<estimation::CalibSweep>& sweep);

// The one-row frame of a rank test: two-sample for two labels, k-sample otherwise.
frame::Result<frame::Frame> compute_qelranktest_single(const frame::Frame& data, const RankTestArgs& args,
                                                       const std::optional<std::string>& domain_col,
                                                       const std::optional<std::string>& domain_val);

// The entries' computations: the calibration sweep (t-tests only) built once on the whole frame,
// then compute_by_groups over the single test.
frame::Result<frame::Frame> compute_qelttest(const frame::Frame& data, const TTestArgs& args);
frame::Result<frame::Frame> compute_qelranktest(const frame::Frame& data, const RankTestArgs& args);

}  // namespace qel::categorical::calls
