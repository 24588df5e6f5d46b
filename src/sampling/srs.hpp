// Simple random selection from one set of frame rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "sampling/selection.hpp"

namespace qel::sampling {

// n units of `positions`, with or without replacement, from the generator seeded with `seed`
// (0 when missing). Each selected unit is reported once, in position order, with its hit count
// and the common inclusion probability: n / N without replacement, 1 - (1 - 1/N)^n with.
// Fails on an empty set (whatever n is) and on n > N without replacement.
Selected<SrsSelection> srs_unstratified_indexed(std::span<const std::int64_t> frame, Positions positions,
                                                std::uint64_t n, bool with_replacement,
                                                std::optional<std::uint64_t> seed);

}  // namespace qel::sampling
