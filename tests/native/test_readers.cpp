/*
 * Checks the readers that flatten a chunked column into one vector in row order, each writing its
 * own substitute for missing entries, plus the bool reader and elementwise division by a scalar.
 * The float tests run once per reader, so every check below holds for the zero, one and NaN
 * substitutes alike.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "estimation/readers.hpp"
#include "taylor_util.hpp"

namespace qel::estimation {
namespace {

using test::OptD;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The substitute is compared by bits, which lets the NaN case match.
struct FloatReaderCase {
  const char* name;
  std::vector<double> (*read)(const frame::Float64View&);
  double substitute;
};

class FloatReaders : public ::testing::TestWithParam<FloatReaderCase> {};

TEST_P(FloatReaders, ThreeChunksWithMissingMiddleKeepRowOrder) {
  const auto& p = GetParam();
  // Chunks [1, 2], [null, NaN, null], [-0.0, inf]: NaN is a present value and stays NaN.
  const auto col = test::chunked({test::f64("v", {1.0, 2.0}), test::f64("v", {std::nullopt, kNaN, std::nullopt}),
                                  test::f64("v", {-0.0, std::numeric_limits<double>::infinity()})});
  // Only null rows take the substitute; the present NaN, −0.0 and infinity pass through unchanged,
  // with −0.0 checked by its sign bit.
  const auto out = p.read(test::fview(col));
  ASSERT_EQ(out.size(), 7u);
  EXPECT_EQ(out[0], 1.0);
  EXPECT_EQ(out[1], 2.0);
  EXPECT_TRUE(test::same_bits(out[2], p.substitute));
  EXPECT_TRUE(std::isnan(out[3]));
  EXPECT_TRUE(test::same_bits(out[4], p.substitute));
  EXPECT_TRUE(test::same_bits(out[5], -0.0));
  EXPECT_EQ(out[6], std::numeric_limits<double>::infinity());
}

TEST_P(FloatReaders, AllMissingAndEmpty) {
  const auto& p = GetParam();
  const auto all_missing = p.read(test::fview(test::f64("v", {std::nullopt, std::nullopt, std::nullopt})));
  ASSERT_EQ(all_missing.size(), 3u);
  for (const double x : all_missing) EXPECT_TRUE(test::same_bits(x, p.substitute));
  // An empty column gives an empty vector.
  EXPECT_TRUE(p.read(test::fview(test::f64("v", {}))).empty());
}

INSTANTIATE_TEST_SUITE_P(Readers, FloatReaders,
                         ::testing::Values(FloatReaderCase{"zero", collect_f64_or_zero, 0.0},
                                           FloatReaderCase{"one", collect_f64_or_one, 1.0},
                                           FloatReaderCase{"nan", collect_f64_or_nan, kNaN}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BoolReader, MissingReadsFalseAcrossChunks) {
  const auto col = test::chunked({test::bools("m", {true, std::nullopt}), test::bools("m", {false, true, std::nullopt})});
  // Nulls read false in both chunks, and the chunks join in order.
  EXPECT_EQ(collect_bool_or_false(test::bview(col)), (std::vector<bool>{true, false, false, true, false}));
  EXPECT_TRUE(collect_bool_or_false(test::bview(test::bools("m", {}))).empty());
}

TEST(DivideByScalar, ZeroDivisorAndEmpty) {
  const std::vector<double> v{2.0, -2.0, 0.0};
  // Division follows IEEE rules with no error raised: ±2 / 0 gives ±infinity and 0 / 0 gives NaN.
  const auto out = divide_by_scalar(v, 0.0);
  EXPECT_EQ(out[0], std::numeric_limits<double>::infinity());
  EXPECT_EQ(out[1], -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(out[2]));
  EXPECT_TRUE(divide_by_scalar({}, 3.0).empty());
  EXPECT_EQ(divide_by_scalar(v, 4.0), (std::vector<double>{0.5, -0.5, 0.0}));
}

}  // namespace
}  // namespace qel::estimation
