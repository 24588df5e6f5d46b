/*
 * Builds the engine's error values: the factories compose the message texts for frame lookups and
 * typed accessors, and display adds a kind prefix for the two lookup kinds.
 */
#include "frame/error.hpp"

#include "text/format.hpp"

namespace qel::frame {

std::string Error::display() const {
  // Only ColumnNotFound and Duplicate get a prefix; every other kind falls through to the bare
  // message, so column_not_found("x") displays as not found: "x" not found.
  switch (kind_) {
    case ErrorKind::ColumnNotFound:
      return "not found: " + message_;
    case ErrorKind::Duplicate:
      return "duplicate: " + message_;
    case ErrorKind::SchemaMismatch:
    case ErrorKind::InvalidOperation:
    case ErrorKind::ComputeError:
    case ErrorKind::Internal:
      break;
  }
  return message_;
}

Error Error::column_not_found(std::string_view name) {
  std::string m = text::quoted(name);
  m += " not found";
  return {ErrorKind::ColumnNotFound, std::move(m)};
}

Error Error::duplicate_column(std::string_view name) {
  std::string m = "column with name '";
  m += name;
  m += "' has more than one occurrence";
  return {ErrorKind::Duplicate, std::move(m)};
}

Error Error::dtype_mismatch(std::string_view expected_long, std::string_view got_display, std::string_view name) {
  std::string m = "invalid series dtype: expected `";
  m += expected_long;
  m += "`, got `";
  m += got_display;
  m += "` for series with name `";
  m += name;
  m += '`';
  return {ErrorKind::SchemaMismatch, std::move(m)};
}

}  // namespace qel::frame
