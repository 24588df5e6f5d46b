/*
 * Builds typed views that borrow a Column's chunks, and merges a multi-chunk column into one chunk
 * that owns its memory. Each typed accessor checks the dtype id, skips empty chunks and wraps each
 * chunk's values (buffers[1], shifted by the array offset) with its validity and null count. The
 * view and Column constructors then sum lengths and null counts once, so length() and null_count()
 * cost nothing later. rechunk hands the work to detail::merge_chunks. That function copies
 * validity bits and values into 64-byte-aligned memory kept in an OwnedBuffers, or rebuilds
 * strings row by row through StringBuilder.
 */
#include "frame/column.hpp"

#include <new>
#include <stdexcept>

#include "frame/internal.hpp"

namespace qel::frame {

namespace detail {

namespace {

// Memory for values copied from other arrays, aligned for every fixed-width type.
struct AlignedBytes {
  std::uint8_t* p = nullptr;
  // The aligned form of operator new must be paired with the aligned operator delete in the
  // destructor; a plain delete would not match. Copying is deleted so the block is freed exactly
  // once.
  explicit AlignedBytes(std::size_t n) : p(static_cast<std::uint8_t*>(::operator new(n, std::align_val_t{64}))) {}
  ~AlignedBytes() { ::operator delete(p, std::align_val_t{64}); }
  AlignedBytes(const AlignedBytes&) = delete;
  AlignedBytes& operator=(const AlignedBytes&) = delete;
};

// The shared owner goes into b.keep, so the returned raw pointer stays valid as long as the
// OwnedBuffers lives. The bytes are uninitialised, so callers either clear them or overwrite every
// byte.
std::uint8_t* hold_aligned(OwnedBuffers& b, std::size_t n) {
  auto a = std::make_shared<AlignedBytes>(n);
  std::uint8_t* p = a->p;
  b.keep.push_back(std::move(a));
  return p;
}

// Throws rather than wrapping. For example, two chunks of INT64_MAX rows make
// __builtin_add_overflow report overflow.
std::int64_t checked_total(std::span<const Chunk> chunks) {
  std::int64_t total = 0;
  for (const Chunk& c : chunks)
    if (__builtin_add_overflow(total, c.length(), &total)) throw std::length_error("column length overflows");
  return total;
}

// Validity of the merged chunk: nothing when no row is missing.
const void* merge_validity(OwnedBuffers& b, std::span<const Chunk> chunks, std::int64_t total, std::int64_t nulls) {
  // A null validity buffer means every row is present, which matches Validity's rule for null
  // bits.
  if (nulls == 0) return nullptr;
  // Rounds up to whole bytes: 10 rows need 2 bytes.
  const auto nbytes = static_cast<std::size_t>((total + 7) / 8);
  std::uint8_t* bits = hold_aligned(b, nbytes);
  std::memset(bits, 0, nbytes);
  std::int64_t row = 0;
  for (const Chunk& c : chunks) {
    const Validity v = c.validity();
    // Each chunk's bits are written starting at that chunk's first row in the merged column,
    // keeping the chunk's own bit offset.
    copy_bits(v.bits, v.offset, bits, row, c.length());
    row += c.length();
  }
  return bits;
}

}  // namespace

// In a Utf8View array, buffers[1] holds 16-byte views, so the array offset moves the pointer by 16
// bytes per row. The data buffers start at buffers[2]. The count subtracts the validity, views and
// trailing buffer-sizes buffers: with n_buffers 5 there are 2 data buffers.
StrChunk str_chunk(const Chunk& c) noexcept {
  const ArrowArray& a = c.array();
  StrChunk s;
  s.views = static_cast<const std::uint8_t*>(a.buffers[1]);
  if (s.views != nullptr) s.views += 16 * a.offset;
  s.n_data = a.n_buffers - 3;
  s.data = s.n_data > 0 ? reinterpret_cast<const std::uint8_t* const*>(a.buffers + 2) : nullptr;
  s.validity = c.validity();
  s.length = a.length;
  s.null_count = c.null_count();
  return s;
}

// Returns nullopt for types with no fixed width other than Null, Boolean and String; rechunk then
// keeps the column as it is.
std::optional<Chunk> merge_chunks(const DType& t, std::span<const Chunk> chunks) {
  const std::int64_t total = checked_total(chunks);
  std::int64_t nulls = 0;
  for (const Chunk& c : chunks) nulls += c.null_count();

  // A Null-typed column has no buffers to copy, only a row count.
  if (t.id == TypeId::Null) return null_chunk(total);

  // Strings are re-appended one row at a time, so texts longer than 12 bytes land in the builder's
  // own data buffers and the views' buffer indices are renumbered.
  if (t.id == TypeId::String) {
    StringBuilder sb(static_cast<std::size_t>(total));
    for (const Chunk& c : chunks) {
      if (c.length() == 0) continue;
      const StrChunk s = str_chunk(c);
      for (std::int64_t i = 0; i < s.length; ++i) {
        if (s.validity.valid(i)) sb.append(s.value(i)); else sb.append_null();
      }
    }
    // finish gives a one-chunk column; only that chunk is kept, and the empty name is discarded
    // with the column.
    return std::move(sb).finish(std::string()).chunks()[0];
  }

  if (t.id == TypeId::Boolean) {
    auto b = std::make_unique<OwnedBuffers>();
    // Buffer order follows the Arrow layout: validity first, then values.
    b->buffers.push_back(merge_validity(*b, chunks, total, nulls));
    const auto nbytes = static_cast<std::size_t>((total + 7) / 8);
    if (nbytes == 0) {
      // With zero rows, a placeholder buffer stands in for the values rather than an allocation.
      b->buffers.push_back(OwnedBuffers::empty_buffer());
    } else {
      std::uint8_t* bits = hold_aligned(*b, nbytes);
      std::memset(bits, 0, nbytes);
      std::int64_t row = 0;
      for (const Chunk& c : chunks) {
        if (c.length() == 0) continue;
        // Value bits are read from the chunk's bit offset and written at its row position in the
        // merged column.
        copy_bits(static_cast<const std::uint8_t*>(c.buffer(1)), c.offset(), bits, row, c.length());
        row += c.length();
      }
      b->buffers.push_back(bits);
    }
    return make_owned_chunk(total, nulls, std::move(b));
  }

  const int w = fixed_width(t);
  if (w == 0) return std::nullopt;
  std::size_t nbytes = 0;
  // Guards total * width against wrapping before the allocation is sized.
  if (__builtin_mul_overflow(static_cast<std::size_t>(total), static_cast<std::size_t>(w), &nbytes))
    throw std::length_error("column length overflows");
  auto b = std::make_unique<OwnedBuffers>();
  b->buffers.push_back(merge_validity(*b, chunks, total, nulls));
  if (nbytes == 0) {
    b->buffers.push_back(OwnedBuffers::empty_buffer());
  } else {
    std::uint8_t* out = hold_aligned(*b, nbytes);
    std::size_t pos = 0;
    for (const Chunk& c : chunks) {
      if (c.length() == 0) continue;
      const auto n = static_cast<std::size_t>(c.length()) * static_cast<std::size_t>(w);
      // The source offset is counted in elements, so it is scaled by the width: an Int32 chunk
      // with offset 3 is read from byte 12.
      std::memcpy(out + pos, static_cast<const std::uint8_t*>(c.buffer(1)) + c.offset() * w, n);
      pos += n;
    }
    b->buffers.push_back(out);
  }
  return make_owned_chunk(total, nulls, std::move(b));
}

}  // namespace detail

namespace {

// Shifts the base by the array offset so that values[0] is row 0 of the chunk. A type mismatch
// produces the dtype_mismatch error using the expected name passed in.
template <class T>
Result<PrimitiveView<T>> primitive_view(const Column& col, TypeId id, std::string_view expected) {
  if (col.dtype().id != id) return fail(Error::dtype_mismatch(expected, col.dtype().display_name(), col.name()));
  std::vector<PrimitiveChunk<T>> out;
  out.reserve(col.n_chunks());
  for (const Chunk& c : col.chunks()) {
    if (c.length() == 0) continue;
    const T* base = static_cast<const T*>(c.buffer(1)) + c.offset();
    out.push_back(PrimitiveChunk<T>{base, c.validity(), c.length(), c.null_count()});
  }
  return PrimitiveView<T>(col.name(), std::move(out));
}

}  // namespace

// Caches the totals so the view's length() and null_count() cost nothing after construction.
template <class T>
PrimitiveView<T>::PrimitiveView(std::string_view name, std::vector<PrimitiveChunk<T>> chunks)
    : name_(name), chunks_(std::move(chunks)) {
  for (const auto& c : chunks_) {
    length_ += c.length;
    null_count_ += c.null_count;
  }
}

// The constructor is defined only in this file, so these four instantiations are the only
// PrimitiveView types that link.
template class PrimitiveView<double>;
template class PrimitiveView<std::int64_t>;
template class PrimitiveView<std::int32_t>;
template class PrimitiveView<std::uint32_t>;

BoolView::BoolView(std::string_view name, std::vector<BoolChunk> chunks) : name_(name), chunks_(std::move(chunks)) {
  for (const auto& c : chunks_) {
    length_ += c.length;
    null_count_ += c.null_count;
  }
}

StringView::StringView(std::string_view name, std::vector<StrChunk> chunks) : name_(name), chunks_(std::move(chunks)) {
  for (const auto& c : chunks_) {
    length_ += c.length;
    null_count_ += c.null_count;
  }
}

// A view holds its length (int32); up to 12 bytes follow inline, otherwise a 4-byte prefix,
// the data buffer index and the offset into that buffer (all int32, little-endian).
Column::Column(std::string name, DType dtype, std::vector<Chunk> chunks)
    : name_(std::move(name)), dtype_(std::move(dtype)), chunks_(std::move(chunks)) {
  // The cached totals must match chunks_. Members that change chunks_ (rechunk builds a new
  // Column) go through this constructor.
  for (const Chunk& c : chunks_) {
    length_ += c.length();
    null_count_ += c.null_count();
  }
}

Result<Float64View> Column::f64() const { return primitive_view<double>(*this, TypeId::Float64, "Float64"); }
Result<Int64View> Column::i64() const { return primitive_view<std::int64_t>(*this, TypeId::Int64, "Int64"); }
Result<Int32View> Column::i32() const { return primitive_view<std::int32_t>(*this, TypeId::Int32, "Int32"); }
Result<UInt32View> Column::u32() const { return primitive_view<std::uint32_t>(*this, TypeId::UInt32, "UInt32"); }

// The value bits cannot be addressed below one byte, so the array offset is kept as bit_offset
// instead of moving the pointer.
Result<BoolView> Column::boolean() const {
  if (dtype_.id != TypeId::Boolean) return fail(Error::dtype_mismatch("Boolean", dtype_.display_name(), name_));
  std::vector<BoolChunk> out;
  out.reserve(chunks_.size());
  for (const Chunk& c : chunks_) {
    if (c.length() == 0) continue;
    out.push_back(BoolChunk{static_cast<const std::uint8_t*>(c.buffer(1)), c.offset(), c.validity(), c.length(),
                            c.null_count()});
  }
  return BoolView(name_, std::move(out));
}

Result<StringView> Column::str() const {
  if (dtype_.id != TypeId::String) return fail(Error::dtype_mismatch("String", dtype_.display_name(), name_));
  std::vector<StrChunk> out;
  out.reserve(chunks_.size());
  for (const Chunk& c : chunks_) {
    if (c.length() == 0) continue;
    out.push_back(detail::str_chunk(c));
  }
  return StringView(name_, std::move(out));
}

// Zero or one chunk gives a copy that shares the same chunk buffers through their shared_ptr. A
// type merge_chunks cannot handle is returned unchanged too.
Column Column::rechunk() const {
  if (chunks_.size() <= 1) return *this;
  auto merged = detail::merge_chunks(dtype_, chunks_);
  if (!merged) return *this;
  return Column(name_, dtype_, {std::move(*merged)});
}

// Only the name changes; the copied Chunks share their arrays with the source column.
Column Column::renamed(std::string name) const {
  Column c = *this;
  c.name_ = std::move(name);
  return c;
}

}  // namespace qel::frame
