// Frames of the column engine: building, lookup and chunk merging, the lazy form that imports
// on request, dropping columns, and export to Polars' records; builders and rechunking.
#include <gtest/gtest.h>

#include <memory>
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
using qel::testing::bytes;
using qel::testing::categorical_array;
using qel::testing::categorical_schema;
using qel::testing::datetime;
using qel::testing::foreign;
using qel::testing::import_ok;
using qel::testing::make_bools;
using qel::testing::make_column;
using qel::testing::make_strings;
using qel::testing::NA;
using qel::testing::polars_record;
using qel::testing::producer;
using qel::testing::Rows;
using qel::testing::rows;
using qel::testing::str_rows;
using qel::testing::text;

__extension__ typedef __int128 i128;

using Engine = qel::testing::LeakCheckedTest;

// ---------------------------------------------------------------------------------------------
// Builders, rechunk, frames

TEST_F(Engine, BuildersAndVectorColumns) {
  Float64Builder fb;
  for (int i = 0; i < 10; ++i) {
    if (i == 0 || i == 9) fb.append_null(); else fb.append(i * 0.5);
  }
  // finish takes the builder as an rvalue, so it is moved from here. The column's name is given
  // only at this point.
  const Column f = std::move(fb).finish("f");
  EXPECT_EQ(f.null_count(), 2);
  EXPECT_EQ(rows<double>(f), (Rows<double>{NA, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0, NA}));

  UInt32Builder ub(2);
  ub.append(4);
  ub.append(5);
  const Column u = std::move(ub).finish("u");
  EXPECT_EQ(u.null_count(), 0);
  // Only appends with values were made, so the chunk's buffer 0 (the validity buffer in the Arrow
  // layout) must stay null rather than hold an all-set bitmap.
  EXPECT_EQ(u.chunks()[0].buffer(0), nullptr) << "no bitmap without missing values";
  EXPECT_EQ(rows<std::uint32_t>(u), (Rows<std::uint32_t>{4, 5}));

  std::vector<double> v = {1.0, 2.0, 3.0};
  // The buffer pointer is taken before the move, so that the column's contiguous view can be
  // compared against the vector's original storage.
  const double* data = v.data();
  const Column z = f64_column("z", std::move(v));
  auto zv = z.f64();
  ASSERT_TRUE(zv);
  ASSERT_TRUE(zv->contiguous());
  EXPECT_EQ(zv->contiguous()->data(), data) << "the vector's buffer is moved in, not copied";

  // Many long texts spill over several data buffers.
  std::vector<std::string> texts;
  // Each text is about 20 bytes, longer than twelve. With 3000 of them the character data has to
  // be spread over more than one data buffer.
  for (int i = 0; i < 3000; ++i) texts.push_back("text number " + std::to_string(i) + " padded");
  const Column s = string_column("s", texts);
  // In the Arrow C layout of string views the buffers are validity, views, each data buffer, then
  // the sizes of the data buffers. So more than 4 means at least two data buffers.
  EXPECT_GT(s.chunks()[0].array().n_buffers, 4);
  const Rows<std::string> got = str_rows(s);
  ASSERT_EQ(got.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(got[i], texts[i]);
  // The same texts twice over (two chunks): unique gives each once, in order.
  auto u2 = unique(Column("s2", DType::of(TypeId::String), {s.chunks()[0], s.chunks()[0]}));
  ASSERT_TRUE(u2);
  EXPECT_EQ(str_rows(*u2), got);

  // One repeated text is shorter than twelve bytes and one is longer. A repeat count of 0 gives an
  // empty column rather than an error.
  EXPECT_EQ(str_rows(string_column_repeat("r", "short", 3)), Rows<std::string>(3, "short"));
  EXPECT_EQ(str_rows(string_column_repeat("r", "a long repeated text", 2)), Rows<std::string>(2, "a long repeated text"));
  EXPECT_EQ(string_column_repeat("r", "x", 0).length(), 0);
}

TEST_F(Engine, RechunkMergesChunksOfEveryReadType) {
  // Float64: a sliced import with missing rows, then a chunk of this engine with one missing.
  Column imported = import_ok({"g", "x"}, {foreign(3, -1, 5, {bits("11111101"), bytes<double>({0, 0, 0, 0, 0, 1, 2, 3})})});
  // Copying the chunk list lets the imported slice sit next to a locally built 9-row chunk. x then
  // mixes both kinds: 3 + 9 = 12 rows and 2 nulls.
  std::vector<Chunk> parts = imported.chunks();
  parts.push_back(make_column<double>("", DType::of(TypeId::Float64), {7, NA, 9, 10, 11, 12, 13, 14, 15}).chunks()[0]);
  const Column x("x", DType::of(TypeId::Float64), parts);
  // rechunk copies all 12 rows into one chunk. The null count and each row must be unchanged.
  const Column xr = x.rechunk();
  EXPECT_EQ(xr.n_chunks(), 1u);
  EXPECT_EQ(xr.null_count(), x.null_count());
  EXPECT_EQ(rows<double>(xr), rows<double>(x));
  EXPECT_EQ(rows<double>(xr), (Rows<double>{1, NA, 3, 7, NA, 9, 10, 11, 12, 13, 14, 15}));

  // make_strings with a trailing count gives a column in several chunks, as the frame test below
  // relies on. The long text and the null must survive the merge.
  const Column s = make_strings("s", {"a", NA, "a long text of many bytes", "b"}, 1);
  const Column sr = s.rechunk();
  EXPECT_EQ(sr.n_chunks(), 1u);
  EXPECT_EQ(str_rows(sr), str_rows(s));

  // Booleans are packed one per bit, so after merging, the 2-row chunk's values must start at bit
  // 3, behind the 3-row chunk.
  std::vector<Chunk> bparts = make_bools("", {true, NA, false}).chunks();
  bparts.push_back(make_bools("", {false, true}).chunks()[0]);
  const Column b("b", DType::of(TypeId::Boolean), bparts);
  const Column br = b.rechunk();
  EXPECT_EQ(br.n_chunks(), 1u);
  EXPECT_EQ(bool_rows(br), (Rows<bool>{true, NA, false, false, true}));

  // The third value, -(2^100), needs more than 64 bits. Only a full-width copy reads back the same
  // rows.
  const Column w = make_column<i128>("w", DType::of(TypeId::Int128), {1, NA, -(static_cast<i128>(1) << 100)}, 1);
  EXPECT_EQ(rows<i128>(w.rechunk()), rows<i128>(w));

  const Column one = f64_column("one", {1.0});
  // A column that already has one chunk rechunks to the same shared chunk object, not to a copy.
  EXPECT_EQ(one.rechunk().chunks()[0].shared().get(), one.chunks()[0].shared().get());
}

TEST_F(Engine, FrameMakeLookupAndMerge) {
  // Name 'y' appears at positions 0 and 2. make rejects the whole list with a Duplicate error
  // naming it.
  auto dup = Frame::make({f64_column("y", {1}), f64_column("z", {1}), f64_column("y", {2})});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), ErrorKind::Duplicate);
  EXPECT_EQ(dup.error().display(), "duplicate: column with name 'y' has more than one occurrence");

  // Heights 2 and 3 differ. make reports this as an invalid operation, not a duplicate.
  auto shape = Frame::make({f64_column("a", {1, 2}), f64_column("b", {1, 2, 3})});
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error().kind(), ErrorKind::InvalidOperation);

  // An empty column list is a valid frame with height 0.
  EXPECT_EQ(Frame::make({})->height(), 0);

  auto f = Frame::make({make_column<double>("a", DType::of(TypeId::Float64), {1, NA, 3, 4}, 2),
                        make_strings("b", {"p", "q", NA, "r"}, 1), f64_column("c", {5, 6, 7, 8})});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->height(), 4);
  EXPECT_EQ(f->width(), 3u);
  ASSERT_TRUE(f->str("b"));
  // Asking for text from a Float64 column is a dtype error that names both types and the column,
  // not a not-found error.
  EXPECT_EQ(f->str("a").error().display(), "invalid series dtype: expected `String`, got `f64` for series with name `a`");
  EXPECT_EQ(f->column("c").value()->name(), "c");

  // The first column is one chunk: nothing merges, not even the chunked second column.
  Frame g = *Frame::make({f64_column("c", {5, 6, 7, 8}), make_strings("b", {"p", "q", NA, "r"}, 1)});
  g.merge_chunks_if_first_chunked();
  EXPECT_EQ(g.columns()[1].n_chunks(), 2u);

  // Rows and c's chunk pointer are taken before merging. This lets the merge be checked for
  // keeping the values and for leaving single chunks untouched.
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
  // asked is held by reference and reset to one zero per name. The caller's vector counts imports
  // per column index and must outlive the source.
  CountingSource(std::vector<std::string> names, std::vector<std::vector<double>> values, std::vector<int>& asked)
      : names_(std::move(names)), values_(std::move(values)), asked_(asked) {
    asked_.assign(names_.size(), 0);
  }
  // When set, the import of this index returns a compute error. It stays empty for a source that
  // never fails.
  std::optional<std::size_t> fail_at;

  Result<Column> import(std::size_t i, std::string_view name) override {
    EXPECT_EQ(name, names_[i]);
    // The count goes up before the failure check, so a failed import still shows in asked.
    ++asked_[i];
    if (fail_at == i) return fail(Error::compute("the producer failed"));
    const std::vector<double>& v = values_[i];
    // Values are split at the midpoint: 4 values give chunks of 2 and 2, and 1 value gives 0 and
    // 1. Each import is therefore two chunks, one empty when there is a single value.
    const std::size_t cut = v.size() / 2;
    std::vector<double> head(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(cut));
    std::vector<double> tail(v.begin() + static_cast<std::ptrdiff_t>(cut), v.end());
    // The halves become a Polars-style record of format "g" with no validity buffer. It goes
    // through the same import path as data from Polars.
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

// names is copied into the source and moved into the frame, so both see the same order. fail_at is
// passed through to the source.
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
  // make_lazy imports column 0 at once, which gives the frame its height of 4. The other columns
  // wait for load.
  EXPECT_EQ(asked, (std::vector<int>{1, 0, 0})) << "the first column is imported at once";
  EXPECT_EQ(f->width(), 3u);
  EXPECT_EQ(f->height(), 4);
  // The two arrays made are the two chunks of column a.
  EXPECT_EQ(producer().arrays_made, 2);

  // A name the frame does not have is left to the lookup; a known one not loaded is a broken
  // invariant, and asks the source for nothing.
  ASSERT_TRUE(f->load("zz"));
  // Loading the unknown name succeeded, but lookup then reports it as not found.
  EXPECT_EQ(f->column("zz").error().display(), "not found: \"zz\" not found");
  const Error unloaded = f->f64("b").error();
  EXPECT_EQ(unloaded.kind(), ErrorKind::Internal);
  EXPECT_EQ(unloaded.display(), "column \"b\" was looked up but never imported");
  EXPECT_EQ(asked, (std::vector<int>{1, 0, 0}));

  // Loading c twice and the already imported a again leaves each count at 1.
  ASSERT_TRUE(f->load("c"));
  ASSERT_TRUE(f->load("c"));
  ASSERT_TRUE(f->load("a"));
  EXPECT_EQ(asked, (std::vector<int>{1, 0, 1})) << "each column is imported once";
  EXPECT_EQ(rows<double>(*f->column("c").value()), (Rows<double>{9, 10, 11, 12}));
  std::vector<std::string> imported;
  // columns() yields only imported columns, so b is absent from the list.
  for (const Column& c : f->columns()) imported.push_back(c.name());
  EXPECT_EQ(imported, (std::vector<std::string>{"a", "c"}));

  // The first column is chunked: the imported columns merge, the others stay unimported.
  f->merge_chunks_if_first_chunked();
  EXPECT_EQ(f->column("a").value()->n_chunks(), 1u);
  EXPECT_EQ(f->column("c").value()->n_chunks(), 1u);
  EXPECT_EQ(f->column("b").error().kind(), ErrorKind::Internal);
  // Merging copied a's and c's two chunks each into local chunks. That released all 4 imported
  // arrays.
  EXPECT_EQ(producer().arrays_released, 4) << "merged chunks release the imported arrays";
  EXPECT_EQ(producer().arrays_made, 4) << "nothing of b was ever exported";
}

TEST_F(Engine, LazyFrameKeepsTheChecksOfMake) {
  std::vector<int> asked;
  auto dup = lazy_frame({"y", "z", "y"}, {{1}, {1}, {1}}, asked);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().display(), "duplicate: column with name 'y' has more than one occurrence");
  EXPECT_EQ(asked, (std::vector<int>{0, 0, 0})) << "names are checked before any import";

  // a has 2 values and b has 3. Building succeeds because b is not yet imported. The height check
  // runs when b loads and gives make's message.
  auto f = lazy_frame({"a", "b"}, {{1, 2}, {1, 2, 3}}, asked);
  ASSERT_TRUE(f);
  const Status shape = f->load("b");
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error().display(), Frame::make({f64_column("a", {1, 2}), f64_column("b", {1, 2, 3})}).error().display());

  // Column 0 is imported during make_lazy, so its failure fails construction. With fail_at 1 only
  // the later load of b fails.
  auto first = lazy_frame({"a", "b"}, {{1}, {2}}, asked, 0);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().display(), "the producer failed");
  auto later = lazy_frame({"a", "b"}, {{1}, {2}}, asked, 1);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->load("b").error().display(), "the producer failed");

  // With zero names there is no first column to import, so width and height are both 0.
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
  // Dropping a name that is already gone fails with the same not-found message that lookup gives.
  EXPECT_EQ(f.drop("b").error().display(), "not found: \"b\" not found");
  EXPECT_EQ(rows<double>(*f.column("c").value()), (Rows<double>{5, 6}));
  std::vector<std::string> names;
  // take_columns consumes the frame and yields the remaining columns in their order.
  for (Column& c : std::move(f).take_columns()) names.push_back(c.name());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c"}));

  // A lazy frame: an imported and a never imported column; the names after them still resolve.
  std::vector<int> asked;
  // b is dropped never imported and a is dropped imported. c and d must still reach source indices
  // 2 and 3, which the final asked counts confirm.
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
  // Copying the record and then nulling rec.release marks the original as moved. Only the copy's
  // release runs.
  SeriesExport copy = rec;
  rec.release = nullptr;
  std::vector<ArrowArray> moved;
  for (std::size_t i = 0; i < copy.len; ++i) {
    // Copying each array struct and nulling the original's release is the C Data Interface's move.
    // Releasing the record then leaves the arrays' buffers alone.
    moved.push_back(*copy.arrays[i]);
    copy.arrays[i]->release = nullptr;
  }
  // The record's release frees its own storage. The moved arrays keep their buffers until each is
  // released.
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
  // "g" is the Arrow format for float64. The field is nullable and has no children or dictionary.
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
  // There are two buffers: validity, then the doubles.
  EXPECT_EQ(a.n_buffers, 2);
  EXPECT_NE(a.release, nullptr);

  std::vector<ArrowArray> arrays = polars_takes(rec);
  // The buffers outlive the record.
  const auto* vals = static_cast<const double*>(arrays[0].buffers[1]);
  EXPECT_EQ(vals[0], 1.5);
  EXPECT_EQ(vals[2], -2.0);
  // Rows are valid, null, valid, with bits read from the lowest. The low three bits of the
  // validity byte are therefore 0b101.
  EXPECT_EQ(static_cast<const std::uint8_t*>(arrays[0].buffers[0])[0] & 7, 0b101);
  // With the record gone, the arrays still held keep the engine's owned storage alive.
  EXPECT_GT(detail::live_owned_arrays(), 0);
  for (ArrowArray& m : arrays) {
    // Under the C Data Interface, a released array has a null release. A second release is thus
    // never attempted.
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
  // This column has no chunks at all. The export must still produce one array for it.
  cases.push_back({Column("e", DType::of(TypeId::Float64), {}), "g"});
  for (auto& c : cases) {
    // A copy is kept because the column itself is moved into the export.
    const Column original = c.col;
    SeriesExport rec{};
    export_series(std::move(c.col), rec);
    EXPECT_STREQ(rec.field->format, c.format.c_str());
    ASSERT_GE(rec.len, 1u) << "at least one chunk, also for an empty column";
    std::int64_t nulls = 0;
    for (std::size_t i = 0; i < rec.len; ++i) {
      EXPECT_GE(rec.arrays[i]->null_count, 0);
      nulls += rec.arrays[i]->null_count;
      // Every buffer after the validity one must be non-null, even in zero-row arrays.
      for (std::int64_t k = 1; k < rec.arrays[i]->n_buffers; ++k) EXPECT_NE(rec.arrays[i]->buffers[k], nullptr);
    }
    // Summed over chunks, the exported null counts equal the column's. For example, 'f' with rows
    // 1, NA, 3 gives 1.
    EXPECT_EQ(nulls, original.null_count()) << c.format;
    // Our own record read back through the import path (which moves the arrays out as Polars does).
    auto back = import_series(rec);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(back->name(), original.name());
    EXPECT_EQ(back->dtype(), original.dtype());
    EXPECT_EQ(back->length(), original.length());
    EXPECT_EQ(back->null_count(), original.null_count());
    // The Null type has no rows helper here. It is checked only through name, dtype, length and
    // null count.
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
  // Dropping the imported column releases the producer's array. This shows the export kept its own
  // copy, not a reference.
  imported = Column();
  EXPECT_EQ(producer().arrays_released, 1) << "the export does not keep the imported array";
  std::vector<ArrowArray> arrays = polars_takes(rec);
  ASSERT_EQ(arrays.size(), 1u);
  // The exported copy starts at offset 0 and holds only the visible rows, so row 1 reads 5.0.
  EXPECT_EQ(arrays[0].offset, 0);
  EXPECT_EQ(static_cast<const double*>(arrays[0].buffers[1])[1], 5.0);
  arrays[0].release(&arrays[0]);

  // The categorical column has no format the export writes. It goes out as a Null array of the
  // same length, with all 3 rows null.
  Column cat = import_ok(categorical_schema("c"), {categorical_array({0, 1, 0}, {"a", "b"})});
  SeriesExport rc{};
  export_series(std::move(cat), rc);
  EXPECT_STREQ(rc.field->format, "n");
  ASSERT_EQ(rc.len, 1u);
  EXPECT_EQ(rc.arrays[0]->length, 3);
  EXPECT_EQ(rc.arrays[0]->null_count, 3);
  // discard_export frees a record that was never handed to a consumer, and nulls its release.
  discard_export(rc);
  EXPECT_EQ(rc.release, nullptr);

  SeriesExport rs{};
  // A string export dropped without a consumer must free its views and data buffers too.
  export_series(string_column_repeat("s", "never handed over, still freed", 4), rs);
  discard_export(rs);
}

}  // namespace
