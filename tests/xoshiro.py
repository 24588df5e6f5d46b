"""The module's generator written out in Python (xoshiro256** seeded by SplitMix64), for tests
that follow a selection draw by draw."""

from __future__ import annotations

M64 = 2**64 - 1
GOLDEN = 0x9E3779B97F4A7C15


def _rotl(x: int, k: int) -> int:
    return ((x << k) | (x >> (64 - k))) & M64


class Rng:
    def __init__(self, seed: int):
        self.s = []
        for _ in range(4):
            seed = (seed + GOLDEN) & M64
            z = seed
            z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
            z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
            self.s.append(z ^ (z >> 31))

    def next_u64(self) -> int:
        s = self.s
        result = (_rotl((s[1] * 5) & M64, 7) * 9) & M64
        t = (s[1] << 17) & M64
        s[2] ^= s[0]
        s[3] ^= s[1]
        s[1] ^= s[2]
        s[0] ^= s[3]
        s[2] ^= t
        s[3] = _rotl(s[3], 45)
        return result

    def next_f64(self) -> float:
        return (self.next_u64() >> 11) * 2.0**-53

    def below(self, n: int) -> int:
        m = self.next_u64() * n
        if (m & M64) < n:
            threshold = (2**64 - n) % n
            while (m & M64) < threshold:
                m = self.next_u64() * n
        return m >> 64
