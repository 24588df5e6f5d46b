// Internals of the column engine shared by its source files (and its native tests): arrays that
// own their buffers, bitmap helpers, and the physical layout of each type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "frame/arrow_c.hpp"
#include "frame/column.hpp"
#include "frame/dtype.hpp"

namespace qel::frame {

class ChunkAccess {
 public:
  static void set_null_count(Chunk& c, std::int64_t n) noexcept { c.null_count_ = n; }
};

namespace detail {

// The integer type whose values a temporal type stores: Int32 for Date and for Time in seconds or
// milliseconds, Int64 for Datetime, Duration and the other times; any other type itself.
TypeId physical_id(const DType& t) noexcept;

// Bytes per value of the values buffer (buffer 1) of a fixed-width type; 0 for types without one
// (Null, bit-packed Boolean, String, Binary, nested, dictionary-encoded, opaque).
int fixed_width(const DType& t) noexcept;

// The Arrow format this engine writes for a type it can export; nothing for the others.
std::optional<std::string> export_format(const DType& t);

// Storage of an array built by this engine: the pointers handed out through
// ArrowArray.buffers, and the objects that keep them alive. Freed by the array's release,
// which never touches Python.
struct OwnedBuffers {
  std::vector<const void*> buffers;
  std::vector<std::shared_ptr<const void>> keep;

  // Keep a container alive and return its data pointer (a shared empty buffer when empty, so
  // no buffer pointer other than an absent validity bitmap is ever null).
  template <class V>
  const void* hold(V&& v) {
    using C = std::remove_cvref_t<V>;
    if (v.empty()) return empty_buffer();
    auto p = std::make_shared<C>(std::forward<V>(v));
    const void* data = p->data();
    keep.push_back(std::move(p));
    return data;
  }
  static const void* empty_buffer() noexcept;
};

// A one-chunk array over the given storage; `null_count` must be exact.
Chunk make_owned_chunk(std::int64_t length, std::int64_t null_count, std::unique_ptr<OwnedBuffers> b);
bool is_owned(const ArrowArray& a) noexcept;
// Arrays built by this engine and not yet released (a leak check for the tests).
std::int64_t live_owned_arrays() noexcept;

// Validity bitmap built row by row that materialises only at the first missing value: while
// `nulls == 0` the vector stays empty and every row so far is present.
inline void validity_push(std::vector<std::uint8_t>& bits, std::int64_t& nulls, std::size_t row, bool valid) {
  if (valid) {
    if (nulls == 0) return;
  } else if (nulls++ == 0) {
    bits.assign((row + 7) / 8, 0xFF);
    if (row % 8 != 0) bits.back() = static_cast<std::uint8_t>((1u << (row % 8)) - 1);
  }
  if (row % 8 == 0) bits.push_back(0);
  if (valid) bits.back() |= static_cast<std::uint8_t>(1u << (row % 8));
}

// One byte per value (0 or not) packed into LSB-first bits.
std::vector<std::uint8_t> pack_bits(const std::vector<std::uint8_t>& bytes);
// Number of set bits among `len` bits starting `offset` bits into `bits`.
std::int64_t count_set_bits(const std::uint8_t* bits, std::int64_t offset, std::int64_t len) noexcept;
// Copy `len` bits from (src, src_off) to (dst, dst_off); a null `src` means all set.
void copy_bits(const std::uint8_t* src, std::int64_t src_off, std::uint8_t* dst, std::int64_t dst_off,
               std::int64_t len) noexcept;

template <class T>
Chunk primitive_chunk(std::vector<T>&& values, std::vector<std::uint8_t>&& bits, std::int64_t nulls) {
  auto b = std::make_unique<OwnedBuffers>();
  const auto n = static_cast<std::int64_t>(values.size());
  b->buffers.push_back(nulls > 0 ? b->hold(std::move(bits)) : nullptr);
  b->buffers.push_back(b->hold(std::move(values)));
  return make_owned_chunk(n, nulls, std::move(b));
}

// Boolean chunk from packed value bits.
Chunk bool_chunk(std::int64_t length, std::vector<std::uint8_t>&& value_bits, std::vector<std::uint8_t>&& valid_bits,
                 std::int64_t nulls);
Chunk null_chunk(std::int64_t length);

// The Utf8View reading of one String chunk (values shifted by the array offset).
StrChunk str_chunk(const Chunk& c) noexcept;

// Every element of a column of fixed-width values T, chunk by chunk in row order: on_value(v)
// for a present one, read by memcpy (128-bit values need not be 16-byte aligned), on_null() for
// a missing one.
template <class T, class OnValue, class OnNull>
void for_each_fixed(const Column& col, OnValue&& on_value, OnNull&& on_null) {
  for (const Chunk& c : col.chunks()) {
    if (c.length() == 0) continue;
    const Validity valid = c.validity();
    const auto* bytes = static_cast<const std::uint8_t*>(c.buffer(1)) + c.offset() * static_cast<std::int64_t>(sizeof(T));
    for (std::int64_t i = 0; i < c.length(); ++i) {
      if (!valid.valid(i)) {
        on_null();
        continue;
      }
      T v;
      std::memcpy(&v, bytes + i * static_cast<std::int64_t>(sizeof(T)), sizeof(T));
      on_value(v);
    }
  }
}

// Every element of a Boolean column, chunk by chunk in row order: on_value(bit) for a present
// one, on_null() for a missing one; the walk stops after an element whose call returns false.
template <class OnValue, class OnNull>
void for_each_bit(const Column& col, OnValue&& on_value, OnNull&& on_null) {
  for (const Chunk& c : col.chunks()) {
    if (c.length() == 0) continue;
    const Validity valid = c.validity();
    const auto* bits = static_cast<const std::uint8_t*>(c.buffer(1));
    for (std::int64_t i = 0; i < c.length(); ++i) {
      const std::int64_t b = c.offset() + i;
      if (!(valid.valid(i) ? on_value(static_cast<bool>((bits[b >> 3] >> (b & 7)) & 1)) : on_null())) return;
    }
  }
}

// The chunks merged into one owned chunk of type `t` (also for a single or no chunk: a copy).
// Nothing for types that cannot be merged simply (dictionary-encoded, nested, binary, opaque).
std::optional<Chunk> merge_chunks(const DType& t, std::span<const Chunk> chunks);

}  // namespace detail
}  // namespace qel::frame
