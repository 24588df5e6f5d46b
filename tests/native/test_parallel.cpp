#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parallel/memory.hpp"
#include "parallel/parallel.hpp"

namespace qel::parallel {
namespace {

// Every item runs although many fail, and the outcome lists each item's value or error in item
// order, so a caller can report how many and which failed and the first failure's text.
TEST(OrderedMapAll, RunsEveryItemAndKeepsEachOutcomeInOrder) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{5000}}) {
    std::atomic<std::size_t> ran{0};
    using Outcome = std::expected<std::uint64_t, std::string>;
    const auto out = ordered_map_all<std::uint64_t, std::string>(n, [&](std::size_t i) -> Outcome {
      ++ran;
      if (i % 7 == 3) return std::unexpected("item " + std::to_string(i));
      return std::uint64_t{i} * i;
    });
    EXPECT_EQ(ran.load(), n);
    ASSERT_EQ(out.size(), n);
    std::vector<std::size_t> want_failed;
    for (std::size_t i = 0; i < n; ++i) {
      if (i % 7 == 3) {
        want_failed.push_back(i);
        ASSERT_FALSE(out[i].has_value());
        EXPECT_EQ(out[i].error(), "item " + std::to_string(i));
      } else {
        ASSERT_TRUE(out[i].has_value());
        EXPECT_EQ(*out[i], std::uint64_t{i} * i);
      }
    }
    EXPECT_EQ(failed_items(out), want_failed);
  }
}

TEST(PrefaultedVector, ZeroedAtEverySize) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{10}, kPrefaultBytes / sizeof(double) + 3}) {
    const auto v = prefaulted_vector<double>(n);
    ASSERT_EQ(v.size(), n);
    for (const double x : v) ASSERT_EQ(x, 0.0);
  }
}

}  // namespace
}  // namespace qel::parallel
