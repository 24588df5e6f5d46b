// Systematic and with-replacement PPS.

#include <algorithm>
#include <cmath>
#include <vector>

#include "sampling/blocks.hpp"
#include "sampling/pps.hpp"

namespace qel::sampling {

std::vector<std::size_t> systematic_units(const Shares& p, const CertaintySplit& split, double g, double u) {
  std::vector<std::size_t> drawn;
  drawn.reserve(split.n_rem);
  const double step = 1.0 / static_cast<double>(split.n_rem);
  const double start = u * step;
  // One forward walk: c_m = c_(m-1) + p / g over the v units that are not certain (c_v set to
  // exactly 1), and each point, in increasing order, goes to the first unit with c_m >= point
  // whose interval (c_(m-1), c_m] is not empty and whose size is positive, so that a unit of
  // size 0 is never drawn. A point above every c_m goes to the last such unit.
  const std::size_t big_n = p.size();
  std::size_t last = big_n;  // the last unit that is not certain
  for (std::size_t k = big_n; k-- > 0;)
    if (!split.certain(k)) {
      last = k;
      break;
    }
  std::uint64_t i = 0;
  double point = start;
  double previous = 0.0;
  std::size_t last_drawable = last;
  const unsigned char* certain = split.flags.empty() ? nullptr : split.flags.data();
  blocked_pass(
      big_n,
      [&](std::size_t lo, std::size_t hi, double* out) { p.fill_over(g, lo, hi, out); },
      [&](std::size_t lo, std::size_t hi, const double* q) {
        // Locals, so that the running values stay in registers.
        double c_prev = previous, next_point = point;
        std::uint64_t placed = i;
        std::size_t drawable = last_drawable;
        for (std::size_t k = lo; k < hi && k <= last; ++k) {
          if (certain != nullptr && certain[k]) continue;
          const double c = k == last ? 1.0 : c_prev + q[k - lo];
          if (c > c_prev && q[k - lo] > 0.0) {
            drawable = k;
            if (c >= next_point) {
              do {
                drawn.push_back(k);
                next_point = start + step * static_cast<double>(++placed);
              } while (placed < split.n_rem && c >= next_point);
              if (placed == split.n_rem) break;
            }
          }
          c_prev = c;
        }
        previous = c_prev;
        point = next_point;
        i = placed;
        last_drawable = drawable;
        return placed < split.n_rem;
      });
  for (; i < split.n_rem; ++i) drawn.push_back(last_drawable);
  return drawn;
}

Selected<PpsSelection> pps_sys(std::span<const std::int64_t> frame, Positions positions, const Shares& p,
                               std::uint64_t n, double threshold, std::uint64_t seed) {
  const CertaintySplit split = extract_certainty(p, n, threshold);
  const double g = noncertain_total(p, split);
  std::vector<std::size_t> drawn;
  if (split.n_rem > 0) {
    if (!(g > 0.0)) return std::unexpected(SamplingError::invalid_input(kNoPositiveSizeLeft));
    // The method's only draw.
    rng::Rng rng(seed);
    drawn = systematic_units(p, split, g, rng.next_f64());
  }
  return assemble_pps_output(frame, positions, p, std::move(drawn), split, g);
}

PpsSelection pps_wr(std::span<const std::int64_t> frame, Positions positions, const Shares& p, std::uint64_t n,
                    std::uint64_t seed) {
  const parallel::UninitVector<double> pv = p.values();
  const std::size_t big_n = pv.size();
  rng::Rng rng(seed);
  double total = 0.0;
  for (double x : pv) total += x;
  std::vector<std::int64_t> hits(big_n, 0);
  for (std::uint64_t d = 0; d < n; ++d)
    ++hits[weighted_draw(big_n, [&](std::size_t k) { return pv[k]; }, total, rng, big_n - 1)];

  PpsSelection out;
  const double times = static_cast<double>(n);
  for (std::size_t k = 0; k < big_n; ++k) {
    if (hits[k] == 0) continue;
    out.selected.push_back(frame[positions[k]]);
    out.hits.push_back(hits[k]);
    out.probs.push_back(1.0 - std::pow(1.0 - pv[k], times));
    out.certainty.push_back(false);
  }
  return out;
}

}  // namespace qel::sampling
