// Error values of the column engine and everything computed on top of it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace qel::frame {

enum class ErrorKind : std::uint8_t {
  ColumnNotFound,    // display: "not found: " + message
  Duplicate,         // display: "duplicate: " + message
  SchemaMismatch,    // typed accessor refusals; display: message alone
  InvalidOperation,  // display: message alone
  ComputeError,      // the program's own messages; display: message alone
  Internal,          // a broken invariant of the program, not of the input; display: message alone
};

class [[nodiscard]] Error {
 public:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  ErrorKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  std::string display() const;

  // `"NAME" not found`, with `"` and `\` escaped inside the quotes.
  static Error column_not_found(std::string_view name);
  // `column with name 'NAME' has more than one occurrence`
  static Error duplicate_column(std::string_view name);
  // "invalid series dtype: expected `EXPECTED`, got `GOT` for series with name `NAME`"
  static Error dtype_mismatch(std::string_view expected_long, std::string_view got_display,
                              std::string_view name);
  static Error compute(std::string message) { return {ErrorKind::ComputeError, std::move(message)}; }
  static Error invalid(std::string message) { return {ErrorKind::InvalidOperation, std::move(message)}; }
  static Error internal(std::string message) { return {ErrorKind::Internal, std::move(message)}; }

 private:
  ErrorKind kind_;
  std::string message_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace qel::frame

#define QEL_CONCAT_INNER(a, b) a##b
#define QEL_CONCAT(a, b) QEL_CONCAT_INNER(a, b)

// Propagate the error of an expression returning Result<T> / Status.
#define QEL_TRY(expr)                                                       \
  do {                                                                      \
    auto&& qel_try_r_ = (expr);                                             \
    if (!qel_try_r_) return std::unexpected(std::move(qel_try_r_).error()); \
  } while (0)

// `QEL_ASSIGN_OR_RETURN(auto x, expr);` binds the value or returns the error.
#define QEL_ASSIGN_OR_RETURN(lhs, expr) QEL_ASSIGN_OR_RETURN_IMPL(QEL_CONCAT(qel_r_, __LINE__), lhs, expr)
#define QEL_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                   \
  auto tmp = (expr);                                                \
  if (!tmp) return std::unexpected(std::move(tmp).error());         \
  lhs = std::move(*tmp)
