// The Rao-Sampford rejective method.

#include <string>
#include <vector>

#include "sampling/pps.hpp"
#include "text/format.hpp"

namespace qel::sampling {
namespace {

// Each try consumes between one and n_rem random numbers, since every weighted_draw takes exactly
// one next_f64, so a failed selection stops after at most 1000 tries.
constexpr int kMaxAttempts = 1000;

}  // namespace

Selected<PpsSelection> pps_rs(std::span<const std::int64_t> frame, Positions positions, const Shares& p,
                              std::uint64_t n, double threshold, std::uint64_t seed) {
  const parallel::UninitVector<double> pv = p.values();
  // Certainty extraction and the total a both read the vector pv, so they see the same p values
  // that q is built from below.
  const CertaintySplit split = extract_certainty(std::span<const double>(pv), n, threshold);
  const double a = noncertain_total(std::span<const double>(pv), split);
  std::vector<std::size_t> drawn;
  if (split.n_rem > 0) {
    // idx maps the compact index j back to a unit position; q, r, marked and sample are all
    // indexed by j.
    std::vector<std::size_t> idx;
    idx.reserve(p.size() - split.units.size());
    for (std::size_t k = 0; k < p.size(); ++k)
      if (!split.certain(k)) idx.push_back(k);
    rng::Rng rng(seed);
    if (!(a > 0.0)) return std::unexpected(SamplingError::invalid_input(kNoPositiveSizeLeft));
    const std::size_t v = idx.size();
    std::vector<double> q(v);
    double q_total = 0.0;
    for (std::size_t j = 0; j < v; ++j) {
      // q sums to about 1; the rounded sum q_total is passed as the draw total, so the walk
      // matches the weights actually summed.
      q[j] = pv[idx[j]] / a;
      q_total += q[j];
    }
    auto q_of = [&](std::size_t j) { return q[j]; };
    if (split.n_rem == 1) {
      drawn.push_back(idx[weighted_draw(v, q_of, q_total, rng, v - 1)]);
    } else {
      const double m = static_cast<double>(split.n_rem);
      // When n q_j >= 1, the divisor 1 - n q_j below is zero or negative; for example, q = 0.6
      // with m = 2 gives 1.2 and is rejected here.
      for (std::size_t j = 0; j < v; ++j)
        if (q[j] * m >= 1.0)
          return std::unexpected(SamplingError::invalid_input(
              "Rao-Sampford requires n*p < 1 for all non-certainty units; unit at frame position " +
              std::to_string(positions[idx[j]]) + " has n*p = " + text::format_fixed6(q[j] * m) +
              ". Lower the certainty threshold or reduce n."));
      // After one draw proportional to q, the others are drawn with replacement proportional
      // to lambda = q / (1 - n q), and the sample is accepted only when all units differ.
      std::vector<double> r(v);
      double lambda_total = 0.0;
      for (std::size_t j = 0; j < v; ++j) {
        r[j] = q[j] / (1.0 - q[j] * m);
        lambda_total += r[j];
      }
      double r_total = 0.0;
      for (std::size_t j = 0; j < v; ++j) {
        r[j] = r[j] / lambda_total;
        r_total += r[j];
      }
      auto r_of = [&](std::size_t j) { return r[j]; };
      std::vector<unsigned char> marked(v, 0);
      std::vector<std::size_t> sample;
      sample.reserve(split.n_rem);
      bool accepted = false;
      for (int attempt = 0; attempt < kMaxAttempts && !accepted; ++attempt) {
        // Only the marks of the previous try are cleared, so resetting costs n_rem steps rather
        // than v.
        for (std::size_t j : sample) marked[j] = 0;
        sample.clear();
        std::size_t j = weighted_draw(v, q_of, q_total, rng, v - 1);
        sample.push_back(j);
        marked[j] = 1;
        while (sample.size() < split.n_rem) {
          j = weighted_draw(v, r_of, r_total, rng, v - 1);
          // A repeated unit rejects the whole try at once, and the rest of its draws are not made.
          if (marked[j]) break;
          sample.push_back(j);
          marked[j] = 1;
        }
        accepted = sample.size() == split.n_rem;
      }
      if (!accepted)
        return std::unexpected(SamplingError::invalid_input(
            "Rao-Sampford rejective sampling did not accept a sample within " + std::to_string(kMaxAttempts) +
            " attempts; the largest n*p is likely too close to 1. Lower the certainty threshold or use "
            "method='sys' or 'brewer'."));
      // The units are in draw order; assemble_pps_output sorts them and adds the certainty units.
      for (std::size_t s : sample) drawn.push_back(idx[s]);
    }
  }
  return assemble_pps_output(frame, positions, p, std::move(drawn), split, a);
}

}  // namespace qel::sampling
