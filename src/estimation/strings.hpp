// String-column routines shared by the estimators and the categorical analyses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/column.hpp"

namespace qel::estimation {

// f(row, text) for every present value of the column, in row order; missing rows are skipped.
template <class F>
void non_null_strings(const frame::StringView& col, F&& f) {
  col.for_each([&](std::int64_t row, std::string_view text, bool present) {
    if (present) f(row, text);
  });
}

// The present values in row order, duplicates kept.
std::vector<std::string> collect_non_null_strings(const frame::StringView& col);

// One flag per row in row order: true where the value equals `level` byte for byte, false where
// it differs or is missing. Never fails.
std::vector<bool> collect_level_mask(const frame::StringView& column, std::string_view level);

}  // namespace qel::estimation
