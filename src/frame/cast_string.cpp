// Casts to String: the text of every value, missing rows stay missing. The result is one
// Utf8View chunk.
//
// Texts:
// - integers (Int128 too): decimal, a leading '-' for negative values;
// - Boolean: "true" / "false";
// - floats: the shortest digits that read back to the same value, laid out in fixed notation
//   with at least one decimal ("1.0", "2.5", "0.00001", "123456789.125") when
//   1e-5 <= |x| < 1e16 (Float32: 1e-6 <= |x| < 1e13), otherwise in scientific notation with an
//   unpadded exponent ("1e+20", "1.5e+16", "1e-7"); zero is "0.0" / "-0.0", and NaN, infinities
//   are "NaN", "inf", "-inf";
// - Categorical and Enum: the category name, each chunk decoded with its own dictionary (the
//   dictionaries of different chunks need not agree); a key outside its dictionary is an error;
// - Null: every row missing.
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "frame/column.hpp"
#include "frame/internal.hpp"
#include "frame/visit_type.hpp"

namespace qel::frame::detail {

namespace {

// The magnitude is computed in unsigned 128-bit so that negating the most negative i128 cannot
// overflow.
__extension__ typedef unsigned __int128 u128;

// Length and offset overflow is tested as length > kMaxI64 - offset, which avoids computing the
// overflowing sum.
constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

Error bad_array(std::string_view name, std::size_t chunk, std::string_view what) {
  return Error::compute("invalid Arrow array in series `" + std::string(name) + "` (chunk " + std::to_string(chunk) +
                        "): " + std::string(what));
}

// Decimal text of a 128-bit integer, written backwards from the end of `buf`.
std::string_view i128_text(i128 v, char (&buf)[48]) {
  const bool neg = v < 0;
  // 0 - v in unsigned arithmetic wraps to |v|, and this also holds for the minimum value. For
  // example, -5 gives 5.
  u128 u = neg ? static_cast<u128>(0) - static_cast<u128>(v) : static_cast<u128>(v);
  char* p = buf + sizeof(buf);
  // A do-while loop makes zero still produce "0".
  do {
    *--p = static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  } while (u != 0);
  if (neg) *--p = '-';
  // The returned view points into buf, so it is valid only while the caller's buffer lives.
  return {p, static_cast<std::size_t>(buf + sizeof(buf) - p)};
}

template <class F>
std::string_view float_text(F x, char (&buf)[64]) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  // Zero is handled before to_chars, so the digit extraction below always sees a nonzero finite
  // value.
  if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
  // Shortest round-trip digits and the decimal exponent, from the scientific form d.ddde±XX.
  char sci[48];
  // Scientific to_chars without a precision gives the shortest round-trip digits. For example,
  // 123.5 gives "1.235e+02". The sign is dropped by std::abs and written back later.
  const auto r = std::to_chars(sci, sci + sizeof(sci), std::abs(x), std::chars_format::scientific);
  const std::string_view s(sci, static_cast<std::size_t>(r.ptr - sci));
  const std::size_t e_pos = s.find('e');
  char digits[32];
  std::size_t nd = 0;
  // The mantissa digits are gathered without the point. For example, "1.235" becomes "1235" with
  // nd = 4.
  for (std::size_t i = 0; i < e_pos; ++i)
    if (s[i] != '.') digits[nd++] = s[i];
  int exp10 = 0;
  // A '+' is skipped because from_chars does not accept it, while '-' is left for from_chars to
  // parse. "e+02" gives 2 and "e-07" gives -7.
  std::from_chars(s.data() + e_pos + (s[e_pos + 1] == '+' ? 2 : 1), s.data() + s.size(), exp10);

  const F a = std::abs(x);
  const bool fixed = std::is_same_v<F, float> ? (a >= 1e-6f && a < 1e13f) : (a >= 1e-5 && a < 1e16);
  char* p = buf;
  if (x < 0) *p++ = '-';
  if (fixed) {
    // With a non-negative exponent, the integer part has exp10 + 1 digits, padded with '0' when
    // the digits run out. For example, 1.5e+03 (digits "15") gives "1500.0", and 1.235e+02 gives
    // "123.5".
    if (exp10 >= 0) {
      const auto int_digits = static_cast<std::size_t>(exp10) + 1;
      for (std::size_t i = 0; i < int_digits; ++i) *p++ = i < nd ? digits[i] : '0';
      *p++ = '.';
      // Digits left over after the integer part form the fraction. Otherwise ".0" keeps at least
      // one decimal.
      if (nd > int_digits) {
        for (std::size_t i = int_digits; i < nd; ++i) *p++ = digits[i];
      } else {
        *p++ = '0';
      }
    } else {
      *p++ = '0';
      *p++ = '.';
      // A negative exponent writes -exp10 - 1 zeros after "0.". For example, 1e-05 gives
      // "0.00001", and 2.5e-03 gives "0.0025".
      for (int i = 0; i < -exp10 - 1; ++i) *p++ = '0';
      for (std::size_t i = 0; i < nd; ++i) *p++ = digits[i];
    }
  } else {
    *p++ = digits[0];
    // The point is written only when there is more than one digit, so 1e20 gives "1e+20" and
    // 1.5e16 gives "1.5e+16".
    if (nd > 1) {
      *p++ = '.';
      for (std::size_t i = 1; i < nd; ++i) *p++ = digits[i];
    }
    *p++ = 'e';
    *p++ = exp10 < 0 ? '-' : '+';
    // The exponent's absolute value is written without padding, after the sign chosen just above.
    p = std::to_chars(p, buf + sizeof(buf), exp10 < 0 ? -exp10 : exp10).ptr;
  }
  return {buf, static_cast<std::size_t>(p - buf)};
}

template <class T>
std::string_view value_text(T v, char (&buf)[64]) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<T>) {
    return float_text(v, buf);
  } else if constexpr (std::is_same_v<T, i128>) {
    // The 128-bit text is built in its own buffer and copied into the caller's. At most 39 digits
    // and a sign are written, which fits both buffers.
    char b[48];
    const std::string_view t = i128_text(v, b);
    std::memcpy(buf, t.data(), t.size());
    return {buf, t.size()};
  } else {
    // All other integers are written in plain decimal with to_chars, with '-' for negative values.
    const auto r = std::to_chars(buf, buf + sizeof(buf), v);
    return {buf, static_cast<std::size_t>(r.ptr - buf)};
  }
}

template <class T>
Column primitive_to_string(const Column& col) {
  StringBuilder out(static_cast<std::size_t>(col.length()));
  // One text buffer is reused for every row. This works because StringBuilder::append copies the
  // text into its views or data blocks before the next row is written.
  char buf[64];
  detail::for_each_fixed<T>(
      col, [&](T v) { out.append(value_text(v, buf)); }, [&] { out.append_null(); });
  return std::move(out).finish(col.name());
}

Column boolean_to_string(const Column& col) {
  StringBuilder out(static_cast<std::size_t>(col.length()));
  detail::for_each_bit(
      col,
      [&](bool bit) {
        out.append(bit ? "true" : "false");
        return true;
      },
      [&] {
        out.append_null();
        return true;
      });
  return std::move(out).finish(col.name());
}

Column null_to_string(const Column& col) {
  StringBuilder out(static_cast<std::size_t>(col.length()));
  // Every row is appended as missing, but the column length is kept.
  for (std::int64_t i = 0; i < col.length(); ++i) out.append_null();
  return std::move(out).finish(col.name());
}

// The categories of one chunk's dictionary, checked against its buffers: a missing entry is
// nothing.
Result<std::vector<std::optional<std::string_view>>> read_dictionary(const ArrowArray* d, std::string_view dict_format,
                                                                     std::string_view name, std::size_t k) {
  if (d == nullptr) return fail(bad_array(name, k, "missing dictionary"));
  // The offset plus length must fit int64 before any buffer is indexed with them.
  if (d->length < 0 || d->offset < 0 || d->length > kMaxI64 - d->offset)
    return fail(bad_array(name, k, "dictionary with a negative or overflowing length or offset"));
  // The view layout ("vu") needs validity, views, any number of data buffers and a trailing sizes
  // buffer, so at least 3 buffers. The offsets layout needs exactly 3.
  const bool view_layout = dict_format == "vu";
  if (d->buffers == nullptr || (view_layout ? d->n_buffers < 3 : d->n_buffers != 3))
    return fail(bad_array(name, k, "dictionary with too few buffers"));
  std::vector<std::optional<std::string_view>> out;
  // An empty dictionary returns before any buffer is read. Every key of such a chunk then fails
  // the range check in decode_chunk.
  if (d->length == 0) return out;
  if (d->buffers[1] == nullptr) return fail(bad_array(name, k, "dictionary without values"));
  // Buffer 0 is read whenever the null count is nonzero, including -1. Only a positive count makes
  // its absence an error.
  const auto* valid_bits = d->null_count != 0 ? static_cast<const std::uint8_t*>(d->buffers[0]) : nullptr;
  if (d->null_count > 0 && valid_bits == nullptr) return fail(bad_array(name, k, "dictionary without validity bitmap"));
  const Validity valid{valid_bits, d->offset};
  out.reserve(static_cast<std::size_t>(d->length));

  if (view_layout) {
    // The data buffers sit between the views (buffer 1) and the sizes (the last buffer).
    const std::int64_t n_data = d->n_buffers - 3;
    const auto* sizes = static_cast<const std::uint8_t*>(d->buffers[d->n_buffers - 1]);
    if (n_data > 0 && sizes == nullptr) return fail(bad_array(name, k, "dictionary without buffer sizes"));
    for (std::int64_t j = 0; j < n_data; ++j)
      if (d->buffers[2 + j] == nullptr) return fail(bad_array(name, k, "dictionary with a missing data buffer"));
    // The views start 16 * offset bytes into buffer 1.
    const auto* views = static_cast<const std::uint8_t*>(d->buffers[1]) + 16 * d->offset;
    for (std::int64_t i = 0; i < d->length; ++i) {
      if (!valid.valid(i)) {
        out.emplace_back();
        continue;
      }
      const std::uint8_t* v = views + 16 * i;
      std::int32_t len;
      std::memcpy(&len, v, 4);
      if (len < 0) return fail(bad_array(name, k, "negative text length in the dictionary"));
      // Short texts are views into the dictionary's own view bytes, so they live as long as the
      // dictionary array does.
      if (len <= 12) {
        out.emplace_back(std::string_view(reinterpret_cast<const char*>(v + 4), static_cast<std::size_t>(len)));
        continue;
      }
      std::int32_t idx, off;
      std::memcpy(&idx, v + 8, 4);
      std::memcpy(&off, v + 12, 4);
      std::int64_t size = 0;
      // The size is read only for an index inside the data buffers. The text must then end within
      // that buffer: with size 25, an offset of 10 and a length of 20 is rejected.
      if (idx >= 0 && idx < n_data) std::memcpy(&size, sizes + 8 * idx, 8);
      if (idx < 0 || idx >= n_data || off < 0 || static_cast<std::int64_t>(off) + len > size)
        return fail(bad_array(name, k, "dictionary text view outside the data buffers"));
      const auto* data = static_cast<const std::uint8_t*>(d->buffers[2 + idx]);
      out.emplace_back(std::string_view(reinterpret_cast<const char*>(data + off), static_cast<std::size_t>(len)));
    }
    return out;
  }

  // Offsets layout: int32 ("u") or int64 ("U") offsets into one data buffer.
  const auto* offsets = static_cast<const std::uint8_t*>(d->buffers[1]);
  const auto* data = static_cast<const char*>(d->buffers[2]);
  // "U" means int64 offsets; any other format here uses int32 offsets.
  const bool wide = dict_format == "U";
  auto offset_at = [&](std::int64_t i) -> std::int64_t {
    if (wide) {
      std::int64_t o;
      std::memcpy(&o, offsets + 8 * i, 8);
      return o;
    }
    std::int32_t o;
    std::memcpy(&o, offsets + 4 * i, 4);
    return o;
  };
  // Entry i spans the offsets at d->offset + i and d->offset + i + 1. The first offset is checked
  // once, and each later one must not decrease.
  std::int64_t lo = offset_at(d->offset);
  if (lo < 0) return fail(bad_array(name, k, "negative offset in the dictionary"));
  for (std::int64_t i = 0; i < d->length; ++i) {
    const std::int64_t hi = offset_at(d->offset + i + 1);
    if (hi < lo) return fail(bad_array(name, k, "decreasing offsets in the dictionary"));
    // A data buffer is required only once some entry is non-empty.
    if (hi > lo && data == nullptr) return fail(bad_array(name, k, "dictionary without a data buffer"));
    if (!valid.valid(i)) out.emplace_back();
    else out.emplace_back(hi == lo ? std::string_view() : std::string_view(data + lo, static_cast<std::size_t>(hi - lo)));
    lo = hi;
  }
  return out;
}

template <class K>
Status decode_chunk(const Chunk& c, std::string_view dict_format, std::string_view name, std::size_t k,
                    StringBuilder& out) {
  const ArrowArray& a = c.array();
  QEL_ASSIGN_OR_RETURN(const auto dict, read_dictionary(a.dictionary, dict_format, name, k));
  const Validity valid = c.validity();
  // The keys start offset whole keys into buffer 1.
  const auto* keys = static_cast<const std::uint8_t*>(a.buffers[1]) + a.offset * static_cast<std::int64_t>(sizeof(K));
  const auto n_dict = static_cast<std::int64_t>(dict.size());
  for (std::int64_t i = 0; i < a.length; ++i) {
    if (!valid.valid(i)) {
      out.append_null();
      continue;
    }
    K key;
    std::memcpy(&key, keys + i * static_cast<std::int64_t>(sizeof(K)), sizeof(K));
    bool in_dict;
    // Signed keys must be non-negative. Unsigned keys are compared as uint64. For example, with 3
    // categories, keys 3 and -1 both fail.
    if constexpr (std::is_signed_v<K>) in_dict = key >= 0 && static_cast<std::int64_t>(key) < n_dict;
    else in_dict = static_cast<std::uint64_t>(key) < static_cast<std::uint64_t>(n_dict);
    if (!in_dict)
      return fail(bad_array(name, k, "dictionary key " + std::to_string(key) + " outside a dictionary of " +
                                         std::to_string(n_dict) + " categories"));
    const auto& v = dict[static_cast<std::size_t>(key)];
    // A key that points at a missing dictionary entry gives a missing row.
    if (v) out.append(*v); else out.append_null();
  }
  return {};
}

Result<Column> categorical_to_string(const Column& col) {
  const std::string& key = col.dtype().format;
  const std::string& dict_format = col.dtype().dict_format;
  if (dict_format != "vu" && dict_format != "u" && dict_format != "U")
    return fail(Error::compute("categorical series `" + col.name() + "` has an unreadable dictionary"));
  StringBuilder out(static_cast<std::size_t>(col.length()));
  for (std::size_t k = 0; k < col.chunks().size(); ++k) {
    const Chunk& c = col.chunks()[k];
    const ArrowArray& a = c.array();
    if (a.length < 0 || a.offset < 0 || a.length > kMaxI64 - a.offset)
      return fail(bad_array(col.name(), k, "negative or overflowing length or offset"));
    // Empty chunks are skipped before the buffer checks, so they may have no buffers at all.
    if (a.length == 0) continue;
    if (a.n_buffers != 2 || a.buffers == nullptr || a.buffers[1] == nullptr)
      return fail(bad_array(col.name(), k, "a dictionary-encoded array needs 2 buffers"));
    // A negative null count passes this test. Only a count above the length is rejected.
    if (c.null_count() > a.length) return fail(bad_array(col.name(), k, "null count out of range"));
    if (c.null_count() > 0 && a.buffers[0] == nullptr) return fail(bad_array(col.name(), k, "missing validity bitmap"));
    Status s;
    if (key == "C") s = decode_chunk<std::uint8_t>(c, dict_format, col.name(), k, out);
    else if (key == "S") s = decode_chunk<std::uint16_t>(c, dict_format, col.name(), k, out);
    else if (key == "I") s = decode_chunk<std::uint32_t>(c, dict_format, col.name(), k, out);
    else if (key == "L") s = decode_chunk<std::uint64_t>(c, dict_format, col.name(), k, out);
    else if (key == "c") s = decode_chunk<std::int8_t>(c, dict_format, col.name(), k, out);
    else if (key == "s") s = decode_chunk<std::int16_t>(c, dict_format, col.name(), k, out);
    else if (key == "i") s = decode_chunk<std::int32_t>(c, dict_format, col.name(), k, out);
    else if (key == "l") s = decode_chunk<std::int64_t>(c, dict_format, col.name(), k, out);
    else return fail(Error::compute("categorical series `" + col.name() + "` has unreadable keys"));
    // The first chunk that fails ends the whole cast. Rows already appended for earlier chunks are
    // discarded along with the builder.
    if (!s) return fail(std::move(s).error());
  }
  return std::move(out).finish(col.name());
}

}  // namespace

// Nothing for the sources that have no String cast (the caller reports the unsupported cast).
std::optional<Result<Column>> cast_to_string(const Column& col) {
  const TypeId id = col.dtype().id;
  // Null, Categorical and Enum are checked before the physical-type dispatch.
  if (id == TypeId::Null) return null_to_string(col);
  if (id == TypeId::Categorical || id == TypeId::Enum) return categorical_to_string(col);
  return visit_type(id, [&](auto tag) -> std::optional<Result<Column>> {
    using T = typename decltype(tag)::type;
    // An id that visit_type maps to void has no String cast. Returning nothing lets the caller
    // report it as unsupported.
    if constexpr (std::is_void_v<T>) return std::nullopt;
    else if constexpr (std::is_same_v<T, std::string_view>) return Result<Column>(col);
    else if constexpr (std::is_same_v<T, bool>) return boolean_to_string(col);
    else return primitive_to_string<T>(col);
  });
}

}  // namespace qel::frame::detail
