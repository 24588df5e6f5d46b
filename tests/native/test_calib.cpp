/*
 * Tests calibration from argument parsing to the adjusted scores: make_calib turns CalibArgs into
 * a calibration over a frame, build_calib_sweep recodes the cell columns into dense per-level
 * codes and settles the new weights and the kind, and CalibSweep::apply then adjusts a vector of
 * scores in place. Most tests build a small frame and get a sweep through sweep_of. They then
 * apply the sweep to the fixed scores() and check sums of the result. sweep_scores and floats_from
 * are checked as the column-level entry points.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "column_rows.hpp"
#include "estimation/calib_sweep.hpp"
#include "estimation/taylor_calls/compute.hpp"
#include "taylor_util.hpp"

namespace qel::estimation {
namespace {

using frame::TypeId;
using taylor_calls::CalibArgs;
using estimation::make_calib;
using test::OptD;
// Short name for a row in no cell, used in the expected code vectors below.
constexpr std::uint32_t N = NULL_CODE;

// Six rows: "c" puts rows in pairs into three cells and "r" alternates two levels, so a sweep on
// both has two crossed margins; "w0" is all ones and serves as the previous weight, and "z" equals
// scores().
frame::Frame calib_frame() {
  return test::make_frame({
      test::f64("w", {1, 2, 1, 3, 2, 1}),
      test::f64("w0", {1, 1, 1, 1, 1, 1}),
      test::ints("c", {0, 0, 1, 1, 2, 2}, TypeId::Int64),
      test::ints("r", {0, 1, 0, 1, 0, 1}, TypeId::Int32),
      test::f64("a", {1, 2, 3, 4, 5, 7}),
      test::f64("z", {1, -2, 4, 0.5, 3, -1}),
  });
}

// Every listed argument set must be refused; the single accepted call that follows shows which
// fields are filled in by default.
TEST(MakeCalib, NoSweepCases) {
  const auto f = calib_frame();
  struct C {
    const char* name;
    CalibArgs args;
  };
  using L = std::vector<std::string>;
  // The kind text is matched exactly, so "Raking" and the hyphenated spelling fail. A column the
  // frame lacks, a missing kind or previous weight, calibration without aux and raking without
  // cells also fail.
  const std::vector<C> cases{
      {"no prev weight", {.kind = "raking", .cells = L{"c"}}},
      {"no kind", {.cells = L{"c"}, .aux = L{"a"}, .prev_wgt = "w0", .pins_total = true, .new_wgt = "w"}},
      {"capital R", {.kind = "Raking", .cells = L{"c"}, .prev_wgt = "w0"}},
      {"hyphen", {.kind = "post-stratification", .cells = L{"c"}, .prev_wgt = "w0"}},
      {"calibration without aux", {.kind = "calibration", .cells = L{"c"}, .prev_wgt = "w0"}},
      {"raking with misspelt aux", {.kind = "raking", .cells = L{"c"}, .aux = L{"aa"}, .prev_wgt = "w0"}},
      {"calibration with bad cell", {.kind = "calibration", .cells = L{"nope"}, .aux = L{"a"}, .prev_wgt = "w0"}},
      {"missing prev column", {.kind = "raking", .cells = L{"c"}, .prev_wgt = "nope"}},
      {"raking without cells", {.kind = "raking", .prev_wgt = "w0"}},
  };
  // The case name is streamed into the failure message so a failing case can be told apart.
  for (const auto& c : cases) EXPECT_FALSE(make_calib(f, "w", c.args).has_value()) << c.name;
  // Neither new_wgt nor pins_total is given here, so both checks below see defaults; pins_total
  // comes out true.
  const auto ok = make_calib(f, "w", {.kind = "raking", .cells = std::vector<std::string>{"c"}, .prev_wgt = "w0"});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->new_wgt, (std::vector<double>{1, 2, 1, 3, 2, 1}));  // defaults to the call's weight
  EXPECT_TRUE(ok->pins_total);
  EXPECT_EQ(ok->kind, CalibKind::Raking);
}

// Cell values are recoded densely in ascending order: an ID-like value neither sizes the
// per-level arrays nor leaves empty levels behind.
TEST(BuildCalibSweep, CellCodesDenseAscending) {
  // Worked codes: "c" holds {2, 1, -1, missing, 2}; the negative and missing rows are in no cell,
  // 1 becomes 0 and 2 becomes 1. "id" orders as 5 < 70 < 1e9, giving {2, 0, 2, 0, 1}.
  const auto f = test::make_frame({test::f64("w", {1, 1, 1, 1, 1}), test::ints("c", {2, 1, -1, std::nullopt, 2}, TypeId::Int64),
                                   test::ints("id", {1e9, 5, 1e9, 5, 70}, TypeId::Int64),
                                   test::ints("neg", {-1, std::nullopt, -5, -1, -2}, TypeId::Int64)});
  // Three cell columns in one spec: each gets its own code vector and level count, in the order
  // named.
  const CalibSpec spec{.kind = "poststratification", .cells = {"c", "id", "neg"}, .prev_wgt = "w", .new_wgt = "w"};
  const auto s = build_calib_sweep(f, spec);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->cell_codes[0], (std::vector<std::uint32_t>{1, 0, N, N, 1}));
  EXPECT_EQ(s->cell_codes[1], (std::vector<std::uint32_t>{2, 0, 2, 0, 1}));
  EXPECT_EQ(s->cell_codes[2], (std::vector<std::uint32_t>(5, N)));
  // "neg" holds only negative or missing values, so it has no cells and zero levels.
  EXPECT_EQ(s->n_levels, (std::vector<std::size_t>{2, 3, 0}));
}

// Integer cell columns are read at their own width: ID-like and hashed codes beyond Int32 are
// cells like any other, a UInt64 value at or above 2^63 included (above every smaller one);
// negative and missing values are in no cell. Other columns go through the non-strict cast to
// Int32: a value without an Int32 is in no cell.
TEST(BuildCalibSweep, CellCodesOfEveryColumnType) {
  // __extension__ keeps pedantic warnings off the 128-bit integer type used for the Int128 column.
  __extension__ typedef __int128 i128;
  using qel::testing::make_column;
  using qel::testing::NA;
  using qel::testing::Rows;
  using frame::DType;
  // These constants lie beyond the Int32 range, so the codes show each column is read at its own
  // width.
  constexpr std::int64_t e40 = std::int64_t{1} << 40;
  constexpr std::uint64_t e63 = std::uint64_t{1} << 63;
  const i128 e100 = static_cast<i128>(1) << 100;
  // The largest signed 128-bit value: all unsigned bits shifted right by one.
  const i128 max128 = static_cast<i128>(~static_cast<unsigned __int128>(0) >> 1);
  struct Case {
    const char* name;
    frame::Column cells;
    std::vector<std::uint32_t> codes;
  };
  // Worked: UInt64 orders as 5 < 2^63-1 < 2^63 < max, giving {2, 0, 3, N, 1, 0}. Float64 2.7 and
  // 2.0 both land in level 1, while 1e10 and NaN are in no cell. String "3000000000" has no Int32
  // and "abc" does not parse, so both are in no cell.
  const Case cases[] = {
      {"Int64", make_column("c", DType::of(TypeId::Int64),
                            Rows<std::int64_t>{e40 + 2, e40, -e40, NA, e40 + 2, std::numeric_limits<std::int64_t>::max()}),
       {1, 0, N, N, 1, 2}},
      {"UInt64", make_column("c", DType::of(TypeId::UInt64),
                             Rows<std::uint64_t>{e63, 5, ~std::uint64_t{0}, NA, e63 - 1, 5}),
       {2, 0, 3, N, 1, 0}},
      {"Int128", make_column("c", DType::of(TypeId::Int128), Rows<i128>{e100, -e100, 7, NA, max128, 7}),
       {1, N, 0, N, 2, 0}},
      {"UInt32", make_column("c", DType::of(TypeId::UInt32),
                             Rows<std::uint32_t>{std::uint32_t{1} << 31, 0, ~std::uint32_t{0}, NA, 0, 9}),
       {2, 0, 3, N, 0, 1}},
      {"Int32", make_column("c", DType::of(TypeId::Int32),
                            Rows<std::int32_t>{std::numeric_limits<std::int32_t>::max(), -1, 0, NA, 0, 3}),
       {2, N, 0, N, 0, 1}},
      {"Int8", make_column("c", DType::of(TypeId::Int8), Rows<std::int8_t>{127, -128, 0, NA, 0, -1}),
       {1, N, 0, N, 0, N}},
      {"Float64", test::f64("c", {1e10, 2.7, NA, 2.0, std::nan(""), 0.0}), {N, 1, N, 1, N, 0}},
      {"String", test::strs("c", {"2", "abc", "3000000000", NA, "0", "2"}), {1, N, N, N, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = test::make_frame({test::f64("w", {1, 1, 1, 1, 1, 1}), c.cells});
    const auto s = build_calib_sweep(f, {.kind = "raking", .cells = {"c"}, .prev_wgt = "w", .new_wgt = "w"});
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->cell_codes[0], c.codes);
    // Codes are dense from 0, so the expected level count is the largest code plus one, or 0 when
    // every row is N.
    std::uint32_t levels = 0;
    for (const std::uint32_t k : c.codes)
      if (k != N) levels = std::max(levels, k + 1);
    EXPECT_EQ(s->n_levels[0], levels);
  }
}

// Row 0 is zero under both w0 and w and becomes 1. Row 1 is zero only under w and stays 0, and row
// 2 keeps its 2. The kind "standardization" comes back as PostStratification.
TEST(BuildCalibSweep, ZeroBeforeAndAfterBecomesOneAndStandardizationIsPoststratification) {
  const auto f = test::make_frame({test::f64("w", {0, 0, 2}), test::f64("w0", {0, 1, 0}),
                                   test::ints("c", {0, 0, 0}, TypeId::Int32)});
  const auto a = build_calib_sweep(f, {.kind = "standardization", .cells = {"c"}, .prev_wgt = "w0", .new_wgt = "w"});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->new_wgt, (std::vector<double>{1, 0, 2}));
  EXPECT_EQ(a->kind, CalibKind::PostStratification);
}

// On failure the expectation is recorded and a default sweep is returned, so the test goes on
// instead of stopping.
CalibSweep sweep_of(const frame::Frame& f, CalibSpec spec) {
  auto s = build_calib_sweep(f, spec);
  EXPECT_TRUE(s.has_value());
  return s ? *s : CalibSweep{};
}

std::vector<double> scores() { return {1, -2, 4, 0.5, 3, -1}; }

TEST(CalibSweepApply, PostStratificationPinsTotalCentresCells) {
  const auto f = calib_frame();
  const auto s = sweep_of(f, {.kind = "poststratification", .cells = {"c"}, .prev_wgt = "w0", .new_wgt = "w0"});
  auto z = scores();
  s.apply(z);
  // v = w = 1: each score loses its cell's mean, so every cell sums to 0.
  for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(z[2 * c] + z[2 * c + 1], 0.0, 1e-15);
  // Cell 0 holds 1 and -2 with mean -0.5, so its first score becomes 1.5.
  EXPECT_NEAR(z[0], 1 - (-0.5), 1e-15);
}

TEST(CalibSweepApply, RakingZeroesCellMeansOfZOverW) {
  const auto f = calib_frame();
  const auto one = sweep_of(f, {.kind = "raking", .cells = {"c"}, .prev_wgt = "w0", .new_wgt = "w"});
  auto z = scores();
  one.apply(z);
  const std::vector<double> w{1, 2, 1, 3, 2, 1};
  // With new weights w, raking on one margin makes the sum of z / w zero within each cell of "c".
  for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(z[2 * c] / w[2 * c] + z[2 * c + 1] / w[2 * c + 1], 0.0, 1e-14);
  // Two margins: after ten passes both margins' means of z / w are (nearly) zero.
  const auto two = sweep_of(f, {.kind = "raking", .cells = {"c", "r"}, .prev_wgt = "w0", .new_wgt = "w"});
  auto z2 = scores();
  two.apply(z2);
  // Row i has "r" level i % 2, so rows r, r + 2 and r + 4 form level r of the second margin; the
  // looser tolerance allows for an iterative result.
  for (std::size_t r = 0; r < 2; ++r) {
    double s = 0;
    for (std::size_t i = r; i < 6; i += 2) s += z2[i] / w[i];
    EXPECT_NEAR(s, 0.0, 1e-6);
  }
}

// Without pins_total the sweep regresses on the cell indicators centred by the cell shares;
// ID-like cell values give the same result as the levels 0..L-1.
TEST(CalibSweepApply, PostStratificationWithoutPinsTotal) {
  const auto f = test::make_frame({test::f64("w", {1, 2, 1, 3, 2, 1}), test::f64("w0", {1, 1, 1, 1, 1, 1}),
                                   test::ints("c", {0, 0, 1, 1, 2, 2}, TypeId::Int64),
                                   test::ints("ids", {7000, 7000, 20, 20, 999999, 999999}, TypeId::Int64),
                                   test::ints("one", {4, 4, 4, 4, 4, 4}, TypeId::Int64)});
  // The weights differ from w0 here, and pins_total is off.
  const auto a = sweep_of(f, {.kind = "poststratification", .cells = {"c"}, .prev_wgt = "w0", .new_wgt = "w", .pins_total = false});
  // The ids are ordered 20 < 7000 < 999999: level 0 = rows 2, 3.
  const auto b = sweep_of(f, {.kind = "poststratification", .cells = {"ids"}, .prev_wgt = "w0", .new_wgt = "w", .pins_total = false});
  auto za = scores(), zb = scores();
  a.apply(za);
  b.apply(zb);
  // This guards against a sweep that does nothing, which would make the comparison with the
  // ID-coded sweep hold trivially.
  EXPECT_NE(za, scores());
  // The two sweeps number the same groups differently (cell 0 of "c" is level 1 of "ids"), so only
  // closeness is checked.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(za[i], zb[i], 1e-12);
  // A single level: nothing happens.
  const auto c = sweep_of(f, {.kind = "poststratification", .cells = {"one"}, .prev_wgt = "w0", .new_wgt = "w", .pins_total = false});
  auto zc = scores();
  c.apply(zc);
  // With one level the scores must come back exactly equal.
  EXPECT_EQ(zc, scores());
}

TEST(CalibSweepApply, CalibrationResidualIsOrthogonalToAux) {
  const auto f = calib_frame();
  const auto s = sweep_of(f, {.kind = "calibration", .aux = {"a"}, .prev_wgt = "w0", .new_wgt = "w"});
  auto z = scores();
  s.apply(z);
  const std::vector<double> a{1, 2, 3, 4, 5, 7}, w{1, 2, 1, 3, 2, 1};
  double dot = 0;
  for (std::size_t i = 0; i < 6; ++i) dot += a[i] * z[i] / w[i];
  // The residual is orthogonal to the auxiliary column under the 1 / w weighting.
  EXPECT_NEAR(dot, 0.0, 1e-12);
  // A singular system (the same regressor twice) leaves the scores unchanged.
  auto z2 = scores();
  // wls_residual is called directly with the same regressor twice, so its system is singular.
  s.wls_residual(z2, {a, a});
  EXPECT_EQ(z2, scores());
  // Scores of another length are left alone.
  std::vector<double> z3{1, 2, 3};
  // Three scores against a six-row sweep: apply leaves them as they are.
  s.apply(z3);
  EXPECT_EQ(z3, (std::vector<double>{1, 2, 3}));
}

TEST(SweepScores, MissingScoresKeptWithoutSweepAndZeroWithIt) {
  const auto col = test::f64("sc", {1, std::nullopt, 3, 0, 2, 1});
  // Without a sweep the column keeps its name and its missing row.
  const auto none = sweep_scores(test::fview(col), std::nullopt);
  EXPECT_EQ(none.name(), "sc");
  EXPECT_EQ(none.null_count(), 1);
  const auto f = calib_frame();
  const auto s = sweep_of(f, {.kind = "poststratification", .cells = {"c"}, .prev_wgt = "w0", .new_wgt = "w0"});
  // With a sweep the missing score counts as 0 within its cell, so no row stays missing.
  const auto swept = sweep_scores(test::fview(col), s);
  EXPECT_EQ(swept.null_count(), 0);
  const auto v = *test::fview(swept).contiguous();
  // Cell 0 holds scores 1 and 0 (the missing one): both lose 0.5.
  EXPECT_EQ(v[0], 0.5);
  EXPECT_EQ(v[1], -0.5);
}

// Int32 values become doubles, a missing row becomes NaN, and Float64 passes through unchanged.
TEST(FloatsFrom, CastsAndMissingAsNaN) {
  const auto f = test::make_frame({test::ints("i", {1, std::nullopt, 3}, TypeId::Int32), test::f64("d", {0.5, 1, 2}),
                                   test::strs("s", {"1.5", "x", std::nullopt})});
  const auto i = *floats_from(f, "i");
  EXPECT_EQ(i[0], 1.0);
  EXPECT_TRUE(std::isnan(i[1]));
  EXPECT_EQ(*floats_from(f, "d"), (std::vector<double>{0.5, 1, 2}));
  // An absent column is an error whose message quotes the name.
  EXPECT_EQ(floats_from(f, "nope").error().display(), "not found: \"nope\" not found");
}

}  // namespace
}  // namespace qel::estimation
