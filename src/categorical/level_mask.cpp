/*
 * Builds one flag per row in a single walk of the column, marking rows whose present value matches
 * the level.
 */
#include "categorical/level_mask.hpp"

namespace qel::categorical {

std::vector<bool> collect_level_mask(const frame::StringView& column, std::string_view level) {
  // Every flag starts false, so missing or differing rows need no write; each row index must be
  // below length().
  std::vector<bool> out(static_cast<std::size_t>(column.length()), false);
  column.for_each([&](std::int64_t row, std::string_view text, bool present) {
    if (present && text == level) out[static_cast<std::size_t>(row)] = true;
  });
  return out;
}

}  // namespace qel::categorical
