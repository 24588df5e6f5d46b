/*
 * Copies typed column views into plain vectors in row order, one element per row, with a fixed
 * substitute for missing entries; also divides a vector by a scalar.
 */
#include "estimation/readers.hpp"

#include <cstring>
#include <limits>

namespace qel::estimation {
namespace {

// One allocation for the column's length, then every chunk in order: its values where present,
// `substitute` where missing (the slot under a missing entry is never read).
std::vector<double> collect_f64_or(const frame::Float64View& col, double substitute) {
  std::vector<double> out(static_cast<std::size_t>(col.length()));
  double* dst = out.data();
  for (const auto& c : col.chunks()) {
    const auto len = static_cast<std::size_t>(c.length);
    // A chunk with no missing entries, or without a validity bitmap, is copied with one memcpy;
    // otherwise each entry is tested.
    if (c.null_count == 0 || c.validity.bits == nullptr) {
      if (len > 0) std::memcpy(dst, c.values, len * sizeof(double));
    } else {
      for (std::int64_t i = 0; i < c.length; ++i) dst[i] = c.validity.valid(i) ? c.values[i] : substitute;
    }
    // Advancing by each chunk's length places the chunks end to end in the output.
    dst += len;
  }
  return out;
}

}  // namespace

std::vector<double> collect_f64_or_zero(const frame::Float64View& col) { return collect_f64_or(col, 0.0); }

std::vector<double> collect_f64_or_one(const frame::Float64View& col) { return collect_f64_or(col, 1.0); }

std::vector<double> collect_f64_or_nan(const frame::Float64View& col) {
  return collect_f64_or(col, std::numeric_limits<double>::quiet_NaN());
}

std::vector<bool> collect_bool_or_false(const frame::BoolView& col) {
  std::vector<bool> out(static_cast<std::size_t>(col.length()));
  std::size_t row = 0;
  for (const auto& c : col.chunks())
    for (std::int64_t i = 0; i < c.length; ++i, ++row) out[row] = c.validity.valid(i) && c.value(i);
  return out;
}

std::vector<double> divide_by_scalar(std::span<const double> values, const double& divisor) {
  std::vector<double> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = values[i] / divisor;
  return out;
}

}  // namespace qel::estimation
