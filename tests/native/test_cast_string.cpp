// Casts to String: texts of numbers and Booleans, categoricals decoded with each chunk's own
// dictionary, slices, missing values, and dictionaries that do not match their keys.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "arrow_fixture.hpp"
#include "frame/column.hpp"
#include "frame/frame.hpp"
#include "frame/internal.hpp"

namespace {

using namespace qel::frame;
using qel::testing::bits;
using qel::testing::Buf;
using qel::testing::bytes;
using qel::testing::bytes_of;
using qel::testing::foreign;
using qel::testing::import_ok;
using qel::testing::inline_view;
using qel::testing::ref_view;
using qel::testing::SchemaDesc;
using qel::testing::text;
using qel::testing::views;

// 128-bit integer type for the Int128 rows below; __extension__ keeps pedantic warnings off it.
__extension__ typedef __int128 i128;

using Texts = std::vector<std::optional<std::string>>;
// Short name for a missing text in expected vectors and for a missing row in inputs.
constexpr auto NA = std::nullopt;

using CastString = qel::testing::LeakCheckedTest;

// Reads a String column row by row through the callback, which gets a row index, the text and its
// validity; invalid rows become nullopt. If the column cannot be read as text, a failure is
// recorded and the result is empty.
Texts texts(const Column& c) {
  Texts out;
  auto v = c.str();
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().display());
  if (!v) return out;
  v->for_each([&](std::int64_t, std::string_view s, bool ok) {
    out.push_back(ok ? std::optional<std::string>(std::string(s)) : std::nullopt);
  });
  return out;
}

// Besides the texts, the type, name and length of the cast column are checked, so each caller
// tests all four.
Texts cast_texts(const Column& c) {
  auto s = cast(c, DType::of(TypeId::String));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().display());
  if (!s) return {};
  EXPECT_EQ(s->dtype().id, TypeId::String);
  EXPECT_EQ(s->name(), c.name());
  EXPECT_EQ(s->length(), c.length());
  return texts(*s);
}

// A primitive column of the given Arrow format from rows (a missing row holds `T{}`).
template <class T>
ArrowArray primitive_array(const std::vector<std::optional<T>>& r, std::int64_t skip = 0) {
  // The first `skip` storage slots hold T{} and are marked invalid; they sit before the rows and
  // are passed on as the array's offset.
  std::vector<T> vals(static_cast<std::size_t>(skip), T{});
  std::string valid(static_cast<std::size_t>(skip), '0');
  std::int64_t nulls = 0;
  for (const auto& x : r) {
    vals.push_back(x.value_or(T{}));
    valid += x ? '1' : '0';
    nulls += x ? 0 : 1;
  }
  // A validity bitmap is attached only when some row is missing; otherwise the validity buffer is
  // absent.
  return foreign(static_cast<std::int64_t>(r.size()), nulls, skip,
                 {nulls > 0 ? bits(valid) : Buf(std::nullopt), bytes_of(vals)});
}

// ---------------------------------------------------------------------------------------------
// Numbers and Booleans

TEST_F(CastString, FloatsReadLikePolars) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x;
    const char* expected;
  };
  // The expected texts show the formatting rules. Whole values get ".0", and plain notation runs
  // from 1e-5 up to just below 1e16. Outside that range the exponent form is used ("e+16", "e-6",
  // no padding). Digits are the shortest that read back the same, so 12345678901234567 shows as
  // ...68.
  const std::vector<Case> cases = {
      {1.0, "1.0"},
      {2.5, "2.5"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456789.125, "123456789.125"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e20, "1e+20"},
      {-2.5e20, "-2.5e+20"},
      {12345678901234567.0, "1.2345678901234568e+16"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {0.0001, "0.0001"},
      {9.99e-6, "9.99e-6"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.23e-18, "1.23e-18"},
      {5e-324, "5e-324"},
      {nan, "NaN"},
      {inf, "inf"},
      {-inf, "-inf"},
  };
  // All cases go into one column, with a missing row at the end to show that missing stays
  // missing.
  std::vector<std::optional<double>> r;
  Texts expected;
  for (const Case& c : cases) {
    r.push_back(c.x);
    expected.emplace_back(c.expected);
  }
  r.push_back(NA);
  expected.push_back(NA);
  // Schema pairs are {Arrow format, column name}; "g" is float64.
  const Column col = import_ok({"g", "f"}, {primitive_array<double>(r)});
  EXPECT_EQ(cast_texts(col), expected);

  // Float32 values use the shortest digits for a float, not for the widened double: 123456792.0f
  // shows as "123456790.0", and 1e13f switches to exponent form.
  const Column f32 = import_ok(
      {"f", "f"}, {primitive_array<float>({0.1f, 1.0f, 1e-6f, 9e-6f, 5e-7f, 16777216.0f, 123456792.0f, 9.9e12f, 1e13f, 3.4e38f})});
  EXPECT_EQ(cast_texts(f32), (Texts{"0.1", "1.0", "0.000001", "0.000009", "5e-7", "16777216.0", "123456790.0",
                                    "9900000000000.0", "1e+13", "3.4e+38"}));
}

TEST_F(CastString, IntegersAcrossWidthsSlicesAndChunks) {
  // Int64 in two chunks, the second sliced (storage rows 2.. of its buffers).
  const Column i64 = import_ok({"l", "n"}, {primitive_array<std::int64_t>({0, NA, -7}),
                                            primitive_array<std::int64_t>({std::numeric_limits<std::int64_t>::min(),
                                                                           NA, std::numeric_limits<std::int64_t>::max()},
                                                                          2)});
  // The second chunk skips two storage rows, so the int64 minimum and maximum are read from offset
  // 2.
  EXPECT_EQ(cast_texts(i64), (Texts{"0", NA, "-7", "-9223372036854775808", NA, "9223372036854775807"}));

  // Arrow format "c" is int8, "L" uint64 and "S" uint16.
  EXPECT_EQ(cast_texts(import_ok({"c", "n"}, {primitive_array<std::int8_t>({-128, 127, NA})})), (Texts{"-128", "127", NA}));
  EXPECT_EQ(cast_texts(import_ok({"L", "n"}, {primitive_array<std::uint64_t>({std::numeric_limits<std::uint64_t>::max()}, 1)})),
            (Texts{"18446744073709551615"}));
  EXPECT_EQ(cast_texts(import_ok({"S", "n"}, {primitive_array<std::uint16_t>({65535, 0})})), (Texts{"65535", "0"}));

  // The maximum is built through an unsigned shift so no signed shift overflows; the minimum is
  // minus that minus one.
  const i128 max128 = static_cast<i128>((static_cast<unsigned __int128>(1) << 127) - 1);
  const i128 min128 = -max128 - 1;
  // "_pli128" is the format string for Int128; three leading storage rows are skipped.
  EXPECT_EQ(cast_texts(import_ok({"_pli128", "n"}, {primitive_array<i128>({min128, NA, -1, 0, max128}, 3)})),
            (Texts{"-170141183460469231731687303715884105728", NA, "-1", "0", "170141183460469231731687303715884105727"}));
}

TEST_F(CastString, BooleansNullsAndStrings) {
  // Storage bits 1..5 are the rows: true, false, missing, true, false.
  const Column b = import_ok({"b", "b"}, {foreign(5, 1, 1, {bits("111011"), bits("010010")})});
  EXPECT_EQ(cast_texts(b), (Texts{"true", "false", NA, "true", "false"}));

  // Format "n" columns carry no buffers; one chunk reports its null count as -1 and the other as
  // 1, and every row casts to missing.
  const Column n = import_ok({"n", "z"}, {foreign(2, -1, 0, {}), foreign(1, 1, 0, {})});
  EXPECT_EQ(cast_texts(n), (Texts{NA, NA, NA}));

  const std::string lng = "a text longer than twelve";
  const Column s = import_ok({"vu", "s"}, {foreign(2, 0, 0, {std::nullopt, views({inline_view("x"), ref_view(lng, 0, 0)}),
                                                             text(lng), bytes<std::int64_t>({25})})});
  // A String column is returned without a copy, so its first chunk keeps the same shared storage.
  auto same = cast(s, DType::of(TypeId::String));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->chunks()[0].shared().get(), s.chunks()[0].shared().get()) << "a String column is returned as is";

  // A column with no chunks casts to an empty String column.
  const Column empty("e", DType::of(TypeId::Int64), {});
  EXPECT_EQ(cast_texts(empty), Texts{});
}

TEST_F(CastString, TemporalAndNestedSourcesAreRefused) {
  // "tdD" is a Date column in days; it is refused with InvalidOperation and not turned into text.
  const Column d = import_ok({"tdD", "d"}, {primitive_array<std::int32_t>({1})});
  auto r = cast(d, DType::of(TypeId::String));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidOperation);
  EXPECT_EQ(r.error().display(), "casting from Date to String not supported");

  DType list = DType::of(TypeId::List);
  list.inner = std::make_shared<const DType>(DType::of(TypeId::Int64));
  // A List column of two missing rows is still refused, with a message naming the inner and target
  // types.
  const Column l("l", list, {detail::null_chunk(2)});
  EXPECT_EQ(cast(l, DType::of(TypeId::String)).error().display(), "cannot cast List type (inner: 'Int64', to: 'String')");
}

// ---------------------------------------------------------------------------------------------
// Categoricals and enums

// A Utf8View dictionary over the given categories (texts over 12 bytes go to one data buffer);
// `skip` storage rows of "#" come first and are sliced away.
ArrowArray dictionary(const std::vector<std::optional<std::string>>& cats, std::int64_t skip = 0) {
  // Texts of up to 12 bytes go inline in their view; longer ones are appended to one data buffer,
  // and the view records the offset it starts at.
  std::vector<std::uint8_t> vb;
  std::string data;
  // The skipped "#" rows are marked valid; they are sliced away by the offset anyway.
  std::string valid(static_cast<std::size_t>(skip), '1');
  std::int64_t nulls = 0;
  auto put = [&](const qel::testing::View& v) { vb.insert(vb.end(), v.begin(), v.end()); };
  for (std::int64_t i = 0; i < skip; ++i) put(inline_view("#"));
  for (const auto& c : cats) {
    valid += c ? '1' : '0';
    nulls += c ? 0 : 1;
    // A missing category still needs a view slot, so it is stored as an empty inline text.
    const std::string s = c.value_or("");
    if (s.size() <= 12) {
      put(inline_view(s));
    } else {
      put(ref_view(s, 0, static_cast<std::int32_t>(data.size())));
      data += s;
    }
  }
  // The buffer list is validity, views, the data buffer when any text is long, and then the int64
  // sizes of the data buffers.
  std::vector<Buf> bufs = {nulls > 0 ? bits(valid) : Buf(std::nullopt), vb};
  if (!data.empty()) bufs.push_back(text(data));
  bufs.push_back(data.empty() ? bytes<std::int64_t>({}) : bytes<std::int64_t>({static_cast<std::int64_t>(data.size())}));
  return foreign(static_cast<std::int64_t>(cats.size()), nulls, skip, bufs);
}

template <class K>
ArrowArray keyed(const std::vector<std::optional<K>>& keys, ArrowArray dict, std::int64_t skip = 0) {
  // Skipped key slots hold 99 and are marked invalid.
  std::vector<K> vals(static_cast<std::size_t>(skip), K{99});
  std::string valid(static_cast<std::size_t>(skip), '0');
  std::int64_t nulls = 0;
  for (const auto& k : keys) {
    vals.push_back(k.value_or(K{200}));  // the key of a missing row is garbage, never read
    valid += k ? '1' : '0';
    nulls += k ? 0 : 1;
  }
  // The dictionary array is attached as the dictionary of the key array.
  return foreign(static_cast<std::int64_t>(keys.size()), nulls, skip,
                 {nulls > 0 ? bits(valid) : Buf(std::nullopt), bytes_of(vals)}, dict);
}

// Key format first, then the name "c" and metadata that marks the column as categorical; the
// dictionary format defaults to "vu" (Utf8View).
SchemaDesc cat_schema(std::string key, std::string dict = "vu") {
  return SchemaDesc{std::move(key), "c", qel::testing::metadata({{"_PL_CATEGORICAL2", "1"}}), ARROW_FLAG_NULLABLE,
                    std::move(dict), {}};
}

TEST_F(CastString, CategoricalChunksDecodeWithTheirOwnDictionaries) {
  const std::string lng = "a category name longer than twelve";
  // Chunk 0: dictionary [a, b]; chunk 1 (sliced keys, sliced dictionary): [lng, missing, a];
  // the same key means different categories in the two chunks.
  const Column cat = import_ok(
      cat_schema("I"), {keyed<std::uint32_t>({0, 1, NA, 0}, dictionary({"a", "b"})),
                        keyed<std::uint32_t>({0, 2, 1, NA, 0}, dictionary({lng, NA, "a"}, 2), 3)});
  ASSERT_EQ(cat.dtype().id, TypeId::Categorical);
  EXPECT_EQ(cast_texts(cat), (Texts{"a", "b", NA, "a", lng, "a", NA, NA, lng}));

  // An enum: uint8 keys with the ordered-dictionary flag; keys 2 and 0 read "hi" and "lo".
  const Column enum_col = import_ok(SchemaDesc{"C", "e", qel::testing::metadata({{"_PL_ENUM_VALUES2", "x"}}),
                                               ARROW_FLAG_NULLABLE | ARROW_FLAG_DICTIONARY_ORDERED, "vu", {}},
                                    {keyed<std::uint8_t>({2, 0, NA}, dictionary({"lo", "mid", "hi"}))});
  ASSERT_EQ(enum_col.dtype().id, TypeId::Enum);
  EXPECT_EQ(cast_texts(enum_col), (Texts{"hi", "lo", NA}));

  // uint16 keys with one skipped slot.
  const Column s16 = import_ok(cat_schema("S"), {keyed<std::uint16_t>({1, 1, 0}, dictionary({"p", "q"}), 1)});
  EXPECT_EQ(cast_texts(s16), (Texts{"q", "q", "p"}));

  // A dictionary in the offsets layout.
  ArrowArray offs = foreign(2, 0, 0, {std::nullopt, bytes<std::int32_t>({0, 3, 5}), text("redhi")});
  // Offsets 0, 3, 5 over "redhi" give ["red", "hi"], so keys 1 and 0 read "hi" and "red".
  const Column u = import_ok(cat_schema("I", "u"), {keyed<std::uint32_t>({1, 0}, offs)});
  EXPECT_EQ(cast_texts(u), (Texts{"hi", "red"}));
}

// Every bad key or dictionary must fail as a ComputeError whose message names the series.
TEST_F(CastString, CategoricalKeysOutsideTheirDictionaryAreErrors) {
  struct Case {
    const char* what;
    std::function<Column()> make;
  };
  const std::string lng = "a category name longer than twelve";
  const std::vector<Case> cases = {
      // Key 2 would be valid in chunk 0's dictionary but chunk 1 has two categories.
      {"key past its own chunk's dictionary",
       [] {
         // Chunk 0 holds key 2 within its own three categories; only chunk 1's key 2 lies outside.
         return import_ok(cat_schema("I"), {keyed<std::uint32_t>({2}, dictionary({"a", "b", "c"})),
                                            keyed<std::uint32_t>({0, 2}, dictionary({"x", "y"}))});
       }},
      {"key past a sliced dictionary",
       [] { return import_ok(cat_schema("C"), {keyed<std::uint8_t>({1}, dictionary({"only"}, 4))}); }},
      {"negative signed key", [] { return import_ok(cat_schema("i"), {keyed<std::int32_t>({-1}, dictionary({"a"}))}); }},
      {"empty dictionary", [] { return import_ok(cat_schema("I"), {keyed<std::uint32_t>({0}, dictionary({}))}); }},
      {"no dictionary",
       [] {
         // A key array with no dictionary attached at all.
         return import_ok(cat_schema("I"), {foreign(1, 0, 0, {std::nullopt, bytes<std::uint32_t>({0})})});
       }},
      {"dictionary view outside its buffer",
       [&] {
         ArrowArray d = foreign(1, 0, 0, {std::nullopt, views({ref_view(lng, 0, 5)}), text(lng),
                                          bytes<std::int64_t>({static_cast<std::int64_t>(lng.size())})});
         return import_ok(cat_schema("I"), {keyed<std::uint32_t>({0}, d)});
       }},
      {"decreasing dictionary offsets",
       [] {
         // Offsets fall from 3 to 1, so the second category would have a negative length.
         ArrowArray d = foreign(2, 0, 0, {std::nullopt, bytes<std::int32_t>({0, 3, 1}), text("abc")});
         return import_ok(cat_schema("I", "u"), {keyed<std::uint32_t>({1}, d)});
       }},
  };
  for (const Case& c : cases) {
    const Column col = c.make();
    auto r = cast(col, DType::of(TypeId::String));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), ErrorKind::ComputeError) << c.what;
    EXPECT_NE(r.error().display().find("series `c`"), std::string::npos) << r.error().display();
  }
  // The full message names the chunk, the key and the dictionary size.
  const Column col = import_ok(cat_schema("I"), {keyed<std::uint32_t>({0, 2}, dictionary({"x", "y"}))});
  EXPECT_EQ(cast(col, DType::of(TypeId::String)).error().display(),
            "invalid Arrow array in series `c` (chunk 0): dictionary key 2 outside a dictionary of 2 categories");
}

}  // namespace
