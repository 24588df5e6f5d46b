// Taking over a series from Polars' export record.
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "frame/frame.hpp"
#include "frame/internal.hpp"
#include "parallel/parallel.hpp"

namespace qel::frame {

namespace {

constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

// The message names the series and the chunk's index, so a fault in the third chunk reads "(chunk
// 2)".
Error bad_array(std::string_view name, std::size_t chunk, std::string_view what) {
  return Error::compute("invalid Arrow array in series `" + std::string(name) + "` (chunk " + std::to_string(chunk) +
                        "): " + std::string(what));
}

bool has_buffer(const ArrowArray& a, std::int64_t i) noexcept { return a.buffers[i] != nullptr; }

// Offsets-based text (formats "u" / "U") copied into a Utf8View chunk, the layout every String
// chunk of this engine has.
template <class Off>
std::optional<Chunk> views_from_offsets(const Chunk& c, std::string& why) {
  const ArrowArray& a = c.array();
  if (a.n_buffers != 3) {
    why = "a text array needs 3 buffers";
    return std::nullopt;
  }
  StringBuilder sb(static_cast<std::size_t>(a.length));
  // An empty array needs no offsets or data buffer and gives an empty chunk.
  if (a.length > 0) {
    if (!has_buffer(a, 1)) {
      why = "missing offsets buffer";
      return std::nullopt;
    }
    // Offsets start at the array's offset and need length + 1 entries.
    const auto* offsets = static_cast<const Off*>(a.buffers[1]) + a.offset;
    const auto* data = static_cast<const char*>(a.buffers[2]);
    // Only the first offset is tested for sign: the non-decreasing check below then keeps every
    // later one non-negative.
    if (offsets[0] < 0) {
      why = "negative offset";
      return std::nullopt;
    }
    for (std::int64_t i = 0; i < a.length; ++i) {
      if (offsets[i + 1] < offsets[i]) {
        why = "decreasing offsets";
        return std::nullopt;
      }
      // The data buffer may be null only when every text is empty.
      if (offsets[i + 1] > offsets[i] && data == nullptr) {
        why = "missing data buffer";
        return std::nullopt;
      }
    }
    const Validity valid = c.validity();
    for (std::int64_t i = 0; i < a.length; ++i) {
      if (!valid.valid(i)) {
        sb.append_null();
        continue;
      }
      const auto len = static_cast<std::size_t>(offsets[i + 1] - offsets[i]);
      // An empty text gets an empty view, so no pointer into a possibly null data buffer is
      // formed.
      sb.append(len == 0 ? std::string_view() : std::string_view(data + offsets[i], len));
    }
  }
  // The builder's column is finished with an empty name, and only its first chunk is kept.
  return std::move(sb).finish(std::string()).chunks()[0];
}

// Every view of the array's rows must lie inside its data buffers. The rows are checked block by
// block side by side; the reason given is that of the first row that fails.
bool views_in_bounds(const ArrowArray& a, std::string& why) {
  // Utf8View buffers are validity, views, the data buffers, then one buffer of their sizes; with 5
  // buffers, data sits at 2 and 3 and sizes at 4.
  const std::int64_t n_data = a.n_buffers - 3;
  for (std::int64_t k = 0; k < n_data; ++k)
    if (a.buffers[2 + k] == nullptr) {
      why = "missing data buffer";
      return false;
    }
  const auto* sizes = static_cast<const std::uint8_t*>(a.buffers[a.n_buffers - 1]);
  if (n_data > 0 && sizes == nullptr) {
    why = "missing buffer sizes";
    return false;
  }
  // Each view is 16 bytes, and the array's offset counts in rows.
  const auto* views = static_cast<const std::uint8_t*>(a.buffers[1]) + 16 * a.offset;
  const auto first_fault = [&](std::size_t lo, std::size_t hi) -> const char* {
    for (std::size_t i = lo; i < hi; ++i) {
      const std::uint8_t* v = views + 16 * i;
      std::int32_t len;
      std::memcpy(&len, v, 4);
      if (len < 0) return "negative text length";
      // Texts of up to 12 bytes sit inside the view itself, so no buffer bounds apply.
      if (len <= 12) continue;
      std::int32_t idx, off;
      // Bytes 8 to 11 of a long view give the data buffer's index, bytes 12 to 15 the start inside
      // it.
      std::memcpy(&idx, v + 8, 4);
      std::memcpy(&off, v + 12, 4);
      if (idx < 0 || idx >= n_data || off < 0) return "text view outside the data buffers";
      std::int64_t size;
      std::memcpy(&size, sizes + 8 * idx, 8);
      // The sum is taken in 64 bits so it cannot overflow; offset 100 with length 20 in a buffer
      // of 110 bytes fails.
      if (static_cast<std::int64_t>(off) + len > size) return "text view outside the data buffers";
    }
    return nullptr;
  };
  constexpr std::size_t kBlock = std::size_t{1} << 16;
  const auto n = static_cast<std::size_t>(a.length);
  // Each block writes only its own slot; scanning the slots in order reports the earliest block's
  // first faulty row.
  std::vector<const char*> fault((n + kBlock - 1) / kBlock, nullptr);
  parallel::for_fixed_blocks(n, kBlock,
                             [&](std::size_t b, std::size_t lo, std::size_t hi) { fault[b] = first_fault(lo, hi); });
  for (const char* f : fault)
    if (f != nullptr) {
      why = f;
      return false;
    }
  return true;
}

// Checks the structure of one chunk of a type the engine reads, and brings String chunks into
// the Utf8View layout.
Status check_chunk(const DType& t, std::string_view format, std::string_view name, std::size_t k, Chunk& c) {
  const ArrowArray& a = c.array();
  if (a.length < 0 || a.offset < 0) return fail(bad_array(name, k, "negative length or offset"));
  // Length plus offset must fit in int64 before any buffer is indexed by them.
  if (a.length > kMaxI64 - a.offset) return fail(bad_array(name, k, "length and offset overflow"));
  if (t.id == TypeId::Null) {
    // A Null array has no buffers and every row is missing, so the null count is set to the
    // length.
    ChunkAccess::set_null_count(c, a.length);
    return {};
  }
  const int width = detail::fixed_width(t);
  const bool reads = width > 0 || t.id == TypeId::Boolean || t.id == TypeId::String;
  if (!reads) return {};

  // A null count of -1 stands for not yet computed, as the Arrow C data interface allows.
  if (a.null_count < -1 || a.null_count > a.length) return fail(bad_array(name, k, "null count out of range"));
  if (a.n_buffers < 2 || a.buffers == nullptr) return fail(bad_array(name, k, "too few buffers"));
  if (c.null_count() > 0 && !has_buffer(a, 0)) return fail(bad_array(name, k, "missing validity bitmap"));
  if (a.length > 0 && !has_buffer(a, 1)) return fail(bad_array(name, k, "missing values buffer"));

  if (width > 0) {
    if (a.n_buffers != 2) return fail(bad_array(name, k, "a primitive array needs 2 buffers"));
    // Alignment is capped at 8 bytes: a 4-byte type needs 4, a 16-byte type needs 8.
    const auto align = static_cast<std::uintptr_t>(width < 8 ? width : 8);
    if (reinterpret_cast<std::uintptr_t>(a.buffers[1]) % align != 0)
      return fail(bad_array(name, k, "misaligned values buffer"));
    return {};
  }
  if (t.id == TypeId::Boolean) {
    if (a.n_buffers != 2) return fail(bad_array(name, k, "a Boolean array needs 2 buffers"));
    return {};
  }
  // String
  std::string why;
  // The view format is checked in place; the offsets formats are rebuilt as views.
  if (format == "vu") {
    if (a.n_buffers < 3) return fail(bad_array(name, k, "a Utf8View array needs at least 3 buffers"));
    if (a.length > 0 && !views_in_bounds(a, why)) return fail(bad_array(name, k, why));
    return {};
  }
  // "u" carries 32-bit offsets, any other String format here 64-bit ones.
  std::optional<Chunk> converted =
      format == "u" ? views_from_offsets<std::int32_t>(c, why) : views_from_offsets<std::int64_t>(c, why);
  if (!converted) return fail(bad_array(name, k, why));
  c = std::move(*converted);
  return {};
}

}  // namespace

// Reads the schema, moves every array out, releases the record, and only then checks each chunk
// and sums the lengths.
Result<Column> import_series(SeriesExport& record) {
  if (record.release == nullptr) return fail(Error::compute("the series export record was already released"));

  // Consumes the record once, also when something fails or throws: arrays not moved out yet are
  // released, then the record.
  struct Consume {
    SeriesExport& r;
    void operator()() noexcept {
      if (r.release == nullptr) return;
      if (r.arrays != nullptr)
        for (std::size_t i = 0; i < r.len; ++i)
          if (ArrowArray* a = r.arrays[i]; a != nullptr && a->release != nullptr) a->release(a);
      r.release(&r);
      r.release = nullptr;
      r.arrays = nullptr;
      r.len = 0;
      r.field = nullptr;
    }
    // The destructor consumes the record on any return or throw; after the explicit call below,
    // release is null and it does nothing.
    ~Consume() { (*this)(); }
  } consume{record};

  // The schema belongs to the record: read it before the record is released.
  std::string name;
  DType dtype;
  std::string format;
  const bool have_schema = record.field != nullptr;
  if (have_schema) {
    const ArrowSchema& s = *record.field;
    if (s.name != nullptr) name = s.name;
    if (s.format != nullptr) format = s.format;
    dtype = dtype_from_schema(s);
  }

  // Move every array out (its release is then ours), then release the record, which frees the
  // schema and the pointer array.
  std::vector<Chunk> chunks;
  std::optional<Error> error;
  // Even without a schema, the arrays are still moved out before the error is returned.
  if (!have_schema) error = Error::compute("the series export record has no schema");
  if (record.len > 0 && record.arrays == nullptr) {
    error = Error::compute("the series export record has no arrays");
  } else {
    chunks.reserve(record.len);
    for (std::size_t i = 0; i < record.len; ++i) {
      ArrowArray* a = record.arrays[i];
      if (a == nullptr || a->release == nullptr) {
        // Only the first error is kept; the loop goes on taking over the remaining arrays.
        if (!error) error = Error::compute("the series export record holds a missing or released array");
        continue;
      }
      ArrowArray moved = *a;
      // Clearing the source's release marks it as moved, so neither the record's release nor
      // Consume frees it again.
      a->release = nullptr;
      chunks.push_back(Chunk::adopt(moved));
    }
  }
  // The schema goes with the record here; the name and format were copied out earlier.
  consume();

  if (error) return fail(std::move(*error));
  std::int64_t total = 0;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    // check_chunk may replace the chunk with a converted one before its length is added.
    QEL_TRY(check_chunk(dtype, format, name, k, chunks[k]));
    if (__builtin_add_overflow(total, chunks[k].length(), &total))
      return fail(Error::compute("series `" + name + "` is too long"));
  }
  return Column(std::move(name), std::move(dtype), std::move(chunks));
}

}  // namespace qel::frame
