#include "text/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace qel::text {
namespace {

// Fixed notation of a finite double needs at most 309 integer digits, or "0." and 323
// fraction digits below 1, plus the sign.
constexpr std::size_t kFixedChars = 400;

bool special(double v, std::string& out) {
  if (std::isnan(v)) {
    out = "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out = v > 0 ? "inf" : "-inf";
    return true;
  }
  return false;
}

}  // namespace

std::string format_float(double v) {
  std::string out;
  if (special(v, out)) return out;
  // The shortest digits that read back come from the scientific form, d.ddde+XX; they are then
  // laid out in fixed notation, zeros filling the places below them. (The fixed form of
  // to_chars would print a large number's exact binary value: 1.2345e25 as
  // 12344999999999999704301568, not 12345000000000000000000000.)
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = text.find('e');
  std::string digits;
  for (const char ch : text.substr(0, e))
    if (ch >= '0' && ch <= '9') digits += ch;
  int exponent = 0;  // the power of ten of the first digit
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  out.reserve(kFixedChars);
  if (std::signbit(v)) out += '-';
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      out += digits;
      out.append(whole - digits.size(), '0');
    } else {
      out.append(digits, 0, whole);
      out += '.';
      out.append(digits, whole);
    }
  }
  return out;
}

std::string format_fixed6(double v) {
  std::string out;
  if (special(v, out)) return out;
  char buf[kFixedChars];
  const auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed, 6);
  return std::string(buf, r.ptr);
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char ch : text) {
    const auto u = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(u));
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace qel::text
