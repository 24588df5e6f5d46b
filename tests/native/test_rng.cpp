#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "rng/rng.hpp"

namespace qel::rng {
namespace {

// The number of next_u64 steps `draw` takes, found by stepping a copy until the states agree.
template <class Draw>
int steps_taken(const Rng& start, Draw&& draw) {
  Rng used = start;
  draw(used);
  Rng probe = start;
  for (int steps = 0; steps < 64; ++steps) {
    if (std::equal(probe.state(), probe.state() + 4, used.state())) return steps;
    probe.next_u64();
  }
  return -1;
}

TEST(Rng, SeedingIsFourSplitMix64Outputs) {
  // Published SplitMix64 outputs for states 0 and 1234567.
  const struct {
    std::uint64_t seed;
    std::uint64_t words[4];
  } cases[] = {
      {0, {0xE220A8397B1DCDAFull, 0x6E789E6AA1B965F4ull, 0x06C45D188009454Full, 0xF88BB8A8724C81ECull}},
      {1234567, {6457827717110365317ull, 3203168211198807973ull, 9817491932198370423ull, 4593380528125082431ull}},
  };
  for (const auto& c : cases) {
    const Rng r(c.seed);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(r.state()[k], c.words[k]) << c.seed << " word " << k;
  }
  // Seeds one increment apart share three words, shifted by one place.
  const Rng a(99), b(99 + Rng::kGolden);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(b.state()[k], a.state()[k + 1]);
  EXPECT_NE(b.state()[3], a.state()[0]);
}

TEST(Rng, XoshiroReferenceStream) {
  // The reference xoshiro256** outputs from the state (1, 2, 3, 4).
  const std::uint64_t want[] = {11520ull,
                                0ull,
                                1509978240ull,
                                1215971899390074240ull,
                                1216172134540287360ull,
                                607988272756665600ull,
                                16172922978634559625ull,
                                8476171486693032832ull,
                                10595114339597558777ull,
                                2904607092377533576ull};
  Rng r = Rng::from_state(1, 2, 3, 4);
  for (std::uint64_t w : want) EXPECT_EQ(r.next_u64(), w);
  Rng x(5), y(5);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(x.next_u64(), y.next_u64());
}

TEST(Rng, UniformIsTopBitsOfOneStep) {
  Rng a(11), b(11);
  for (int i = 0; i < 1000; ++i) {
    const double u = a.next_f64();
    EXPECT_EQ(u, static_cast<double>(b.next_u64() >> 11) / 9007199254740992.0);
    EXPECT_LT(u, 1.0);
  }
  // The largest output: all 53 top bits set.
  EXPECT_EQ(static_cast<double>((~0ull) >> 11) * 0x1p-53, 1.0 - 0x1p-53);
}

TEST(Rng, BelowDrawsAndRejections) {
  // The values of three draws for each bound from seed 42, and the word after them.
  Rng r(42);
  const struct {
    std::uint64_t n;
    std::uint64_t want[3];
  } cases[] = {
      {1, {0, 0, 0}},
      {2, {1, 1, 1}},
      {3, {2, 2, 2}},
      {10, {5, 6, 2}},
      {4294967296ull, {3440373161ull, 1380452453ull, 3054365755ull}},
      {9223372036854775809ull, {8095973720557042685ull, 7852687488934748778ull, 6528572799845377949ull}},
      {18446744073709551615ull, {1712965807924549848ull, 3302387961498557994ull, 8046402334248741308ull}},
      {7, {4, 2, 3}},
  };
  for (const auto& c : cases)
    for (std::uint64_t w : c.want) EXPECT_EQ(r.below(c.n), w) << c.n;
  EXPECT_EQ(r.next_u64(), 7360099428760650964ull);

  // n = 1 and powers of two take exactly one step; bound 2^63 + 1 rejects about half its steps
  // (seed 6 rejects twice before accepting its third).
  for (std::uint64_t n : {1ull, 2ull, 1024ull, 1ull << 63})
    for (std::uint64_t seed = 0; seed < 50; ++seed)
      EXPECT_EQ(steps_taken(Rng(seed), [&](Rng& g) { g.below(n); }), 1) << n;
  EXPECT_EQ(steps_taken(Rng(6), [](Rng& g) { g.below((1ull << 63) + 1); }), 3);
  Rng six(6);
  EXPECT_EQ(six.below((1ull << 63) + 1), 8105737387974513700ull);
  EXPECT_EQ(six.next_u64(), 2612431196045898899ull);
}

TEST(Rng, ShuffleFromTheBack) {
  Rng r(7);
  std::vector<std::int64_t> v = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  r.shuffle(v);
  EXPECT_EQ(v, (std::vector<std::int64_t>{1, 8, 3, 0, 4, 5, 9, 6, 2, 7}));
  EXPECT_EQ(r.next_u64(), 2800512878259339619ull);

  std::vector<std::int64_t> none, one = {5}, two = {5, 6};
  EXPECT_EQ(steps_taken(Rng(3), [&](Rng& g) { g.shuffle(none); }), 0);
  EXPECT_EQ(steps_taken(Rng(3), [&](Rng& g) { g.shuffle(one); }), 0);
  EXPECT_EQ(steps_taken(Rng(3), [&](Rng& g) { g.shuffle(two); }), 1);
  Rng c(3);
  const bool swapped = c.below(2) == 0;
  EXPECT_EQ(two, swapped ? (std::vector<std::int64_t>{6, 5}) : (std::vector<std::int64_t>{5, 6}));
}

TEST(RngBits, LeastSignificantFirstOneWordPer64) {
  Rng words(21);
  const std::uint64_t w0 = words.next_u64(), w1 = words.next_u64();
  RngBits bits{Rng(21)};
  for (int k = 0; k < 64; ++k) EXPECT_EQ(bits.next_bit(), (w0 >> k) & 1u) << k;
  for (int k = 0; k < 64; ++k) EXPECT_EQ(bits.next_bit(), (w1 >> k) & 1u) << k;
}

}  // namespace
}  // namespace qel::rng
