// What the PPS methods share on one set of units: the method names, the normalised sizes, the
// extraction of certainty units, the draw of one unit from weights and the output with its
// inclusion probabilities.
#pragma once

#include <cstddef>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "parallel/memory.hpp"
#include "rng/rng.hpp"
#include "sampling/selection.hpp"

namespace qel::sampling {

enum class PpsMethod { Systematic, WithReplacement, Brewer, Murphy, RaoSampford };

// "sys"/"systematic", "wr"/"with_replacement", "brewer", "murphy", "rs"/"rao_sampford"/
// "sampford", the letters A-Z matched as a-z; nothing is trimmed.
std::optional<PpsMethod> pps_method_from_str(std::string_view text);

// The normalised sizes p_k = size_k / total of the units of one set.
class Shares {
 public:
  // `largest` is the largest size when the caller knows it (NaN: not known).
  Shares(std::span<const double> sizes, Positions positions, double total, double largest = std::nan("")) noexcept
      : sizes_(sizes), positions_(positions), total_(total), largest_(largest) {}

  std::size_t size() const noexcept { return positions_.size(); }
  double operator[](std::size_t k) const noexcept { return sizes_[positions_[k]] / total_; }
  // The largest p_k (the division rounds monotonically), or NaN when the largest size is not known.
  double largest() const noexcept { return largest_ / total_; }
  // Every p_k, in a vector that the values are written into directly.
  parallel::UninitVector<double> values() const;
  // p_k for k = lo .. hi - 1 into out[0 ..], each as operator[] gives it.
  void fill(std::size_t lo, std::size_t hi, double* out) const noexcept;
  // p_k / g for k = lo .. hi - 1 into out[0 ..].
  void fill_over(double g, std::size_t lo, std::size_t hi, double* out) const noexcept;

 private:
  std::span<const double> sizes_;
  Positions positions_;
  double total_;
  double largest_;
};

// What the selection needs to know of the sizes of a set before it normalises them: their sum
// in position order, the largest, and whether every one is finite and not negative.
struct SizeSummary {
  double total = 0.0;
  double largest = 0.0;
  bool valid = true;
};
SizeSummary summarise_sizes(std::span<const double> sizes, Positions positions);

// The units taken with certainty and the number still to draw among the others.
struct CertaintySplit {
  std::vector<unsigned char> flags;  // one per unit; empty when no unit is certain
  std::vector<std::size_t> units;    // the certain units, in position order
  std::uint64_t n_rem = 0;
  double total = 0.0;  // the sum of all p in position order

  bool certain(std::size_t k) const noexcept { return !flags.empty() && flags[k] != 0; }
};

// Passes over the units in position order while some unit qualifies: with n_pass the size still
// to draw and T_pass the total of the available sizes when the pass starts (the sum of all p,
// then the sum, in position order, of those a pass left), a unit becomes certain when
// (p_k * n_pass) / T_pass >= threshold - 1e-12; it then leaves the total and the remaining
// size. At most n units become certain.
CertaintySplit extract_certainty(const Shares& p, std::uint64_t n, double threshold);
CertaintySplit extract_certainty(std::span<const double> p, std::uint64_t n, double threshold);

// The sum of p over the units that are not certain, in position order.
double noncertain_total(const Shares& p, const CertaintySplit& split);
double noncertain_total(std::span<const double> p, const CertaintySplit& split);

// One unit drawn from the weights weight(k), k = 0 .. count - 1, given r = u * W: r = r - w_k
// over the units of positive weight in position order, and the first at which r <= 0 is
// drawn. Units of zero weight (ineligible ones weigh 0) are never drawn: a rounding shortfall
// draws the last unit of positive weight, and `fallback` only when no unit has any.
template <class Weight>
std::size_t weighted_pick(std::size_t count, Weight&& weight, double r, std::size_t fallback) {
  std::size_t last_positive = fallback;
  for (std::size_t k = 0; k < count; ++k) {
    const double w = weight(k);
    if (!(w > 0.0)) continue;
    last_positive = k;
    r -= w;
    if (r <= 0.0) return k;
  }
  return last_positive;
}

// The same with r = next_f64 * total, `total` being the caller's sum of the same weights:
// consumes exactly one next_f64.
template <class Weight>
std::size_t weighted_draw(std::size_t count, Weight&& weight, double total, rng::Rng& rng, std::size_t fallback) {
  return weighted_pick(count, weight, rng.next_f64() * total, fallback);
}

// The selection of a method that drew `drawn` (units, in any order; a unit drawn twice is listed
// twice) after `split`: every unit with a hit or taken with certainty, in position order, with
// its hits, probability 1 when certain and else min(p_k * n_rem / g, 1) (0 when g <= 0), where
// g is the sum of p over the units that are not certain.
PpsSelection assemble_pps_output(std::span<const std::int64_t> frame, Positions positions, const Shares& p,
                                 std::vector<std::size_t> drawn, const CertaintySplit& split, double g);

inline constexpr const char* kNoPositiveSizeLeft = "sample size exceeds number of units with positive measure of size";

}  // namespace qel::sampling
