// Non-strict casts: a value the target cannot represent becomes missing; the strict cast reports
// such values instead. The type dispatch runs once per column; the row loops are typed.
#include <charconv>
#include <cmath>
#include <concepts>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "frame/column.hpp"
#include "frame/internal.hpp"
#include "frame/visit_type.hpp"

namespace qel::frame {

namespace {

template <class D>
constexpr bool kIsBool = std::is_same_v<D, bool>;

// Source value -> target value; false when the target cannot represent it.
template <class D, class S>
bool convert(S v, D& out) noexcept {
  if constexpr (kIsBool<D>) {
    out = v != 0;
    return true;
  } else if constexpr (std::is_same_v<S, bool>) {
    out = static_cast<D>(v ? 1 : 0);
    return true;
  } else if constexpr (std::is_floating_point_v<D>) {
    out = static_cast<D>(v);
    return true;
  } else if constexpr (std::is_same_v<S, i128>) {
    if (v < static_cast<i128>(std::numeric_limits<D>::min()) || v > static_cast<i128>(std::numeric_limits<D>::max()))
      return false;
    out = static_cast<D>(v);
    return true;
  } else if constexpr (std::is_integral_v<S>) {
    if (!std::in_range<D>(v)) return false;
    out = static_cast<D>(v);
    return true;
  } else {
    // Floating point to integer: truncation toward zero; NaN, infinities and values outside
    // the target's range have no integer.
    const double x = static_cast<double>(v);
    if (!std::isfinite(x)) return false;
    const double t = std::trunc(x);
    // [lo, hi) is exactly representable: hi = 2^digits, lo = -2^digits or 0.
    const double hi = std::ldexp(1.0, std::numeric_limits<D>::digits);
    const double lo = std::is_signed_v<D> ? -hi : 0.0;
    if (!(t >= lo && t < hi)) return false;
    out = static_cast<D>(t);
    return true;
  }
}

// Text -> target value: the whole text must be a number (an optional leading '+' allowed), or
// `true` / `false` for Boolean.
template <class D>
bool parse(std::string_view s, D& out) noexcept {
  if constexpr (kIsBool<D>) {
    if (s == "true") {
      out = true;
      return true;
    }
    if (s == "false") {
      out = false;
      return true;
    }
    return false;
  } else {
    const char* b = s.data();
    const char* e = b + s.size();
    if (b != e && *b == '+') {
      ++b;
      if (b != e && *b == '-') return false;
    }
    if (b == e) return false;
    std::from_chars_result r;
    if constexpr (std::is_floating_point_v<D>) {
      r = std::from_chars(b, e, out, std::chars_format::general);
    } else {
      r = std::from_chars(b, e, out);
    }
    return r.ec == std::errc() && r.ptr == e;
  }
}

// Accumulates the cast column; Boolean values are one byte per row until packed.
template <class D>
class Out {
 public:
  using Stored = std::conditional_t<kIsBool<D>, std::uint8_t, D>;
  explicit Out(std::int64_t n) { values_.reserve(static_cast<std::size_t>(n)); }
  void push(bool ok, D v) {
    detail::validity_push(bits_, nulls_, values_.size(), ok);
    values_.push_back(ok ? static_cast<Stored>(v) : Stored{});
  }
  Column finish(const std::string& name, const DType& to) && {
    if constexpr (kIsBool<D>) {
      const auto n = static_cast<std::int64_t>(values_.size());
      return Column(name, to, {detail::bool_chunk(n, detail::pack_bits(values_), std::move(bits_), nulls_)});
    } else {
      return Column(name, to, {detail::primitive_chunk(std::move(values_), std::move(bits_), nulls_)});
    }
  }

 private:
  std::vector<Stored> values_;
  std::vector<std::uint8_t> bits_;
  std::int64_t nulls_ = 0;
};

template <class D, class S>
Column cast_primitive(const Column& col, const DType& to) {
  Out<D> out(col.length());
  detail::for_each_fixed<S>(
      col,
      [&](S s) {
        D v{};
        const bool ok = convert<D>(s, v);
        out.push(ok, v);
      },
      [&] { out.push(false, D{}); });
  return std::move(out).finish(col.name(), to);
}

template <class D>
Column cast_boolean(const Column& col, const DType& to) {
  Out<D> out(col.length());
  detail::for_each_bit(
      col,
      [&](bool bit) {
        D v{};
        const bool ok = convert<D>(bit, v);
        out.push(ok, v);
        return true;
      },
      [&] {
        out.push(false, D{});
        return true;
      });
  return std::move(out).finish(col.name(), to);
}

template <class D>
Column cast_string(const Column& col, const DType& to) {
  Out<D> out(col.length());
  for (const Chunk& c : col.chunks()) {
    if (c.length() == 0) continue;
    const StrChunk s = detail::str_chunk(c);
    for (std::int64_t i = 0; i < s.length; ++i) {
      D v{};
      const bool ok = s.validity.valid(i) && parse<D>(s.value(i), v);
      out.push(ok, v);
    }
  }
  return std::move(out).finish(col.name(), to);
}

template <class D>
Column cast_null(const Column& col, const DType& to) {
  Out<D> out(col.length());
  for (std::int64_t i = 0; i < col.length(); ++i) out.push(false, D{});
  return std::move(out).finish(col.name(), to);
}

Error unsupported(const DType& from, const DType& to) {
  if (from.id == TypeId::List) {
    const std::string inner = from.inner ? from.inner->long_name() : std::string("Unknown");
    return Error::invalid("cannot cast List type (inner: '" + inner + "', to: '" + to.long_name() + "')");
  }
  return Error::invalid("casting from " + from.long_name() + " to " + to.long_name() + " not supported");
}

template <class D>
Result<Column> cast_to(const Column& col, const DType& to) {
  const DType& from = col.dtype();
  if (from.id == TypeId::Null) return cast_null<D>(col, to);
  return visit_type(detail::physical_id(from), [&](auto tag) -> Result<Column> {
    using S = typename decltype(tag)::type;
    if constexpr (std::is_void_v<S>) return fail(unsupported(from, to));
    else if constexpr (std::is_same_v<S, bool>) return cast_boolean<D>(col, to);
    else if constexpr (std::is_same_v<S, std::string_view>) return cast_string<D>(col, to);
    else return cast_primitive<D, S>(col, to);
  });
}

}  // namespace

namespace detail {
// cast_string.cpp: the String target; nothing for a source without a text.
std::optional<Result<Column>> cast_to_string(const Column& col);
}  // namespace detail

Result<Column> cast(const Column& col, const DType& to) {
  if (col.dtype() == to) return col;
  return visit_type(to.id, [&](auto tag) -> Result<Column> {
    using D = typename decltype(tag)::type;
    if constexpr (std::is_same_v<D, std::string_view>) {
      if (auto r = detail::cast_to_string(col)) return std::move(*r);
      return fail(unsupported(col.dtype(), to));
    } else if constexpr (std::is_void_v<D> || std::is_same_v<D, i128>) {
      return fail(unsupported(col.dtype(), to));
    } else {
      return cast_to<D>(col, to);
    }
  });
}

namespace {

constexpr std::size_t kShownFailures = 10;

// The values of `col` that `out` (its cast, one chunk) lost, as the strict cast reports them.
// Nothing when no row was lost: the null counts of the two columns differed for another reason.
std::optional<Error> lost_values(const Column& col, const Column& out, const DType& to) {
  const Validity kept = out.chunks().empty() ? Validity{} : out.chunks()[0].validity();
  const bool quoted = col.dtype().id == TypeId::String;
  auto text = cast(col, DType::of(TypeId::String));
  if (!text) return std::move(text).error();
  auto view = text->str();
  if (!view) return std::move(view).error();
  std::int64_t lost = 0;
  std::vector<std::string> shown;
  view->for_each([&](std::int64_t i, std::string_view s, bool present) {
    if (!present || kept.valid(i)) return;
    if (++lost > static_cast<std::int64_t>(kShownFailures)) return;
    shown.push_back(quoted ? "\"" + std::string(s) + "\"" : std::string(s));
  });
  if (lost == 0) return std::nullopt;
  std::string list;
  for (std::size_t k = 0; k < shown.size(); ++k) {
    if (shown.size() > 3 && k >= 2 && k + 1 < shown.size()) continue;
    if (k > 0) list += shown.size() > 3 && k + 1 == shown.size() ? ", \xe2\x80\xa6 " : ", ";  // U+2026
    list += shown[k];
  }
  std::string message = "conversion from `" + col.dtype().display_name() + "` to `" + to.display_name() +
                        "` failed in column '" + col.name() + "' for " + std::to_string(lost) + " out of " +
                        std::to_string(col.length()) + " values: [" + list + "]";
  if (lost > static_cast<std::int64_t>(kShownFailures))
    message += "\n\nDid not show all failed cases as there were too many.";
  return Error::invalid(std::move(message));
}

}  // namespace

Result<Column> strict_cast(const Column& col, const DType& to) {
  QEL_ASSIGN_OR_RETURN(Column out, cast(col, to));
  // A cast never turns a missing value into a present one: equal counts mean nothing was lost.
  if (out.null_count() == col.null_count()) return out;
  if (auto e = lost_values(col, out, to)) return fail(std::move(*e));
  return out;
}

}  // namespace qel::frame
