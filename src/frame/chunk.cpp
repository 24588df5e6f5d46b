// Chunks: arrays adopted from a producer, arrays that own their buffers (built here), and the
// bitmap helpers both use.
#include "frame/chunk.hpp"

#include <atomic>
#include <bit>
#include <cstring>
#include <limits>

#include "frame/internal.hpp"

namespace qel::frame {

namespace detail {

namespace {

// This counts owned arrays that are still alive. make_owned_chunk increments it and owned_release
// decrements it. Relaxed ordering is enough because the value is only a count.
std::atomic<std::int64_t> g_live_owned{0};

// After the OwnedBuffers are freed, release is cleared to mark the array released, so ArrayDeleter
// does not call it again.
void owned_release(ArrowArray* a) {
  delete static_cast<OwnedBuffers*>(a->private_data);
  a->private_data = nullptr;
  a->release = nullptr;
  g_live_owned.fetch_sub(1, std::memory_order_relaxed);
}

// Shared target for empty buffers; large enough and aligned for any fixed-width value.
alignas(64) const std::uint8_t kEmpty[64] = {};
// This gives arrays that have no buffers a non-null buffers pointer.
const void* const kNoBuffers[1] = {nullptr};

}  // namespace

const void* OwnedBuffers::empty_buffer() noexcept { return kEmpty; }

Chunk make_owned_chunk(std::int64_t length, std::int64_t null_count, std::unique_ptr<OwnedBuffers> b) {
  ArrowArray a{};
  a.length = length;
  a.null_count = null_count;
  a.offset = 0;
  a.n_buffers = static_cast<std::int64_t>(b->buffers.size());
  // buffers points into the OwnedBuffers' vector, so it stays valid until owned_release deletes
  // that object.
  a.buffers = b->buffers.empty() ? const_cast<const void**>(kNoBuffers) : b->buffers.data();
  a.n_children = 0;
  a.children = nullptr;
  a.dictionary = nullptr;
  a.release = owned_release;
  // From here on the array owns the buffers. They are freed only through its release.
  a.private_data = b.release();
  g_live_owned.fetch_add(1, std::memory_order_relaxed);
  return Chunk::adopt(a);
}

// An array counts as owned exactly when its release is owned_release.
bool is_owned(const ArrowArray& a) noexcept { return a.release == &owned_release; }

std::int64_t live_owned_arrays() noexcept { return g_live_owned.load(std::memory_order_relaxed); }

// Each nonzero byte sets bit i, counting from the least significant bit of each byte. For example,
// {1,0,1} packs to the single byte 5.
std::vector<std::uint8_t> pack_bits(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> bits((bytes.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    if (bytes[i] != 0) bits[i >> 3] |= static_cast<std::uint8_t>(1u << (i & 7));
  return bits;
}

std::int64_t count_set_bits(const std::uint8_t* bits, std::int64_t offset, std::int64_t len) noexcept {
  std::int64_t count = 0;
  std::int64_t i = offset;
  const std::int64_t end = offset + len;
  // Bits are counted one by one up to a byte boundary, then in 64-bit words, then in whole bytes,
  // then the tail. For example, offset 3 and length 70 count 5 single bits, one word and 1 tail
  // bit.
  for (; i < end && (i & 7) != 0; ++i) count += (bits[i >> 3] >> (i & 7)) & 1;
  for (; i + 64 <= end; i += 64) {
    std::uint64_t w;
    std::memcpy(&w, bits + (i >> 3), 8);
    count += std::popcount(w);
  }
  for (; i + 8 <= end; i += 8) count += std::popcount(static_cast<unsigned>(bits[i >> 3]));
  for (; i < end; ++i) count += (bits[i >> 3] >> (i & 7)) & 1;
  return count;
}

void copy_bits(const std::uint8_t* src, std::int64_t src_off, std::uint8_t* dst, std::int64_t dst_off,
               std::int64_t len) noexcept {
  // A null source counts as all valid. The destination bits are only set, never cleared.
  if (src == nullptr) {
    for (std::int64_t i = 0; i < len; ++i) {
      const std::int64_t d = dst_off + i;
      dst[d >> 3] |= static_cast<std::uint8_t>(1u << (d & 7));
    }
    return;
  }
  // When both sides are byte-aligned, whole bytes are copied with memcpy and the remaining bits
  // one at a time.
  if ((src_off & 7) == 0 && (dst_off & 7) == 0) {
    const std::int64_t whole = len >> 3;
    std::memcpy(dst + (dst_off >> 3), src + (src_off >> 3), static_cast<std::size_t>(whole));
    for (std::int64_t i = whole * 8; i < len; ++i) {
      const std::int64_t s = src_off + i, d = dst_off + i;
      const auto bit = static_cast<std::uint8_t>(1u << (d & 7));
      if ((src[s >> 3] >> (s & 7)) & 1) dst[d >> 3] |= bit; else dst[d >> 3] &= static_cast<std::uint8_t>(~bit);
    }
    return;
  }
  for (std::int64_t i = 0; i < len; ++i) {
    const std::int64_t s = src_off + i, d = dst_off + i;
    const auto bit = static_cast<std::uint8_t>(1u << (d & 7));
    if ((src[s >> 3] >> (s & 7)) & 1) dst[d >> 3] |= bit; else dst[d >> 3] &= static_cast<std::uint8_t>(~bit);
  }
}

Chunk bool_chunk(std::int64_t length, std::vector<std::uint8_t>&& value_bits, std::vector<std::uint8_t>&& valid_bits,
                 std::int64_t nulls) {
  auto b = std::make_unique<OwnedBuffers>();
  // The validity bitmap is stored only when some row is missing.
  b->buffers.push_back(nulls > 0 ? b->hold(std::move(valid_bits)) : nullptr);
  b->buffers.push_back(b->hold(std::move(value_bits)));
  return make_owned_chunk(length, nulls, std::move(b));
}

// Every row is missing and there are no buffers, so the array's buffers point at kNoBuffers.
Chunk null_chunk(std::int64_t length) { return make_owned_chunk(length, length, std::make_unique<OwnedBuffers>()); }

}  // namespace detail

namespace {

struct ArrayDeleter {
  void operator()(ArrowArray* a) const noexcept {
    // Release is called only if it is still set, and then the heap copy is freed.
    if (a->release != nullptr) a->release(a);
    delete a;
  }
};

// The exact null count of an adopted array: as given, or counted from the bitmap when the
// producer left it unknown (-1). Arrays that fail the import checks get 0 here.
std::int64_t initial_null_count(const ArrowArray& a) noexcept {
  if (a.null_count >= 0) return a.null_count;
  if (a.length <= 0 || a.offset < 0 || a.length > std::numeric_limits<std::int64_t>::max() - a.offset) return 0;
  if (a.n_buffers < 1 || a.buffers == nullptr || a.buffers[0] == nullptr) return 0;
  // The null count is the length minus the set validity bits within the array's window.
  return a.length - detail::count_set_bits(static_cast<const std::uint8_t*>(a.buffers[0]), a.offset, a.length);
}

}  // namespace

Chunk Chunk::adopt(ArrowArray moved) {
  ArrowArray* heap = nullptr;
  try {
    heap = new ArrowArray(moved);
  } catch (...) {
    // If the heap copy cannot be allocated, the array is released here so its buffers are not
    // leaked, and the exception is rethrown.
    if (moved.release != nullptr) moved.release(&moved);
    throw;
  }
  Chunk c;
  c.arr_ = std::shared_ptr<ArrowArray>(heap, ArrayDeleter{});
  // The null count is settled once at adoption, which resolves a producer's -1.
  c.null_count_ = initial_null_count(*heap);
  return c;
}

Validity Chunk::validity() const noexcept {
  // With no missing rows, an empty Validity is returned even when a bitmap is present.
  if (null_count_ == 0 || arr_->n_buffers < 1 || arr_->buffers == nullptr || arr_->buffers[0] == nullptr) return {};
  return Validity{static_cast<const std::uint8_t*>(arr_->buffers[0]), arr_->offset};
}

}  // namespace qel::frame
