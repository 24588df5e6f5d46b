// Column builders and columns made straight from vectors. Every array built here owns its
// buffers (moved in, not copied) and its release frees them without touching Python.
#include <algorithm>
#include <limits>
#include <stdexcept>

#include "frame/column.hpp"
#include "frame/internal.hpp"

namespace qel::frame {

namespace {

// A StringBuilder's first data block reserves this many bytes. Each later block reserves twice the
// previous block's capacity, capped at kMaxBlock, so the sizes run 8192, 16384, 32768 and so on up
// to 16 MiB. A single text longer than that still gets a block of exactly its own size.
constexpr std::size_t kFirstBlock = 8 * 1024;
constexpr std::size_t kMaxBlock = 16 * 1024 * 1024;

}  // namespace

// The capacity is a row-count hint for the values only. Appending more rows than this just makes
// the vector reallocate.
Float64Builder::Float64Builder(std::size_t capacity) { values_.reserve(capacity); }

void Float64Builder::append(double v) {
  // This runs before push_back so that values_.size() is still the index of the row being added.
  detail::validity_push(valid_, nulls_, values_.size(), true);
  values_.push_back(v);
}

void Float64Builder::append_null() {
  detail::validity_push(valid_, nulls_, values_.size(), false);
  // A missing row still takes a zero slot, so value i stays aligned with row i.
  values_.push_back(0.0);
}

// The rvalue qualifier consumes the builder. Its buffers are moved into one chunk, and the builder
// must not be used afterwards.
Column Float64Builder::finish(std::string name) && {
  Chunk c = detail::primitive_chunk(std::move(values_), std::move(valid_), nulls_);
  return Column(std::move(name), DType::of(TypeId::Float64), {std::move(c)});
}

UInt32Builder::UInt32Builder(std::size_t capacity) { values_.reserve(capacity); }

void UInt32Builder::append(std::uint32_t v) {
  detail::validity_push(valid_, nulls_, values_.size(), true);
  values_.push_back(v);
}

void UInt32Builder::append_null() {
  detail::validity_push(valid_, nulls_, values_.size(), false);
  values_.push_back(0);
}

Column UInt32Builder::finish(std::string name) && {
  Chunk c = detail::primitive_chunk(std::move(values_), std::move(valid_), nulls_);
  return Column(std::move(name), DType::of(TypeId::UInt32), {std::move(c)});
}

BooleanBuilder::BooleanBuilder(std::size_t capacity) { values_.reserve(capacity); }

void BooleanBuilder::append(bool v) {
  detail::validity_push(valid_, nulls_, values_.size(), true);
  // Values are kept as one byte per row until finish packs them into bits.
  values_.push_back(v ? 1 : 0);
}

void BooleanBuilder::append_null() {
  detail::validity_push(valid_, nulls_, values_.size(), false);
  values_.push_back(0);
}

Column BooleanBuilder::finish(std::string name) && {
  // The row count is taken from the byte-per-row vector, because pack_bits returns only ceil(n/8)
  // bytes. For example, 10 rows give 2 bytes and a length of 10.
  const auto n = static_cast<std::int64_t>(values_.size());
  Chunk c = detail::bool_chunk(n, detail::pack_bits(values_), std::move(valid_), nulls_);
  // pack_bits made a new vector, so the byte-per-row copy is freed here.
  values_ = {};
  return Column(std::move(name), DType::of(TypeId::Boolean), {std::move(c)});
}

// Each row takes a 16-byte view, so 16 bytes are reserved per expected row. No data blocks are
// reserved yet.
StringBuilder::StringBuilder(std::size_t capacity) { views_.reserve(16 * capacity); }

void StringBuilder::append(std::string_view v) {
  // The view stores the length in an int32 field, which sets this limit.
  if (v.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    throw std::length_error("a text of 2^31 bytes or more cannot be stored in a String column");
  // The row index is the number of views before this one is appended.
  const std::size_t row = views_.size() / 16;
  std::uint8_t view[16] = {};
  const auto len = static_cast<std::int32_t>(v.size());
  // View layout: bytes 0-3 hold the length. A text of at most 12 bytes sits inline at bytes 4-15,
  // zero-padded. A longer text keeps its first 4 bytes at 4-7, its block index at 8-11 and its
  // offset at 12-15. For example, "hello" is stored inline, while a 20-byte text goes into a
  // block.
  std::memcpy(view, &len, 4);
  if (len <= 12) {
    if (len > 0) std::memcpy(view + 4, v.data(), v.size());
  } else {
    // A new block when the text does not fit the current one; blocks never exceed 2^31 - 1 bytes,
    // so offsets fit the view's int32 field.
    if (data_.empty() || data_.back().capacity() - data_.back().size() < v.size()) {
      // For example, if the first 8192-byte block has 20 bytes free and a 30-byte text arrives, a
      // new block reserving 16384 bytes is opened.
      const std::size_t next = data_.empty() ? kFirstBlock : std::min(kMaxBlock, 2 * data_.back().capacity());
      data_.emplace_back();
      // The fit test above compares against capacity, so reserving the whole block up front keeps
      // every later insert inside it.
      data_.back().reserve(std::max(next, v.size()));
    }
    auto& buf = data_.back();
    const auto idx = static_cast<std::int32_t>(data_.size() - 1);
    const auto off = static_cast<std::int32_t>(buf.size());
    buf.insert(buf.end(), v.begin(), v.end());
    // The text is longer than 12 bytes here, so it always has at least 4 bytes to copy as the
    // prefix.
    std::memcpy(view + 4, v.data(), 4);
    std::memcpy(view + 8, &idx, 4);
    std::memcpy(view + 12, &off, 4);
  }
  views_.insert(views_.end(), view, view + 16);
  detail::validity_push(valid_, nulls_, row, true);
}

void StringBuilder::append_null() {
  const std::size_t row = views_.size() / 16;
  // A missing row gets an all-zero view, which reads as an empty inline text.
  views_.resize(views_.size() + 16, 0);
  detail::validity_push(valid_, nulls_, row, false);
}

// Utf8View layout: [validity, views, data buffers..., variadic sizes (int64 per data buffer)].
Column StringBuilder::finish(std::string name) && {
  const auto n = static_cast<std::int64_t>(views_.size() / 16);
  auto b = std::make_unique<detail::OwnedBuffers>();
  // The buffer order is validity, views, one entry per data block, and then the sizes.
  b->buffers.reserve(3 + data_.size());
  // A null pointer is stored in place of the validity bitmap when no row is missing.
  b->buffers.push_back(nulls_ > 0 ? b->hold(std::move(valid_)) : nullptr);
  b->buffers.push_back(b->hold(std::move(views_)));
  std::vector<std::int64_t> sizes;
  sizes.reserve(data_.size());
  for (auto& block : data_) {
    // The size recorded is the block's used byte count, not its reserved capacity.
    sizes.push_back(static_cast<std::int64_t>(block.size()));
    b->buffers.push_back(b->hold(std::move(block)));
  }
  b->buffers.push_back(b->hold(std::move(sizes)));
  // The blocks were moved out above, so the outer vector is reset.
  data_ = {};
  Chunk c = detail::make_owned_chunk(n, nulls_, std::move(b));
  return Column(std::move(name), DType::of(TypeId::String), {std::move(c)});
}

Column f64_column(std::string name, std::vector<double> values) {
  // No validity bitmap and a null count of 0 mean every row is present.
  Chunk c = detail::primitive_chunk(std::move(values), {}, 0);
  return Column(std::move(name), DType::of(TypeId::Float64), {std::move(c)});
}

Column u32_column(std::string name, std::vector<std::uint32_t> values) {
  Chunk c = detail::primitive_chunk(std::move(values), {}, 0);
  return Column(std::move(name), DType::of(TypeId::UInt32), {std::move(c)});
}

Column string_column(std::string name, std::span<const std::string> values) {
  StringBuilder sb(values.size());
  for (const std::string& v : values) sb.append(v);
  return std::move(sb).finish(std::move(name));
}

// Every row shares one view; a long text is stored once.
Column string_column_repeat(std::string name, std::string_view value, std::size_t n) {
  if (value.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    throw std::length_error("a text of 2^31 bytes or more cannot be stored in a String column");
  // This keeps 16 * n within int64, the type the row count and the views buffer size are handled
  // in.
  if (n > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max() / 16))
    throw std::length_error("column length overflows");
  std::uint8_t view[16] = {};
  const auto len = static_cast<std::int32_t>(value.size());
  std::memcpy(view, &len, 4);
  auto b = std::make_unique<detail::OwnedBuffers>();
  std::vector<std::vector<std::uint8_t>> data;
  if (len <= 12) {
    if (len > 0) std::memcpy(view + 4, value.data(), value.size());
  } else {
    // The block index and offset bytes (8-15) stay zero from the initialisation, which points at
    // block 0, offset 0.
    std::memcpy(view + 4, value.data(), 4);  // buffer 0, offset 0
    data.emplace_back(value.begin(), value.end());
  }
  // When n is 0, the views buffer is empty and the column has no rows.
  std::vector<std::uint8_t> views(16 * n);
  for (std::size_t i = 0; i < n; ++i) std::memcpy(views.data() + 16 * i, view, 16);
  // No row is ever missing, so no validity bitmap is stored.
  b->buffers.push_back(nullptr);
  b->buffers.push_back(b->hold(std::move(views)));
  std::vector<std::int64_t> sizes;
  // data holds at most one block: the long text, stored once.
  for (auto& block : data) {
    sizes.push_back(static_cast<std::int64_t>(block.size()));
    b->buffers.push_back(b->hold(std::move(block)));
  }
  b->buffers.push_back(b->hold(std::move(sizes)));
  Chunk c = detail::make_owned_chunk(static_cast<std::int64_t>(n), 0, std::move(b));
  return Column(std::move(name), DType::of(TypeId::String), {std::move(c)});
}

}  // namespace qel::frame
