// The records every selection shares: its error, its results and the set of frame rows it
// draws from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qel::sampling {

class SamplingError {
 public:
  enum class Kind { EmptyFrame, SampleTooLarge, InvalidInput };

  static SamplingError empty_frame() { return SamplingError(Kind::EmptyFrame, 0, 0, {}); }
  static SamplingError sample_too_large(std::uint64_t n, std::uint64_t population) {
    return SamplingError(Kind::SampleTooLarge, n, population, {});
  }
  static SamplingError invalid_input(std::string message) {
    return SamplingError(Kind::InvalidInput, 0, 0, std::move(message));
  }

  Kind kind() const noexcept { return kind_; }
  // "Cannot sample from an empty frame", "Cannot draw n={} without replacement from population
  // of {}", or "Invalid input: " and the message.
  std::string display() const;

 private:
  SamplingError(Kind k, std::uint64_t n, std::uint64_t population, std::string message)
      : kind_(k), n_(n), population_(population), message_(std::move(message)) {}
  Kind kind_;
  std::uint64_t n_;
  std::uint64_t population_;
  std::string message_;
};

// One element per selected unit: its frame identifier, its hit count and its inclusion
// probability.
struct SrsSelection {
  std::vector<std::int64_t> selected;
  std::vector<std::int64_t> hits;
  std::vector<double> probs;
};

// As SrsSelection, with a flag per unit taken with certainty.
struct PpsSelection {
  std::vector<std::int64_t> selected;
  std::vector<std::int64_t> hits;
  std::vector<double> probs;
  std::vector<bool> certainty;
};

template <class T>
using Selected = std::expected<T, SamplingError>;

// Draws with replacement count a unit's hits in a signed 64-bit integer, so n draws must fit
// in one: a larger n is refused at once rather than drawn for ages to a count that wraps.
std::optional<SamplingError> check_draws_with_replacement(std::uint64_t n);

// The frame rows of one selection, unit k being frame row rows[k]; without a list the units
// are the frame rows 0 .. n - 1 themselves (an unstratified frame), so no list is built.
class Positions {
 public:
  static Positions all(std::size_t n) noexcept { return Positions(nullptr, n); }
  static Positions of(std::span<const std::size_t> rows) noexcept { return Positions(rows.data(), rows.size()); }

  std::size_t size() const noexcept { return n_; }
  bool identity() const noexcept { return rows_ == nullptr; }
  std::size_t operator[](std::size_t k) const noexcept { return rows_ != nullptr ? rows_[k] : k; }

 private:
  Positions(const std::size_t* rows, std::size_t n) : rows_(rows), n_(n) {}
  const std::size_t* rows_;
  std::size_t n_;
};

}  // namespace qel::sampling
