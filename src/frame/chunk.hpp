// One Arrow C data interface array held as a chunk of a column, and its validity bitmap.
//
// Arrays imported from Polars are borrowed: the chunk holds the moved-out ArrowArray and calls
// its release when the last reference goes (the caller guarantees that happens with the
// interpreter lock held). Arrays built here own their buffers and release them without touching
// Python.
#pragma once

#include <cstdint>
#include <memory>

#include "frame/arrow_c.hpp"

namespace qel::frame {

// Validity bitmap (bit set = present), LSB first, starting `offset` bits into `bits`.
struct Validity {
  const std::uint8_t* bits = nullptr;  // null: every value present
  std::int64_t offset = 0;
  bool valid(std::int64_t i) const noexcept {
    if (bits == nullptr) return true;
    const std::int64_t b = offset + i;
    return (bits[b >> 3] >> (b & 7)) & 1;
  }
};

// One Arrow array with shared ownership. `array()` is the C struct as imported or built;
// its `release` is called when the last Chunk sharing it is destroyed.
class Chunk {
 public:
  Chunk() = default;
  // Takes ownership of a moved-out array (the source's release must already be cleared).
  static Chunk adopt(ArrowArray moved);

  const ArrowArray& array() const noexcept { return *arr_; }
  std::int64_t length() const noexcept { return arr_->length; }
  std::int64_t offset() const noexcept { return arr_->offset; }
  // Exact null count (computed from the bitmap on import when the producer gave -1).
  std::int64_t null_count() const noexcept { return null_count_; }
  // No bitmap (every row present) when null_count() is 0. A Null-type chunk has no bitmap
  // either: its rows are all missing.
  Validity validity() const noexcept;
  const void* buffer(std::int64_t i) const noexcept { return arr_->buffers[i]; }
  const std::shared_ptr<ArrowArray>& shared() const noexcept { return arr_; }

 private:
  std::shared_ptr<ArrowArray> arr_;
  std::int64_t null_count_ = 0;
  friend class ChunkAccess;
};

}  // namespace qel::frame
