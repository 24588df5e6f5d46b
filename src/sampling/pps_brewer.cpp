// Brewer's and Murphy's PPS methods.

#include <algorithm>
#include <cstring>
#include <vector>

#include "parallel/parallel.hpp"
#include "sampling/pps.hpp"

namespace qel::sampling {
namespace {

// Brewer's draws visit every available unit once per draw, so on large sets its sums run over
// fixed blocks of units: within a block, unit k goes to lane k mod 8 and the eight lane sums
// are combined pairwise; block sums are then added in block order. The order is fixed by the
// unit positions alone, so blocks may be summed in parallel and the result never depends on
// the number of threads.
constexpr std::size_t kBlock = 2048;
constexpr std::size_t kLanes = 8;
constexpr std::size_t kParallelBlocks = 8;

typedef double Lanes2 __attribute__((vector_size(16)));
using Mask2 = decltype(Lanes2{} > Lanes2{});

inline double choose(bool c, double a, double b) { return c ? a : b; }
inline Lanes2 choose(Mask2 c, Lanes2 a, Lanes2 b) { return c ? a : b; }

// Brewer's weight of a unit with share q = p / P of the available sizes, r draws still to make:
// q (1 - q) / (1 - r q), or q itself when 1 - r q <= 1e-12. Written once for one value and for
// two lanes, which round alike.
struct BrewerWeight {
  double total;  // P
  double draws;  // r
  template <class V>
  V operator()(V x) const {
    const V q = x / total;
    const V d = 1.0 - q * draws;
    return choose(d > 1e-12, (q * (1.0 - q)) / d, q);
  }
};

struct Identity {
  template <class V>
  V operator()(V x) const {
    return x;
  }
};

// The lane sum of f(x) over one block.
template <class F>
double block_sum(const double* x, std::size_t len, const F& f) {
  Lanes2 acc[4] = {};
  std::size_t k = 0;
  for (; k + kLanes <= len; k += kLanes) {
    for (int j = 0; j < 4; ++j) {
      Lanes2 v;
      std::memcpy(&v, x + k + 2 * j, sizeof v);
      acc[j] += f(v);
    }
  }
  double lane[kLanes] = {acc[0][0], acc[0][1], acc[1][0], acc[1][1], acc[2][0], acc[2][1], acc[3][0], acc[3][1]};
  for (; k < len; ++k) lane[k % kLanes] += f(x[k]);
  return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
}

class BlockSums {
 public:
  explicit BlockSums(std::span<const double> x) : x_(x), sums_((x.size() + kBlock - 1) / kBlock) {}

  std::size_t blocks() const { return sums_.size(); }
  double operator[](std::size_t b) const { return sums_[b]; }

  template <class F>
  void compute(const F& f) {
    auto one = [&](std::size_t b, std::size_t lo, std::size_t hi) { sums_[b] = block_sum(x_.data() + lo, hi - lo, f); };
    if (blocks() >= kParallelBlocks)
      parallel::for_fixed_blocks(x_.size(), kBlock, one);
    else
      for (std::size_t b = 0; b < blocks(); ++b) one(b, b * kBlock, std::min(x_.size(), (b + 1) * kBlock));
  }
  template <class F>
  void recompute(std::size_t b, const F& f) {
    const std::size_t lo = b * kBlock;
    sums_[b] = block_sum(x_.data() + lo, std::min(x_.size(), lo + kBlock) - lo, f);
  }
  double total() const {
    double s = 0.0;
    for (double v : sums_) s += v;
    return s;
  }

 private:
  std::span<const double> x_;
  std::vector<double> sums_;
};

// The weighted draw over blocked weights: r = u * S; whole blocks whose sum r exceeds are passed
// over, r losing their sum; inside a block r = r - w_k over units of positive weight, and the
// first at which r <= 0 is drawn. A rounding shortfall draws the last unit of positive weight.
std::size_t blocked_draw(std::span<const double> x, const BlockSums& sums, double total, const BrewerWeight& f,
                         rng::Rng& rng) {
  double r = rng.next_f64() * total;
  for (std::size_t b = 0; b < sums.blocks(); ++b) {
    if (r > sums[b]) {
      r -= sums[b];
      continue;
    }
    const std::size_t hi = std::min(x.size(), (b + 1) * kBlock);
    for (std::size_t k = b * kBlock; k < hi; ++k) {
      const double w = f(x[k]);
      if (!(w > 0.0)) continue;
      r -= w;
      if (r <= 0.0) return k;
    }
  }
  for (std::size_t b = sums.blocks(); b-- > 0;) {
    if (!(sums[b] > 0.0)) continue;
    for (std::size_t k = std::min(x.size(), (b + 1) * kBlock); k-- > b * kBlock;)
      if (f(x[k]) > 0.0) return k;
  }
  return x.size() - 1;  // not reached: the caller draws only when S > 0
}

}  // namespace

Selected<PpsSelection> pps_brewer(std::span<const std::int64_t> frame, Positions positions, const Shares& p,
                                  std::uint64_t n, double threshold, std::uint64_t seed) {
  // The available units' shares; a unit that is certain or drawn weighs 0 from then on.
  parallel::UninitVector<double> available = p.values();
  const CertaintySplit split = extract_certainty(std::span<const double>(available), n, threshold);
  const double g = noncertain_total(std::span<const double>(available), split);
  for (std::size_t k : split.units) available[k] = 0.0;
  BlockSums shares(available);
  shares.compute(Identity{});
  std::vector<std::size_t> drawn;
  if (split.n_rem > 0 && !(shares.total() > 0.0))
    return std::unexpected(SamplingError::invalid_input(kNoPositiveSizeLeft));

  rng::Rng rng(seed);
  BlockSums weights(available);
  drawn.reserve(split.n_rem);
  for (std::uint64_t left = split.n_rem; left > 0; --left) {
    // Shares of the units still available, so that the inclusion probabilities attained are
    // the n p_k / g that the output reports.
    const BrewerWeight f{shares.total(), static_cast<double>(left)};
    weights.compute(f);
    const double s = weights.total();
    if (!(s > 0.0)) break;
    const std::size_t k = blocked_draw(available, weights, s, f, rng);
    drawn.push_back(k);
    available[k] = 0.0;
    shares.recompute(k / kBlock, Identity{});
  }
  return assemble_pps_output(frame, positions, p, std::move(drawn), split, g);
}

Selected<PpsSelection> pps_murphy(std::span<const std::int64_t> frame, Positions positions, const Shares& p,
                                  std::uint64_t seed) {
  const parallel::UninitVector<double> pv = p.values();
  const std::size_t big_n = pv.size();
  if (std::count_if(pv.begin(), pv.end(), [](double x) { return x > 0.0; }) < 2)
    return std::unexpected(SamplingError::invalid_input("Murphy PPS requires at least two units with positive MOS"));
  rng::Rng rng(seed);
  double w1 = 0.0;
  for (double x : pv) w1 += x;
  const std::size_t e = weighted_draw(big_n, [&](std::size_t k) { return pv[k]; }, w1, rng, big_n - 1);
  double w2 = 0.0;
  for (std::size_t k = 0; k < big_n; ++k)
    if (k != e) w2 += pv[k];
  const std::size_t second = weighted_draw(big_n, [&](std::size_t k) { return k == e ? 0.0 : pv[k]; }, w2, rng,
                                           e == big_n - 1 ? big_n - 2 : big_n - 1);
  // pi_i = p_i (1 + sum over j != i of p_j / (1 - p_j)), a sum of terms of one sign. 1 - p_j is
  // the sum of the other units' shares: a dominant unit's p_j rounds towards 1, and 1 - p_j
  // formed from it would keep few or none of its digits. ratio[j] = p_j / (1 - p_j), the others'
  // shares added as those before j in position order plus those after it, from the back.
  parallel::UninitVector<double> ratio(big_n);
  double after = 0.0;
  for (std::size_t j = big_n; j-- > 0;) {
    ratio[j] = after;
    after += pv[j];
  }
  double before = 0.0;
  for (std::size_t j = 0; j < big_n; ++j) {
    const double others = before + ratio[j];
    before += pv[j];
    ratio[j] = pv[j] / others;
  }
  PpsSelection out;
  for (std::size_t k : {e, second}) {
    double sum = 0.0;
    for (std::size_t j = 0; j < big_n; ++j)
      if (j != k) sum += ratio[j];
    out.selected.push_back(frame[positions[k]]);
    out.hits.push_back(1);
    out.probs.push_back(std::clamp(pv[k] * (1.0 + sum), 0.0, 1.0));
    out.certainty.push_back(false);
  }
  return out;
}

}  // namespace qel::sampling
