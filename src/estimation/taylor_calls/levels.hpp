// The levels of a category column: its texts (after the cast to String), sorted byte by byte, with
// every row's level code and the 0/1 indicator of a level.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame/column.hpp"
#include "frame/error.hpp"
#include "frame/frame.hpp"

namespace qel::estimation::taylor_calls {

// The named column cast to String (the engine's cast; a missing value stays missing).
frame::Result<frame::Column> category_as_text(const frame::Frame& frame, const std::string& name);

// The distinct present texts of a String column, sorted ascending byte by byte ("10" < "2",
// "B" < "a"); the missing value is never a level.
frame::Result<std::vector<std::string>> category_levels(const frame::Column& text);

// The levels of a String column with every row's level code: the index of its text in the
// levels, NULL_CODE where the text is missing.
struct CodedCategory {
  std::vector<std::string> levels;
  std::vector<std::uint32_t> codes;
};
CodedCategory code_category(const frame::StringView& text);

// Float64 column "indicator": 1.0 where the row's code is `level`, 0.0 where it is another
// level, missing where the code is NULL_CODE.
frame::Column level_indicator(const std::vector<std::uint32_t>& codes, std::uint32_t level, bool has_missing);

}  // namespace qel::estimation::taylor_calls
