#include "sampling/selection.hpp"

namespace qel::sampling {

std::string SamplingError::display() const {
  switch (kind_) {
    case Kind::EmptyFrame:
      return "Cannot sample from an empty frame";
    case Kind::SampleTooLarge:
      return "Cannot draw n=" + std::to_string(n_) + " without replacement from population of " +
             std::to_string(population_);
    case Kind::InvalidInput:
      break;
  }
  return "Invalid input: " + message_;
}

}  // namespace qel::sampling
