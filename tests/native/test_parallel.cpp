#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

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

// Every block is computed once, and consumed once, in block order, after its computation, on
// one thread and with the same result whatever the number of threads (one of them: the consumer
// computes every block itself).
TEST(ConsumedInOrder, EachBlockOnceInOrderAfterItsComputation) {
  for (const int threads : {1, 4}) {
    tbb::task_arena arena(threads);
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, std::size_t{100003}}) {
      std::vector<double> v(n, -1.0);
      std::vector<std::atomic<int>> computed(n / 64 + 1);
      std::vector<std::size_t> consumed;
      double sum = 0.0;
      bool ready = true;
      arena.execute([&] {
        for_fixed_blocks_consumed_in_order(
            n, 64,
            [&](std::size_t b, std::size_t lo, std::size_t hi) {
              for (std::size_t i = lo; i < hi; ++i) v[i] = 1.0 / static_cast<double>(i + 1);
              ++computed[b];
            },
            [&](std::size_t b, std::size_t lo, std::size_t hi) {
              consumed.push_back(b);
              for (std::size_t i = lo; i < hi; ++i) {
                ready = ready && v[i] >= 0.0;
                sum += v[i];
              }
            });
      });
      const std::size_t nb = (n + 63) / 64;
      double want = 0.0;
      for (std::size_t i = 0; i < n; ++i) want += 1.0 / static_cast<double>(i + 1);
      EXPECT_TRUE(ready);
      EXPECT_EQ(sum, want);  // bit for bit: the rows added in order
      ASSERT_EQ(consumed.size(), nb);
      for (std::size_t b = 0; b < nb; ++b) {
        EXPECT_EQ(consumed[b], b);
        EXPECT_EQ(computed[b].load(), 1);
      }
    }
  }
}

}  // namespace
}  // namespace qel::parallel
