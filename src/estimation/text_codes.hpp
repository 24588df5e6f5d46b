// The present texts of a String column numbered by first appearance, with every row's number: the
// coding that group (domain) and level lists share.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "frame/column.hpp"
#include "frame/error.hpp"

namespace qel::estimation {

struct TextCodes {
  std::vector<std::string_view> texts;  // views into the column's buffers: the column must outlive them
  std::vector<std::uint32_t> codes;     // per row, when asked: the text's number, NULL_CODE where missing
};

// The texts in order of first appearance in row order, numbered 0, 1, ... in that order; with
// `renumber` (given the texts in that order, it returns each one's final number, a permutation)
// the rows take the final numbers and `texts` is in their order. One parallel pass over the
// rows: every block numbers the texts it meets by first appearance in it; merging the blocks'
// lists in block order gives the numbers of a sequential pass. More distinct texts than codes
// fail.
frame::Result<TextCodes> code_texts(
    const frame::StringView& col, bool with_codes,
    const std::function<std::vector<std::uint32_t>(const std::vector<std::string_view>&)>& renumber = {});

}  // namespace qel::estimation
