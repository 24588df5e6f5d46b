// The C++ type in which each column type stores its values, as one dispatch on the type: the
// callers specialise their code on the stored type and refuse the types they do not read.
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>

#include "frame/dtype.hpp"

namespace qel::frame {

__extension__ typedef __int128 i128;

template <class T>
struct type_tag {
  using type = T;
};

// The integers stored in place, Int128 among them (the standard traits do not count __int128
// as integral in strict mode).
template <class T>
inline constexpr bool kIsInteger = std::is_same_v<T, i128> || (std::is_integral_v<T> && !std::is_same_v<T, bool>);

// f(type_tag<T>{}) with T the stored type of `id`: bool for Boolean (bit-packed values),
// the integer of the same width and signedness for Int8..UInt64 (i128 for Int128), float and
// double, std::string_view for String (Utf8View); type_tag<void> for every other type (Null,
// temporal, dictionary-encoded, nested, binary, opaque). Every call of f must return the same
// type; the branches a caller discards with `if constexpr` are never instantiated.
template <class F>
constexpr decltype(auto) visit_type(TypeId id, F&& f) {
  switch (id) {
    case TypeId::Boolean: return f(type_tag<bool>{});
    case TypeId::Int8: return f(type_tag<std::int8_t>{});
    case TypeId::Int16: return f(type_tag<std::int16_t>{});
    case TypeId::Int32: return f(type_tag<std::int32_t>{});
    case TypeId::Int64: return f(type_tag<std::int64_t>{});
    case TypeId::Int128: return f(type_tag<i128>{});
    case TypeId::UInt8: return f(type_tag<std::uint8_t>{});
    case TypeId::UInt16: return f(type_tag<std::uint16_t>{});
    case TypeId::UInt32: return f(type_tag<std::uint32_t>{});
    case TypeId::UInt64: return f(type_tag<std::uint64_t>{});
    case TypeId::Float32: return f(type_tag<float>{});
    case TypeId::Float64: return f(type_tag<double>{});
    case TypeId::String: return f(type_tag<std::string_view>{});
    default: return f(type_tag<void>{});
  }
}

}  // namespace qel::frame
