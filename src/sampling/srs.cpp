/*
 * Draws a simple random sample from one set of frame rows. It fills a hit count per unit, either
 * by independent uniform draws or by a partial Fisher-Yates shuffle. It then walks the units in
 * position order and reports each unit with hits, mapped through positions to its frame
 * identifier.
 */
#include "sampling/srs.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>
#include <vector>

#include "rng/rng.hpp"

namespace qel::sampling {

Selected<SrsSelection> srs_unstratified_indexed(std::span<const std::int64_t> frame, Positions positions,
                                                std::uint64_t n, bool with_replacement,
                                                std::optional<std::uint64_t> seed) {
  const std::size_t big_n = positions.size();
  // An empty set fails before n is looked at, so even n = 0 is an error here.
  if (big_n == 0) return std::unexpected(SamplingError::empty_frame());
  if (!with_replacement && n > big_n) return std::unexpected(SamplingError::sample_too_large(n, big_n));
  if (with_replacement)
    if (auto e = check_draws_with_replacement(n)) return std::unexpected(std::move(*e));
  SrsSelection out;
  // n = 0 returns an empty sample only after the input checks pass.
  if (n == 0) return out;

  rng::Rng rng(seed.value_or(0));
  // Indexed by unit k, not by frame row; the mapping to rows happens in the output loop.
  std::vector<std::int64_t> hits(big_n, 0);
  double prob = 0.0;
  if (with_replacement) {
    for (std::uint64_t d = 0; d < n; ++d) ++hits[rng.below(big_n)];
    // Example: N = 4 and n = 2 give 1 − 0.75² = 0.4375.
    prob = 1.0 - std::pow(1.0 - 1.0 / static_cast<double>(big_n), static_cast<double>(n));
  } else {
    // A partial Fisher-Yates shuffle from the front: exactly n bounded draws, the last one with
    // bound N - n + 1 (bound 1 when n = N).
    std::vector<std::size_t> perm(big_n);
    std::iota(perm.begin(), perm.end(), std::size_t{0});
    for (std::size_t j = 0; j < n; ++j) {
      // k lies in [j, N), so perm[0 .. j] holds distinct units only.
      const std::size_t k = j + static_cast<std::size_t>(rng.below(big_n - j));
      std::swap(perm[j], perm[k]);
    }
    for (std::size_t j = 0; j < n; ++j) hits[perm[j]] = 1;
    // Example: n = 3 of N = 10 gives 0.3 for every unit.
    prob = static_cast<double>(n) / static_cast<double>(big_n);
  }

  // Used only to reserve the output; without replacement it is n, since every unit drawn is
  // distinct.
  const std::size_t distinct = with_replacement
                                   ? static_cast<std::size_t>(std::count_if(hits.begin(), hits.end(),
                                                                            [](std::int64_t h) { return h > 0; }))
                                   : static_cast<std::size_t>(n);
  out.selected.reserve(distinct);
  out.hits.reserve(distinct);
  out.probs.reserve(distinct);
  // Output follows position order whatever the draw order was.
  for (std::size_t k = 0; k < big_n; ++k) {
    if (hits[k] == 0) continue;
    out.selected.push_back(frame[positions[k]]);
    out.hits.push_back(hits[k]);
    out.probs.push_back(prob);
  }
  return out;
}

}  // namespace qel::sampling
