// Data types of the column engine: every type Polars exports, with the names the engine
// shows in its messages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "frame/error.hpp"

struct ArrowSchema;

namespace qel::frame {

enum class TypeId : std::uint8_t {
  Null,
  Boolean,
  Int8,
  Int16,
  Int32,
  Int64,
  Int128,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Float32,
  Float64,
  String,
  Binary,
  Date,
  Datetime,
  Duration,
  Time,
  Categorical,
  Enum,
  Decimal,
  List,
  Struct,
  Opaque,  // any other Arrow format: carried, never read
};

enum class TimeUnit : std::uint8_t { Second, Milli, Micro, Nano };

struct DType {
  TypeId id = TypeId::Null;
  TimeUnit unit = TimeUnit::Micro;      // Datetime, Duration, Time
  std::string tz;                       // Datetime
  int precision = 0, scale = 0;         // Decimal
  std::shared_ptr<const DType> inner;   // List (also large and fixed-size lists)
  std::int64_t n_fields = 0;            // Struct
  std::string format;                   // the Arrow format string it was read from (Opaque;
                                        // Categorical/Enum: the key format, e.g. "I")
  std::string dict_format;              // Categorical/Enum: the dictionary's format ("vu", "u", "U")

  static DType of(TypeId id) {
    DType d;
    d.id = id;
    return d;
  }

  // Short display name used in the "got" slot of type errors: `f64`, `str`, `datetime[μs, UTC]`.
  std::string display_name() const;
  // Long (debug) name: `Float64`, `String`, `Boolean`, `Datetime(Microseconds, None)`-style for
  // parametrised types is not needed; `Datetime`, `List`, ... suffice.
  std::string long_name() const;

  bool is_integer() const noexcept;           // Int8..Int128, UInt8..UInt64
  bool is_signed_integer() const noexcept;    // Int8..Int128
  bool is_unsigned_integer() const noexcept;  // UInt8..UInt64
  bool is_float() const noexcept;             // Float32, Float64
  bool is_numeric() const noexcept { return is_integer() || is_float(); }

  friend bool operator==(const DType& a, const DType& b) noexcept;
};

// Parse the type of an Arrow schema node (format, metadata, children, dictionary) as Polars
// exports it. Unknown formats give TypeId::Opaque, never an error.
DType dtype_from_schema(const ArrowSchema& schema);

}  // namespace qel::frame
