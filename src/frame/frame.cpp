#include "frame/frame.hpp"

#include <limits>

#include <tbb/task_arena.h>
#include <tsl/robin_map.h>
#include <tsl/robin_set.h>

#include "parallel/parallel.hpp"

namespace qel::frame {

namespace {

// The engine's own pool for its internal operations, apart from the computations' pool.
tbb::task_arena& engine_arena() {
  static tbb::task_arena arena;
  return arena;
}

Status same_height(const Column& c, const Column& first) {
  if (c.length() == first.length()) return {};
  return fail(Error::invalid("could not create a new DataFrame: height of column '" + c.name() + "' (" +
                             std::to_string(c.length()) + ") does not match height of column '" + first.name() +
                             "' (" + std::to_string(first.length()) + ")"));
}

}  // namespace

Result<Frame> Frame::make(std::vector<Column> columns) {
  tsl::robin_set<std::string_view> names;
  names.reserve(columns.size());
  for (const Column& c : columns)
    if (!names.insert(c.name()).second) return fail(Error::duplicate_column(c.name()));
  for (const Column& c : columns) QEL_TRY(same_height(c, columns[0]));
  Frame f;
  f.columns_ = std::move(columns);
  return f;
}

// What a lazy frame knows beyond its imported columns: every column's name in frame order, its
// position in the source (which a dropped column no longer shifts), the position in `columns_`
// of each imported one, an index of the names, and where the others come from.
struct Frame::Lazy {
  static constexpr std::size_t kNotLoaded = std::numeric_limits<std::size_t>::max();
  std::vector<std::string> names;
  std::vector<std::size_t> origin;
  std::vector<std::size_t> loaded_at;
  tsl::robin_map<std::string_view, std::size_t> index;  // views of `names`, which never moves
  std::unique_ptr<ColumnSource> source;
};

Frame::Frame() noexcept = default;
Frame::Frame(Frame&&) noexcept = default;
Frame& Frame::operator=(Frame&&) noexcept = default;
Frame::~Frame() = default;

std::size_t Frame::width() const noexcept { return lazy_ ? lazy_->names.size() : columns_.size(); }

Result<Frame> Frame::make_lazy(std::vector<std::string> names, std::unique_ptr<ColumnSource> source) {
  auto lazy = std::make_unique<Lazy>();
  lazy->names = std::move(names);
  const std::size_t n = lazy->names.size();
  lazy->index.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    if (!lazy->index.emplace(lazy->names[i], i).second)
      return fail(Error::duplicate_column(lazy->names[i]));
  lazy->loaded_at.assign(n, Lazy::kNotLoaded);
  lazy->origin.resize(n);
  for (std::size_t i = 0; i < n; ++i) lazy->origin[i] = i;
  lazy->source = std::move(source);
  Frame f;
  f.lazy_ = std::move(lazy);
  if (n > 0) QEL_TRY(f.import_at(0));
  return f;
}

Status Frame::import_at(std::size_t index) {
  QEL_ASSIGN_OR_RETURN(Column c, lazy_->source->import(lazy_->origin[index], lazy_->names[index]));
  // The first column is the reference of the height, as in `make`.
  if (!columns_.empty()) QEL_TRY(same_height(c, columns_[0]));
  columns_.push_back(std::move(c));
  lazy_->loaded_at[index] = columns_.size() - 1;
  return {};
}

Status Frame::load(std::string_view name) {
  if (!lazy_) return {};
  const auto it = lazy_->index.find(name);
  if (it == lazy_->index.end() || lazy_->loaded_at[it->second] != Lazy::kNotLoaded) return {};
  return import_at(it->second);
}

Result<const Column*> Frame::column(std::string_view name) const {
  if (lazy_) {
    const auto it = lazy_->index.find(name);
    if (it == lazy_->index.end()) return fail(Error::column_not_found(name));
    const std::size_t at = lazy_->loaded_at[it->second];
    if (at == Lazy::kNotLoaded)
      return fail(Error::internal("column \"" + std::string(name) + "\" was looked up but never imported"));
    return &columns_[at];
  }
  for (const Column& c : columns_)
    if (c.name() == name) return &c;
  return fail(Error::column_not_found(name));
}

Status Frame::drop(std::string_view name) {
  if (!lazy_) {
    for (auto it = columns_.begin(); it != columns_.end(); ++it)
      if (it->name() == name) {
        columns_.erase(it);
        return {};
      }
    return fail(Error::column_not_found(name));
  }
  const auto it = lazy_->index.find(name);
  if (it == lazy_->index.end()) return fail(Error::column_not_found(name));
  const std::size_t i = it->second;
  if (const std::size_t at = lazy_->loaded_at[i]; at != Lazy::kNotLoaded) {
    columns_.erase(columns_.begin() + static_cast<std::ptrdiff_t>(at));
    for (std::size_t& p : lazy_->loaded_at)
      if (p != Lazy::kNotLoaded && p > at) --p;
  }
  lazy_->names.erase(lazy_->names.begin() + static_cast<std::ptrdiff_t>(i));
  lazy_->loaded_at.erase(lazy_->loaded_at.begin() + static_cast<std::ptrdiff_t>(i));
  lazy_->origin.erase(lazy_->origin.begin() + static_cast<std::ptrdiff_t>(i));
  // The names after i moved: index them again.
  lazy_->index.clear();
  for (std::size_t k = 0; k < lazy_->names.size(); ++k) lazy_->index.emplace(lazy_->names[k], k);
  return {};
}

Result<Frame> without_column(Result<Frame>&& r, std::string_view name) {
  if (r) QEL_TRY(r->drop(name));
  return std::move(r);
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
