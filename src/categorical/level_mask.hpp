// The equality of a String column with one level, as one flag per row.
#pragma once

#include <string_view>
#include <vector>

#include "frame/column.hpp"

namespace qel::categorical {

// One flag per row in row order: true where the value equals `level` byte for byte, false where
// it differs or is missing. Never fails.
std::vector<bool> collect_level_mask(const frame::StringView& column, std::string_view level);

}  // namespace qel::categorical
