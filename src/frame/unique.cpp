// Distinct values in order of first appearance, and equality masks of String columns.
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>

#include <tsl/robin_set.h>

#include "frame/column.hpp"
#include "frame/hash.hpp"
#include "frame/internal.hpp"
#include "frame/visit_type.hpp"

namespace qel::frame {

namespace {

// 128-bit types are keyed by their full value; every other type, floats included, fits in a 64-bit
// key.
template <class T>
using KeyOf = std::conditional_t<(sizeof(T) > 8), i128, std::uint64_t>;

// The key of a value: the integer itself, or for floats the bits of a canonical value, so that
// -0.0 equals 0.0 and every NaN equals every other NaN.
template <class T>
KeyOf<T> key_of(T v) noexcept {
  // Float32 values widen to double first, so one key type serves both float widths; d == 0.0 also
  // holds for -0.0, so both zeros store the bits of positive zero.
  if constexpr (std::is_floating_point_v<T>) {
    double d = static_cast<double>(v);
    if (d == 0.0) d = 0.0;
    if (std::isnan(d)) d = std::numeric_limits<double>::quiet_NaN();
    return std::bit_cast<std::uint64_t>(d);
  } else if constexpr (sizeof(T) > 8) {
    return v;
  } else {
    return static_cast<std::uint64_t>(v);
  }
}

// Output keeps first-appearance order: a value is appended only when its key is new, and the first
// missing value is appended once as a placeholder T{} marked invalid.
template <class T>
Column unique_primitive(const Column& col) {
  using K = KeyOf<T>;
  using H = std::conditional_t<(sizeof(T) > 8), Hash128, Hash64>;
  tsl::robin_set<K, H> seen;
  std::vector<T> values;
  std::vector<std::uint8_t> bits;
  std::int64_t nulls = 0;
  detail::for_each_fixed<T>(
      col,
      [&](T v) {
        if (seen.insert(key_of(v)).second) {
          detail::validity_push(bits, nulls, values.size(), true);
          values.push_back(v);
        }
      },
      [&] {
        // validity_push increments nulls, so this runs for the first missing value only; until
        // then the bitmap stays empty and primitive_chunk writes no validity buffer.
        if (nulls == 0) {
          detail::validity_push(bits, nulls, values.size(), false);
          values.push_back(T{});
        }
      });
  return Column(col.name(), col.dtype(), {detail::primitive_chunk(std::move(values), std::move(bits), nulls)});
}

Column unique_boolean(const Column& col) {
  BooleanBuilder out(3);
  bool seen_true = false, seen_false = false, seen_null = false;
  // At most three entries come out, true, false and one null, in the order first met; with no
  // missing values the walk ends once both booleans are seen, e.g. after row two of [true, false,
  // true, ...].
  const bool has_nulls = col.null_count() > 0;
  // The walk stops once every value the column can hold has been seen.
  const auto open = [&] { return !(seen_true && seen_false && (seen_null || !has_nulls)); };
  detail::for_each_bit(
      col,
      [&](bool v) {
        bool& seen = v ? seen_true : seen_false;
        if (!seen) {
          seen = true;
          out.append(v);
        }
        return open();
      },
      [&] {
        if (!seen_null) {
          seen_null = true;
          out.append_null();
        }
        return open();
      });
  return std::move(out).finish(col.name());
}

// Multiply-fold hash of a text (the construction of wyhash): short texts cost two loads and two
// 64x64->128 multiplications.
inline std::uint64_t fold(std::uint64_t a, std::uint64_t b) noexcept {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

inline std::uint64_t load64(const char* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline std::uint64_t load32(const char* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

struct StrHash {
  std::size_t operator()(std::string_view s) const noexcept {
    constexpr std::uint64_t k0 = 0xa0761d6478bd642fULL, k1 = 0xe7037ed1a0b428dbULL, k2 = 0x8ebc6af09c88c6e3ULL;
    const char* p = s.data();
    const std::size_t n = s.size();
    std::uint64_t seed = k0 ^ n;
    std::uint64_t a = 0, b = 0;
    // For 4 to 16 bytes, q is 0 below 8 bytes and 4 from 8 on, so the four overlapping 32-bit
    // loads cover every byte: for 12 bytes they read offsets 0, 4, 8 and 4.
    if (n <= 16) {
      if (n >= 4) {
        const std::size_t q = (n >> 3) << 2;
        a = (load32(p) << 32) | load32(p + q);
        b = (load32(p + n - 4) << 32) | load32(p + n - 4 - q);
      } else if (n > 0) {
        const auto u = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])); };
        a = (u(0) << 16) | (u(n >> 1) << 8) | u(n - 1);
      }
    } else {
      std::size_t i = n;
      // Whole 16-byte blocks fold into seed while more than 16 bytes remain; a and b then read the
      // text's last 16 bytes, so 20 bytes fold bytes 0 to 15 and read 4 to 19.
      while (i > 16) {
        seed = fold(load64(p) ^ k1, load64(p + 8) ^ seed);
        p += 16;
        i -= 16;
      }
      a = load64(p + i - 16);
      b = load64(p + i - 8);
    }
    return static_cast<std::size_t>(fold(k1 ^ n, fold(a ^ k1, b ^ seed) ^ k2));
  }
};

// Keys are views into the column's own buffers: only the distinct texts are copied, into the
// result.
Column unique_string(const Column& col) {
  // The last template argument stores each hash beside its key, so growing the set does not rehash
  // the texts.
  tsl::robin_set<std::string_view, StrHash, std::equal_to<std::string_view>, std::allocator<std::string_view>, true> seen;
  StringBuilder out;
  bool seen_null = false;
  std::string_view prev;
  bool have_prev = false;
  for (const Chunk& c : col.chunks()) {
    if (c.length() == 0) continue;
    const StrChunk s = detail::str_chunk(c);
    for (std::int64_t i = 0; i < s.length; ++i) {
      if (!s.validity.valid(i)) {
        if (!seen_null) {
          seen_null = true;
          out.append_null();
        }
        continue;
      }
      // Sorted or clustered columns repeat the previous text most of the time.
      const std::string_view v = s.value(i);
      // A text equal to the previous present one is skipped without hashing; prev changes only on
      // present values, so missing values between repeats keep the run.
      if (have_prev && v == prev) continue;
      if (seen.insert(v).second) out.append(v);
      prev = v;
      have_prev = true;
    }
  }
  return std::move(out).finish(col.name());
}

}  // namespace

// Dispatches on the tag's element type: void is refused with an InvalidOperation naming the long
// type name, string views and booleans have their own walks, and every other type takes the
// fixed-width path.
Result<Column> unique(const Column& col) {
  return visit_type(col.dtype().id, [&](auto tag) -> Result<Column> {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_void_v<T>)
      return fail(Error::invalid("unique values are not supported for dtype " + col.dtype().long_name()));
    else if constexpr (std::is_same_v<T, std::string_view>) return unique_string(col);
    else if constexpr (std::is_same_v<T, bool>) return unique_boolean(col);
    else return unique_primitive<T>(col);
  });
}

Column equal_mask(const StringView& col, std::string_view value) {
  const std::int64_t n = col.length();
  const auto nbytes = static_cast<std::size_t>((n + 7) / 8);
  std::vector<std::uint8_t> eq(nbytes, 0);
  std::vector<std::uint8_t> valid;
  // The validity bitmap exists only when the column has missing values; each chunk's bits are
  // copied in at its starting row, and missing rows also stay 0 in eq.
  if (col.null_count() > 0) valid.assign(nbytes, 0);
  std::int64_t row = 0;
  for (const StrChunk& c : col.chunks()) {
    if (!valid.empty()) detail::copy_bits(c.validity.bits, c.validity.offset, valid.data(), row, c.length);
    for (std::int64_t i = 0; i < c.length; ++i) {
      if (c.validity.valid(i) && c.value(i) == value) {
        // Rows count across chunks: with chunks of 3 and 5 rows, row 2 of the second chunk is r =
        // 5, bit 5 of byte 0.
        const std::int64_t r = row + i;
        eq[static_cast<std::size_t>(r >> 3)] |= static_cast<std::uint8_t>(1u << (r & 7));
      }
    }
    row += c.length;
  }
  Chunk chunk = detail::bool_chunk(n, std::move(eq), std::move(valid), col.null_count());
  return Column(std::string(col.name()), DType::of(TypeId::Boolean), {std::move(chunk)});
}

}  // namespace qel::frame
