// Chunked, typed columns over Arrow C data interface arrays (chunk.hpp), and their zero-copy
// typed views.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/chunk.hpp"
#include "frame/dtype.hpp"
#include "frame/error.hpp"

namespace qel::frame {

// Primitive typed chunk: values already shifted by the array offset.
template <class T>
struct PrimitiveChunk {
  const T* values = nullptr;
  Validity validity;
  std::int64_t length = 0;
  std::int64_t null_count = 0;
};

template <class T>
class PrimitiveView {
 public:
  std::string_view name() const noexcept { return name_; }
  std::int64_t length() const noexcept { return length_; }
  std::int64_t null_count() const noexcept { return null_count_; }
  const std::vector<PrimitiveChunk<T>>& chunks() const noexcept { return chunks_; }
  // The values buffer when the column is one chunk without missing values.
  std::optional<std::span<const T>> contiguous() const noexcept {
    if (chunks_.size() == 1 && null_count_ == 0)
      return std::span<const T>(chunks_[0].values, static_cast<size_t>(chunks_[0].length));
    if (chunks_.empty()) return std::span<const T>();
    return std::nullopt;
  }
  // Visit every row in order: f(row, value, present). The value of a missing row is not data.
  template <class F>
  void for_each(F&& f) const {
    std::int64_t row = 0;
    for (const auto& c : chunks_)
      for (std::int64_t i = 0; i < c.length; ++i, ++row) f(row, c.values[i], c.validity.valid(i));
  }

  // Internal construction (column.cpp).
  PrimitiveView(std::string_view name, std::vector<PrimitiveChunk<T>> chunks);

 private:
  std::string_view name_;
  std::vector<PrimitiveChunk<T>> chunks_;
  std::int64_t length_ = 0;
  std::int64_t null_count_ = 0;
};

using Float64View = PrimitiveView<double>;
using Int64View = PrimitiveView<std::int64_t>;
using Int32View = PrimitiveView<std::int32_t>;
using UInt32View = PrimitiveView<std::uint32_t>;

struct BoolChunk {
  const std::uint8_t* bits = nullptr;  // value bits
  std::int64_t bit_offset = 0;
  Validity validity;
  std::int64_t length = 0;
  std::int64_t null_count = 0;
  bool value(std::int64_t i) const noexcept {
    const std::int64_t b = bit_offset + i;
    return (bits[b >> 3] >> (b & 7)) & 1;
  }
};

class BoolView {
 public:
  std::string_view name() const noexcept { return name_; }
  std::int64_t length() const noexcept { return length_; }
  std::int64_t null_count() const noexcept { return null_count_; }
  const std::vector<BoolChunk>& chunks() const noexcept { return chunks_; }
  template <class F>
  void for_each(F&& f) const {  // f(row, value, present)
    std::int64_t row = 0;
    for (const auto& c : chunks_)
      for (std::int64_t i = 0; i < c.length; ++i, ++row) f(row, c.value(i), c.validity.valid(i));
  }
  BoolView(std::string_view name, std::vector<BoolChunk> chunks);

 private:
  std::string_view name_;
  std::vector<BoolChunk> chunks_;
  std::int64_t length_ = 0;
  std::int64_t null_count_ = 0;
};

// Utf8View chunk: 16-byte views (already shifted by the array offset) and the data buffers.
struct StrChunk {
  const std::uint8_t* views = nullptr;
  const std::uint8_t* const* data = nullptr;  // variadic data buffers
  std::int64_t n_data = 0;
  Validity validity;
  std::int64_t length = 0;
  std::int64_t null_count = 0;
  // The text of row i (a view into the chunk's buffers). Not meaningful for a missing row.
  std::string_view value(std::int64_t i) const noexcept {
    const std::uint8_t* v = views + 16 * i;
    std::int32_t len;
    std::memcpy(&len, v, 4);
    if (len <= 12) return {reinterpret_cast<const char*>(v + 4), static_cast<std::size_t>(len)};
    std::int32_t idx, off;
    std::memcpy(&idx, v + 8, 4);
    std::memcpy(&off, v + 12, 4);
    return {reinterpret_cast<const char*>(data[idx] + off), static_cast<std::size_t>(len)};
  }
};

class StringView {
 public:
  std::string_view name() const noexcept { return name_; }
  std::int64_t length() const noexcept { return length_; }
  std::int64_t null_count() const noexcept { return null_count_; }
  const std::vector<StrChunk>& chunks() const noexcept { return chunks_; }
  template <class F>
  void for_each(F&& f) const {  // f(row, text, present)
    std::int64_t row = 0;
    for (const auto& c : chunks_)
      for (std::int64_t i = 0; i < c.length; ++i, ++row) {
        const bool ok = c.validity.valid(i);
        f(row, ok ? c.value(i) : std::string_view(), ok);
      }
  }
  StringView(std::string_view name, std::vector<StrChunk> chunks);

 private:
  std::string_view name_;
  std::vector<StrChunk> chunks_;
  std::int64_t length_ = 0;
  std::int64_t null_count_ = 0;
};

class Column {
 public:
  Column() = default;
  Column(std::string name, DType dtype, std::vector<Chunk> chunks);

  const std::string& name() const noexcept { return name_; }
  const DType& dtype() const noexcept { return dtype_; }
  const std::vector<Chunk>& chunks() const noexcept { return chunks_; }
  std::size_t n_chunks() const noexcept { return chunks_.size(); }
  std::int64_t length() const noexcept { return length_; }
  std::int64_t null_count() const noexcept { return null_count_; }

  // Typed accessors, no cast. A column of another type gives
  // "invalid series dtype: expected `Float64`, got `{display}` for series with name `{name}`".
  // Views borrow the column: keep the column alive while they are used.
  Result<Float64View> f64() const;
  Result<Int64View> i64() const;
  Result<Int32View> i32() const;
  Result<UInt32View> u32() const;
  Result<BoolView> boolean() const;
  Result<StringView> str() const;

  // All chunks merged into one owned chunk (the same column, shared, when it already has at most
  // one). Null, Boolean, String and fixed-width columns merge; the others (dictionary-encoded
  // with per-chunk dictionaries, lists, structs, binary, opaque) come back unchanged.
  Column rechunk() const;
  Column renamed(std::string name) const;

 private:
  std::string name_;
  DType dtype_;
  std::vector<Chunk> chunks_;
  std::int64_t length_ = 0;
  std::int64_t null_count_ = 0;
};

// Non-strict cast: values that cannot be represented in the target become missing. Supported
// targets: Boolean, Int8..Int64, UInt8..UInt64, Float32, Float64; sources: Null, Boolean, every
// integer type (Int128 too), Float32, Float64, String (parsed; unparsable text -> missing) and
// Date/Datetime/Duration/Time (their physical integers). Floats to integers truncate toward zero.
// String as a target (cast_string.cpp): the text of Null, Boolean, integer, float, Categorical
// and Enum values. Anything else (lists, structs, opaque, temporal to String, categoricals to
// numbers) is an invalid-operation error naming both types. Casting to the column's own type returns the
// column unchanged (shared buffers); otherwise the result is one chunk.
Result<Column> cast(const Column& col, const DType& to);

// Strict cast: the cast above, but a present value that becomes missing (a text that does not
// read as a number, a text other than "true" / "false" for Boolean, a number outside an integer
// target's range) is an invalid-operation error that counts them and shows the first ten, the
// middle ones elided when there are more than three:
// conversion from `str` to `f64` failed in column 'x' for 2 out of 3 values: ["abc", "1,5"]
// followed by "\n\nDid not show all failed cases as there were too many." past ten. Texts are
// shown in double quotes, other values as their String cast.
Result<Column> strict_cast(const Column& col, const DType& to);

// Distinct values in order of first appearance (row order), the missing value included once
// when present. Supported: String, Boolean, integer, Float32 and Float64 columns (for floats -0.0
// equals 0.0 and all NaNs are one value); others give an invalid-operation error.
Result<Column> unique(const Column& col);

// Boolean column: true where the text equals `value` byte for byte, false where it differs,
// missing where the text is missing. Named as the input column.
Column equal_mask(const StringView& col, std::string_view value);

// Builders: values appended in row order; `finish` gives a one-chunk column whose buffers are
// handed over without a copy.
class Float64Builder {
 public:
  explicit Float64Builder(std::size_t capacity = 0);
  void append(double v);
  void append_null();
  Column finish(std::string name) &&;

 private:
  std::vector<double> values_;
  std::vector<std::uint8_t> valid_;  // packed, materialised at the first missing row
  std::int64_t nulls_ = 0;
};

class UInt32Builder {
 public:
  explicit UInt32Builder(std::size_t capacity = 0);
  void append(std::uint32_t v);
  void append_null();
  Column finish(std::string name) &&;

 private:
  std::vector<std::uint32_t> values_;
  std::vector<std::uint8_t> valid_;  // packed, materialised at the first missing row
  std::int64_t nulls_ = 0;
};

class BooleanBuilder {
 public:
  explicit BooleanBuilder(std::size_t capacity = 0);
  void append(bool v);
  void append_null();
  Column finish(std::string name) &&;

 private:
  std::vector<std::uint8_t> values_;  // one byte per row; packed on finish
  std::vector<std::uint8_t> valid_;   // packed, materialised at the first missing row
  std::int64_t nulls_ = 0;
};

class StringBuilder {
 public:
  explicit StringBuilder(std::size_t capacity = 0);
  void append(std::string_view v);
  void append_null();
  Column finish(std::string name) &&;  // a Utf8View ("vu") chunk

 private:
  std::vector<std::uint8_t> views_;              // 16 bytes per row
  std::vector<std::vector<std::uint8_t>> data_;  // texts longer than 12 bytes; none spans two buffers
  std::vector<std::uint8_t> valid_;              // packed, materialised at the first missing row
  std::int64_t nulls_ = 0;
};

// Columns without missing values straight from a vector (moved in, no copy).
Column f64_column(std::string name, std::vector<double> values);
Column u32_column(std::string name, std::vector<std::uint32_t> values);
Column string_column(std::string name, std::span<const std::string> values);
Column string_column_repeat(std::string name, std::string_view value, std::size_t n);

}  // namespace qel::frame
