/*
 * Turns sampling errors into display text and refuses with-replacement sizes whose hit counts
 * would not fit a signed 64-bit integer.
 */
#include "sampling/selection.hpp"

#include <limits>

namespace qel::sampling {

std::string SamplingError::display() const {
  switch (kind_) {
    case Kind::EmptyFrame:
      return "Cannot sample from an empty frame";
    case Kind::SampleTooLarge:
      return "Cannot draw n=" + std::to_string(n_) + " without replacement from population of " +
             std::to_string(population_);
    case Kind::InvalidInput:
      // Falls through to the shared return after the switch, which adds the stored message.
      break;
  }
  return "Invalid input: " + message_;
}

std::optional<SamplingError> check_draws_with_replacement(std::uint64_t n) {
  // kMost is 2^63 − 1; n = 2^63 is the smallest size refused.
  constexpr auto kMost = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (n <= kMost) return std::nullopt;
  return SamplingError::invalid_input("n=" + std::to_string(n) + " is too large for sampling with replacement (at most " +
                                      std::to_string(kMost) + " draws)");
}

}  // namespace qel::sampling
