#include "frame/error.hpp"

#include <cstdio>

namespace qel::frame {

std::string Error::display() const {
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

namespace {

// A name quoted the way the engine's debug form writes a text: backslash escapes for the quote,
// the backslash and the common control characters, `\u{..}` for the other ASCII control bytes.
void append_quoted(std::string& out, std::string_view name) {
  out += '"';
  for (const char ch : name) {
    const auto u = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(u));
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace

Error Error::column_not_found(std::string_view name) {
  std::string m;
  m.reserve(name.size() + 16);
  append_quoted(m, name);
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
