// The hash of 64-bit keys in the hash sets and maps of the module. The tables keep the low bits
// of a hash as the bucket (power-of-two sizes), so integer keys, often regular (multiples of
// 2^k) or packing a pair as (a << 32) | b, must be mixed: by identity they would pile into a few
// bucket chains, and a table would keep doubling without separating them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel::frame {

// The splitmix64 finaliser.
inline std::uint64_t mix64(std::uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

struct Hash64 {
  std::size_t operator()(std::uint64_t k) const noexcept { return static_cast<std::size_t>(mix64(k)); }
};

// 128-bit keys: both halves mixed.
struct Hash128 {
  __extension__ typedef unsigned __int128 Key;
  std::size_t operator()(Key k) const noexcept {
    return static_cast<std::size_t>(mix64(static_cast<std::uint64_t>(k) ^ mix64(static_cast<std::uint64_t>(k >> 64))));
  }
};

}  // namespace qel::frame
