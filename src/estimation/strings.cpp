/*
 * Collects a String column's present values in row order, and flags the rows that equal one level.
 */
#include "estimation/strings.hpp"

namespace qel::estimation {

std::vector<std::string> collect_non_null_strings(const frame::StringView& col) {
  std::vector<std::string> out;
  non_null_strings(col, [&](std::int64_t, std::string_view text) { out.emplace_back(text); });
  return out;
}

std::vector<bool> collect_level_mask(const frame::StringView& column, std::string_view level) {
  // Sized to the column, so missing rows stay false.
  std::vector<bool> out(static_cast<std::size_t>(column.length()), false);
  column.for_each([&](std::int64_t row, std::string_view text, bool present) {
    if (present && text == level) out[static_cast<std::size_t>(row)] = true;
  });
  return out;
}

}  // namespace qel::estimation
