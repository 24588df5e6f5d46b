// Hand-built Arrow C data interface arrays and Polars-like series export records for the native
// tests: a producer that owns its buffers and counts how often its callbacks run, and the test
// base that checks every array built or imported in a test is released exactly once.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/arrow_c.hpp"
#include "frame/frame.hpp"
#include "frame/internal.hpp"

namespace qel::testing {

using Buf = std::optional<std::vector<std::uint8_t>>;  // nullopt: a null buffer pointer

struct ProducerCounts {
  int arrays_made = 0;
  int arrays_released = 0;
  int records_released = 0;
  int schemas_released = 0;
};
inline ProducerCounts& producer() {
  static ProducerCounts c;
  return c;
}

template <class T>
Buf bytes(std::initializer_list<T> v) {
  std::vector<std::uint8_t> b(v.size() * sizeof(T));
  if (!b.empty()) std::memcpy(b.data(), std::data(v), b.size());
  return b;
}

template <class T>
Buf bytes_of(const std::vector<T>& v) {
  std::vector<std::uint8_t> b(v.size() * sizeof(T));
  if (!b.empty()) std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// "1101..." in row order, bit i of the bitmap = character i.
inline Buf bits(std::string_view pattern) {
  std::vector<std::uint8_t> b((pattern.size() + 7) / 8 + 1, 0);
  for (std::size_t i = 0; i < pattern.size(); ++i)
    if (pattern[i] == '1') b[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  return b;
}

using View = std::array<std::uint8_t, 16>;

inline View inline_view(std::string_view s) {
  View v{};
  const auto len = static_cast<std::int32_t>(s.size());
  std::memcpy(v.data(), &len, 4);
  std::memcpy(v.data() + 4, s.data(), s.size());
  return v;
}

inline View ref_view(std::string_view s, std::int32_t buffer, std::int32_t offset) {
  View v{};
  const auto len = static_cast<std::int32_t>(s.size());
  std::memcpy(v.data(), &len, 4);
  std::memcpy(v.data() + 4, s.data(), 4);
  std::memcpy(v.data() + 8, &buffer, 4);
  std::memcpy(v.data() + 12, &offset, 4);
  return v;
}

inline Buf views(std::initializer_list<View> vs) {
  std::vector<std::uint8_t> b;
  for (const View& v : vs) b.insert(b.end(), v.begin(), v.end());
  return b;
}

inline Buf text(std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

struct ForeignArray {
  std::vector<std::vector<std::uint8_t>> storage;
  std::vector<const void*> ptrs;
  ArrowArray* dictionary = nullptr;
};

inline void foreign_release(ArrowArray* a) {
  auto* f = static_cast<ForeignArray*>(a->private_data);
  if (f->dictionary != nullptr) {
    if (f->dictionary->release != nullptr) f->dictionary->release(f->dictionary);
    delete f->dictionary;
  }
  delete f;
  a->release = nullptr;
  ++producer().arrays_released;
}

// An array as a foreign producer hands it out. `dictionary` (optional) is owned by it.
inline ArrowArray foreign(std::int64_t length, std::int64_t null_count, std::int64_t offset, std::vector<Buf> bufs,
                          std::optional<ArrowArray> dictionary = std::nullopt) {
  auto* f = new ForeignArray;
  f->storage.reserve(bufs.size());
  for (auto& b : bufs) {
    if (b) {
      f->storage.push_back(std::move(*b));
      f->ptrs.push_back(f->storage.back().empty() ? nullptr : f->storage.back().data());
    } else {
      f->ptrs.push_back(nullptr);
    }
  }
  if (dictionary) f->dictionary = new ArrowArray(*dictionary);
  ArrowArray a{};
  a.length = length;
  a.null_count = null_count;
  a.offset = offset;
  a.n_buffers = static_cast<std::int64_t>(f->ptrs.size());
  a.n_children = 0;
  a.buffers = f->ptrs.data();
  a.children = nullptr;
  a.dictionary = f->dictionary;
  a.release = foreign_release;
  a.private_data = f;
  ++producer().arrays_made;
  return a;
}

// Arrow schema metadata: int32 count, then int32-length-prefixed key and value.
inline std::string metadata(std::initializer_list<std::pair<std::string, std::string>> kv) {
  std::string m;
  auto put = [&](std::int32_t n) { m.append(reinterpret_cast<const char*>(&n), 4); };
  put(static_cast<std::int32_t>(kv.size()));
  for (const auto& [k, v] : kv) {
    put(static_cast<std::int32_t>(k.size()));
    m += k;
    put(static_cast<std::int32_t>(v.size()));
    m += v;
  }
  return m;
}

struct SchemaDesc {
  SchemaDesc(std::string f, std::string n = "x", std::string md = "", std::int64_t fl = ARROW_FLAG_NULLABLE,
             std::string dict = "", std::vector<std::string> ch = {})
      : format(std::move(f)), name(std::move(n)), metadata(std::move(md)), flags(fl),
        dictionary_format(std::move(dict)), children(std::move(ch)) {}
  std::string format;
  std::string name;
  std::string metadata;               // empty: none
  std::int64_t flags;
  std::string dictionary_format;      // empty: not dictionary-encoded
  std::vector<std::string> children;  // child formats
};

// A schema tree that owns its strings.
struct OwnedSchema {
  SchemaDesc desc;
  ArrowSchema schema{};
  ArrowSchema dict{};
  std::vector<ArrowSchema> child_nodes;
  std::vector<ArrowSchema*> child_ptrs;

  explicit OwnedSchema(SchemaDesc s) : desc(std::move(s)) {
    schema.format = desc.format.c_str();
    schema.name = desc.name.c_str();
    schema.metadata = desc.metadata.empty() ? nullptr : desc.metadata.data();
    schema.flags = desc.flags;
    if (!desc.dictionary_format.empty()) {
      dict.format = desc.dictionary_format.c_str();
      dict.name = "";
      schema.dictionary = &dict;
    }
    child_nodes.resize(desc.children.size());
    for (std::size_t i = 0; i < desc.children.size(); ++i) {
      child_nodes[i].format = desc.children[i].c_str();
      child_nodes[i].name = "item";
      child_ptrs.push_back(&child_nodes[i]);
    }
    schema.n_children = static_cast<std::int64_t>(child_ptrs.size());
    schema.children = child_ptrs.empty() ? nullptr : child_ptrs.data();
    schema.release = [](ArrowSchema* s) {
      s->release = nullptr;
      ++producer().schemas_released;
    };
  }
  OwnedSchema(const OwnedSchema&) = delete;
};

// Polars' record: the release frees the schema and the pointer array (with the boxed array
// structs), never the arrays' contents.
struct PolarsRecordData {
  OwnedSchema schema;
  std::vector<ArrowArray*> pointers;
  explicit PolarsRecordData(SchemaDesc s) : schema(std::move(s)) {}
  ~PolarsRecordData() {
    for (ArrowArray* a : pointers) delete a;
  }
};

inline SeriesExport polars_record(SchemaDesc desc, std::vector<ArrowArray> arrays) {
  auto* d = new PolarsRecordData(std::move(desc));
  for (const ArrowArray& a : arrays) d->pointers.push_back(new ArrowArray(a));
  SeriesExport r{};
  r.field = &d->schema.schema;
  r.arrays = d->pointers.data();
  r.len = d->pointers.size();
  r.private_data = d;
  r.release = [](SeriesExport* rec) {
    auto* data = static_cast<PolarsRecordData*>(rec->private_data);
    if (data->schema.schema.release != nullptr) data->schema.schema.release(&data->schema.schema);
    delete data;
    rec->release = nullptr;
    ++producer().records_released;
  };
  return r;
}

// Every test checks that what it built or imported is released: arrays of the engine and of
// the foreign producer alike, none twice.
class LeakCheckedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    producer() = {};
    owned_before_ = frame::detail::live_owned_arrays();
  }
  void TearDown() override {
    EXPECT_EQ(frame::detail::live_owned_arrays(), owned_before_) << "arrays built by the engine leaked";
    EXPECT_EQ(producer().arrays_released, producer().arrays_made) << "foreign arrays leaked or double-released";
  }

 private:
  std::int64_t owned_before_ = 0;
};

// The column of a Polars-like record that must import; the record is consumed either way.
inline frame::Column import_ok(SchemaDesc desc, std::vector<ArrowArray> arrays) {
  SeriesExport rec = polars_record(std::move(desc), std::move(arrays));
  auto col = frame::import_series(rec);
  EXPECT_TRUE(col.has_value()) << (col ? "" : col.error().display());
  EXPECT_EQ(rec.release, nullptr);
  return col ? std::move(*col) : frame::Column();
}

}  // namespace qel::testing
