// What the trimming of a vector (trimming.cpp) and of the columns of a matrix
// (trimming_matrix.cpp) share: the refusal of a weight, and the element-wise step that ends a
// pass.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "text/format.hpp"
#include "weighting/trimming.hpp"
#include "weighting/utils.hpp"

namespace qel::weighting::trimming {

// Guard of the divisions by a sum of weights.
inline constexpr double kTiny = 1e-300;

// The refusal of the first negative, NaN or infinite weight in index order.
enum class Refusal : unsigned char { None, Negative, NaN, Infinite };

// Whether a weight is refused, and how.
[[gnu::always_inline]] inline bool refused(double v) { return !(v >= 0) | std::isinf(v); }
inline Refusal refusal_of(double v) {
  return v < 0 ? Refusal::Negative : std::isnan(v) ? Refusal::NaN : Refusal::Infinite;
}

inline WeightingError refusal_error(Refusal r) {
  switch (r) {
    case Refusal::Negative:
      return WeightingError::invalid_input("Negative weights found. Trimming cannot proceed.");
    case Refusal::NaN:
      return WeightingError::invalid_input("NaN weights found. Trimming cannot proceed.");
    default:
      return WeightingError::invalid_input("Infinite weights found. Trimming cannot proceed.");
  }
}

// The thresholds in force. A NaN threshold counts as above 0, yet compares false with every
// weight.
struct Thresholds {
  bool cap = false;    // upper given and not at or below 0
  bool off = false;    // upper given and at or below 0: no trimming at all
  bool floor = false;  // lower given and not at or below 0, trimming not off
  bool error = false;  // cap and floor with lower at or above upper
  double upper = 0.0;  // when cap
  double lower = 0.0;  // when floor
};

inline Thresholds thresholds_of(const TrimOptions& o) {
  Thresholds t;
  t.cap = o.upper.has_value() && !(*o.upper <= 0);
  t.off = o.upper.has_value() && *o.upper <= 0;
  t.floor = !t.off && o.lower.has_value() && !(*o.lower <= 0);
  t.error = t.cap && t.floor && *o.lower >= *o.upper;
  t.upper = t.cap ? *o.upper : 0.0;
  t.lower = t.floor ? *o.lower : 0.0;
  return t;
}

// The refusal of a lower threshold at or above the upper one.
inline WeightingError threshold_error(const TrimOptions& o) {
  return WeightingError::invalid_input("lower (" + text::format_fixed6(*o.lower) + ") >= upper (" +
                                       text::format_fixed6(*o.upper) + "). Check threshold specifications.");
}

// The stopping test of a pass that capped or raised `changed` of the `active` non-zero weights.
inline bool within_tol(std::uint64_t changed, std::uint64_t active, double tol) {
  return active > 0 ? static_cast<double>(changed) / static_cast<double>(active) <= tol : tol >= 0;
}

// The element-wise step that ends a pass, left to be applied as the next loop reads each weight:
// the spread of the excess (w += (E / S) w below the cap) or the taking of the deficit
// (w -= (D / S) w above the floor). Zeros take no part. The zero tests can be left out where a
// zero comes through unchanged anyway: a zero is never above the floor (which is above 0), and
// with a finite rate a zero below the cap gives 0 + rate 0, the same zero with its sign.
struct Pending {
  enum class Kind : unsigned char { None, Spread, SpreadFinite, Take } kind = Kind::None;
  double bound = 0.0;
  double rate = 0.0;
  static Pending spread(double upper, double rate) {
    return {std::isfinite(rate) ? Kind::SpreadFinite : Kind::Spread, upper, rate};
  }
};

template <Pending::Kind K>
[[gnu::always_inline]] inline double apply(const Pending& p, double v) {
  if constexpr (K == Pending::Kind::Spread) return v != 0.0 && v < p.bound ? v + p.rate * v : v;
  if constexpr (K == Pending::Kind::SpreadFinite) return v < p.bound ? v + p.rate * v : v;
  if constexpr (K == Pending::Kind::Take) return v > p.bound ? v - p.rate * v : v;
  return v;
}

// f.template operator()<K>() for the pending step's kind: each loop is built once per kind.
template <class F>
void with_pending(const Pending& p, F&& f) {
  switch (p.kind) {
    case Pending::Kind::Spread: return f.template operator()<Pending::Kind::Spread>();
    case Pending::Kind::SpreadFinite: return f.template operator()<Pending::Kind::SpreadFinite>();
    case Pending::Kind::Take: return f.template operator()<Pending::Kind::Take>();
    default: return f.template operator()<Pending::Kind::None>();
  }
}

}  // namespace qel::weighting::trimming
