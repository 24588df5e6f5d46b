#include "estimation/text_codes.hpp"

#include <algorithm>
#include <vector>
#include <cstring>
#include <utility>

#include <tsl/robin_map.h>

#include "estimation/null_code.hpp"
#include "parallel/memory.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation {
namespace {

constexpr std::size_t kCodeBlock = std::size_t{1} << 15;

// Texts of up to 16 bytes are hashed and compared from two words read inside the text (its first
// and last 8 bytes, or 4, overlapping when the length is not twice the word), without a library
// call: with equal lengths, equal words mean equal texts. Longer texts go the usual way.
inline std::pair<std::uint64_t, std::uint64_t> text_words(std::string_view t) {
  const std::size_t n = t.size();
  const char* p = t.data();
  if (n >= 8) {
    std::uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
    return {a, b};
  }
  if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return {a, b};
  }
  std::uint64_t a = 0;
  for (std::size_t i = 0; i < n; ++i) a |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return {a, 0};
}

// A row's text with its words as text_words gives them (words of a text over 16 bytes unset). A
// text of up to 12 bytes lies inside the row's 16-byte view, so its words are read from there
// without a byte loop: the 8 bytes after the length, masked to the text, are the short text's word.
struct RowText {
  std::string_view t;
  std::uint64_t a = 0, b = 0;
};
inline RowText row_text(const frame::StrChunk& c, std::int64_t i) {
  const std::uint8_t* v = c.views + 16 * i;
  std::int32_t len;
  std::memcpy(&len, v, 4);
  if (len > 12) {
    const std::string_view t = c.value(i);
    if (t.size() > 16) return {t};
    const auto [a, b] = text_words(t);
    return {t, a, b};
  }
  const char* p = reinterpret_cast<const char*>(v + 4);
  const auto n = static_cast<std::size_t>(len);
  if (n >= 4) {
    const auto [a, b] = text_words(std::string_view(p, n));
    return {std::string_view(p, n), a, b};
  }
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  return {std::string_view(p, n), n == 0 ? 0 : x & (~std::uint64_t{0} >> (64 - 8 * n)), 0};
}

struct TextHash {
  // The 64-bit finaliser of MurmurHash3 over the words and the length.
  static std::size_t of_words(std::uint64_t a, std::uint64_t b, std::size_t len) noexcept {
    std::uint64_t h = a ^ (b * 0x9e3779b97f4a7c15ull) ^ (len * 0xc2b2ae3d27d4eb4full);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
  }
  std::size_t operator()(std::string_view t) const noexcept {
    if (t.size() > 16) return std::hash<std::string_view>{}(t);
    const auto [a, b] = text_words(t);
    return of_words(a, b, t.size());
  }
};

struct TextEq {
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    if (a.size() != b.size()) return false;
    if (a.size() > 16) return a == b;
    return text_words(a) == text_words(b);
  }
};

using TextIndex = tsl::robin_map<std::string_view, std::uint32_t, TextHash, TextEq>;

// A short text's length and words, with its code (NULL_CODE: an empty slot).
struct ShortText {
  std::uint64_t a = 0, b = 0;
  std::uint32_t len = 0;
  std::uint32_t code = NULL_CODE;
};

// The short texts met in a block, by linear probing from a multiplicative hash of their words;
// filled to half its slots at most, so a probe meets an empty slot soon.
class ShortTexts {
 public:
  static constexpr unsigned kBits = 11;
  static constexpr std::size_t kSlots = std::size_t{1} << kBits;

  ShortTexts() : slot_(kSlots) {}

  // The slot holding the text, or the empty slot where it would go.
  ShortText* find(std::uint64_t a, std::uint64_t b, std::uint32_t len) {
    std::size_t s = ((a ^ (b * 0x9e3779b97f4a7c15ull) ^ len) * 0xff51afd7ed558ccdull) >> (64 - kBits);
    for (;; s = (s + 1) & (kSlots - 1)) {
      ShortText& e = slot_[s];
      if (e.code == NULL_CODE || (e.a == a && e.b == b && e.len == len)) return &e;
    }
  }
  // Keeps the text's code in the empty slot find gave, while the table is below half full.
  void keep(ShortText* slot, std::uint64_t a, std::uint64_t b, std::uint32_t len, std::uint32_t code) {
    if (used_ >= kSlots / 2) return;
    *slot = ShortText{a, b, len, code};
    ++used_;
  }

 private:
  std::vector<ShortText> slot_;
  std::size_t used_ = 0;
};

}  // namespace

frame::Result<TextCodes> code_texts(
    const frame::StringView& col, bool with_codes,
    const std::function<std::vector<std::uint32_t>(const std::vector<std::string_view>&)>& renumber) {
  struct Block {
    const frame::StrChunk* chunk;
    std::size_t lo, hi, start;
    std::vector<std::string_view> texts;
    std::vector<std::uint32_t> number;  // the block's number of a text -> its final number
  };
  std::vector<Block> blocks;
  std::size_t start = 0;
  for (const frame::StrChunk& c : col.chunks()) {
    const auto len = static_cast<std::size_t>(c.length);
    for (std::size_t lo = 0; lo < len; lo += kCodeBlock)
      blocks.push_back(Block{&c, lo, std::min(len, lo + kCodeBlock), start + lo, {}, {}});
    start += len;
  }
  TextCodes out;
  if (with_codes) out.codes = parallel::prefaulted_vector<std::uint32_t>(start);
  std::uint32_t* codes = out.codes.data();
  parallel::for_fixed_blocks(blocks.size(), 1, [&](std::size_t b, std::size_t, std::size_t) {
    Block& blk = blocks[b];
    const frame::StrChunk& c = *blk.chunk;
    TextIndex seen;
    auto lookup = [&](std::string_view t, std::size_t h) {
      auto it = seen.find(t, h);
      if (it != seen.end()) return it->second;
      const auto code = static_cast<std::uint32_t>(blk.texts.size());
      seen.emplace(t, code);
      blk.texts.push_back(t);
      return code;
    };
    // Texts of up to 16 bytes are told apart by their length and two words, read once per row:
    // an open-addressed table of the short texts met (up to half its slots, never evicted)
    // answers them before the map is asked, with no test of the previous row's text, whose
    // outcome a random order of few levels makes unpredictable. Longer texts, and short ones past
    // the table's fill, go to the map. The map alone numbers the texts: the table only keeps its
    // answers.
    ShortTexts known;
    for (std::size_t i = blk.lo; i < blk.hi; ++i) {
      const auto row = static_cast<std::int64_t>(i);
      std::uint32_t code = NULL_CODE;
      if (c.validity.valid(row)) {
        const auto [t, a, b] = row_text(c, row);
        const auto len = static_cast<std::uint32_t>(t.size());
        if (len > 16) {
          code = lookup(t, TextHash{}(t));
        } else {
          ShortText* slot = known.find(a, b, len);
          if (slot->code != NULL_CODE) {
            code = slot->code;
          } else {
            code = lookup(t, TextHash::of_words(a, b, len));
            known.keep(slot, a, b, len, code);
          }
        }
      }
      if (codes) codes[blk.start + (i - blk.lo)] = code;
    }
  });
  TextIndex index;
  for (Block& blk : blocks) {
    blk.number.resize(blk.texts.size());
    for (std::size_t j = 0; j < blk.texts.size(); ++j) {
      if (out.texts.size() >= NULL_CODE)
        return frame::fail(frame::Error::compute("String column has more than 4294967294 distinct values"));
      const auto [it, added] = index.try_emplace(blk.texts[j], static_cast<std::uint32_t>(out.texts.size()));
      if (added) out.texts.push_back(blk.texts[j]);
      blk.number[j] = it->second;
    }
  }
  if (renumber) {
    const std::vector<std::uint32_t> final_number = renumber(out.texts);
    std::vector<std::string_view> texts(out.texts.size());
    for (std::size_t j = 0; j < texts.size(); ++j) texts[final_number[j]] = out.texts[j];
    out.texts = std::move(texts);
    for (Block& blk : blocks)
      for (auto& x : blk.number) x = final_number[x];
  }
  if (!with_codes) return out;
  parallel::for_fixed_blocks(blocks.size(), 1, [&](std::size_t b, std::size_t, std::size_t) {
    const Block& blk = blocks[b];
    for (std::size_t i = blk.start; i < blk.start + (blk.hi - blk.lo); ++i)
      if (codes[i] != NULL_CODE) codes[i] = blk.number[codes[i]];
  });
  return out;
}

}  // namespace qel::estimation
