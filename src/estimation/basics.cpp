/*
 * Counts the true entries of a Boolean mask and narrows a row count to UInt32, failing with a
 * compute error outside that range.
 */
#include "estimation/basics.hpp"

#include <string>

namespace qel::estimation {

std::uint64_t count_true(const frame::BoolView& mask) {
  std::uint64_t n = 0;
  for (const auto& c : mask.chunks())
    for (std::int64_t i = 0; i < c.length; ++i) n += (c.validity.valid(i) && c.value(i)) ? 1 : 0;
  return n;
}

frame::Result<std::uint32_t> rows_as_u32(std::int64_t n) {
  // A negative count fails before the unsigned cast.
  if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<std::uint32_t>::max())
    return frame::fail(frame::Error::compute("row count " + std::to_string(n) + " does not fit in UInt32"));
  return static_cast<std::uint32_t>(n);
}

}  // namespace qel::estimation
