/*
 * Builds one-row result frames cell by cell and stacks many such rows, or many frames, into one
 * frame column by column. A ResultRow keeps an ordered list of named cells, each holding a text, a
 * double or a UInt32 according to its type, and frame() turns each cell into a one-value column of
 * that type. stack_rows takes a direct path when every row has the same names and types in the
 * same order, appending each cell straight into one builder per column. Otherwise it builds each
 * row's frame and hands them to stack_frames, so a mismatch comes out as the error of the column
 * that differs. stack_frames takes each column's type from the first frame and reads every frame
 * through the view of that type.
 */
#include "categorical/calls/result_rows.hpp"

#include <algorithm>

namespace qel::categorical::calls {

using frame::Column;
using frame::Frame;
using frame::Result;

// Each setter appends, even where a cell of that name already exists, and returns *this so calls
// chain.
ResultRow& ResultRow::text(std::string_view name, std::string_view v) {
  cells_.push_back(Cell{std::string(name), frame::TypeId::String, std::string(v)});
  return *this;
}

ResultRow& ResultRow::num(std::string_view name, double v) {
  // Only the member matching the type is set; the other members of Cell keep their defaults.
  cells_.push_back(Cell{std::string(name), frame::TypeId::Float64, {}, v});
  return *this;
}

ResultRow& ResultRow::count(std::string_view name, std::uint32_t v) {
  cells_.push_back(Cell{std::string(name), frame::TypeId::UInt32, {}, 0.0, v});
  return *this;
}

// Replaces the first cell of that name in its place, so the column keeps its position; otherwise
// the cell goes last.
void ResultRow::put_text(const std::string& name, std::string_view v) {
  Cell c{name, frame::TypeId::String, std::string(v)};
  const auto it = std::find_if(cells_.begin(), cells_.end(), [&](const Cell& x) { return x.name == name; });
  if (it != cells_.end())
    *it = std::move(c);
  else
    cells_.push_back(std::move(c));
}

Result<Frame> ResultRow::frame() const {
  std::vector<Column> cols;
  cols.reserve(cells_.size());
  for (const Cell& c : cells_) {
    switch (c.type) {
      // The cell's type picks the column kind; every type other than String and UInt32 goes to
      // Float64.
      case frame::TypeId::String: cols.push_back(frame::string_column_repeat(c.name, c.text, 1)); break;
      case frame::TypeId::UInt32: cols.push_back(frame::u32_column(c.name, {c.count})); break;
      default: cols.push_back(frame::f64_column(c.name, {c.num}));
    }
  }
  return Frame::make(std::move(cols));
}

namespace {

// Column c of every frame, one below the other, read through `view` (the typed view of the
// first frame's type: a frame whose column has another type fails there with its error).
template <class Builder, class View>
Result<Column> stacked_column(const std::vector<Frame>& frames, std::size_t c, View view) {
  Builder b;
  for (const Frame& f : frames) {
    QEL_ASSIGN_OR_RETURN(const auto v, view(f.columns()[c]));
    // A missing value stays missing rather than being filled; the row index is unused.
    v.for_each([&](std::int64_t, auto x, bool present) { present ? b.append(x) : b.append_null(); });
  }
  // The column takes the first frame's name; callers reach this only with at least one frame.
  return std::move(b).finish(frames[0].columns()[c].name());
}

// Column c of every frame, stacked as the type of the first frame's column.
Result<Column> stacked_column(const std::vector<Frame>& frames, std::size_t c) {
  // Only String and UInt32 keep their own builder; every other type of the first frame is stacked
  // as Float64.
  switch (frames[0].columns()[c].dtype().id) {
    case frame::TypeId::String:
      return stacked_column<frame::StringBuilder>(frames, c, [](const Column& x) { return x.str(); });
    case frame::TypeId::UInt32:
      return stacked_column<frame::UInt32Builder>(frames, c, [](const Column& x) { return x.u32(); });
    default:
      return stacked_column<frame::Float64Builder>(frames, c, [](const Column& x) { return x.f64(); });
  }
}

}  // namespace

Result<Frame> stack_frames(const std::vector<Frame>& frames) {
  // No frames gives an empty frame with no columns, not an error.
  if (frames.empty()) return Frame();
  std::vector<Column> out;
  // The width comes from the first frame alone.
  for (std::size_t c = 0; c < frames[0].width(); ++c) {
    QEL_ASSIGN_OR_RETURN(Column col, stacked_column(frames, c));
    out.push_back(std::move(col));
  }
  return Frame::make(std::move(out));
}

Result<Frame> stack_rows(const std::vector<ResultRow>& rows) {
  if (rows.empty()) return Frame();
  // Rows of one layout (the names and types of the first) go straight into the columns; others
  // through their frames, for the error of the column that differs.
  const auto& first = rows[0].cells_;
  const bool same = std::all_of(rows.begin(), rows.end(), [&](const ResultRow& r) {
    // The size check comes first so std::equal never reads past a shorter row.
    return r.cells_.size() == first.size() &&
           std::equal(first.begin(), first.end(), r.cells_.begin(),
                      [](const ResultRow::Cell& a, const ResultRow::Cell& b) { return a.name == b.name && a.type == b.type; });
  });
  if (!same) {
    std::vector<Frame> frames;
    frames.reserve(rows.size());
    for (const ResultRow& r : rows) {
      QEL_ASSIGN_OR_RETURN(Frame f, r.frame());
      frames.push_back(std::move(f));
    }
    return stack_frames(frames);
  }
  std::vector<Column> out;
  out.reserve(first.size());
  // For example, three rows of [type: String, t: Float64] give a String column of three values and
  // a Float64 column of three values.
  for (std::size_t c = 0; c < first.size(); ++c) {
    switch (first[c].type) {
      case frame::TypeId::String: {
        frame::StringBuilder b;
        for (const ResultRow& r : rows) b.append(r.cells_[c].text);
        out.push_back(std::move(b).finish(first[c].name));
        break;
      }
      case frame::TypeId::UInt32: {
        frame::UInt32Builder b;
        for (const ResultRow& r : rows) b.append(r.cells_[c].count);
        out.push_back(std::move(b).finish(first[c].name));
        break;
      }
      default: {
        frame::Float64Builder b;
        for (const ResultRow& r : rows) b.append(r.cells_[c].num);
        out.push_back(std::move(b).finish(first[c].name));
      }
    }
  }
  return Frame::make(std::move(out));
}

}  // namespace qel::categorical::calls
