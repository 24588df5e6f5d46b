// The levels and level codes of a category (the distinct present texts in byte order, and each
// row's position among them) against an ordered map, on texts of every length around the word
// sizes the comparisons read (texts that differ only in their middle, their ends, their length
// or a zero byte), missing values, several chunks and more rows than one block.
#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "estimation/null_code.hpp"
#include "estimation/taylor_calls/prop.hpp"
#include "taylor_util.hpp"

namespace qel::estimation::taylor_calls {
namespace {

using test::OptS;

std::vector<std::string> tricky_texts() {
  std::vector<std::string> out{"", "a", "B", "ab", "abc", "abcd", "abce", "abcdefg", "abcdefh"};
  for (std::size_t n = 1; n <= 20; ++n) {
    std::string s(n, 'x');
    out.push_back(s);
    s[n / 2] = 'y';  // the middle differs
    out.push_back(s);
    s[n - 1] = '\0';  // a zero byte at the end
    out.push_back(s);
  }
  out.push_back(std::string("\xff\x01", 2));  // bytes above 0x7f sort last
  return out;
}

TEST(CategoryCodes, MatchAnOrderedMapOfTheTexts) {
  const std::vector<std::string> texts = tricky_texts();
  std::mt19937_64 rng(7);
  for (const std::size_t n : {std::size_t{50}, std::size_t{100000}}) {
    for (const bool chunks : {false, true}) {
      std::vector<OptS> rows(n);
      for (std::size_t i = 0; i < n; ++i)
        if (rng() % 10 != 0) rows[i] = texts[rng() % texts.size()];
      frame::Column col = test::strs("c", rows);
      if (chunks) {
        const std::size_t cut = n / 3;
        col = test::chunked({test::strs("c", std::vector<OptS>(rows.begin(), rows.begin() + cut)),
                             test::strs("c", std::vector<OptS>(rows.begin() + cut, rows.end()))});
      }
      const auto view = col.str();
      ASSERT_TRUE(view.has_value());
      const CodedCategory got = code_category(*view);

      std::map<std::string, std::uint32_t> want;
      for (const auto& r : rows)
        if (r) want.emplace(*r, 0);
      std::vector<std::string> levels;
      for (auto& [text, code] : want) {
        code = static_cast<std::uint32_t>(levels.size());
        levels.push_back(text);
      }
      EXPECT_EQ(got.levels, levels);
      ASSERT_EQ(got.codes.size(), n);
      for (std::size_t i = 0; i < n; ++i)
        ASSERT_EQ(got.codes[i], rows[i] ? want.at(*rows[i]) : NULL_CODE) << "row " << i;
      const auto only = category_levels(col);
      ASSERT_TRUE(only.has_value());
      EXPECT_EQ(*only, levels);
    }
  }
}

}  // namespace
}  // namespace qel::estimation::taylor_calls
