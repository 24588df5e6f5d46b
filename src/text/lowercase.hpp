// Full Unicode lower-casing of option words, so that a word matches in any letter case.
#pragma once

#include <string>
#include <string_view>

namespace qel::text {

// The per-character lower-case mappings of C.UTF-8, plus the two that are not one-to-one
// (capital I with dot above, final sigma). Invalid UTF-8 bytes are copied through; without
// the C.UTF-8 locale only ASCII letters are lowered.
std::string unicode_lowercase(std::string_view s);

}  // namespace qel::text
