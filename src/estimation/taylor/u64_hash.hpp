// The hash of 64-bit keys in the hash maps and sets of the design coding and the group counts. The
// tables keep the low bits of a hash as the bucket (power-of-two sizes), so keys that pack a pair as
// (a << 32) | b must be mixed: by identity, every pair with the same b would share a bucket chain,
// and the table would keep doubling without separating them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel::estimation::taylor {

struct U64Hash {
  std::size_t operator()(std::uint64_t x) const noexcept {
    // splitmix64 finaliser: consecutive integers spread over the table
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return static_cast<std::size_t>(x);
  }
};

}  // namespace qel::estimation::taylor
