#include "estimation/strings.hpp"

namespace qel::estimation {

std::vector<std::string> collect_non_null_strings(const frame::StringView& col) {
  std::vector<std::string> out;
  non_null_strings(col, [&](std::int64_t, std::string_view text) { out.emplace_back(text); });
  return out;
}

}  // namespace qel::estimation
