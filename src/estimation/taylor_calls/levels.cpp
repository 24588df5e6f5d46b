#include "estimation/taylor_calls/levels.hpp"

#include <algorithm>
#include <numeric>
#include <ranges>
#include <stdexcept>
#include <utility>

#include "estimation/null_code.hpp"
#include "estimation/text_codes.hpp"

namespace qel::estimation::taylor_calls {
namespace {

// The texts numbered by their sorted byte order (string_view compares as unsigned bytes), with
// `with_codes` every row's position among them.
frame::Result<CodedCategory> discover_levels(const frame::StringView& text, bool with_codes) {
  QEL_ASSIGN_OR_RETURN(TextCodes coded, code_texts(text, with_codes, [](const std::vector<std::string_view>& texts) {
                         std::vector<std::uint32_t> order(texts.size());
                         std::iota(order.begin(), order.end(), 0u);
                         std::sort(order.begin(), order.end(),
                                   [&](std::uint32_t a, std::uint32_t b) { return texts[a] < texts[b]; });
                         std::vector<std::uint32_t> position(texts.size());
                         for (std::size_t p = 0; p < order.size(); ++p) position[order[p]] = static_cast<std::uint32_t>(p);
                         return position;
                       }));
  CodedCategory out;
  out.levels.assign(coded.texts.begin(), coded.texts.end());
  out.codes = std::move(coded.codes);
  return out;
}

}  // namespace

frame::Result<frame::Column> category_as_text(const frame::Frame& frame, const std::string& name) {
  QEL_ASSIGN_OR_RETURN(const frame::Column* col, frame.column(name));
  return frame::cast(*col, frame::DType::of(frame::TypeId::String));
}

frame::Result<std::vector<std::string>> category_levels(const frame::Column& text) {
  QEL_ASSIGN_OR_RETURN(const frame::StringView view, text.str());
  QEL_ASSIGN_OR_RETURN(CodedCategory coded, discover_levels(view, false));
  return std::move(coded.levels);
}

CodedCategory code_category(const frame::StringView& text) {
  auto coded = discover_levels(text, true);
  // Only a column of more distinct texts than codes fails, which no frame's row count allows.
  if (!coded) throw std::length_error(coded.error().display());
  return std::move(*coded);
}

frame::Column level_indicator(const std::vector<std::uint32_t>& codes, std::uint32_t level, bool has_missing) {
  if (!has_missing) {
    // Built from the codes in one pass, without zeroing the storage first.
    const auto values = codes | std::views::transform([level](std::uint32_t c) { return c == level ? 1.0 : 0.0; });
    return frame::f64_column("indicator", std::vector<double>(values.begin(), values.end()));
  }
  frame::Float64Builder b(codes.size());
  for (const std::uint32_t c : codes) {
    if (c == NULL_CODE)
      b.append_null();
    else
      b.append(c == level ? 1.0 : 0.0);
  }
  return std::move(b).finish("indicator");
}

}  // namespace qel::estimation::taylor_calls
