// Columns of the engine built from rows, and read back as rows, for the native tests of the
// column engine.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "arrow_fixture.hpp"
#include "frame/column.hpp"
#include "frame/dtype.hpp"
#include "frame/internal.hpp"

namespace qel::testing {

using frame::BooleanBuilder;
using frame::Chunk;
using frame::Column;
using frame::DType;
using frame::StringBuilder;
using frame::TimeUnit;
using frame::TypeId;
using frame::Validity;
namespace detail = frame::detail;

// One entry per row, in row order; nullopt marks a null row.
template <class T>
using Rows = std::vector<std::optional<T>>;
inline constexpr auto NA = std::nullopt;

// The rows of a fixed-width column, read straight from its chunks.
template <class T>
inline Rows<T> rows(const Column& c) {
  // Rows of all chunks are appended in chunk order, so a column cut by make_column reads back as
  // the rows it was built from.
  Rows<T> out;
  for (const Chunk& ch : c.chunks()) {
    const Validity v = ch.validity();
    const auto* p = static_cast<const std::uint8_t*>(ch.buffer(1));
    for (std::int64_t i = 0; i < ch.length(); ++i) {
      // The values are copied out with memcpy since buffer 1 is read as bytes and need not be
      // aligned for T; a null row still reads whatever bytes sit in its slot.
      T x;
      // Buffer positions include the chunk's offset, while validity is asked with the
      // chunk-relative index i.
      std::memcpy(&x, p + (ch.offset() + i) * static_cast<std::int64_t>(sizeof(T)), sizeof(T));
      out.push_back(v.valid(i) ? std::optional<T>(x) : std::nullopt);
    }
  }
  return out;
}

inline Rows<bool> bool_rows(const Column& c) {
  Rows<bool> out;
  auto v = c.boolean();
  EXPECT_TRUE(v.has_value());
  v->for_each([&](std::int64_t, bool x, bool ok) { out.push_back(ok ? std::optional<bool>(x) : std::nullopt); });
  return out;
}

inline Rows<std::string> str_rows(const Column& c) {
  Rows<std::string> out;
  auto v = c.str();
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().display());
  // A failed string view is already recorded as a test failure; no rows are returned then.
  if (!v) return out;
  // The string view must cover exactly the column's rows.
  EXPECT_EQ(v->length(), c.length());
  v->for_each([&](std::int64_t, std::string_view s, bool ok) {
    out.push_back(ok ? std::optional<std::string>(std::string(s)) : std::nullopt);
  });
  return out;
}

// A column of this engine from rows; `split` > 0 cuts it into two chunks there.
template <class T>
inline Column make_column(std::string name, DType t, const Rows<T>& r, std::size_t split = 0) {
  auto chunk = [&](std::size_t lo, std::size_t hi) {
    std::vector<T> vals;
    std::vector<std::uint8_t> valid;
    std::int64_t nulls = 0;
    for (std::size_t i = lo; i < hi; ++i) {
      // Each bit is set at its position within the chunk, and null rows still take a T{} slot so
      // values and validity stay the same length.
      detail::validity_push(valid, nulls, i - lo, r[i].has_value());
      vals.push_back(r[i].value_or(T{}));
    }
    return detail::primitive_chunk(std::move(vals), std::move(valid), nulls);
  };
  std::vector<Chunk> chunks;
  // Only a split strictly inside the rows cuts: with 5 rows, split 2 gives chunks of 2 and 3 rows,
  // while split 0 or 5 gives one chunk.
  if (split > 0 && split < r.size()) {
    chunks.push_back(chunk(0, split));
    chunks.push_back(chunk(split, r.size()));
  } else {
    chunks.push_back(chunk(0, r.size()));
  }
  return Column(std::move(name), std::move(t), std::move(chunks));
}

inline Column make_strings(std::string name, const Rows<std::string>& r, std::size_t split = 0) {
  auto part = [&](std::size_t lo, std::size_t hi) {
    StringBuilder b;
    for (std::size_t i = lo; i < hi; ++i) {
      if (r[i]) b.append(*r[i]); else b.append_null();
    }
    // The builder's column is unnamed; only its first chunk is taken, and the caller's name is put
    // on the final column.
    return std::move(b).finish("").chunks()[0];
  };
  std::vector<Chunk> chunks;
  if (split > 0 && split < r.size()) {
    chunks.push_back(part(0, split));
    chunks.push_back(part(split, r.size()));
  } else {
    chunks.push_back(part(0, r.size()));
  }
  return Column(std::move(name), DType::of(TypeId::String), std::move(chunks));
}

inline Column make_bools(std::string name, const Rows<bool>& r) {
  BooleanBuilder b;
  for (const auto& x : r) {
    if (x) b.append(*x); else b.append_null();
  }
  return std::move(b).finish(std::move(name));
}

inline DType datetime(TimeUnit u, std::string tz) {
  DType d = DType::of(TypeId::Datetime);
  d.unit = u;
  d.tz = std::move(tz);
  return d;
}

// A categorical array of u32 keys over a Utf8View dictionary.
inline ArrowArray categorical_array(std::vector<std::uint32_t> keys, std::initializer_list<std::string_view> cats) {
  std::vector<View> vs;
  for (auto c : cats) vs.push_back(inline_view(c));
  std::vector<std::uint8_t> vb;
  for (auto& v : vs) vb.insert(vb.end(), v.begin(), v.end());
  // Owned by the parent array, whose release releases it.
  ArrowArray dict = foreign(static_cast<std::int64_t>(cats.size()), 0, 0, {std::nullopt, vb, bytes<std::int64_t>({})});
  // The parent copies the dictionary struct and releases it in its own release, so dict must not
  // be released here.
  return foreign(static_cast<std::int64_t>(keys.size()), 0, 0, {std::nullopt, bytes_of(keys)}, dict);
}

inline SchemaDesc categorical_schema(std::string name = "c") {
  // The u32 key format over a Utf8View dictionary matches categorical_array.
  return SchemaDesc{"I", std::move(name), metadata({{"_PL_CATEGORICAL2", "1"}}), ARROW_FLAG_NULLABLE, "vu", {}};
}

}  // namespace qel::testing
