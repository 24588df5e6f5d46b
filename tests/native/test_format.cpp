/*
 * Tests the text forms of doubles and of quoted names. In every case here, format_float writes the
 * shortest digits that give back the same double in plain positional form with no exponent, and
 * format_fixed6 writes exactly six decimals. Both write NaN and the infinities as "NaN", "inf" and
 * "-inf". quoted wraps text in double quotes and escapes quotes, backslashes and control bytes,
 * while non-ASCII UTF-8 passes through unchanged.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "text/format.hpp"

namespace qel::text {
namespace {

TEST(FormatFloat, ShortestFixedText) {
  const double inf = std::numeric_limits<double>::infinity();
  // Rounding to six places keeps the sign, so -2.5e-7 becomes "-0.000000".
  const struct {
    double v;
    const char* plain;
    const char* six;
  } cases[] = {
      {5.0, "5", "5.000000"},
      {0.25, "0.25", "0.250000"},
      {1e20, "100000000000000000000", "100000000000000000000.000000"},
      // The shortest digits, then zeros: not the exact binary value 12344999999999999704301568.
      {-1.2345e25, "-12345000000000000000000000", "-12344999999999999704301568.000000"},
      {123456.75, "123456.75", "123456.750000"},
      {-0.0, "-0", "-0.000000"},
      {0.1, "0.1", "0.100000"},
      {1.0 / 3.0, "0.3333333333333333", "0.333333"},
      {-2.5e-7, "-0.00000025", "-0.000000"},
      {std::nan(""), "NaN", "NaN"},
      {inf, "inf", "inf"},
      {-inf, "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_float(c.v), c.plain);
    EXPECT_EQ(format_fixed6(c.v), c.six);
  }
  // The extremes fit: the largest double and the smallest subnormal.
  EXPECT_EQ(format_float(std::numeric_limits<double>::max()).size(), 309u);
  // The smallest subnormal is about 4.9e-324, whose shortest digit is 5, so its plain form ends in
  // that digit after the zeros.
  EXPECT_EQ(format_float(std::numeric_limits<double>::denorm_min()).back(), '5');
}

TEST(Quoted, EscapesQuotesBackslashesAndControls) {
  const struct {
    std::string_view text;
    const char* want;
  } cases[] = {
      {"sys", "\"sys\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string_view("\0\x01\x7f", 3), "\"\\0\\u{1}\\u{7f}\""},
      {"\u00fc", "\"\u00fc\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.text), c.want);
}

}  // namespace
}  // namespace qel::text
