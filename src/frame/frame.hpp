// Frames of named columns, and their exchange with Polars' series export records.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "frame/arrow_c.hpp"
#include "frame/column.hpp"
#include "frame/error.hpp"

namespace qel::frame {

class Frame {
 public:
  Frame() = default;
  // Fails with the duplicate-name error when two columns share a name
  // ("column with name 'y' has more than one occurrence"), or with a shape error when the
  // columns differ in length.
  static Result<Frame> make(std::vector<Column> columns);

  std::size_t width() const noexcept { return columns_.size(); }
  std::int64_t height() const noexcept { return columns_.empty() ? 0 : columns_[0].length(); }
  const std::vector<Column>& columns() const noexcept { return columns_; }
  std::vector<Column>& columns() noexcept { return columns_; }

  // The column of that name, or `not found: "NAME" not found`.
  Result<const Column*> column(std::string_view name) const;
  Result<Float64View> f64(std::string_view name) const;
  Result<StringView> str(std::string_view name) const;

  // When the first column is stored in more than one chunk, merge every multi-chunk column
  // into one chunk (columns merged in parallel). Otherwise nothing changes.
  void merge_chunks_if_first_chunked();

 private:
  std::vector<Column> columns_;
};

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
