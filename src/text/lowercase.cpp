#include "text/lowercase.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>
#include <vector>
#include <wctype.h>

namespace qel::text {
namespace {

// The C.UTF-8 character classes and case mappings, loaded once; null when the system lacks them
// (then only ASCII letters are lowercased).
locale_t utf8_ctype() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// UTF-8 decoding that never reads past the end; an invalid byte stands for itself (as U+FFFD
// would lose it) and is copied through unchanged.
struct CodePoint {
  char32_t cp;
  std::size_t len;
  bool valid;
};

CodePoint decode(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return {b0, 1, false};
  }
  if (i + len > s.size()) return {b0, 1, false};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {b0, 1, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len, true};
}

void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_cased(char32_t cp, locale_t loc) {
  const auto wc = static_cast<wint_t>(cp);
  return iswupper_l(wc, loc) || iswlower_l(wc, loc);
}

}  // namespace

// Capital I with dot above becomes "i" and a combining dot; capital sigma at the end of a word
// becomes final sigma.
std::string unicode_lowercase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool ascii = true;
  for (const char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  const locale_t loc = ascii ? static_cast<locale_t>(nullptr) : utf8_ctype();
  if (loc == static_cast<locale_t>(nullptr)) {
    for (const char c : s) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return out;
  }
  std::vector<CodePoint> cps;
  for (std::size_t i = 0; i < s.size();) {
    cps.push_back(decode(s, i));
    i += cps.back().len;
  }
  std::size_t at = 0;
  for (std::size_t k = 0; k < cps.size(); at += cps[k].len, ++k) {
    const CodePoint& c = cps[k];
    if (!c.valid) {
      out.push_back(s[at]);
      continue;
    }
    if (c.cp == 0x130) {
      out += "i\xCC\x87";
      continue;
    }
    if (c.cp == 0x3A3) {
      const bool after_cased = k > 0 && cps[k - 1].valid && is_cased(cps[k - 1].cp, loc);
      const bool before_cased = k + 1 < cps.size() && cps[k + 1].valid && is_cased(cps[k + 1].cp, loc);
      encode(after_cased && !before_cased ? 0x3C2 : 0x3C3, out);
      continue;
    }
    encode(static_cast<char32_t>(towlower_l(static_cast<wint_t>(c.cp), loc)), out);
  }
  return out;
}

}  // namespace qel::text
