/*
 * Tests the Taylor-linearization entry points for survey means, totals and ratios.
 * compute_ungrouped gives one result row and compute_grouped gives one row per by-value plus a
 * row-major covariance matrix; both take design columns through DesignArgs, an SRS reference and
 * an optional calibration. Results are checked for column layout, error precedence, empty and
 * zero-weight input, and the se rules and column order of EstimateFrameBuilder. Further checks
 * cover the frame helper functions and the effect of calibration. The last two tests check that
 * chunked frames give bit-identical results to single-chunk frames, and that results agree with
 * R's survey package when R is installed.
 */
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "estimation/strings.hpp"
#include "estimation/taylor/design.hpp"
#include "estimation/taylor/variance.hpp"
#include "estimation/taylor_calls/compute.hpp"
#include "frame_values.hpp"
#include "taylor_util.hpp"

namespace qel::estimation::taylor_calls {
namespace {

using frame::TypeId;
using test::OptD;
using test::OptS;
using taylor::SrsReference;
using taylor::SrsWithoutReplacement;
using taylor::SrsWithReplacement;

// SRS references passed to every compute call; the without-replacement one is used everywhere
// except the ratio case below and the domain-variance test.
const SrsReference kWor = SrsWithoutReplacement{};
const SrsReference kWr = SrsWithReplacement{};

using test::f64_of;
using test::str_of;
using test::u32_of;

// Flattens a frame to "name:dtype" strings in column order, so a single comparison checks both the
// order of the columns and their types.
std::vector<std::string> names_and_types(const frame::Frame& f) {
  std::vector<std::string> out;
  for (const auto& c : f.columns()) out.push_back(c.name() + ":" + c.dtype().long_name());
  return out;
}

// Builds design arguments with the weight column fixed to "w"; strata, PSU and FPC columns are
// absent unless named, so args() describes a weighted design with no strata or clusters.
DesignArgs args(std::optional<std::string> strata = std::nullopt, std::optional<std::string> psu = std::nullopt,
                std::optional<std::string> fpc = std::nullopt) {
  DesignArgs a;
  a.weight_col = "w";
  a.strata_col = std::move(strata);
  a.psu_col = std::move(psu);
  a.fpc_col = std::move(fpc);
  return a;
}

// Reduces a result to "ok" or its displayed error text, so error tests compare plain strings.
std::string error_of(const frame::Result<frame::Frame>& r) { return r ? "ok" : r.error().display(); }
std::string error_of(const frame::Result<FrameWithCovariance>& r) { return r ? "ok" : r.error().display(); }

// Six rows with deliberate gaps: y is null at row 1 and w at row 5, w0 is all zero, s gives strata
// a and b, and p gives PSU numbers that restart within each stratum. bad is Float64 and iy is
// Int64, so each can trigger a dtype error, and g is a by-column with a null at row 2.
frame::Frame small_frame() {
  return test::make_frame({
      test::f64("y", {1, std::nullopt, 3, 4, 10, 6}),
      test::f64("x", {1, 2, 1, 2, 1, 2}),
      test::f64("w", {1, 2, 1, 2, 1, std::nullopt}),
      test::f64("w0", {0, 0, 0, 0, 0, 0}),
      test::strs("s", {"a", "a", "a", "b", "b", "b"}),
      test::ints("p", {1, 1, 2, 1, 2, 2}, TypeId::Int64),
      test::f64("f", {0.5, 0.5, 0.5, 0.9, 0.9, 0.9}),
      test::f64("bad", {1, 2, 3, 4, 5, 6}),
      test::ints("iy", {1, 2, 3, 4, 5, 6}, TypeId::Int64),
      test::strs("g", {"u", "v", std::nullopt, "u", "v", "u"}),
  });
}

TEST(ComputeUngrouped, FrameLayoutAndCounts) {
  const auto f = small_frame();
  // A stratified cluster mean with FPC column f; the caller label columns come first in the
  // result, followed by the statistics.
  const auto m = compute_ungrouped(Estimator::Mean, f, "y", std::nullopt, args("s", "p", "f"), kWor, std::nullopt);
  ASSERT_TRUE(m.has_value()) << m.error().display();
  // The y column is a String label holding the variable's name rather than data, followed by est,
  // se, var, df, n and deff.
  EXPECT_EQ(names_and_types(*m), (std::vector<std::string>{"y:String", "est:Float64", "se:Float64", "var:Float64",
                                                           "df:UInt32", "n:UInt32", "deff:Float64"}));
  EXPECT_EQ(str_of(*m, "y"), (std::vector<std::string>{"y"}));
  // Complete rows 0, 2, 3, 4: (1 + 3 + 8 + 10) / (1 + 1 + 2 + 1).
  EXPECT_DOUBLE_EQ(f64_of(*m, "est")[0], 22.0 / 5.0);
  // n ignores missing y and weight, so rows 1 and 5 are still counted here.
  EXPECT_EQ(u32_of(*m, "n")[0], 6u);   // every row
  EXPECT_EQ(u32_of(*m, "df")[0], 2u);  // 4 PSUs with positive weight - 2 strata
  const double var = f64_of(*m, "var")[0];
  // Exact equality: under linearization a positive variance gives se exactly as std::sqrt.
  EXPECT_EQ(f64_of(*m, "se")[0], std::sqrt(var));
  // The ratio uses the with-replacement reference and no FPC, and adds an x label column right
  // after y.
  const auto r = compute_ungrouped(Estimator::Ratio, f, "y", "x", args("s", "p"), kWr, std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(names_and_types(*r), (std::vector<std::string>{"y:String", "x:String", "est:Float64", "se:Float64",
                                                           "var:Float64", "df:UInt32", "n:UInt32", "deff:Float64"}));
  EXPECT_EQ(str_of(*r, "x"), (std::vector<std::string>{"x"}));
  EXPECT_DOUBLE_EQ(f64_of(*r, "est")[0], 22.0 / 7.0);  // rows 0, 2, 3, 4: x w = 1 + 1 + 4 + 1
}

// The missing names below show the lookup order: y first, then x, then the weight, then strata and
// then PSU.
TEST(ComputeUngrouped, ErrorsInReadingAndComputingOrder) {
  const auto f = small_frame();
  auto err = [&](Estimator k, const std::string& y, DesignArgs a, std::optional<std::string> x = std::nullopt) {
    return error_of(compute_ungrouped(k, f, y, x, a, kWor, std::nullopt));
  };
  DesignArgs no_w = args("nostrata");
  no_w.weight_col = "nope";
  // Weight, strata and the y column are all missing here, but only y is reported.
  EXPECT_EQ(err(Estimator::Mean, "missing", no_w), "not found: \"missing\" not found");
  EXPECT_EQ(err(Estimator::Ratio, "y", no_w, "nox"), "not found: \"nox\" not found");
  EXPECT_EQ(err(Estimator::Mean, "y", no_w), "not found: \"nope\" not found");
  // Both strata and PSU are missing here, and only the strata column is reported.
  EXPECT_EQ(err(Estimator::Mean, "y", args("nostrata", "nopsu")), "not found: \"nostrata\" not found");
  // The analysis variable must be Float64; integer columns are refused rather than converted.
  EXPECT_EQ(err(Estimator::Mean, "iy", args()), "invalid series dtype: expected `Float64`, got `i64` for series with name `iy`");
  // The FPC column faces the same Float64 rule as y.
  EXPECT_EQ(err(Estimator::Mean, "y", args("s", "p", "iy")),
            "invalid series dtype: expected `Float64`, got `i64` for series with name `iy`");
  DesignArgs zero = args();
  zero.weight_col = "w0";
  // All weights zero: the mean divides by the weight sum and fails.
  EXPECT_EQ(err(Estimator::Mean, "y", zero), "Sum of weights is zero");
  // The ratio fails on its own denominator check, naming x in the message.
  EXPECT_EQ(err(Estimator::Ratio, "y", zero, "x"), "Weighted sum of denominator (x) is zero");
  // A total has no division, so zero weights give an estimate of 0 rather than an error.
  const auto t = compute_ungrouped(Estimator::Total, f, "y", std::nullopt, zero, kWor, std::nullopt);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(f64_of(*t, "est")[0], 0.0);
  // The design's failure comes before the estimate's.
  DesignArgs bad = args("bad");
  // Zero weights would fail the mean, but the Float64 strata column is rejected first.
  bad.weight_col = "w0";
  EXPECT_EQ(err(Estimator::Mean, "y", bad), "design column must be String or integer, got Float64");
}

TEST(ComputeUngrouped, EmptyFrame) {
  // Zero-row columns: the total succeeds with zeros, while deff is NaN because there is no SRS
  // variance to divide by.
  const auto f = test::make_frame({test::f64("y", {}), test::f64("w", {})});
  const auto t = compute_ungrouped(Estimator::Total, f, "y", std::nullopt, args(), kWor, std::nullopt);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(f64_of(*t, "est")[0], 0.0);
  EXPECT_EQ(f64_of(*t, "var")[0], 0.0);
  EXPECT_EQ(f64_of(*t, "se")[0], 0.0);
  EXPECT_EQ(u32_of(*t, "df")[0], 0u);
  EXPECT_EQ(u32_of(*t, "n")[0], 0u);
  EXPECT_TRUE(std::isnan(f64_of(*t, "deff")[0]));
  // On an empty frame the mean still fails, because the weight sum of no rows is zero.
  EXPECT_EQ(error_of(compute_ungrouped(Estimator::Mean, f, "y", std::nullopt, args(), kWor, std::nullopt)),
            "Sum of weights is zero");
}

// The se rule of each family, bit for bit (a zero's sign included), and a row without an
// estimate, read back from the built frame.
TEST(EstimateFrame, SeRulesAndUndefinedRows) {
  // Each case is an input variance and the se expected from each rule: linearization turns a tiny
  // negative, NaN or -0.0 into +0.0, while the replicate rule gives what std::sqrt gives (NaN for
  // negatives and NaN, -0.0 for -0.0).
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  // One input variance and the se that each rule should yield from it.
  struct Case {
    double var, linearization, replicate;
  };
  const std::vector<Case> cases = {
      {4.0, 2.0, 2.0}, {-1e-18, 0.0, nan}, {nan, 0.0, nan}, {inf, inf, inf}, {-0.0, 0.0, -0.0}, {0.0, 0.0, 0.0}};
  for (const SeRule rule : {SeRule::Linearization, SeRule::Replicate}) {
    EstimateShape shape;
    shape.se = rule;
    // The deff column exists only under linearization, which the column check below confirms.
    shape.deff = rule == SeRule::Linearization;
    EstimateFrameBuilder b(shape);
    // Every row uses the estimate 1.5, the case's variance and a deff of 0.25, so only the se
    // column varies by case.
    for (const Case& c : cases) b.add({.y = "v"}, 1.5, c.var, 2, 3, 0.25);
    // An undefined row keeps its df (4) but gets NaN for est, var, se and deff.
    b.add_undefined({.y = "v"}, 4, 0);
    const auto f = std::move(b).finish();
    ASSERT_TRUE(f.has_value());
    const auto se = f64_of(*f, "se");
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const double want = rule == SeRule::Linearization ? cases[i].linearization : cases[i].replicate;
      // NaN payload bits may differ, so NaN is matched by isnan; other values are compared bit for
      // bit so that +0.0 and -0.0 stay distinct.
      if (std::isnan(want))
        EXPECT_TRUE(std::isnan(se[i])) << i;
      else
        EXPECT_EQ(std::bit_cast<std::uint64_t>(se[i]), std::bit_cast<std::uint64_t>(want)) << i;
    }
    EXPECT_TRUE(std::isnan(se.back()));
    EXPECT_TRUE(std::isnan(f64_of(*f, "est").back()) && std::isnan(f64_of(*f, "var").back()));
    EXPECT_EQ(u32_of(*f, "df").back(), 4u);
    EXPECT_EQ(f->column("deff").has_value(), rule == SeRule::Linearization);
    if (rule == SeRule::Linearization) {
      EXPECT_EQ(f64_of(*f, "deff")[0], 0.25);
      EXPECT_TRUE(std::isnan(f64_of(*f, "deff").back()));
    }
  }
  // design_effect divides its first argument by the second (2 / 4 = 0.5); a second argument of
  // zero, NaN or a negative number gives NaN instead.
  EXPECT_EQ(design_effect(2.0, 4.0), 0.5);
  for (const double srs : {0.0, nan, -1.0}) EXPECT_TRUE(std::isnan(design_effect(2.0, srs)));
}

// Every label column in its place, and a group column named like another column refused.
TEST(EstimateFrame, ColumnOrderAndDuplicateGroupName) {
  // Turns on every optional label column so their positions relative to each other and to the
  // statistics can be checked.
  EstimateShape shape;
  shape.group = "g";
  shape.x = shape.level = shape.prob = shape.deff = true;
  shape.kind = "cov";
  EstimateFrameBuilder b(shape);
  b.add({.group = "a", .y = "y1", .x = "x1", .level = "l1", .prob = 0.5}, 1.0, 4.0, 1, 2, 3.0);
  const auto f = std::move(b).finish();
  ASSERT_TRUE(f.has_value());
  // The labels come in the order group, y, x, level, prob, kind, then est, se, var, df, n and
  // deff.
  EXPECT_EQ(names_and_types(*f),
            (std::vector<std::string>{"g:String", "y:String", "x:String", "level:String", "prob:Float64", "kind:String",
                                      "est:Float64", "se:Float64", "var:Float64", "df:UInt32", "n:UInt32",
                                      "deff:Float64"}));
  EXPECT_EQ(str_of(*f, "kind"), (std::vector<std::string>{"cov"}));
  EXPECT_EQ(str_of(*f, "level"), (std::vector<std::string>{"l1"}));
  // The group name "se" collides with a statistics column; add accepts the row and the clash is
  // only reported by finish.
  shape.group = "se";
  EstimateFrameBuilder dup(shape);
  dup.add({.group = "a", .y = "y1"}, 1.0, 4.0, 1, 2);
  EXPECT_EQ(error_of(std::move(dup).finish()), "duplicate: column with name 'se' has more than one occurrence");
}

TEST(FrameHelpers, ColumnsAndStrings) {
  const auto f = small_frame();
  // The list is checked in order: "nope" fails before the badly typed iy is reached, and the
  // swapped list below reports iy first.
  EXPECT_EQ(collect_f64_columns(f, {"y", "nope", "iy"}).error().display(), "not found: \"nope\" not found");
  EXPECT_EQ(collect_f64_columns(f, {"y", "iy", "nope"}).error().display(),
            "invalid series dtype: expected `Float64`, got `i64` for series with name `iy`");
  EXPECT_EQ(collect_f64_columns(f, {"x", "y"})->size(), 2u);
  // An empty name list succeeds with no columns.
  EXPECT_TRUE(collect_f64_columns(f, {})->empty());
  EXPECT_EQ(column_as_str(f, "y").error().display(), "invalid series dtype: expected `String`, got `f64` for series with name `y`");
  EXPECT_EQ(column_as_f64(f, "g").error().display(), "invalid series dtype: expected `Float64`, got `str` for series with name `g`");
  // Two chunks containing a null: non-null values come back in chunk order with duplicates kept.
  const auto s = test::chunked({test::strs("t", {"b", std::nullopt}), test::strs("t", {"a", "b"})});
  EXPECT_EQ(collect_non_null_strings(*s.str()), (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_TRUE(collect_non_null_strings(*test::strs("t", {std::nullopt}).str()).empty());
}

TEST(ComputeGrouped, GroupsCountsAndCovariance) {
  const auto f = small_frame();
  // Grouping by g over the same stratified cluster design as the ungrouped mean test.
  const auto r = compute_grouped(Estimator::Mean, f, "y", std::nullopt, args("s", "p", "f"), "g", kWor, std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(names_and_types(r->frame),
            (std::vector<std::string>{"g:String", "y:String", "est:Float64", "se:Float64", "var:Float64", "df:UInt32",
                                      "n:UInt32", "deff:Float64"}));
  // First appearance order; the missing by-value is no group.
  EXPECT_EQ(str_of(r->frame, "g"), (std::vector<std::string>{"u", "v"}));
  EXPECT_EQ(str_of(r->frame, "y"), (std::vector<std::string>{"y", "y"}));
  // Row 2 has a null g and belongs to no group, so the n values (3 + 2) count only five of the six
  // rows.
  EXPECT_EQ(u32_of(r->frame, "n"), (std::vector<std::uint32_t>{3, 2}));  // row 5 of u lacks its weight, still counted
  // u: rows 0, 3 (row 5 has no weight): mean (1 + 8) / 3; v: row 4 only (row 1 lacks y).
  EXPECT_DOUBLE_EQ(f64_of(r->frame, "est")[0], 9.0 / 3.0);
  EXPECT_DOUBLE_EQ(f64_of(r->frame, "est")[1], 10.0);
  // df over rows with positive weight in the group: u has PSUs a1, b1 (0 + 0); v has a1, b2.
  EXPECT_EQ(u32_of(r->frame, "df"), (std::vector<std::uint32_t>{0, 0}));
  // Two groups give a 2×2 matrix stored row-major: entries 0 and 3 are the variances, and 1 and 2
  // are the symmetric off-diagonal.
  ASSERT_EQ(r->covariance.size(), 4u);
  const auto var = f64_of(r->frame, "var");
  // Diagonal entries must match the var column to the bit, not just approximately.
  EXPECT_TRUE(test::same_bits(r->covariance[0], var[0]));
  EXPECT_TRUE(test::same_bits(r->covariance[3], var[1]));
  EXPECT_TRUE(test::same_bits(r->covariance[1], r->covariance[2]));
  const auto ratio = compute_grouped(Estimator::Ratio, f, "y", "x", args("s", "p"), "g", kWor, std::nullopt);
  ASSERT_TRUE(ratio.has_value());
  // For ratios the x label sits at index 2, after the group and y columns.
  EXPECT_EQ(names_and_types(ratio->frame)[2], "x:String");
  for (const std::string& x : str_of(ratio->frame, "x")) EXPECT_EQ(x, "x");
}

TEST(ComputeGrouped, Failures) {
  const auto f = small_frame();
  auto err = [&](Estimator k, const std::string& by, DesignArgs a) {
    // Only the ratio gets a denominator, x; the other estimators get none.
    return error_of(compute_grouped(k, f, "y", k == Estimator::Ratio ? std::optional<std::string>("x") : std::nullopt, a,
                                    by, kWor, std::nullopt));
  };
  // The by-column must be String; integer and Float64 columns are refused rather than converted.
  EXPECT_EQ(err(Estimator::Mean, "iy", args()), "invalid series dtype: expected `String`, got `i64` for series with name `iy`");
  EXPECT_EQ(err(Estimator::Mean, "nope", args()), "not found: \"nope\" not found");
  // The by-column is read before the design is built.
  EXPECT_EQ(err(Estimator::Mean, "iy", args("bad")), "invalid series dtype: expected `String`, got `i64` for series with name `iy`");
  // With a valid by-column, the design error surfaces.
  EXPECT_EQ(err(Estimator::Mean, "g", args("bad")), "design column must be String or integer, got Float64");
  EXPECT_EQ(err(Estimator::Mean, "y", args()), "invalid series dtype: expected `String`, got `f64` for series with name `y`");
  // A by-column named like a result column.
  const auto f2 = test::make_frame({test::f64("y", {1, 2}), test::f64("w", {1, 1}), test::strs("est", {"a", "b"})});
  // A by-column named "est" clashes with the statistics column and fails as a duplicate.
  EXPECT_EQ(error_of(compute_grouped(Estimator::Mean, f2, "y", std::nullopt, args(), "est", kWor, std::nullopt)),
            "duplicate: column with name 'est' has more than one occurrence");
  // A group whose weights are all zero: the mean fails, the total gives 0.
  const auto f3 = test::make_frame({test::f64("y", {1, 2, 3}), test::f64("w", {1, 0, 0}), test::strs("g", {"a", "b", "b"})});
  // Group b's zero weight sum makes the domain mean fail, and the "in domain" wording tells it
  // apart from the whole-sample error.
  EXPECT_EQ(error_of(compute_grouped(Estimator::Mean, f3, "y", std::nullopt, args(), "g", kWor, std::nullopt)),
            "Sum of weights is zero in domain");
  // y serves as its own denominator here, so group b's weighted denominator is zero.
  EXPECT_EQ(error_of(compute_grouped(Estimator::Ratio, f3, "y", "y", args(), "g", kWor, std::nullopt)),
            "Weighted sum of denominator (x) is zero in domain");
  // The total succeeds per group: a gives 1 × 1 and b gives 0.
  const auto t = compute_grouped(Estimator::Total, f3, "y", std::nullopt, args(), "g", kWor, std::nullopt);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(f64_of(t->frame, "est"), (std::vector<double>{1, 0}));
}

TEST(ComputeGrouped, NoPresentGroupGivesEmptyFrame) {
  // Every by-value is null, so no group is present.
  const auto f = test::make_frame({test::f64("y", {1, 2}), test::f64("w", {1, 1}), test::strs("g", {std::nullopt, std::nullopt})});
  const auto r = compute_grouped(Estimator::Ratio, f, "y", "y", args(), "g", kWor, std::nullopt);
  ASSERT_TRUE(r.has_value());
  // Zero rows but the full ratio layout: g, y, x and six statistics columns.
  EXPECT_EQ(r->frame.height(), 0);
  EXPECT_EQ(r->frame.width(), 9u);
  EXPECT_TRUE(r->covariance.empty());
}

// A row outside every group still counts in the design: a domain total's variance is that of
// its zero-padded scores on the whole design.
TEST(ComputeGrouped, RowsOutsideGroupsStayInDesign) {
  // Rows 1 and 3 have no group; every weight is 1, so the scores of group a are its y values.
  const auto f = test::make_frame({test::f64("y", {1, 2, 3, 4, 5, 6}), test::f64("w", {1, 1, 1, 1, 1, 1}),
                                   test::strs("g", {"a", std::nullopt, "a", std::nullopt, "a", "a"})});
  const auto r = compute_grouped(Estimator::Total, f, "y", std::nullopt, args(), "g", kWr, std::nullopt);
  ASSERT_TRUE(r.has_value());
  // A design built with no weight, strata, PSU or FPC columns, used as the reference for the
  // unstratified variance.
  const auto d = taylor::build_taylor_design(nullptr, nullptr, nullptr, nullptr, nullptr, std::nullopt);
  // The domain variance equals the variance of all six scores, with zeros at the ungrouped rows 1
  // and 3, so rows outside the group still shape the result.
  EXPECT_TRUE(test::same_bits(f64_of(r->frame, "var")[0], taylor::taylor_variance_apply(std::vector<double>{1, 0, 3, 0, 5, 6}, *d)));
  // df counts only group rows with positive weight: 4 rows minus 1 gives 3, not the 5 of the whole
  // sample.
  EXPECT_EQ(u32_of(r->frame, "df")[0], 3u);
  EXPECT_EQ(r->covariance.size(), 1u);
}

TEST(Compute, CalibrationChangesOnlyTheVariance) {
  // c splits the rows into two poststratification cells and g into two groups.
  const auto f = test::make_frame({test::f64("y", {1, 5, 3, 4, 10, 6}), test::f64("w", {1, 2, 1, 2, 1, 1}),
                                   test::ints("c", {0, 0, 0, 1, 1, 1}, TypeId::Int32), test::strs("g", {"u", "v", "u", "v", "u", "v"})});
  // Poststratifies on c with w as the previous weights; passed as the last argument, it changes
  // only the variance.
  const auto sweep = make_calib(f, "w", {.kind = "poststratification", .cells = std::vector<std::string>{"c"}, .prev_wgt = "w"});
  ASSERT_TRUE(sweep.has_value());
  for (const auto k : {Estimator::Mean, Estimator::Total}) {
    const auto a = compute_ungrouped(k, f, "y", std::nullopt, args(), kWor, std::nullopt);
    const auto b = compute_ungrouped(k, f, "y", std::nullopt, args(), kWor, sweep);
    EXPECT_EQ(f64_of(*a, "est"), f64_of(*b, "est"));
    // Calibration must change the variance while leaving the estimate untouched.
    EXPECT_NE(f64_of(*a, "var"), f64_of(*b, "var"));
    // deff = var / srs with the same srs.
    EXPECT_NEAR(f64_of(*a, "deff")[0] / f64_of(*a, "var")[0], f64_of(*b, "deff")[0] / f64_of(*b, "var")[0], 1e-12);
    const auto ga = compute_grouped(k, f, "y", std::nullopt, args(), "g", kWor, std::nullopt);
    const auto gb = compute_grouped(k, f, "y", std::nullopt, args(), "g", kWor, sweep);
    EXPECT_EQ(f64_of(ga->frame, "est"), f64_of(gb->frame, "est"));
    EXPECT_NE(ga->covariance, gb->covariance);
    // With calibration, the first covariance entry still equals the first group's var.
    EXPECT_TRUE(test::same_bits(gb->covariance[0], f64_of(gb->frame, "var")[0]));
  }
}

// Large enough to cross the coder's blocks: the same frame with every column in one chunk and
// cut into three chunks gives bit-identical results.
TEST(Compute, OneChunkAndChunkedFramesAgreeBitForBit) {
  // A fixed seed keeps the data, and therefore the compared bits, the same on every run.
  std::mt19937_64 rng(9);
  std::normal_distribution<double> g;
  const std::size_t n = 150'000;
  // s and p are built as doubles only to fill the Int64 strata and PSU columns; s takes 7 values
  // and p takes 5.
  std::vector<OptD> y(n), x(n), w(n), s(n), p(n), f(n);
  std::vector<OptS> by(n);
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = g(rng);
    x[i] = 1 + std::fabs(g(rng));
    w[i] = 0.5 + std::fabs(g(rng));
    s[i] = static_cast<double>(rng() % 7);
    p[i] = static_cast<double>(rng() % 5);
    // FPC falls from 1.0 in stratum 0 to 0.4 in stratum 6.
    f[i] = 1 - 0.1 * *s[i];
    by[i] = std::string(1, static_cast<char>('a' + rng() % 3));
  }
  // An empty cut gives one chunk per column; otherwise each column is split into chunks of the
  // listed sizes, which must add up to n.
  auto frame_of = [&](const std::vector<std::size_t>& cut) {
    auto split = [&](const std::string& name, const std::vector<OptD>& v) {
      return cut.empty() ? test::f64(name, v) : test::split_f64(name, v, cut);
    };
    // Integer columns are split by hand into Int64 pieces and then joined as one chunked column.
    auto isplit = [&](const std::string& name, const std::vector<OptD>& v) {
      if (cut.empty()) return test::ints(name, v, TypeId::Int64);
      std::vector<frame::Column> parts;
      std::size_t at = 0;
      for (const auto c : cut) {
        parts.push_back(test::ints(name, std::vector<OptD>(v.begin() + at, v.begin() + at + c), TypeId::Int64));
        at += c;
      }
      return test::chunked(parts);
    };
    // The by-column is always built from chunks, with a single chunk of n rows when there is no
    // cut.
    std::vector<frame::Column> bys;
    std::size_t at = 0;
    for (const auto c : cut.empty() ? std::vector<std::size_t>{n} : cut) {
      bys.push_back(test::strs("by", std::vector<OptS>(by.begin() + at, by.begin() + at + c)));
      at += c;
    }
    return test::make_frame({split("y", y), split("x", x), split("w", w), isplit("s", s), isplit("p", p), split("f", f),
                             test::chunked(bys)});
  };
  const auto one = frame_of({});
  // A 13-row chunk in the middle means block boundaries fall inside chunks and across them: 70,000
  // + 13 + 79,987 = 150,000.
  const auto three = frame_of({70'000, 13, n - 70'013});
  for (const auto k : {Estimator::Mean, Estimator::Total, Estimator::Ratio}) {
    const std::optional<std::string> den = k == Estimator::Ratio ? std::optional<std::string>("x") : std::nullopt;
    const auto a = compute_ungrouped(k, one, "y", den, args("s", "p", "f"), kWor, std::nullopt);
    const auto b = compute_ungrouped(k, three, "y", den, args("s", "p", "f"), kWor, std::nullopt);
    ASSERT_TRUE(a && b);
    // se and deff are compared by bits as well, so even the last-bit rounding must not depend on
    // the chunking.
    for (const char* c : {"est", "se", "var", "deff"}) EXPECT_TRUE(test::same_bits(f64_of(*a, c), f64_of(*b, c))) << c;
    EXPECT_EQ(u32_of(*a, "df"), u32_of(*b, "df"));
    const auto ga = compute_grouped(k, one, "y", den, args("s", "p", "f"), "by", kWor, std::nullopt);
    const auto gb = compute_grouped(k, three, "y", den, args("s", "p", "f"), "by", kWor, std::nullopt);
    ASSERT_TRUE(ga && gb);
    for (const char* c : {"est", "se", "var", "deff"}) EXPECT_TRUE(test::same_bits(f64_of(ga->frame, c), f64_of(gb->frame, c))) << c;
    EXPECT_TRUE(test::same_bits(ga->covariance, gb->covariance));
  }
}

// Whole-sample and domain estimates against R's survey package on a stratified cluster sample
// with FPCs and PSU numbers that restart in every stratum.
TEST(Compute, MatchesRSurvey) {
  // Four strata in round-robin, with stratum h holding 2 + h PSUs whose numbers restart at 1; each
  // stratum gets its own FPC value.
  std::mt19937_64 rng(21);
  std::normal_distribution<double> g;
  std::uniform_real_distribution<double> u(0.5, 4.0);
  const std::size_t n = 240;
  std::vector<OptD> y(n), x(n), w(n), p(n), f(n);
  std::vector<OptS> s(n), by(n);
  std::ostringstream csv;
  csv.precision(17);
  csv << "s,p,f1,w,y,x,g\n";
  for (std::size_t i = 0; i < n; ++i) {
    const int h = static_cast<int>(i % 4);
    s[i] = std::string("h") + std::to_string(h);
    p[i] = static_cast<double>(1 + (i / 4) % (2 + h));
    f[i] = 1.0 - 0.05 * (h + 1);
    w[i] = u(rng);
    y[i] = 10 + 3 * g(rng);
    x[i] = u(rng);
    by[i] = std::string(1, static_cast<char>('a' + rng() % 3));
    // R's fpc column f1 receives 1 - f, not f; R's svydesign reads fpc values below 1 as sampling
    // fractions.
    csv << *s[i] << "," << *p[i] << "," << 1 - *f[i] << "," << *w[i] << "," << *y[i] << "," << *x[i] << "," << *by[i] << "\n";
  }
  // mkstemp replaces the Xs with a unique name in place, and the R script then reads that path.
  char path[] = "/tmp/qel_csv_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* fh = fdopen(fd, "w");
  std::fputs(csv.str().c_str(), fh);
  std::fclose(fh);
  // Lonely PSUs are removed and every value is printed with 17 significant digits, so the parsed
  // numbers keep full double precision.
  const std::string script = std::string(R"R(suppressMessages(library(survey))
options(survey.lonely.psu = "remove")
d <- read.csv(")R") + path + R"R(", colClasses = c("character", "integer", "numeric", "numeric", "numeric", "numeric", "character"))
des <- svydesign(ids = ~p, strata = ~s, weights = ~w, nest = TRUE, fpc = ~f1, data = d)
out <- function(v) cat(sprintf("%.17g", v), "\n")
m <- svymean(~y, des, deff = TRUE); out(c(coef(m), vcov(m), deff(m)))
t <- svytotal(~y, des, deff = TRUE); out(c(coef(t), vcov(t), deff(t)))
r <- svyratio(~y, ~x, des); out(c(coef(r), vcov(r)))
out(degf(des))
b <- svyby(~y, ~g, des, svymean, covmat = TRUE); out(c(coef(b), as.vector(vcov(b))))
bt <- svyby(~y, ~g, des, svytotal, covmat = TRUE); out(c(coef(bt), as.vector(vcov(bt))))
out(sapply(c("a", "b", "c"), function(l) degf(subset(des, g == l))))
)R";
  // The CSV is removed before a possible skip, so no temporary file is left behind when R is
  // missing.
  const auto r_out = test::run_r(script);
  std::remove(path);
  if (!r_out) GTEST_SKIP() << "R with the survey package is not available";
  std::istringstream is(*r_out);
  std::vector<double> rv;
  double v;
  while (is >> v) rv.push_back(v);
  // Output layout: mean at indices 0–2, total at 3–5, ratio at 6–7, design df at 8, by-mean at 9
  // (3 coefficients, then 9 covariances), by-total at 21, and the three domain dfs at 33–35.
  ASSERT_EQ(rv.size(), 3u + 3 + 2 + 1 + 12 + 12 + 3);
  const auto fr = test::make_frame({test::f64("y", y), test::f64("x", x), test::f64("w", w), test::strs("s", s),
                                    test::ints("p", p, TypeId::Int16), test::f64("f", f), test::strs("g", by)});
  // Relative tolerance of 1e-9, becoming absolute when the reference value is below 1 in
  // magnitude.
  auto close = [](double a, double b) { return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(b)); };
  const auto a = args("s", "p", "f");
  const auto m = *compute_ungrouped(Estimator::Mean, fr, "y", std::nullopt, a, kWor, std::nullopt);
  EXPECT_TRUE(close(f64_of(m, "est")[0], rv[0]));
  EXPECT_TRUE(close(f64_of(m, "var")[0], rv[1]));
  EXPECT_TRUE(close(f64_of(m, "deff")[0], rv[2]));
  const auto t = *compute_ungrouped(Estimator::Total, fr, "y", std::nullopt, a, kWor, std::nullopt);
  EXPECT_TRUE(close(f64_of(t, "est")[0], rv[3]));
  EXPECT_TRUE(close(f64_of(t, "var")[0], rv[4]));
  EXPECT_TRUE(close(f64_of(t, "deff")[0], rv[5]));
  const auto ra = *compute_ungrouped(Estimator::Ratio, fr, "y", "x", a, kWor, std::nullopt);
  EXPECT_TRUE(close(f64_of(ra, "est")[0], rv[6]));
  EXPECT_TRUE(close(f64_of(ra, "var")[0], rv[7]));
  // The df of the whole design is checked against R's degf.
  EXPECT_EQ(u32_of(m, "df")[0], static_cast<std::uint32_t>(rv[8]));
  // base is where the coefficients of each by-estimator start in R's output.
  for (const auto& [k, base] : {std::pair{Estimator::Mean, 9}, std::pair{Estimator::Total, 21}}) {
    const auto gr = *compute_grouped(k, fr, "y", std::nullopt, a, "g", kWor, std::nullopt);
    const auto labels = str_of(gr.frame, "g");
    const auto est = f64_of(gr.frame, "est");
    const auto df = u32_of(gr.frame, "df");
    ASSERT_EQ(labels.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      // Our groups come in first-appearance order, so each label is mapped to R's sorted index
      // before comparing.
      const std::size_t ri = static_cast<std::size_t>(labels[i][0] - 'a');  // R sorts a, b, c
      EXPECT_TRUE(close(est[i], rv[base + ri])) << labels[i];
      EXPECT_EQ(df[i], static_cast<std::uint32_t>(rv[33 + ri])) << labels[i];
      for (std::size_t j = 0; j < 3; ++j) {
        const std::size_t rj = static_cast<std::size_t>(labels[j][0] - 'a');
        // R's as.vector is column-major, which still matches the row-major index here because the
        // covariance matrix is symmetric.
        EXPECT_TRUE(close(gr.covariance[i * 3 + j], rv[base + 3 + ri * 3 + rj])) << i << "," << j;
      }
    }
  }
}

}  // namespace
}  // namespace qel::estimation::taylor_calls
