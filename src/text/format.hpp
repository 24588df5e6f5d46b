// Numbers as the module's messages write them.
#pragma once

#include <string>
#include <string_view>

namespace qel::text {

// The shortest decimal text that reads back as the same double, never in exponent form:
// 5.0 -> "5", 0.25 -> "0.25", 1e20 -> "100000000000000000000", -0.0 -> "-0", NaN -> "NaN",
// infinities -> "inf" and "-inf".
std::string format_float(double v);

// Six decimals in fixed notation ("0.250000"); NaN and infinities as in format_float.
std::string format_fixed6(double v);

// A text in double quotes the way the module's messages quote a name or an option: backslash
// escapes for the quote, the backslash and the common control characters, `\u{..}` for the
// other ASCII control bytes.
std::string quoted(std::string_view text);

}  // namespace qel::text
