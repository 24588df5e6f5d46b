#pragma once

#include <cstdint>

namespace qel::estimation {

// The code of a missing design value, of a row in no calibration cell, and of a row in no group.
inline constexpr std::uint32_t NULL_CODE = 4294967295u;

}  // namespace qel::estimation
