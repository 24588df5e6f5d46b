// The coding of a String column's texts by first appearance, against a plain sequential count.
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "column_rows.hpp"
#include "estimation/null_code.hpp"
#include "estimation/text_codes.hpp"

namespace qel::testing {
namespace {

struct Expected {
  std::vector<std::string> texts;
  std::vector<std::uint32_t> codes;
};

Expected count_in_order(const Rows<std::string>& rows) {
  Expected e;
  std::unordered_map<std::string, std::uint32_t> number;
  for (const auto& r : rows) {
    if (!r) {
      e.codes.push_back(estimation::NULL_CODE);
      continue;
    }
    const auto [it, added] = number.try_emplace(*r, static_cast<std::uint32_t>(e.texts.size()));
    if (added) e.texts.push_back(*r);
    e.codes.push_back(it->second);
  }
  return e;
}

// Texts whose words agree but whose lengths differ, texts of every length up to and past 16
// bytes, and more distinct short texts than a block keeps in its table of short texts, in random
// order over more than one block and two chunks, with missing rows.
TEST(TextCodes, FirstAppearanceOverManyShortTexts) {
  const std::vector<std::string> fixed = {"",        std::string("a\0", 2), "a",  std::string("\0", 1),
                                          "abcd",    "abcdabcd",            "abcdabcdabcd",
                                          "abcdabcdabcdx", "abcdabcdabcdabcd", "abcdabcdabcdabcdz",
                                          "a longer text of many bytes"};
  struct Case {
    std::size_t distinct, rows, split;
  };
  for (const Case k : {Case{10, 5000, 0}, Case{300, 70000, 0}, Case{5000, 80000, 33000}}) {
    std::vector<std::string> pool = fixed;
    for (std::size_t i = 0; i < k.distinct; ++i) pool.push_back("t" + std::to_string(i * 7919 % 100003));
    std::mt19937_64 rng(k.distinct);
    Rows<std::string> rows(k.rows);
    for (auto& r : rows)
      if (rng() % 50 != 0) r = pool[rng() % pool.size()];
    const Column col = make_strings("s", rows, k.split);
    const auto view = col.str();
    ASSERT_TRUE(view.has_value());
    const auto got = estimation::code_texts(*view, true);
    ASSERT_TRUE(got.has_value());
    const Expected want = count_in_order(rows);
    ASSERT_EQ(got->texts.size(), want.texts.size()) << k.distinct;
    for (std::size_t j = 0; j < want.texts.size(); ++j) EXPECT_EQ(got->texts[j], want.texts[j]) << j;
    EXPECT_EQ(got->codes, want.codes) << k.distinct;
  }
}

}  // namespace
}  // namespace qel::testing
