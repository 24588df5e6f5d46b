// The column engine: type parsing and names, import of hand-built Arrow arrays laid out as Polars
// exports them, typed views, error texts, casts, unique values, masks, builders and export.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "arrow_fixture.hpp"
#include "frame/column.hpp"
#include "frame/dtype.hpp"
#include "frame/frame.hpp"
#include "frame/internal.hpp"

namespace {

using namespace qel::frame;
using qel::testing::bits;
using qel::testing::Buf;
using qel::testing::bytes;
using qel::testing::foreign;
using qel::testing::import_ok;
using qel::testing::inline_view;
using qel::testing::polars_record;
using qel::testing::producer;
using qel::testing::ref_view;
using qel::testing::SchemaDesc;
using qel::testing::text;
using qel::testing::views;

__extension__ typedef __int128 i128;

template <class T>
using Rows = std::vector<std::optional<T>>;
constexpr auto NA = std::nullopt;

using Engine = qel::testing::LeakCheckedTest;

// The rows of a fixed-width column, read straight from its chunks.
template <class T>
Rows<T> rows(const Column& c) {
  Rows<T> out;
  for (const Chunk& ch : c.chunks()) {
    const Validity v = ch.validity();
    const auto* p = static_cast<const std::uint8_t*>(ch.buffer(1));
    for (std::int64_t i = 0; i < ch.length(); ++i) {
      T x;
      std::memcpy(&x, p + (ch.offset() + i) * static_cast<std::int64_t>(sizeof(T)), sizeof(T));
      out.push_back(v.valid(i) ? std::optional<T>(x) : std::nullopt);
    }
  }
  return out;
}

Rows<bool> bool_rows(const Column& c) {
  Rows<bool> out;
  auto v = c.boolean();
  EXPECT_TRUE(v.has_value());
  v->for_each([&](std::int64_t, bool x, bool ok) { out.push_back(ok ? std::optional<bool>(x) : std::nullopt); });
  return out;
}

Rows<std::string> str_rows(const Column& c) {
  Rows<std::string> out;
  auto v = c.str();
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().display());
  if (!v) return out;
  EXPECT_EQ(v->length(), c.length());
  v->for_each([&](std::int64_t, std::string_view s, bool ok) {
    out.push_back(ok ? std::optional<std::string>(std::string(s)) : std::nullopt);
  });
  return out;
}

// A column of this engine from rows; `split` > 0 cuts it into two chunks there.
template <class T>
Column make_column(std::string name, DType t, const Rows<T>& r, std::size_t split = 0) {
  auto chunk = [&](std::size_t lo, std::size_t hi) {
    std::vector<T> vals;
    std::vector<std::uint8_t> valid;
    std::int64_t nulls = 0;
    for (std::size_t i = lo; i < hi; ++i) {
      detail::validity_push(valid, nulls, i - lo, r[i].has_value());
      vals.push_back(r[i].value_or(T{}));
    }
    return detail::primitive_chunk(std::move(vals), std::move(valid), nulls);
  };
  std::vector<Chunk> chunks;
  if (split > 0 && split < r.size()) {
    chunks.push_back(chunk(0, split));
    chunks.push_back(chunk(split, r.size()));
  } else {
    chunks.push_back(chunk(0, r.size()));
  }
  return Column(std::move(name), std::move(t), std::move(chunks));
}

Column make_strings(std::string name, const Rows<std::string>& r, std::size_t split = 0) {
  auto part = [&](std::size_t lo, std::size_t hi) {
    StringBuilder b;
    for (std::size_t i = lo; i < hi; ++i) {
      if (r[i]) b.append(*r[i]); else b.append_null();
    }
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

Column make_bools(std::string name, const Rows<bool>& r) {
  BooleanBuilder b;
  for (const auto& x : r) {
    if (x) b.append(*x); else b.append_null();
  }
  return std::move(b).finish(std::move(name));
}

DType datetime(TimeUnit u, std::string tz) {
  DType d = DType::of(TypeId::Datetime);
  d.unit = u;
  d.tz = std::move(tz);
  return d;
}

// A categorical array of u32 keys over a Utf8View dictionary.
ArrowArray categorical_array(std::vector<std::uint32_t> keys, std::initializer_list<std::string_view> cats) {
  std::vector<qel::testing::View> vs;
  for (auto c : cats) vs.push_back(inline_view(c));
  std::vector<std::uint8_t> vb;
  for (auto& v : vs) vb.insert(vb.end(), v.begin(), v.end());
  // Owned by the parent array, whose release releases it.
  ArrowArray dict = foreign(static_cast<std::int64_t>(cats.size()), 0, 0, {std::nullopt, vb, bytes<std::int64_t>({})});
  return foreign(static_cast<std::int64_t>(keys.size()), 0, 0, {std::nullopt, qel::testing::bytes_of(keys)}, dict);
}

SchemaDesc categorical_schema(std::string name = "c") {
  return SchemaDesc{"I", std::move(name), qel::testing::metadata({{"_PL_CATEGORICAL2", "1"}}), ARROW_FLAG_NULLABLE, "vu", {}};
}

// ---------------------------------------------------------------------------------------------
// Types

struct FormatCase {
  std::string format;
  std::vector<std::string> children;
  std::string display;
  std::string long_name;
};

TEST_F(Engine, TypesParsedFromPolarsFormatsHaveTheirNames) {
  const std::vector<FormatCase> cases = {
      {"g", {}, "f64", "Float64"},
      {"f", {}, "f32", "Float32"},
      {"c", {}, "i8", "Int8"},
      {"s", {}, "i16", "Int16"},
      {"i", {}, "i32", "Int32"},
      {"l", {}, "i64", "Int64"},
      {"C", {}, "u8", "UInt8"},
      {"S", {}, "u16", "UInt16"},
      {"I", {}, "u32", "UInt32"},
      {"L", {}, "u64", "UInt64"},
      {"_pli128", {}, "i128", "Int128"},
      {"b", {}, "bool", "Boolean"},
      {"n", {}, "null", "Null"},
      {"vu", {}, "str", "String"},
      {"u", {}, "str", "String"},
      {"U", {}, "str", "String"},
      {"vz", {}, "binary", "Binary"},
      {"z", {}, "binary", "Binary"},
      {"tdD", {}, "date", "Date"},
      {"tsu:", {}, "datetime[\u03bcs]", "Datetime"},
      {"tsu:UTC", {}, "datetime[\u03bcs, UTC]", "Datetime"},
      {"tsn:Europe/Paris", {}, "datetime[ns, Europe/Paris]", "Datetime"},
      {"tsm:", {}, "datetime[ms]", "Datetime"},
      {"tDn", {}, "duration[ns]", "Duration"},
      {"tDu", {}, "duration[\u03bcs]", "Duration"},
      {"ttn", {}, "time", "Time"},
      {"+l", {"l"}, "list[i64]", "List"},
      {"+L", {"vu"}, "list[str]", "List"},
      {"+w:3", {"g"}, "list[f64]", "List"},
      {"+s", {"g", "vu"}, "struct[2]", "Struct"},
      {"d:10,2", {}, "decimal[10,2]", "Decimal"},
      {"d:38,0,128", {}, "decimal[38,0]", "Decimal"},
      {"d:38,0,256", {}, "unknown", "Unknown"},
      {"tiM", {}, "unknown", "Unknown"},
      {"+m", {}, "unknown", "Unknown"},
      {"tsx:", {}, "unknown", "Unknown"},
  };
  for (const auto& c : cases) {
    qel::testing::OwnedSchema s(SchemaDesc{c.format, "x", "", ARROW_FLAG_NULLABLE, "", c.children});
    const DType t = dtype_from_schema(s.schema);
    EXPECT_EQ(t.display_name(), c.display) << c.format;
    EXPECT_EQ(t.long_name(), c.long_name) << c.format;
    if (t.id == TypeId::Opaque) {
      EXPECT_EQ(t.format, c.format);
    }
  }
}

TEST_F(Engine, DictionaryTypesAreCategoricalOrEnum) {
  using qel::testing::metadata;
  struct Case {
    std::string keys, values, md;
    std::int64_t flags;
    TypeId expected;
  };
  const std::vector<Case> cases = {
      {"I", "vu", metadata({{"_PL_CATEGORICAL2", "x"}}), ARROW_FLAG_NULLABLE, TypeId::Categorical},
      {"C", "vu", metadata({{"other", "1"}, {"_PL_ENUM_VALUES2", "abc"}}),
       ARROW_FLAG_NULLABLE | ARROW_FLAG_DICTIONARY_ORDERED, TypeId::Enum},
      {"S", "vu", "", ARROW_FLAG_NULLABLE | ARROW_FLAG_DICTIONARY_ORDERED, TypeId::Enum},
      {"I", "u", "", ARROW_FLAG_NULLABLE, TypeId::Categorical},
      {"I", "l", "", ARROW_FLAG_NULLABLE, TypeId::Opaque},
      {"g", "vu", "", ARROW_FLAG_NULLABLE, TypeId::Opaque},
  };
  for (const auto& c : cases) {
    qel::testing::OwnedSchema s(SchemaDesc{c.keys, "x", c.md, c.flags, c.values, {}});
    EXPECT_EQ(dtype_from_schema(s.schema).id, c.expected) << c.keys << "/" << c.values;
  }
  EXPECT_EQ(DType::of(TypeId::Categorical).display_name(), "cat");
  EXPECT_EQ(DType::of(TypeId::Enum).display_name(), "enum");
}

TEST_F(Engine, TypeEqualityComparesParameters) {
  EXPECT_EQ(datetime(TimeUnit::Micro, "UTC"), datetime(TimeUnit::Micro, "UTC"));
  EXPECT_FALSE(datetime(TimeUnit::Micro, "UTC") == datetime(TimeUnit::Micro, ""));
  EXPECT_FALSE(datetime(TimeUnit::Micro, "") == datetime(TimeUnit::Nano, ""));
  EXPECT_FALSE(DType::of(TypeId::Int64) == DType::of(TypeId::UInt64));
}

// ---------------------------------------------------------------------------------------------
// Error texts

TEST_F(Engine, ErrorDisplayTexts) {
  EXPECT_EQ(Error::column_not_found("a\"b\\c").display(), "not found: \"a\\\"b\\\\c\" not found");
  EXPECT_EQ(Error::column_not_found("w").display(), "not found: \"w\" not found");
  EXPECT_EQ(Error::duplicate_column("y").display(), "duplicate: column with name 'y' has more than one occurrence");
  EXPECT_EQ(Error::compute("Sum of weights is zero").display(), "Sum of weights is zero");
  EXPECT_EQ(Error::invalid("bad").display(), "bad");

  auto f = Frame::make({f64_column("x", {1.0})});
  ASSERT_TRUE(f);
  auto missing = f->column("we\"ird\\name");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::ColumnNotFound);
  EXPECT_EQ(missing.error().display(), "not found: \"we\\\"ird\\\\name\" not found");
  EXPECT_EQ(f->f64("nope").error().display(), "not found: \"nope\" not found");
}

TEST_F(Engine, TypedAccessorsRefuseOtherTypesWithTheDtypeMessage) {
  const Column x = f64_column("x", {1.0, 2.0});
  const Column s = string_column_repeat("s", "a", 2);
  const Column t = make_column<std::int64_t>("t", datetime(TimeUnit::Micro, "UTC"), {1, 2});
  const Column n = make_column<std::int64_t>("n", DType::of(TypeId::Int64), {1, 2});

  EXPECT_EQ(x.str().error().display(), "invalid series dtype: expected `String`, got `f64` for series with name `x`");
  EXPECT_EQ(s.f64().error().display(), "invalid series dtype: expected `Float64`, got `str` for series with name `s`");
  EXPECT_EQ(t.f64().error().display(),
            "invalid series dtype: expected `Float64`, got `datetime[\u03bcs, UTC]` for series with name `t`");
  EXPECT_EQ(t.i64().error().display(),
            "invalid series dtype: expected `Int64`, got `datetime[\u03bcs, UTC]` for series with name `t`");
  EXPECT_EQ(n.u32().error().display(), "invalid series dtype: expected `UInt32`, got `i64` for series with name `n`");
  EXPECT_EQ(n.i32().error().display(), "invalid series dtype: expected `Int32`, got `i64` for series with name `n`");
  EXPECT_EQ(x.boolean().error().display(), "invalid series dtype: expected `Boolean`, got `f64` for series with name `x`");
  EXPECT_EQ(x.str().error().kind(), ErrorKind::SchemaMismatch);
  EXPECT_TRUE(n.i64().has_value());
}

// ---------------------------------------------------------------------------------------------
// Import

TEST_F(Engine, ImportHonoursOffsetAndCountsUnknownNulls) {
  // Storage rows 0..7; the array is rows 3..8 of it (offset 3, length 5), row 4 and 6 missing.
  Buf values = bytes<double>({0, 1, 2, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5});
  Buf valid = bits("111101011");
  SeriesExport rec = polars_record({"g", "y"}, {foreign(5, -1, 3, {valid, values})});
  auto col = import_series(rec);
  ASSERT_TRUE(col) << col.error().display();
  EXPECT_EQ(rec.release, nullptr);
  EXPECT_EQ(producer().records_released, 1);
  EXPECT_EQ(producer().schemas_released, 1);
  EXPECT_EQ(producer().arrays_released, 0) << "chunks keep the imported arrays alive";

  EXPECT_EQ(col->name(), "y");
  EXPECT_EQ(col->dtype().id, TypeId::Float64);
  EXPECT_EQ(col->length(), 5);
  EXPECT_EQ(col->null_count(), 2);
  auto v = col->f64();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->null_count(), 2);
  EXPECT_FALSE(v->contiguous().has_value());
  Rows<double> got;
  v->for_each([&](std::int64_t, double x, bool ok) { got.push_back(ok ? std::optional(x) : std::nullopt); });
  EXPECT_EQ(got, (Rows<double>{3.5, NA, 5.5, NA, 7.5}));

  *col = Column();
  EXPECT_EQ(producer().arrays_released, 1);
}

TEST_F(Engine, ImportSeveralChunksEmptyAndAllNull) {
  Column col = import_ok({"g", "v"}, {
                                         foreign(2, 0, 0, {std::nullopt, bytes<double>({1, 2})}),
                                         foreign(0, 0, 0, {std::nullopt, std::nullopt}),
                                         foreign(3, -1, 0, {bits("000"), bytes<double>({9, 9, 9})}),
                                         foreign(1, 0, 0, {bits("0"), bytes<double>({4})}),
                                     });
  EXPECT_EQ(col.n_chunks(), 4u);
  EXPECT_EQ(col.length(), 6);
  EXPECT_EQ(col.null_count(), 3);
  EXPECT_EQ(rows<double>(col), (Rows<double>{1, 2, NA, NA, NA, 4}));
  auto v = col.f64();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->chunks().size(), 3u) << "empty chunks are left out of views";
  std::vector<std::int64_t> row_ids;
  v->for_each([&](std::int64_t r, double, bool) { row_ids.push_back(r); });
  EXPECT_EQ(row_ids, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5}));
}

TEST_F(Engine, ImportUtf8ViewInlineOutOfLineAndSliced) {
  const std::string long0 = "a text longer than twelve";
  const std::string long1 = "another long text";
  // Data buffer 1 holds long1 at offset 5.
  Buf data0 = text(long0);
  Buf data1 = text("xxxxx" + long1);
  Buf vs = views({inline_view("skipped"), inline_view("short"), ref_view(long0, 0, 0), inline_view(""),
                  ref_view(long1, 1, 5), inline_view("twelve bytes"), inline_view("")});
  // Rows 1..6 of the storage; storage row 3 and 6 missing.
  Buf valid = bits("1110110");
  Column col = import_ok({"vu", "s"},
                         {foreign(6, -1, 1, {valid, vs, data0, data1,
                                             bytes<std::int64_t>({static_cast<std::int64_t>(long0.size()),
                                                                  static_cast<std::int64_t>(long1.size() + 5)})})});
  EXPECT_EQ(col.dtype().id, TypeId::String);
  EXPECT_EQ(col.null_count(), 2);
  EXPECT_EQ(str_rows(col), (Rows<std::string>{"short", long0, NA, long1, "twelve bytes", NA}));
  // The view decodes into the producer's buffer, no copy.
  auto v = col.str();
  ASSERT_TRUE(v);
  EXPECT_EQ(static_cast<const void*>(v->chunks()[0].value(1).data()), col.chunks()[0].buffer(2));
}

TEST_F(Engine, ImportNullTypeIsAllMissing) {
  Column col = import_ok({"n", "z"}, {foreign(4, -1, 0, {}), foreign(2, 2, 0, {})});
  EXPECT_EQ(col.dtype().id, TypeId::Null);
  EXPECT_EQ(col.length(), 6);
  EXPECT_EQ(col.null_count(), 6);
  auto f = cast(col, DType::of(TypeId::Float64));
  ASSERT_TRUE(f);
  EXPECT_EQ(rows<double>(*f), Rows<double>(6, NA));
}

TEST_F(Engine, ImportConvertsOffsetTextsToViews) {
  Buf offsets = bytes<std::int32_t>({0, 1, 3, 3, 20});
  Buf data = text("abcXYZ_is_seventeen!");
  Column col = import_ok({"u", "s"}, {foreign(3, 1, 1, {bits("1101"), offsets, data})});
  EXPECT_EQ(str_rows(col), (Rows<std::string>{"bc", NA, "XYZ_is_seventeen!"}));
  EXPECT_TRUE(detail::is_owned(col.chunks()[0].array()));
  EXPECT_EQ(producer().arrays_released, 1) << "the offsets-based original is released once copied";
}

TEST_F(Engine, ImportRejectsImpossibleArraysAndStillConsumesTheRecord) {
  const std::string lng = "a text longer than twelve";
  struct Case {
    const char* what;
    std::string format;
    std::function<ArrowArray()> make;
  };
  const std::vector<Case> cases = {
      {"values buffer missing", "g", [] { return foreign(2, 0, 0, {std::nullopt, std::nullopt}); }},
      {"negative length", "g", [] { return foreign(-1, 0, 0, {std::nullopt, bytes<double>({1})}); }},
      {"negative offset", "l", [] { return foreign(1, 0, -2, {std::nullopt, bytes<std::int64_t>({1})}); }},
      {"nulls without bitmap", "g", [] { return foreign(2, 1, 0, {std::nullopt, bytes<double>({1, 2})}); }},
      {"null count above length", "b", [] { return foreign(2, 3, 0, {bits("00"), bits("11")}); }},
      {"one buffer only", "I", [] { return foreign(1, 0, 0, {std::nullopt}); }},
      {"view buffer index out of range", "vu",
       [&] { return foreign(1, 0, 0, {std::nullopt, views({ref_view(lng, 1, 0)}), text(lng),
                                      bytes<std::int64_t>({static_cast<std::int64_t>(lng.size())})}); }},
      {"view past its buffer", "vu",
       [&] { return foreign(1, 0, 0, {std::nullopt, views({ref_view(lng, 0, 2)}), text(lng),
                                      bytes<std::int64_t>({static_cast<std::int64_t>(lng.size())})}); }},
      {"negative view length", "vu",
       [] {
         qel::testing::View v{};
         const std::int32_t len = -5;
         std::memcpy(v.data(), &len, 4);
         return foreign(1, 0, 0, {std::nullopt, views({v}), bytes<std::int64_t>({})});
       }},
      {"decreasing text offsets", "u",
       [] { return foreign(2, 0, 0, {std::nullopt, bytes<std::int32_t>({0, 3, 1}), text("abc")}); }},
  };
  for (const auto& c : cases) {
    producer() = {};
    {
      // A good Float64 chunk ahead of the bad one: both are released.
      std::vector<ArrowArray> arrays;
      if (c.format == "g") arrays.push_back(foreign(1, 0, 0, {std::nullopt, bytes<double>({1})}));
      arrays.push_back(c.make());
      SeriesExport rec = polars_record({c.format, "bad"}, std::move(arrays));
      auto col = import_series(rec);
      ASSERT_FALSE(col) << c.what;
      EXPECT_EQ(col.error().kind(), ErrorKind::ComputeError) << c.what;
      EXPECT_NE(col.error().display().find("`bad`"), std::string::npos) << col.error().display();
      EXPECT_EQ(rec.release, nullptr) << c.what;
    }
    EXPECT_EQ(producer().records_released, 1) << c.what;
    EXPECT_EQ(producer().arrays_released, producer().arrays_made) << c.what;
  }
}

TEST_F(Engine, ImportCarriesCategoricalAndOpaqueColumns) {
  Column cat = import_ok(categorical_schema("c"), {categorical_array({0, 1, 0}, {"a", "b"}),
                                                   categorical_array({0}, {"z"})});
  EXPECT_EQ(cat.dtype().id, TypeId::Categorical);
  EXPECT_EQ(cat.length(), 4);
  EXPECT_EQ(cat.str().error().display(), "invalid series dtype: expected `String`, got `cat` for series with name `c`");
  EXPECT_EQ(cast(cat, DType::of(TypeId::Float64)).error().kind(), ErrorKind::InvalidOperation);
  EXPECT_EQ(unique(cat).error().kind(), ErrorKind::InvalidOperation);
  EXPECT_EQ(cat.rechunk().n_chunks(), 2u) << "per-chunk dictionaries are not merged";

  // An interval type the engine never reads: carried, not validated.
  Column opaque = import_ok({"tiM", "iv"}, {foreign(2, -1, 0, {std::nullopt, bytes<std::int32_t>({1, 2})})});
  EXPECT_EQ(opaque.dtype().id, TypeId::Opaque);
  EXPECT_EQ(opaque.dtype().format, "tiM");
  EXPECT_EQ(opaque.f64().error().display(),
            "invalid series dtype: expected `Float64`, got `unknown` for series with name `iv`");
}

// ---------------------------------------------------------------------------------------------
// Casts

template <class D>
struct CastCase {
  std::string what;
  Column input;
  Rows<D> expected;
};

template <class D>
void check_casts(const std::vector<CastCase<D>>& cases, const DType& to) {
  for (const auto& c : cases) {
    auto out = cast(c.input, to);
    ASSERT_TRUE(out) << c.what << ": " << out.error().display();
    EXPECT_EQ(out->dtype(), to) << c.what;
    EXPECT_EQ(out->name(), c.input.name()) << c.what;
    EXPECT_EQ(out->length(), c.input.length()) << c.what;
    if constexpr (std::is_same_v<D, bool>) {
      EXPECT_EQ(bool_rows(*out), c.expected) << c.what;
    } else {
      EXPECT_EQ(rows<D>(*out), c.expected) << c.what;
    }
    std::int64_t nulls = 0;
    for (const auto& e : c.expected) nulls += !e.has_value();
    EXPECT_EQ(out->null_count(), nulls) << c.what;
  }
}

TEST_F(Engine, CastToInt64) {
  const std::uint64_t big = std::uint64_t{1} << 63;
  const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const i128 two64 = static_cast<i128>(1) << 64;
  const DType to = DType::of(TypeId::Int64);
  std::vector<CastCase<std::int64_t>> cases;
  for (std::size_t split : {0, 3}) {
    cases.push_back({"u64", make_column<std::uint64_t>("u", DType::of(TypeId::UInt64), {0, big - 1, big, ~0ULL, NA}, split),
                     {0, static_cast<std::int64_t>(big - 1), NA, NA, NA}});
    cases.push_back({"f64",
                     make_column<double>("f", DType::of(TypeId::Float64),
                                         {2.9, -2.9, nan, inf, -inf, 9.3e18, -0x1p63, 0x1p63, -0.5, NA}, split),
                     {2, -2, NA, NA, NA, NA, kMin, NA, 0, NA}});
    cases.push_back({"f32", make_column<float>("f", DType::of(TypeId::Float32), {1.75f, -1e30f}, split), {1, NA}});
    cases.push_back({"str",
                     make_strings("s", {"12", "x", "-3", "+7", "", NA, " 1", "1.5", "9223372036854775808", "+-1"}, split),
                     {12, NA, -3, 7, NA, NA, NA, NA, NA, NA}});
    cases.push_back({"i128", make_column<i128>("w", DType::of(TypeId::Int128), {two64, -5, -two64, NA}, split),
                     {NA, -5, NA, NA}});
    cases.push_back({"bool", make_bools("b", {true, false, NA}), {1, 0, NA}});
    cases.push_back({"datetime", make_column<std::int64_t>("t", datetime(TimeUnit::Micro, "UTC"), {123, -4}, split),
                     {123, -4}});
    cases.push_back({"date", make_column<std::int32_t>("d", DType::of(TypeId::Date), {-1, 19000}, split), {-1, 19000}});
    cases.push_back({"i8", make_column<std::int8_t>("i", DType::of(TypeId::Int8), {-128, 127}, split), {-128, 127}});
  }
  check_casts(cases, to);
}

TEST_F(Engine, CastToInt32Float64AndBoolean) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  check_casts<std::int32_t>(
      {{"i64", make_column<std::int64_t>("i", DType::of(TypeId::Int64), {1LL << 31, -(1LL << 31), 5, NA}, 2),
        {NA, std::numeric_limits<std::int32_t>::min(), 5, NA}},
       {"f64", make_column<double>("f", DType::of(TypeId::Float64), {2147483647.9, 2147483648.0, -2147483648.9}),
        {2147483647, NA, std::numeric_limits<std::int32_t>::min()}}},
      DType::of(TypeId::Int32));
  check_casts<std::uint32_t>({{"i64", make_column<std::int64_t>("i", DType::of(TypeId::Int64), {-1, 7}), {NA, 7}}},
                             DType::of(TypeId::UInt32));

  auto f = cast(make_strings("s", {"2.5", "nan", "x", "1e3", "-inf", NA}, 1), DType::of(TypeId::Float64));
  ASSERT_TRUE(f);
  const Rows<double> got = rows<double>(*f);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], 2.5);
  EXPECT_TRUE(got[1] && std::isnan(*got[1]));
  EXPECT_EQ(got[2], NA);
  EXPECT_EQ(got[3], 1000.0);
  EXPECT_EQ(got[4], -std::numeric_limits<double>::infinity());
  EXPECT_EQ(got[5], NA);
  check_casts<double>(
      {{"i64", make_column<std::int64_t>("i", DType::of(TypeId::Int64), {3, NA, -(1LL << 53) - 1}), {3.0, NA, -0x1p53}},
       {"u64", make_column<std::uint64_t>("u", DType::of(TypeId::UInt64), {~0ULL}), {0x1p64}},
       {"bool", make_bools("b", {true, NA, false}), {1.0, NA, 0.0}},
       {"f32", make_column<float>("f", DType::of(TypeId::Float32), {0.1f}), {static_cast<double>(0.1f)}}},
      DType::of(TypeId::Float64));

  check_casts<bool>(
      {{"f64", make_column<double>("f", DType::of(TypeId::Float64), {0.0, 2.5, NA, -0.0, nan}), {false, true, NA, false, true}},
       {"i32", make_column<std::int32_t>("i", DType::of(TypeId::Int32), {0, -3}), {false, true}},
       {"str", make_strings("s", {"true", "false", "yes", NA}), {true, false, NA, NA}}},
      DType::of(TypeId::Boolean));
}

TEST_F(Engine, CastToOwnTypeSharesAndUnsupportedCastsFail) {
  const Column x = f64_column("x", {1.0, 2.0});
  auto same = cast(x, DType::of(TypeId::Float64));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->chunks()[0].shared().get(), x.chunks()[0].shared().get());

  DType list = DType::of(TypeId::List);
  list.inner = std::make_shared<const DType>(DType::of(TypeId::Int64));
  const Column l("l", list, {detail::null_chunk(2)});
  auto bad = cast(l, DType::of(TypeId::Float64));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidOperation);
  EXPECT_EQ(bad.error().display(), "cannot cast List type (inner: 'Int64', to: 'Float64')");

  EXPECT_EQ(cast(x, DType::of(TypeId::Binary)).error().kind(), ErrorKind::InvalidOperation);
  EXPECT_EQ(cast(x, datetime(TimeUnit::Micro, "")).error().kind(), ErrorKind::InvalidOperation);
  const Column d("d", DType::of(TypeId::Decimal), {detail::null_chunk(1)});
  EXPECT_EQ(cast(d, DType::of(TypeId::Int64)).error().display(), "casting from Decimal to Int64 not supported");
}

// ---------------------------------------------------------------------------------------------
// Unique values and masks

TEST_F(Engine, UniqueKeepsFirstAppearanceWithMissingOnce) {
  const std::string lng = "long text over twelve";
  for (std::size_t split : {0, 2, 5}) {
    auto s = unique(make_strings("s", {"b", "b", NA, "a", "b", lng, lng, NA, "a", lng, ""}, split));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->name(), "s");
    EXPECT_EQ(str_rows(*s), (Rows<std::string>{"b", NA, "a", lng, ""}));
    EXPECT_EQ(s->null_count(), 1);

    auto i = unique(make_column<std::int64_t>("i", DType::of(TypeId::Int64), {3, 1, NA, 3, 1024, 2048, NA, 1}, split));
    ASSERT_TRUE(i);
    EXPECT_EQ(rows<std::int64_t>(*i), (Rows<std::int64_t>{3, 1, NA, 1024, 2048}));
    EXPECT_EQ(i->dtype().id, TypeId::Int64);

    auto u = unique(make_column<std::uint32_t>("u", DType::of(TypeId::UInt32), {7, 7, 0}, split));
    ASSERT_TRUE(u);
    EXPECT_EQ(rows<std::uint32_t>(*u), (Rows<std::uint32_t>{7, 0}));
    EXPECT_EQ(u->dtype().id, TypeId::UInt32);
  }
  auto b = unique(make_bools("b", {true, true, NA, false, true, NA}));
  ASSERT_TRUE(b);
  EXPECT_EQ(bool_rows(*b), (Rows<bool>{true, NA, false}));
  auto b2 = unique(make_bools("b", {false, false}));
  ASSERT_TRUE(b2);
  EXPECT_EQ(bool_rows(*b2), (Rows<bool>{false}));

  // -0.0 equals 0.0, and every NaN is one value.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto f = unique(make_column<double>("f", DType::of(TypeId::Float64), {0.0, -0.0, nan, 1.5, -nan, NA, 1.5}));
  ASSERT_TRUE(f);
  const Rows<double> got = rows<double>(*f);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], 0.0);
  EXPECT_TRUE(got[1] && std::isnan(*got[1]));
  EXPECT_EQ(got[2], 1.5);
  EXPECT_EQ(got[3], NA);

  auto e = unique(make_strings("e", {}));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->length(), 0);
}

TEST_F(Engine, EqualMaskKeepsMissingAndName) {
  const std::string lng = "long text over twelve";
  // A sliced imported chunk (offset 2) followed by a chunk of this engine.
  Column imported = import_ok(
      {"vu", "g"}, {foreign(3, -1, 2, {bits("00101"), views({inline_view("q"), inline_view("q"), ref_view(lng, 0, 0),
                                                               inline_view("a"), inline_view("a")}),
                                       text(lng), bytes<std::int64_t>({static_cast<std::int64_t>(lng.size())})})});
  std::vector<Chunk> chunks = imported.chunks();
  chunks.push_back(make_strings("", {"a", NA, lng}).chunks()[0]);
  const Column g("g", DType::of(TypeId::String), std::move(chunks));
  auto view = g.str();
  ASSERT_TRUE(view);
  const Column m = equal_mask(*view, lng);
  EXPECT_EQ(m.name(), "g");
  EXPECT_EQ(m.dtype().id, TypeId::Boolean);
  EXPECT_EQ(bool_rows(m), (Rows<bool>{true, NA, false, false, NA, true}));
  EXPECT_EQ(m.null_count(), 2);
  EXPECT_EQ(bool_rows(equal_mask(*view, "a")), (Rows<bool>{false, NA, true, true, NA, false}));
}

// ---------------------------------------------------------------------------------------------
// Builders, rechunk, frames

TEST_F(Engine, BuildersAndVectorColumns) {
  Float64Builder fb;
  for (int i = 0; i < 10; ++i) {
    if (i == 0 || i == 9) fb.append_null(); else fb.append(i * 0.5);
  }
  const Column f = std::move(fb).finish("f");
  EXPECT_EQ(f.null_count(), 2);
  EXPECT_EQ(rows<double>(f), (Rows<double>{NA, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0, NA}));

  UInt32Builder ub(2);
  ub.append(4);
  ub.append(5);
  const Column u = std::move(ub).finish("u");
  EXPECT_EQ(u.null_count(), 0);
  EXPECT_EQ(u.chunks()[0].buffer(0), nullptr) << "no bitmap without missing values";
  EXPECT_EQ(rows<std::uint32_t>(u), (Rows<std::uint32_t>{4, 5}));

  std::vector<double> v = {1.0, 2.0, 3.0};
  const double* data = v.data();
  const Column z = f64_column("z", std::move(v));
  auto zv = z.f64();
  ASSERT_TRUE(zv);
  ASSERT_TRUE(zv->contiguous());
  EXPECT_EQ(zv->contiguous()->data(), data) << "the vector's buffer is moved in, not copied";

  // Many long texts spill over several data buffers.
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) texts.push_back("text number " + std::to_string(i) + " padded");
  const Column s = string_column("s", texts);
  EXPECT_GT(s.chunks()[0].array().n_buffers, 4);
  const Rows<std::string> got = str_rows(s);
  ASSERT_EQ(got.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(got[i], texts[i]);
  // The same texts twice over (two chunks): unique gives each once, in order.
  auto u2 = unique(Column("s2", DType::of(TypeId::String), {s.chunks()[0], s.chunks()[0]}));
  ASSERT_TRUE(u2);
  EXPECT_EQ(str_rows(*u2), got);

  EXPECT_EQ(str_rows(string_column_repeat("r", "short", 3)), Rows<std::string>(3, "short"));
  EXPECT_EQ(str_rows(string_column_repeat("r", "a long repeated text", 2)), Rows<std::string>(2, "a long repeated text"));
  EXPECT_EQ(string_column_repeat("r", "x", 0).length(), 0);
}

TEST_F(Engine, RechunkMergesChunksOfEveryReadType) {
  // Float64: a sliced import with missing rows, then a chunk of this engine with one missing.
  Column imported = import_ok({"g", "x"}, {foreign(3, -1, 5, {bits("11111101"), bytes<double>({0, 0, 0, 0, 0, 1, 2, 3})})});
  std::vector<Chunk> parts = imported.chunks();
  parts.push_back(make_column<double>("", DType::of(TypeId::Float64), {7, NA, 9, 10, 11, 12, 13, 14, 15}).chunks()[0]);
  const Column x("x", DType::of(TypeId::Float64), parts);
  const Column xr = x.rechunk();
  EXPECT_EQ(xr.n_chunks(), 1u);
  EXPECT_EQ(xr.null_count(), x.null_count());
  EXPECT_EQ(rows<double>(xr), rows<double>(x));
  EXPECT_EQ(rows<double>(xr), (Rows<double>{1, NA, 3, 7, NA, 9, 10, 11, 12, 13, 14, 15}));

  const Column s = make_strings("s", {"a", NA, "a long text of many bytes", "b"}, 1);
  const Column sr = s.rechunk();
  EXPECT_EQ(sr.n_chunks(), 1u);
  EXPECT_EQ(str_rows(sr), str_rows(s));

  std::vector<Chunk> bparts = make_bools("", {true, NA, false}).chunks();
  bparts.push_back(make_bools("", {false, true}).chunks()[0]);
  const Column b("b", DType::of(TypeId::Boolean), bparts);
  const Column br = b.rechunk();
  EXPECT_EQ(br.n_chunks(), 1u);
  EXPECT_EQ(bool_rows(br), (Rows<bool>{true, NA, false, false, true}));

  const Column w = make_column<i128>("w", DType::of(TypeId::Int128), {1, NA, -(static_cast<i128>(1) << 100)}, 1);
  EXPECT_EQ(rows<i128>(w.rechunk()), rows<i128>(w));

  const Column one = f64_column("one", {1.0});
  EXPECT_EQ(one.rechunk().chunks()[0].shared().get(), one.chunks()[0].shared().get());
}

TEST_F(Engine, FrameMakeLookupAndMerge) {
  auto dup = Frame::make({f64_column("y", {1}), f64_column("z", {1}), f64_column("y", {2})});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), ErrorKind::Duplicate);
  EXPECT_EQ(dup.error().display(), "duplicate: column with name 'y' has more than one occurrence");

  auto shape = Frame::make({f64_column("a", {1, 2}), f64_column("b", {1, 2, 3})});
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error().kind(), ErrorKind::InvalidOperation);

  EXPECT_EQ(Frame::make({})->height(), 0);

  auto f = Frame::make({make_column<double>("a", DType::of(TypeId::Float64), {1, NA, 3, 4}, 2),
                        make_strings("b", {"p", "q", NA, "r"}, 1), f64_column("c", {5, 6, 7, 8})});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->height(), 4);
  EXPECT_EQ(f->width(), 3u);
  ASSERT_TRUE(f->str("b"));
  EXPECT_EQ(f->str("a").error().display(), "invalid series dtype: expected `String`, got `f64` for series with name `a`");
  EXPECT_EQ(f->column("c").value()->name(), "c");

  // The first column is one chunk: nothing merges, not even the chunked second column.
  Frame g = *Frame::make({f64_column("c", {5, 6, 7, 8}), make_strings("b", {"p", "q", NA, "r"}, 1)});
  g.merge_chunks_if_first_chunked();
  EXPECT_EQ(g.columns()[1].n_chunks(), 2u);

  const Rows<double> a_before = rows<double>(f->columns()[0]);
  const Rows<std::string> b_before = str_rows(f->columns()[1]);
  const void* c_chunk = f->columns()[2].chunks()[0].shared().get();
  f->merge_chunks_if_first_chunked();
  for (const Column& c : f->columns()) EXPECT_EQ(c.n_chunks(), 1u) << c.name();
  EXPECT_EQ(rows<double>(f->columns()[0]), a_before);
  EXPECT_EQ(str_rows(f->columns()[1]), b_before);
  EXPECT_EQ(f->columns()[2].chunks()[0].shared().get(), c_chunk) << "one-chunk columns are left as they are";
}

// A source that imports Float64 columns from the foreign producer (two chunks each) and counts
// what it is asked for.
class CountingSource final : public ColumnSource {
 public:
  CountingSource(std::vector<std::string> names, std::vector<std::vector<double>> values, std::vector<int>& asked)
      : names_(std::move(names)), values_(std::move(values)), asked_(asked) {
    asked_.assign(names_.size(), 0);
  }
  std::optional<std::size_t> fail_at;

  Result<Column> import(std::size_t i, std::string_view name) override {
    EXPECT_EQ(name, names_[i]);
    ++asked_[i];
    if (fail_at == i) return fail(Error::compute("the producer failed"));
    const std::vector<double>& v = values_[i];
    const std::size_t cut = v.size() / 2;
    std::vector<double> head(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(cut));
    std::vector<double> tail(v.begin() + static_cast<std::ptrdiff_t>(cut), v.end());
    SeriesExport rec = polars_record(
        {"g", names_[i]},
        {foreign(static_cast<std::int64_t>(head.size()), 0, 0, {std::nullopt, qel::testing::bytes_of(head)}),
         foreign(static_cast<std::int64_t>(tail.size()), 0, 0, {std::nullopt, qel::testing::bytes_of(tail)})});
    return import_series(rec);
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::vector<double>> values_;
  std::vector<int>& asked_;
};

Result<Frame> lazy_frame(std::vector<std::string> names, std::vector<std::vector<double>> values,
                         std::vector<int>& asked, std::optional<std::size_t> fail_at = std::nullopt) {
  auto source = std::make_unique<CountingSource>(names, std::move(values), asked);
  source->fail_at = fail_at;
  return Frame::make_lazy(std::move(names), std::move(source));
}

TEST_F(Engine, LazyFrameImportsTheFirstColumnAndWhatIsLoaded) {
  std::vector<int> asked;
  auto f = lazy_frame({"a", "b", "c"}, {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}}, asked);
  ASSERT_TRUE(f) << f.error().display();
  EXPECT_EQ(asked, (std::vector<int>{1, 0, 0})) << "the first column is imported at once";
  EXPECT_EQ(f->width(), 3u);
  EXPECT_EQ(f->height(), 4);
  EXPECT_EQ(producer().arrays_made, 2);

  // A name the frame does not have is left to the lookup; a known one not loaded is a broken
  // invariant, and asks the source for nothing.
  ASSERT_TRUE(f->load("zz"));
  EXPECT_EQ(f->column("zz").error().display(), "not found: \"zz\" not found");
  const Error unloaded = f->f64("b").error();
  EXPECT_EQ(unloaded.kind(), ErrorKind::Internal);
  EXPECT_EQ(unloaded.display(), "column \"b\" was looked up but never imported");
  EXPECT_EQ(asked, (std::vector<int>{1, 0, 0}));

  ASSERT_TRUE(f->load("c"));
  ASSERT_TRUE(f->load("c"));
  ASSERT_TRUE(f->load("a"));
  EXPECT_EQ(asked, (std::vector<int>{1, 0, 1})) << "each column is imported once";
  EXPECT_EQ(rows<double>(*f->column("c").value()), (Rows<double>{9, 10, 11, 12}));
  std::vector<std::string> imported;
  for (const Column& c : f->columns()) imported.push_back(c.name());
  EXPECT_EQ(imported, (std::vector<std::string>{"a", "c"}));

  // The first column is chunked: the imported columns merge, the others stay unimported.
  f->merge_chunks_if_first_chunked();
  EXPECT_EQ(f->column("a").value()->n_chunks(), 1u);
  EXPECT_EQ(f->column("c").value()->n_chunks(), 1u);
  EXPECT_EQ(f->column("b").error().kind(), ErrorKind::Internal);
  EXPECT_EQ(producer().arrays_released, 4) << "merged chunks release the imported arrays";
  EXPECT_EQ(producer().arrays_made, 4) << "nothing of b was ever exported";
}

TEST_F(Engine, LazyFrameKeepsTheChecksOfMake) {
  std::vector<int> asked;
  auto dup = lazy_frame({"y", "z", "y"}, {{1}, {1}, {1}}, asked);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().display(), "duplicate: column with name 'y' has more than one occurrence");
  EXPECT_EQ(asked, (std::vector<int>{0, 0, 0})) << "names are checked before any import";

  auto f = lazy_frame({"a", "b"}, {{1, 2}, {1, 2, 3}}, asked);
  ASSERT_TRUE(f);
  const Status shape = f->load("b");
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error().display(), Frame::make({f64_column("a", {1, 2}), f64_column("b", {1, 2, 3})}).error().display());

  auto first = lazy_frame({"a", "b"}, {{1}, {2}}, asked, 0);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().display(), "the producer failed");
  auto later = lazy_frame({"a", "b"}, {{1}, {2}}, asked, 1);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->load("b").error().display(), "the producer failed");

  auto empty = Frame::make_lazy({}, std::make_unique<CountingSource>(std::vector<std::string>{},
                                                                     std::vector<std::vector<double>>{}, asked));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->width(), 0u);
  EXPECT_EQ(empty->height(), 0);
}

TEST_F(Engine, DropRemovesOneColumnByName) {
  Frame f = *Frame::make({f64_column("a", {1, 2}), f64_column("b", {3, 4}), f64_column("c", {5, 6})});
  ASSERT_TRUE(f.drop("b"));
  EXPECT_EQ(f.width(), 2u);
  EXPECT_EQ(f.column("b").error().display(), "not found: \"b\" not found");
  EXPECT_EQ(f.drop("b").error().display(), "not found: \"b\" not found");
  EXPECT_EQ(rows<double>(*f.column("c").value()), (Rows<double>{5, 6}));
  std::vector<std::string> names;
  for (Column& c : std::move(f).take_columns()) names.push_back(c.name());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c"}));

  // A lazy frame: an imported and a never imported column; the names after them still resolve.
  std::vector<int> asked;
  auto lazy = lazy_frame({"a", "b", "c", "d"}, {{1, 2}, {3, 4}, {5, 6}, {7, 8}}, asked);
  ASSERT_TRUE(lazy);
  ASSERT_TRUE(lazy->load("c"));
  ASSERT_TRUE(lazy->drop("b"));
  ASSERT_TRUE(lazy->drop("a"));
  EXPECT_EQ(lazy->width(), 2u);
  EXPECT_EQ(lazy->column("a").error().kind(), ErrorKind::ColumnNotFound);
  EXPECT_EQ(rows<double>(*lazy->column("c").value()), (Rows<double>{5, 6}));
  ASSERT_TRUE(lazy->load("d"));
  EXPECT_EQ(rows<double>(*lazy->column("d").value()), (Rows<double>{7, 8}));
  EXPECT_EQ(asked, (std::vector<int>{1, 0, 1, 1}));
}

// ---------------------------------------------------------------------------------------------
// Export

// What Polars does with our record: copy it, move every array out, release the record through
// its copy, and release the arrays later.
std::vector<ArrowArray> polars_takes(SeriesExport& rec) {
  SeriesExport copy = rec;
  rec.release = nullptr;
  std::vector<ArrowArray> moved;
  for (std::size_t i = 0; i < copy.len; ++i) {
    moved.push_back(*copy.arrays[i]);
    copy.arrays[i]->release = nullptr;
  }
  copy.release(&copy);
  return moved;
}

TEST_F(Engine, ExportFillsTheRecordAndPolarsOrderFreesEverything) {
  Float64Builder fb;
  fb.append(1.5);
  fb.append_null();
  fb.append(-2.0);
  SeriesExport rec{};
  export_series(std::move(fb).finish("est"), rec);
  ASSERT_NE(rec.field, nullptr);
  EXPECT_STREQ(rec.field->format, "g");
  EXPECT_STREQ(rec.field->name, "est");
  EXPECT_EQ(rec.field->flags, ARROW_FLAG_NULLABLE);
  EXPECT_EQ(rec.field->n_children, 0);
  EXPECT_EQ(rec.field->dictionary, nullptr);
  EXPECT_NE(rec.field->release, nullptr);
  ASSERT_EQ(rec.len, 1u);
  const ArrowArray& a = *rec.arrays[0];
  EXPECT_EQ(a.length, 3);
  EXPECT_EQ(a.null_count, 1);
  EXPECT_EQ(a.offset, 0);
  EXPECT_EQ(a.n_buffers, 2);
  EXPECT_NE(a.release, nullptr);

  std::vector<ArrowArray> arrays = polars_takes(rec);
  // The buffers outlive the record.
  const auto* vals = static_cast<const double*>(arrays[0].buffers[1]);
  EXPECT_EQ(vals[0], 1.5);
  EXPECT_EQ(vals[2], -2.0);
  EXPECT_EQ(static_cast<const std::uint8_t*>(arrays[0].buffers[0])[0] & 7, 0b101);
  EXPECT_GT(detail::live_owned_arrays(), 0);
  for (ArrowArray& m : arrays) {
    m.release(&m);
    EXPECT_EQ(m.release, nullptr);
  }
}

TEST_F(Engine, ExportRoundTripsEveryBuiltType) {
  struct Case {
    Column col;
    std::string format;
  };
  const std::string lng = "a text longer than twelve";
  std::vector<Case> cases;
  cases.push_back({make_column<double>("f", DType::of(TypeId::Float64), {1, NA, 3}, 1), "g"});
  cases.push_back({make_column<std::uint32_t>("u", DType::of(TypeId::UInt32), {1, NA}), "I"});
  cases.push_back({make_column<std::int64_t>("i", DType::of(TypeId::Int64), {-1, 5}), "l"});
  cases.push_back({make_column<std::int32_t>("j", DType::of(TypeId::Int32), {NA, 5}), "i"});
  cases.push_back({make_bools("b", {true, NA, false}), "b"});
  cases.push_back({make_strings("s", {"x", NA, lng, ""}, 2), "vu"});
  cases.push_back({make_column<std::int64_t>("t", datetime(TimeUnit::Micro, "UTC"), {7}), "tsu:UTC"});
  cases.push_back({Column("n", DType::of(TypeId::Null), {detail::null_chunk(2)}), "n"});
  cases.push_back({Column("e", DType::of(TypeId::Float64), {}), "g"});
  for (auto& c : cases) {
    const Column original = c.col;
    SeriesExport rec{};
    export_series(std::move(c.col), rec);
    EXPECT_STREQ(rec.field->format, c.format.c_str());
    ASSERT_GE(rec.len, 1u) << "at least one chunk, also for an empty column";
    std::int64_t nulls = 0;
    for (std::size_t i = 0; i < rec.len; ++i) {
      EXPECT_GE(rec.arrays[i]->null_count, 0);
      nulls += rec.arrays[i]->null_count;
      for (std::int64_t k = 1; k < rec.arrays[i]->n_buffers; ++k) EXPECT_NE(rec.arrays[i]->buffers[k], nullptr);
    }
    EXPECT_EQ(nulls, original.null_count()) << c.format;
    // Our own record read back through the import path (which moves the arrays out as Polars does).
    auto back = import_series(rec);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(back->name(), original.name());
    EXPECT_EQ(back->dtype(), original.dtype());
    EXPECT_EQ(back->length(), original.length());
    EXPECT_EQ(back->null_count(), original.null_count());
    switch (original.dtype().id) {
      case TypeId::Float64: EXPECT_EQ(rows<double>(*back), rows<double>(original)); break;
      case TypeId::UInt32: EXPECT_EQ(rows<std::uint32_t>(*back), rows<std::uint32_t>(original)); break;
      case TypeId::Int32: EXPECT_EQ(rows<std::int32_t>(*back), rows<std::int32_t>(original)); break;
      case TypeId::Int64:
      case TypeId::Datetime: EXPECT_EQ(rows<std::int64_t>(*back), rows<std::int64_t>(original)); break;
      case TypeId::Boolean: EXPECT_EQ(bool_rows(*back), bool_rows(original)); break;
      case TypeId::String: EXPECT_EQ(str_rows(*back), str_rows(original)); break;
      default: break;
    }
  }
}

TEST_F(Engine, ExportCopiesImportedArraysAndNullsUnwritableTypes) {
  Column imported = import_ok({"g", "x"}, {foreign(2, 0, 1, {std::nullopt, bytes<double>({0, 4, 5})})});
  SeriesExport rec{};
  export_series(Column(imported), rec);
  imported = Column();
  EXPECT_EQ(producer().arrays_released, 1) << "the export does not keep the imported array";
  std::vector<ArrowArray> arrays = polars_takes(rec);
  ASSERT_EQ(arrays.size(), 1u);
  EXPECT_EQ(arrays[0].offset, 0);
  EXPECT_EQ(static_cast<const double*>(arrays[0].buffers[1])[1], 5.0);
  arrays[0].release(&arrays[0]);

  Column cat = import_ok(categorical_schema("c"), {categorical_array({0, 1, 0}, {"a", "b"})});
  SeriesExport rc{};
  export_series(std::move(cat), rc);
  EXPECT_STREQ(rc.field->format, "n");
  ASSERT_EQ(rc.len, 1u);
  EXPECT_EQ(rc.arrays[0]->length, 3);
  EXPECT_EQ(rc.arrays[0]->null_count, 3);
  discard_export(rc);
  EXPECT_EQ(rc.release, nullptr);

  SeriesExport rs{};
  export_series(string_column_repeat("s", "never handed over, still freed", 4), rs);
  discard_export(rs);
}

}  // namespace
