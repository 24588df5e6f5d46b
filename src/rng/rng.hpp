// The module's pseudo-random generator: xoshiro256** over four 64-bit words, seeded by four
// SplitMix64 steps. Every operation is fixed to the bit, so one seed gives the same stream on
// every platform; a generator is a plain value, never shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace qel::rng {

class Rng {
 public:
  // The state words are the first four outputs of a SplitMix64 generator started at `seed`:
  // z = seed + k * 0x9E3779B97F4A7C15 (k = 1..4), then the two xor-shift-multiply rounds and a
  // final xor-shift. The mixing is a bijection of distinct inputs, so the state is never zero.
  explicit Rng(std::uint64_t seed) noexcept {
    for (int k = 0; k < 4; ++k) {
      seed += kGolden;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      s_[k] = z ^ (z >> 31);
    }
  }

  // A generator in a given state (the four words in order s0..s3; not all zero).
  static Rng from_state(std::uint64_t s0, std::uint64_t s1, std::uint64_t s2, std::uint64_t s3) noexcept {
    Rng r(0);
    r.s_[0] = s0;
    r.s_[1] = s1;
    r.s_[2] = s2;
    r.s_[3] = s3;
    return r;
  }

  static constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;

  // One xoshiro256** step: the output rotl(s1 * 5, 7) * 9 is taken before the state update.
  std::uint64_t next_u64() noexcept {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

  // The top 53 bits as a fraction of 2^53: exact, in [0, 1 - 2^-53].
  double next_f64() noexcept { return static_cast<double>(next_u64() >> 11) * 0x1p-53; }

  // Unbiased integer in [0, n), n >= 1, by multiply-and-reject: the high word of x * n is kept
  // unless the low word falls below (2^64 - n) mod n, which is computed only when low < n.
  std::uint64_t below(std::uint64_t n) noexcept {
    unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * n;
    std::uint64_t lo = static_cast<std::uint64_t>(m);
    if (lo < n) {
      const std::uint64_t threshold = (0 - n) % n;
      while (lo < threshold) {
        m = static_cast<unsigned __int128>(next_u64()) * n;
        lo = static_cast<std::uint64_t>(m);
      }
    }
    return static_cast<std::uint64_t>(m >> 64);
  }

  // Fisher-Yates from the back: for i = len - 1 down to 1, swap i with below(i + 1).
  void shuffle(std::span<std::int64_t> values) noexcept {
    for (std::size_t i = values.size(); i-- > 1;) {
      const std::size_t j = static_cast<std::size_t>(below(static_cast<std::uint64_t>(i) + 1));
      std::swap(values[i], values[j]);
    }
  }

  const std::uint64_t* state() const noexcept { return s_; }

 private:
  static constexpr std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }
  std::uint64_t s_[4];
};

// Bits of successive outputs of one generator, least significant first; a word is drawn only
// when its first bit is needed.
class RngBits {
 public:
  explicit RngBits(Rng rng) noexcept : rng_(rng) {}

  unsigned next_bit() noexcept {
    if (left_ == 0) {
      buffer_ = rng_.next_u64();
      left_ = 64;
    }
    const unsigned bit = static_cast<unsigned>(buffer_ & 1u);
    buffer_ >>= 1;
    --left_;
    return bit;
  }

 private:
  Rng rng_;
  std::uint64_t buffer_ = 0;
  unsigned left_ = 0;
};

}  // namespace qel::rng
