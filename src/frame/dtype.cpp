/*
 * Converts Arrow C data interface schemas into DType values, and converts DType back into a
 * display name, a long name and the format string it is exported as. dtype_from_schema tries
 * dictionary encoding first, then list and struct formats, then parse_plain for the plain,
 * temporal and decimal formats. Anything unrecognised becomes Opaque and keeps its format string.
 * Per-type names live in kNames, which is indexed directly by TypeId; a static_assert keeps the
 * rows in enum order. The detail helpers give each type's physical storage type, its fixed byte
 * width and its export format.
 */
#include "frame/dtype.hpp"

#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

#include "frame/arrow_c.hpp"
#include "frame/internal.hpp"
#include "frame/visit_type.hpp"

namespace qel::frame {

namespace {

// Display suffix for a time unit; the micro unit is written with the Greek letter mu.
std::string_view unit_name(TimeUnit u) noexcept {
  switch (u) {
    case TimeUnit::Second: return "s";
    case TimeUnit::Milli: return "ms";
    case TimeUnit::Micro: return "\xce\xbcs";  // μs, U+03BC
    case TimeUnit::Nano: return "ns";
  }
  // Reached only for a value outside the enumerators.
  return "ns";
}

// The unit letter that follows "ts", "tD" or "tt" in an Arrow format; parse_unit is its inverse.
char unit_char(TimeUnit u) noexcept {
  switch (u) {
    case TimeUnit::Second: return 's';
    case TimeUnit::Milli: return 'm';
    case TimeUnit::Micro: return 'u';
    case TimeUnit::Nano: return 'n';
  }
  return 'n';
}

std::optional<TimeUnit> parse_unit(char c) noexcept {
  switch (c) {
    case 's': return TimeUnit::Second;
    case 'm': return TimeUnit::Milli;
    case 'u': return TimeUnit::Micro;
    case 'n': return TimeUnit::Nano;
    default: return std::nullopt;
  }
}

DType opaque(std::string_view format) {
  DType d = DType::of(TypeId::Opaque);
  d.format = std::string(format);
  return d;
}

DType with_unit(TypeId id, TimeUnit u) {
  DType d = DType::of(id);
  d.unit = u;
  return d;
}

// Whether the schema's metadata (int32 count, then int32-length-prefixed keys and values) holds
// the key. Implausible lengths end the scan.
bool metadata_has_key(const char* md, std::string_view key) noexcept {
  // No metadata means no key.
  if (md == nullptr) return false;
  constexpr std::int32_t kMaxLen = 1 << 30;
  std::int32_t n = 0;
  // memcpy reads the int32 without needing alignment, in native byte order.
  std::memcpy(&n, md, 4);
  // A negative count or one above 2^20 is treated as corrupt, and the key is reported absent.
  if (n < 0 || n > (1 << 20)) return false;
  const char* p = md + 4;
  for (std::int32_t i = 0; i < n; ++i) {
    std::int32_t klen = 0;
    std::memcpy(&klen, p, 4);
    if (klen < 0 || klen > kMaxLen) return false;
    const std::string_view k(p + 4, static_cast<std::size_t>(klen));
    // Skips the 4-byte length and the key bytes: key "ab" has klen 2 and advances p by 6.
    p += 4 + klen;
    std::int32_t vlen = 0;
    std::memcpy(&vlen, p, 4);
    if (vlen < 0 || vlen > kMaxLen) return false;
    p += 4 + vlen;
    // The value is skipped before comparing, so a miss continues at the next key.
    if (k == key) return true;
  }
  return false;
}

// The whole text must be consumed: "12x" and "" give nullopt. A value out of int range also fails
// through ec.
std::optional<int> parse_int(std::string_view s) noexcept {
  int v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// "d:P,S" or "d:P,S,BITS" (only 128-bit decimals are Polars' Decimal).
std::optional<DType> parse_decimal(std::string_view f) {
  // Drops "d:". For "d:10,2", rest becomes "10,2", giving precision 10. Since c2 is npos, the
  // scale is read from all of "2".
  std::string_view rest = f.substr(2);
  const auto c1 = rest.find(',');
  if (c1 == std::string_view::npos) return std::nullopt;
  const auto p = parse_int(rest.substr(0, c1));
  rest = rest.substr(c1 + 1);
  const auto c2 = rest.find(',');
  const auto s = parse_int(rest.substr(0, c2));
  if (!p || !s) return std::nullopt;
  if (c2 != std::string_view::npos) {
    const auto bits = parse_int(rest.substr(c2 + 1));
    // A third field is accepted only when it is 128: "d:38,10,128" parses and "d:38,10,256" does
    // not.
    if (!bits || *bits != 128) return std::nullopt;
  }
  DType d = DType::of(TypeId::Decimal);
  d.precision = *p;
  d.scale = *s;
  return d;
}

std::optional<DType> parse_plain(std::string_view f) {
  // Lower-case integer letters are signed and upper-case are unsigned. 'u'/'U' (utf8 and large
  // utf8) both map to String, and 'z'/'Z' to Binary.
  if (f.size() == 1) {
    switch (f[0]) {
      case 'n': return DType::of(TypeId::Null);
      case 'b': return DType::of(TypeId::Boolean);
      case 'c': return DType::of(TypeId::Int8);
      case 's': return DType::of(TypeId::Int16);
      case 'i': return DType::of(TypeId::Int32);
      case 'l': return DType::of(TypeId::Int64);
      case 'C': return DType::of(TypeId::UInt8);
      case 'S': return DType::of(TypeId::UInt16);
      case 'I': return DType::of(TypeId::UInt32);
      case 'L': return DType::of(TypeId::UInt64);
      case 'f': return DType::of(TypeId::Float32);
      case 'g': return DType::of(TypeId::Float64);
      case 'u':
      case 'U': return DType::of(TypeId::String);
      case 'z':
      case 'Z': return DType::of(TypeId::Binary);
      default: return std::nullopt;
    }
  }
  if (f == "vu") return DType::of(TypeId::String);
  if (f == "vz") return DType::of(TypeId::Binary);
  if (f == "_pli128") return DType::of(TypeId::Int128);
  if (f == "tdD") return DType::of(TypeId::Date);
  if (f.size() == 3 && f[0] == 't' && f[1] == 't') {
    if (const auto u = parse_unit(f[2])) return with_unit(TypeId::Time, *u);
    return std::nullopt;
  }
  if (f.size() == 3 && f[0] == 't' && f[1] == 'D') {
    if (const auto u = parse_unit(f[2])) return with_unit(TypeId::Duration, *u);
    return std::nullopt;
  }
  // The unit may be followed by ':' and a time zone: "tsn:UTC" gives tz "UTC", while "tsu" and
  // "tsu:" give an empty tz. Any other fourth character is rejected.
  if (f.size() >= 3 && f[0] == 't' && f[1] == 's') {
    const auto u = parse_unit(f[2]);
    if (!u) return std::nullopt;
    DType d = with_unit(TypeId::Datetime, *u);
    if (f.size() > 3) {
      if (f[3] != ':') return std::nullopt;
      d.tz = std::string(f.substr(4));
    }
    return d;
  }
  if (f.size() > 2 && f.substr(0, 2) == "d:") return parse_decimal(f);
  return std::nullopt;
}

// Dictionary keys must be one of the eight integer formats.
bool is_dictionary_key(std::string_view f) noexcept {
  return f.size() == 1 && std::string_view("cCsSiIlL").find(f[0]) != std::string_view::npos;
}

// The names of each type: short (messages), long (debug), and the Arrow format this engine
// writes for it (empty: not exported). Parametrised types complete theirs from the parameters.
struct Names {
  TypeId id;
  std::string_view display, long_name, format;
};

// Row i must describe TypeId i, because names_of indexes the table directly.
constexpr Names kNames[] = {
    {TypeId::Null, "null", "Null", "n"},
    {TypeId::Boolean, "bool", "Boolean", "b"},
    {TypeId::Int8, "i8", "Int8", "c"},
    {TypeId::Int16, "i16", "Int16", "s"},
    {TypeId::Int32, "i32", "Int32", "i"},
    {TypeId::Int64, "i64", "Int64", "l"},
    {TypeId::Int128, "i128", "Int128", "_pli128"},
    {TypeId::UInt8, "u8", "UInt8", "C"},
    {TypeId::UInt16, "u16", "UInt16", "S"},
    {TypeId::UInt32, "u32", "UInt32", "I"},
    {TypeId::UInt64, "u64", "UInt64", "L"},
    {TypeId::Float32, "f32", "Float32", "f"},
    {TypeId::Float64, "f64", "Float64", "g"},
    {TypeId::String, "str", "String", "vu"},
    {TypeId::Binary, "binary", "Binary", ""},
    {TypeId::Date, "date", "Date", "tdD"},
    {TypeId::Datetime, "datetime", "Datetime", "ts"},
    {TypeId::Duration, "duration", "Duration", "tD"},
    {TypeId::Time, "time", "Time", "tt"},
    {TypeId::Categorical, "cat", "Categorical", ""},
    {TypeId::Enum, "enum", "Enum", ""},
    {TypeId::Decimal, "decimal", "Decimal", "d:"},
    {TypeId::List, "list", "List", ""},
    {TypeId::Struct, "struct", "Struct", ""},
    {TypeId::Opaque, "unknown", "Unknown", ""},
};

// Also requires Opaque to be the last TypeId, so the table covers every id.
constexpr bool names_in_order() {
  for (std::size_t i = 0; i < std::size(kNames); ++i)
    if (static_cast<std::size_t>(kNames[i].id) != i) return false;
  return std::size(kNames) == static_cast<std::size_t>(TypeId::Opaque) + 1;
}
static_assert(names_in_order(), "one row per type, in the order of TypeId");

const Names& names_of(TypeId id) noexcept {
  const auto i = static_cast<std::size_t>(id);
  // An id outside the table falls back to the Opaque row.
  return i < std::size(kNames) ? kNames[i] : kNames[static_cast<std::size_t>(TypeId::Opaque)];
}

}  // namespace

DType dtype_from_schema(const ArrowSchema& schema) {
  // A missing format is read as empty and ends up as opaque("").
  const std::string_view f = schema.format != nullptr ? std::string_view(schema.format) : std::string_view();

  if (schema.dictionary != nullptr) {
    const ArrowSchema& dict = *schema.dictionary;
    const std::string_view vf = dict.format != nullptr ? std::string_view(dict.format) : std::string_view();
    // Only integer keys with String values (utf8, large utf8 or view) are Categorical or Enum;
    // other dictionaries are Opaque under the key's format.
    if (!is_dictionary_key(f) || (vf != "vu" && vf != "u" && vf != "U")) return opaque(f);
    TypeId id = (schema.flags & ARROW_FLAG_DICTIONARY_ORDERED) != 0 ? TypeId::Enum : TypeId::Categorical;
    // Polars metadata overrides the ordered flag, and the Enum key wins when both keys are
    // present.
    if (metadata_has_key(schema.metadata, "_PL_ENUM_VALUES2")) id = TypeId::Enum;
    else if (metadata_has_key(schema.metadata, "_PL_CATEGORICAL2")) id = TypeId::Categorical;
    DType d = DType::of(id);
    d.format = std::string(f);
    d.dict_format = std::string(vf);
    return d;
  }

  // "+l", "+L" and the fixed-size "+w:N" all become List. Exactly one non-null child is required;
  // its type is converted recursively.
  if (f == "+l" || f == "+L" || (f.size() > 3 && f.substr(0, 3) == "+w:")) {
    if (schema.n_children != 1 || schema.children == nullptr || schema.children[0] == nullptr) return opaque(f);
    DType d = DType::of(TypeId::List);
    d.inner = std::make_shared<const DType>(dtype_from_schema(*schema.children[0]));
    return d;
  }
  if (f == "+s") {
    DType d = DType::of(TypeId::Struct);
    // A negative child count is clamped to 0.
    d.n_fields = schema.n_children > 0 ? schema.n_children : 0;
    return d;
  }
  if (auto d = parse_plain(f)) return std::move(*d);
  return opaque(f);
}

// Examples: Datetime with micro unit and tz "UTC" gives "datetime[μs, UTC]"; Decimal(10,2) gives
// "decimal[10,2]". Time has no unit in its name.
std::string DType::display_name() const {
  const std::string_view name = names_of(id).display;
  switch (id) {
    case TypeId::Datetime: {
      std::string s(name);
      s += '[';
      s += unit_name(unit);
      if (!tz.empty()) {
        s += ", ";
        s += tz;
      }
      s += ']';
      return s;
    }
    case TypeId::Duration: return std::string(name) + "[" + std::string(unit_name(unit)) + "]";
    case TypeId::Decimal: return std::string(name) + "[" + std::to_string(precision) + "," + std::to_string(scale) + "]";
    case TypeId::List: return std::string(name) + "[" + (inner ? inner->display_name() : std::string("unknown")) + "]";
    case TypeId::Struct: return std::string(name) + "[" + std::to_string(n_fields) + "]";
    default: return std::string(name);
  }
}

std::string DType::long_name() const { return std::string(names_of(id).long_name); }

bool DType::is_integer() const noexcept { return is_signed_integer() || is_unsigned_integer(); }

bool DType::is_signed_integer() const noexcept {
  return visit_type(id, [](auto tag) {
    using T = typename decltype(tag)::type;
    return kIsInteger<T> && (std::is_same_v<T, i128> || std::is_signed_v<T>);
  });
}

bool DType::is_unsigned_integer() const noexcept {
  return visit_type(id, [](auto tag) {
    using T = typename decltype(tag)::type;
    return kIsInteger<T> && std::is_unsigned_v<T>;
  });
}

bool DType::is_float() const noexcept { return id == TypeId::Float32 || id == TypeId::Float64; }

// Parameters are compared only for the types that carry them. Categorical and Enum compare equal
// regardless of their key and value formats. Two Lists without an inner type are equal.
bool operator==(const DType& a, const DType& b) noexcept {
  if (a.id != b.id) return false;
  switch (a.id) {
    case TypeId::Datetime: return a.unit == b.unit && a.tz == b.tz;
    case TypeId::Duration:
    case TypeId::Time: return a.unit == b.unit;
    case TypeId::Decimal: return a.precision == b.precision && a.scale == b.scale;
    case TypeId::List:
      if (!a.inner || !b.inner) return !a.inner && !b.inner;
      return *a.inner == *b.inner;
    case TypeId::Struct: return a.n_fields == b.n_fields;
    case TypeId::Opaque: return a.format == b.format;
    default: return true;
  }
}

namespace detail {

// Temporal types map to their storage integer. Time in seconds or milliseconds is 32-bit and in
// micro- or nanoseconds 64-bit, matching the Arrow "tts"/"ttm" versus "ttu"/"ttn" layouts.
TypeId physical_id(const DType& t) noexcept {
  switch (t.id) {
    case TypeId::Date: return TypeId::Int32;
    case TypeId::Datetime:
    case TypeId::Duration: return TypeId::Int64;
    case TypeId::Time: return t.unit == TimeUnit::Second || t.unit == TimeUnit::Milli ? TypeId::Int32 : TypeId::Int64;
    default: return t.id;
  }
}

// Decimal values are stored as 128-bit integers (16 bytes). Types whose physical type is neither
// integer nor floating point give 0, which merge_chunks treats as "cannot merge".
int fixed_width(const DType& t) noexcept {
  if (t.id == TypeId::Decimal) return 16;
  return visit_type(physical_id(t), [](auto tag) -> int {
    using T = typename decltype(tag)::type;
    if constexpr (kIsInteger<T> || std::is_floating_point_v<T>) return static_cast<int>(sizeof(T));
    else return 0;
  });
}

// Types with an empty format in kNames are not exported. Datetime always ends with ':' plus the
// tz, so it is "tsu:" when there is none. Decimal is written without a bit width, for example
// "d:10,2".
std::optional<std::string> export_format(const DType& t) {
  const std::string_view format = names_of(t.id).format;
  if (format.empty()) return std::nullopt;
  switch (t.id) {
    case TypeId::Datetime: return std::string(format) + unit_char(t.unit) + ":" + t.tz;
    case TypeId::Duration:
    case TypeId::Time: return std::string(format) + unit_char(t.unit);
    case TypeId::Decimal: return std::string(format) + std::to_string(t.precision) + "," + std::to_string(t.scale);
    default: return std::string(format);
  }
}

}  // namespace detail
}  // namespace qel::frame
