// The column engine: type parsing and names, import of hand-built Arrow arrays laid out as Polars
// exports them, typed views, error texts, casts, unique values and masks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "arrow_fixture.hpp"
#include "column_rows.hpp"
#include "frame/column.hpp"
#include "frame/dtype.hpp"
#include "frame/frame.hpp"
#include "frame/internal.hpp"

namespace {

using namespace qel::frame;
using qel::testing::bits;
using qel::testing::bool_rows;
using qel::testing::categorical_array;
using qel::testing::categorical_schema;
using qel::testing::datetime;
using qel::testing::make_bools;
using qel::testing::make_column;
using qel::testing::make_strings;
using qel::testing::NA;
using qel::testing::Rows;
using qel::testing::rows;
using qel::testing::str_rows;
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

// __int128 is a GCC/Clang extension; __extension__ keeps pedantic builds from warning about it.
__extension__ typedef __int128 i128;

using Engine = qel::testing::LeakCheckedTest;

// ---------------------------------------------------------------------------------------------
// Types

struct FormatCase {
  // An Arrow C data interface format string; children lists the formats of the child schemas that
  // list, fixed-size list and struct types need.
  std::string format;
  std::vector<std::string> children;
  // display is the expected display_name(), long_name the expected long_name().
  std::string display;
  std::string long_name;
};

// The empty zone in "tsu:" shows no zone, fixed-size lists read as plain lists, and 256-bit
// decimals, intervals, maps and unknown time units all become Unknown.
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
    // The empty fifth field gives no dictionary, so each case is a plain type.
    qel::testing::OwnedSchema s(SchemaDesc{c.format, "x", "", ARROW_FLAG_NULLABLE, "", c.children});
    const DType t = dtype_from_schema(s.schema);
    EXPECT_EQ(t.display_name(), c.display) << c.format;
    EXPECT_EQ(t.long_name(), c.long_name) << c.format;
    // For an Opaque type the format string is kept as it came, so the column can be carried
    // without being understood.
    if (t.id == TypeId::Opaque) {
      EXPECT_EQ(t.format, c.format);
    }
  }
}

// Integer keys with text values make a dictionary type, and any other key or value format falls
// back to Opaque. In every case here, the ordered flag alone separates Enum from Categorical, and
// the metadata keys do not change the outcome.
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

// Equality compares the unit and the time zone as well as the id, and an empty zone differs from
// "UTC".
TEST_F(Engine, TypeEqualityComparesParameters) {
  EXPECT_EQ(datetime(TimeUnit::Micro, "UTC"), datetime(TimeUnit::Micro, "UTC"));
  EXPECT_FALSE(datetime(TimeUnit::Micro, "UTC") == datetime(TimeUnit::Micro, ""));
  EXPECT_FALSE(datetime(TimeUnit::Micro, "") == datetime(TimeUnit::Nano, ""));
  EXPECT_FALSE(DType::of(TypeId::Int64) == DType::of(TypeId::UInt64));
}

// ---------------------------------------------------------------------------------------------
// Error texts

TEST_F(Engine, ErrorDisplayTexts) {
  // The missing name is written as quoted() writes it: wrapped in double quotes with the quote and
  // the backslash escaped. Compute and invalid errors show their message unchanged.
  EXPECT_EQ(Error::column_not_found("a\"b\\c").display(), "not found: \"a\\\"b\\\\c\" not found");
  EXPECT_EQ(Error::column_not_found("w").display(), "not found: \"w\" not found");
  EXPECT_EQ(Error::duplicate_column("y").display(), "duplicate: column with name 'y' has more than one occurrence");
  EXPECT_EQ(Error::compute("Sum of weights is zero").display(), "Sum of weights is zero");
  EXPECT_EQ(Error::invalid("bad").display(), "bad");

  auto f = Frame::make({f64_column("x", {1.0})});
  ASSERT_TRUE(f);
  // A failed lookup carries the same kind and text as Error::column_not_found.
  auto missing = f->column("we\"ird\\name");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::ColumnNotFound);
  EXPECT_EQ(missing.error().display(), "not found: \"we\\\"ird\\\\name\" not found");
  // Typed lookups on a frame report a missing column in the same way.
  EXPECT_EQ(f->f64("nope").error().display(), "not found: \"nope\" not found");
}

// The message names the wanted type by its long name and the column's type by its display name. A
// Datetime column stored as int64 still refuses i64(); only a true Int64 column passes.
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
  // Character i of bits() is storage row i, so the zeros at 4 and 6 are rows 1 and 3 of the array.
  Buf valid = bits("111101011");
  // A length of 5, a null count of -1 (unknown) and an offset of 3. The buffers are the validity
  // bitmap and then the values.
  SeriesExport rec = polars_record({"g", "y"}, {foreign(5, -1, 3, {valid, values})});
  // The null count was not given, so the import must count the two zero bits inside the window.
  auto col = import_series(rec);
  ASSERT_TRUE(col) << col.error().display();
  // Import consumes the record even on success: its release is cleared, and the record and schema
  // are each released once.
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
  // The callback gets the column-wide row index, the value and whether it is present; the value at
  // a missing row is not used.
  v->for_each([&](std::int64_t, double x, bool ok) { got.push_back(ok ? std::optional(x) : std::nullopt); });
  EXPECT_EQ(got, (Rows<double>{3.5, NA, 5.5, NA, 7.5}));

  *col = Column();
  EXPECT_EQ(producer().arrays_released, 1);
}

TEST_F(Engine, ImportSeveralChunksEmptyAndAllNull) {
  // The first chunk has no bitmap and a null count of 0. The second has length 0 and no buffers.
  // The third has an unknown count and all bits zero, giving 3 nulls. The fourth has a count of 0,
  // which makes its zero bit count as present, so its 4 is read.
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
  // Row indices still run 0..5 across the chunks because the empty chunk adds no rows.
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
  // The five x's put long1 at offset 5 of data buffer 1, which ref_view(long1, 1, 5) points at.
  Buf data1 = text("xxxxx" + long1);
  // Texts of at most 12 bytes sit inside the 16-byte view, so "twelve bytes" stays inline. Longer
  // texts give a buffer index and an offset. The last buffer lists the byte size of each data
  // buffer, as the Arrow view layout requires.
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
  // Row 1 of the chunk is long0, and buffer 2 is data0: validity, views, then the data buffers.
  EXPECT_EQ(static_cast<const void*>(v->chunks()[0].value(1).data()), col.chunks()[0].buffer(2));
}

TEST_F(Engine, ImportNullTypeIsAllMissing) {
  // Null arrays have no buffers. The first chunk's unknown count becomes 4, and the second
  // declares 2.
  Column col = import_ok({"n", "z"}, {foreign(4, -1, 0, {}), foreign(2, 2, 0, {})});
  EXPECT_EQ(col.dtype().id, TypeId::Null);
  EXPECT_EQ(col.length(), 6);
  EXPECT_EQ(col.null_count(), 6);
  // Casting Null to Float64 gives all rows missing, with no error.
  auto f = cast(col, DType::of(TypeId::Float64));
  ASSERT_TRUE(f);
  EXPECT_EQ(rows<double>(*f), Rows<double>(6, NA));
}

TEST_F(Engine, ImportConvertsOffsetTextsToViews) {
  // With offset 1 and length 3, offsets 1..4 are used: row 0 is bytes [1,3) "bc", row 1 is missing
  // (storage bit 2 is zero), and row 2 is bytes [3,20), 17 bytes.
  Buf offsets = bytes<std::int32_t>({0, 1, 3, 3, 20});
  Buf data = text("abcXYZ_is_seventeen!");
  Column col = import_ok({"u", "s"}, {foreign(3, 1, 1, {bits("1101"), offsets, data})});
  EXPECT_EQ(str_rows(col), (Rows<std::string>{"bc", NA, "XYZ_is_seventeen!"}));
  // Offset-based text is rebuilt into views held by the engine, so the producer's array can be let
  // go at once.
  EXPECT_TRUE(detail::is_owned(col.chunks()[0].array()));
  EXPECT_EQ(producer().arrays_released, 1) << "the offsets-based original is released once copied";
}

// Each bad array must fail with a ComputeError that names the column `bad`. The record must still
// be consumed, and every array made, including a good chunk before the bad one, must be released.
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
         // The length is the first 4 bytes of a view.
         std::memcpy(v.data(), &len, 4);
         // The sizes buffer is empty because the view refers to no data buffer.
         return foreign(1, 0, 0, {std::nullopt, views({v}), bytes<std::int64_t>({})});
       }},
      {"decreasing text offsets", "u",
       [] { return foreign(2, 0, 0, {std::nullopt, bytes<std::int32_t>({0, 3, 1}), text("abc")}); }},
  };
  for (const auto& c : cases) {
    // The counters are reset so that the released == made check covers this case alone.
    producer() = {};
    {
      // A good Float64 chunk ahead of the bad one: both are released.
      std::vector<ArrowArray> arrays;
      // The extra good chunk is Float64, so it is only added when the column format is "g".
      if (c.format == "g") arrays.push_back(foreign(1, 0, 0, {std::nullopt, bytes<double>({1})}));
      arrays.push_back(c.make());
      SeriesExport rec = polars_record({c.format, "bad"}, std::move(arrays));
      auto col = import_series(rec);
      ASSERT_FALSE(col) << c.what;
      EXPECT_EQ(col.error().kind(), ErrorKind::ComputeError) << c.what;
      EXPECT_NE(col.error().display().find("`bad`"), std::string::npos) << col.error().display();
      EXPECT_EQ(rec.release, nullptr) << c.what;
    }
    // The checks run after the scope so that col and rec have been destroyed.
    EXPECT_EQ(producer().records_released, 1) << c.what;
    EXPECT_EQ(producer().arrays_released, producer().arrays_made) << c.what;
  }
}

TEST_F(Engine, ImportCarriesCategoricalAndOpaqueColumns) {
  // Each chunk carries its own dictionary, here {"a","b"} and {"z"}.
  Column cat = import_ok(categorical_schema("c"), {categorical_array({0, 1, 0}, {"a", "b"}),
                                                   categorical_array({0}, {"z"})});
  EXPECT_EQ(cat.dtype().id, TypeId::Categorical);
  EXPECT_EQ(cat.length(), 4);
  EXPECT_EQ(cat.str().error().display(), "invalid series dtype: expected `String`, got `cat` for series with name `c`");
  // Casts and unique refuse categorical columns as invalid operations rather than reading keys as
  // values.
  EXPECT_EQ(cast(cat, DType::of(TypeId::Float64)).error().kind(), ErrorKind::InvalidOperation);
  EXPECT_EQ(unique(cat).error().kind(), ErrorKind::InvalidOperation);
  EXPECT_EQ(cat.rechunk().n_chunks(), 2u) << "per-chunk dictionaries are not merged";

  // An interval type the engine never reads: carried, not validated.
  Column opaque = import_ok({"tiM", "iv"}, {foreign(2, -1, 0, {std::nullopt, bytes<std::int32_t>({1, 2})})});
  EXPECT_EQ(opaque.dtype().id, TypeId::Opaque);
  EXPECT_EQ(opaque.dtype().format, "tiM");
  // The display name of an Opaque type is "unknown", whatever its format string.
  EXPECT_EQ(opaque.f64().error().display(),
            "invalid series dtype: expected `Float64`, got `unknown` for series with name `iv`");
}

// ---------------------------------------------------------------------------------------------
// Casts

template <class D>
struct CastCase {
  std::string what;
  Column input;
  // One entry per output row; NA marks a row the cast must leave missing.
  Rows<D> expected;
};

// Beyond the values, each cast must keep the type asked for, the name and the length. Its null
// count must equal the number of NA rows expected, which counts values the cast could not convert
// as well as inputs that were already missing.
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
  // Every case is built twice, with split 0 and with 3, and both must give the same rows.
  for (std::size_t split : {0, 3}) {
    // With big = 2^63, big - 1 is the largest int64, so big and ~0 do not fit and become missing.
    cases.push_back({"u64", make_column<std::uint64_t>("u", DType::of(TypeId::UInt64), {0, big - 1, big, ~0ULL, NA}, split),
                     {0, static_cast<std::int64_t>(big - 1), NA, NA, NA}});
    // Floats truncate toward zero (2.9 → 2, -0.5 → 0). NaN and the infinities are missing. -2^63
    // is exactly the int64 minimum, but 2^63 and 9.3e18 lie above the maximum (about 9.22e18).
    cases.push_back({"f64",
                     make_column<double>("f", DType::of(TypeId::Float64),
                                         {2.9, -2.9, nan, inf, -inf, 9.3e18, -0x1p63, 0x1p63, -0.5, NA}, split),
                     {2, -2, NA, NA, NA, NA, kMin, NA, 0, NA}});
    cases.push_back({"f32", make_column<float>("f", DType::of(TypeId::Float32), {1.75f, -1e30f}, split), {1, NA}});
    // Only an optional sign and decimal digits parse. A leading space, an empty text, a fraction,
    // 2^63 and "+-1" all give missing.
    cases.push_back({"str",
                     make_strings("s", {"12", "x", "-3", "+7", "", NA, " 1", "1.5", "9223372036854775808", "+-1"}, split),
                     {12, NA, -3, 7, NA, NA, NA, NA, NA, NA}});
    // 2^64 and -2^64 lie outside int64, so only -5 survives.
    cases.push_back({"i128", make_column<i128>("w", DType::of(TypeId::Int128), {two64, -5, -two64, NA}, split),
                     {NA, -5, NA, NA}});
    cases.push_back({"bool", make_bools("b", {true, false, NA}), {1, 0, NA}});
    // Datetime and Date casts keep the raw stored counts.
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

  // Float parsing accepts "nan", exponents and signed infinities.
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
  // A cast to the column's own type shares the chunk storage instead of copying it.
  EXPECT_EQ(same->chunks()[0].shared().get(), x.chunks()[0].shared().get());

  DType list = DType::of(TypeId::List);
  list.inner = std::make_shared<const DType>(DType::of(TypeId::Int64));
  const Column l("l", list, {detail::null_chunk(2)});
  auto bad = cast(l, DType::of(TypeId::Float64));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidOperation);
  // The message names the inner type by its long name.
  EXPECT_EQ(bad.error().display(), "cannot cast List type (inner: 'Int64', to: 'Float64')");

  EXPECT_EQ(cast(x, DType::of(TypeId::Binary)).error().kind(), ErrorKind::InvalidOperation);
  EXPECT_EQ(cast(x, datetime(TimeUnit::Micro, "")).error().kind(), ErrorKind::InvalidOperation);
  const Column d("d", DType::of(TypeId::Decimal), {detail::null_chunk(1)});
  EXPECT_EQ(cast(d, DType::of(TypeId::Int64)).error().display(), "casting from Decimal to Int64 not supported");
}

// A strict cast keeps the non-strict cast's result when no present value is lost, and otherwise
// reports the lost values as Polars' strict cast does: their count and the first ten, elided past
// three; texts in double quotes.
TEST_F(Engine, StrictCastReportsTheValuesItCannotRead) {
  // Twelve texts that are not numbers, then a missing row and "2": 14 rows with 12 lost.
  std::vector<std::optional<std::string>> many;
  for (int i = 0; i < 12; ++i) many.push_back("x" + std::to_string(i));
  many.push_back(NA);
  many.push_back("2");
  const DType f64 = DType::of(TypeId::Float64), boolean = DType::of(TypeId::Boolean);
  struct Case {
    std::string what;
    Column input;
    DType to;
    std::string message;  // empty: the cast succeeds
  };
  const std::vector<Case> cases{
      {"text to f64", make_strings("v", {"abc", "1.5", "1,5", NA}, 2), f64,
       "conversion from `str` to `f64` failed in column 'v' for 2 out of 4 values: [\"abc\", \"1,5\"]"},
      {"text to bool", make_strings("d", {"True", "False", "true", NA}), boolean,
       "conversion from `str` to `bool` failed in column 'd' for 2 out of 4 values: [\"True\", \"False\"]"},
      {"four lost", make_strings("d", {"b", "a", "true", "b", "c"}, 3), boolean,
       "conversion from `str` to `bool` failed in column 'd' for 4 out of 5 values: "
       "[\"b\", \"a\", \xe2\x80\xa6 \"c\"]"},
      {"more than ten lost", make_strings("c", many), f64,
       "conversion from `str` to `f64` failed in column 'c' for 12 out of 14 values: [\"x0\", \"x1\", \xe2\x80\xa6 "
       "\"x9\"]\n\nDid not show all failed cases as there were too many."},
      {"empty text", make_strings("c", {"", "1"}), f64,
       "conversion from `str` to `f64` failed in column 'c' for 1 out of 2 values: [\"\"]"},
      {"narrowing", make_column<std::int64_t>("i", DType::of(TypeId::Int64), {300, 1}), DType::of(TypeId::Int8),
       "conversion from `i64` to `i8` failed in column 'i' for 1 out of 2 values: [300]"},
      {"u64 to i64", make_column<std::uint64_t>("u", DType::of(TypeId::UInt64), {1, std::uint64_t{1} << 63}),
       DType::of(TypeId::Int64),
       "conversion from `u64` to `i64` failed in column 'u' for 1 out of 2 values: [9223372036854775808]"},
      {"true and false", make_strings("d", {"true", NA, "false"}, 1), boolean, ""},
      {"numeric texts", make_strings("v", {"2.5", "nan", "1e3", "-inf", "+7", NA}, 3), f64, ""},
      {"numbers", make_column<std::int64_t>("i", DType::of(TypeId::Int64), {3, NA, -4}), boolean, ""},
  };
  // A successful strict cast is compared with the plain cast byte by byte, so NaN and -0.0 must
  // match exactly too.
  for (const auto& c : cases) {
    auto strict = strict_cast(c.input, c.to);
    if (!c.message.empty()) {
      ASSERT_FALSE(strict) << c.what;
      EXPECT_EQ(strict.error().kind(), ErrorKind::InvalidOperation) << c.what;
      EXPECT_EQ(strict.error().display(), c.message) << c.what;
      continue;
    }
    ASSERT_TRUE(strict) << c.what << ": " << strict.error().display();
    auto plain = cast(c.input, c.to);
    ASSERT_TRUE(plain) << c.what;
    if (c.to == boolean) {
      EXPECT_EQ(bool_rows(*strict), bool_rows(*plain)) << c.what;
    } else {
      const Rows<double> a = rows<double>(*strict), b = rows<double>(*plain);
      ASSERT_EQ(a.size(), b.size()) << c.what;
      for (std::size_t i = 0; i < a.size(); ++i)
        EXPECT_TRUE(a[i].has_value() == b[i].has_value() && (!a[i] || std::memcmp(&*a[i], &*b[i], 8) == 0))
            << c.what << " row " << i;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Unique values and masks

TEST_F(Engine, UniqueKeepsFirstAppearanceWithMissingOnce) {
  const std::string lng = "long text over twelve";
  for (std::size_t split : {0, 2, 5}) {
    // lng is over 12 bytes, so equal texts stored out of line must still be matched. The result
    // keeps first appearances in order and one missing row.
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
  // Only the first-seen form, 0.0, is kept for zero, and NaN and -NaN collapse into one row.
  auto f = unique(make_column<double>("f", DType::of(TypeId::Float64), {0.0, -0.0, nan, 1.5, -nan, NA, 1.5}));
  ASSERT_TRUE(f);
  const Rows<double> got = rows<double>(*f);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], 0.0);
  EXPECT_TRUE(got[1] && std::isnan(*got[1]));
  EXPECT_EQ(got[2], 1.5);
  EXPECT_EQ(got[3], NA);

  // An empty column gives an empty result, not an error.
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
  // The chunk's own name is dropped; the column built from it is named "g".
  chunks.push_back(make_strings("", {"a", NA, lng}).chunks()[0]);
  const Column g("g", DType::of(TypeId::String), std::move(chunks));
  auto view = g.str();
  ASSERT_TRUE(view);
  const Column m = equal_mask(*view, lng);
  EXPECT_EQ(m.name(), "g");
  EXPECT_EQ(m.dtype().id, TypeId::Boolean);
  // A missing row stays missing in the mask rather than becoming false, and the name and the row
  // order across both chunks are kept.
  EXPECT_EQ(bool_rows(m), (Rows<bool>{true, NA, false, false, NA, true}));
  EXPECT_EQ(m.null_count(), 2);
  EXPECT_EQ(bool_rows(equal_mask(*view, "a")), (Rows<bool>{false, NA, true, true, NA, false}));
}

}  // namespace
