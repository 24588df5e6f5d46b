#include "frame/frame.hpp"

#include <tbb/task_arena.h>
#include <tsl/robin_set.h>

#include "parallel/parallel.hpp"

namespace qel::frame {

namespace {

// The engine's own pool for its internal operations, apart from the computations' pool.
tbb::task_arena& engine_arena() {
  static tbb::task_arena arena;
  return arena;
}

}  // namespace

Result<Frame> Frame::make(std::vector<Column> columns) {
  tsl::robin_set<std::string_view> names;
  names.reserve(columns.size());
  for (const Column& c : columns)
    if (!names.insert(c.name()).second) return fail(Error::duplicate_column(c.name()));
  for (const Column& c : columns) {
    if (c.length() != columns[0].length()) {
      return fail(Error::invalid("could not create a new DataFrame: height of column '" + c.name() + "' (" +
                                 std::to_string(c.length()) + ") does not match height of column '" +
                                 columns[0].name() + "' (" + std::to_string(columns[0].length()) + ")"));
    }
  }
  Frame f;
  f.columns_ = std::move(columns);
  return f;
}

Result<const Column*> Frame::column(std::string_view name) const {
  for (const Column& c : columns_)
    if (c.name() == name) return &c;
  return fail(Error::column_not_found(name));
}

Result<Float64View> Frame::f64(std::string_view name) const {
  QEL_ASSIGN_OR_RETURN(const Column* c, column(name));
  return c->f64();
}

Result<StringView> Frame::str(std::string_view name) const {
  QEL_ASSIGN_OR_RETURN(const Column* c, column(name));
  return c->str();
}

void Frame::merge_chunks_if_first_chunked() {
  if (columns_.empty() || columns_[0].n_chunks() <= 1) return;
  std::vector<std::size_t> todo;
  for (std::size_t i = 0; i < columns_.size(); ++i)
    if (columns_[i].n_chunks() > 1) todo.push_back(i);
  std::vector<Column> merged;
  engine_arena().execute([&] {
    merged = parallel::ordered_map<Column>(todo.size(), [&](std::size_t k) { return columns_[todo[k]].rechunk(); });
  });
  // The replaced chunks are released here, on the calling thread (imported arrays must be
  // released where the caller holds the interpreter lock).
  for (std::size_t k = 0; k < todo.size(); ++k) columns_[todo[k]] = std::move(merged[k]);
}

}  // namespace qel::frame
