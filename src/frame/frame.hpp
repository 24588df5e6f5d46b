// Frames of named columns, and their exchange with Polars' series export records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/arrow_c.hpp"
#include "frame/column.hpp"
#include "frame/error.hpp"

namespace qel::frame {

// Where the columns of a frame taken over lazily come from: `import(index, name)` imports the
// column of that name, at that position in the names the frame was made with. The frame asks only from `Frame::load` (and for the
// first column when it is made), never from a lookup, so a source whose producer has conditions
// of its own (a lock to hold, a thread to run on) is only called where the owner of the frame
// calls `load`. The source is destroyed with the frame.
class ColumnSource {
 public:
  virtual ~ColumnSource() = default;
  virtual Result<Column> import(std::size_t index, std::string_view name) = 0;
};

class Frame {
 public:
  Frame() noexcept;
  Frame(Frame&&) noexcept;
  Frame& operator=(Frame&&) noexcept;
  ~Frame();

  // Fails with the duplicate-name error when two columns share a name
  // ("column with name 'y' has more than one occurrence"), or with a shape error when the
  // columns differ in length.
  static Result<Frame> make(std::vector<Column> columns);
  // A frame that knows the names of all its columns and imports a column from `source` only when
  // `load` asks for it. The first column is imported at once: the frame's height and chunking
  // are those of its first column. Duplicate names fail as in `make`.
  static Result<Frame> make_lazy(std::vector<std::string> names, std::unique_ptr<ColumnSource> source);

  // Imports the named column when the frame has it and it is not imported yet; a name the frame
  // does not have is left to the lookup to report. A column whose length differs from the
  // frame's height fails with the shape error of `make`. Column pointers taken before a load
  // may no longer be valid after it.
  Status load(std::string_view name);

  std::size_t width() const noexcept;
  std::int64_t height() const noexcept { return columns_.empty() ? 0 : columns_[0].length(); }
  // The columns in order; of a lazy frame only those imported, in the order of their import
  // (the first column first).
  const std::vector<Column>& columns() const noexcept { return columns_; }
  // The same columns moved out of a frame that is no longer used (the frame keeps nothing).
  std::vector<Column> take_columns() && noexcept { return std::move(columns_); }

  // Removes the named column, or fails with `not found: "NAME" not found`.
  Status drop(std::string_view name);

  // The column of that name, or `not found: "NAME" not found`. A column of a lazy frame that was
  // never loaded is an internal failure (its owner loads every column a call names).
  Result<const Column*> column(std::string_view name) const;
  Result<Float64View> f64(std::string_view name) const;
  Result<StringView> str(std::string_view name) const;

  // When the first column is stored in more than one chunk, merge every multi-chunk column
  // into one chunk (columns merged in parallel). Otherwise nothing changes.
  void merge_chunks_if_first_chunked();

 private:
  struct Lazy;
  Status import_at(std::size_t index);

  std::vector<Column> columns_;
  std::unique_ptr<Lazy> lazy_;  // null for a frame that holds all its columns
};

// The frame of `r` without the named column (`Frame::drop`); an error stays as it is.
Result<Frame> without_column(Result<Frame>&& r, std::string_view name);

// Import one series from Polars' record. The record's arrays are moved out into chunks (their
// release is then ours), the schema is parsed, and the record itself is released. Always
// consumes the record, also on failure.
Result<Column> import_series(SeriesExport& record);

// Fill a record for Polars' `Series._import`: our schema and pointer array (freed by the record's
// release, never the arrays), and the column's chunk arrays, whose ownership passes to Polars.
// A column without chunks is given one empty chunk. Chunks built by this engine go out without
// a copy; imported chunks are copied first (their own release must run under the interpreter
// lock, which Polars' threads do not hold). Types the engine does not write (dictionary-encoded,
// nested, binary, opaque) go out as missing values of the Null type.
void export_series(Column&& col, SeriesExport& out);

// Release a record filled by `export_series` that was never handed to Polars: its arrays, then
// the record.
void discard_export(SeriesExport& record);

}  // namespace qel::frame
