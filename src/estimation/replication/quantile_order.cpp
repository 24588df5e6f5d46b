#include "estimation/replication/quantile_order.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "estimation/basics.hpp"
#include "estimation/taylor/weighted_sort.hpp"
#include "parallel/parallel.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qel::estimation::replication {
namespace {

using taylor::detail::share_less;

// Sorted positions between checkpoints of the running sums (a multiple of the 8 doubles of a
// cache line).
constexpr std::size_t kStep = 128;
// Sorted positions per bucket aimed at (128 KB of weights of kLanes vectors), and the most
// buckets a pass deals rows to; bucket numbers fit 16 bits with one to spare for the rows in none.
constexpr std::size_t kBucketAim = 2048;
constexpr std::size_t kMaxBuckets = 4096;
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
// A slot holds the weights of a row for every lane; written two lanes at a time.
constexpr std::size_t kSlotBytes = kLanes * sizeof(double);
static_assert(kLanes % 2 == 0);

std::size_t ceil_div(std::size_t a, std::size_t b) { return a / b + (a % b != 0); }

// A kept row of a group's sample: its index among the kept rows, its sorted position and the
// running sum up to and including it.
struct Located {
  std::size_t index = kNone;
  std::size_t pos = kNone;
  double cum = 0.0;
};

// Per lane, the running sum and count of the positive weights met so far (adding +0 for the
// others leaves a sum that starts at +0 unchanged) and the position of the last of them.
#if defined(__SSE2__)
// Two lanes per register: the same additions, in the same order, as one lane at a time.
class LaneSums {
 public:
  // The weights of the slot x (on a cache line) at sorted position pos.
  void add(const double* x, std::size_t pos) noexcept {
    const __m128i at = _mm_set1_epi64x(static_cast<long long>(pos));
#pragma GCC unroll 8
    for (std::size_t q = 0; q < kPairs; ++q) {
      const __m128d v = _mm_load_pd(x + 2 * q);
      const __m128d keep = _mm_cmpgt_pd(v, _mm_setzero_pd());
      const __m128i mask = _mm_castpd_si128(keep);
      acc_[q] = _mm_add_pd(acc_[q], _mm_and_pd(keep, v));
      kept_[q] = _mm_sub_epi64(kept_[q], mask);  // a kept lane's mask is -1
      last_[q] = _mm_or_si128(_mm_and_si128(mask, at), _mm_andnot_si128(mask, last_[q]));
    }
  }
  void note(SortedRows::Checkpoint* out) const noexcept {
    alignas(16) double acc[kLanes];
    alignas(16) std::size_t kept[kLanes], last[kLanes];
    for (std::size_t q = 0; q < kPairs; ++q) {
      _mm_store_pd(acc + 2 * q, acc_[q]);
      _mm_store_si128(reinterpret_cast<__m128i*>(kept + 2 * q), kept_[q]);
      _mm_store_si128(reinterpret_cast<__m128i*>(last + 2 * q), last_[q]);
    }
    for (std::size_t l = 0; l < kLanes; ++l) out[l] = {acc[l], kept[l], last[l]};
  }

 private:
  static constexpr std::size_t kPairs = kLanes / 2;
  static_assert(sizeof(std::size_t) == 8 && kNone == ~std::size_t{0});
  __m128d acc_[kPairs];
  __m128i kept_[kPairs], last_[kPairs];

 public:
  LaneSums() noexcept {
    for (std::size_t q = 0; q < kPairs; ++q) {
      acc_[q] = _mm_setzero_pd();
      kept_[q] = _mm_setzero_si128();
      last_[q] = _mm_set1_epi64x(-1);
    }
  }
};
#else
class LaneSums {
 public:
  void add(const double* x, std::size_t pos) noexcept {
    for (std::size_t l = 0; l < kLanes; ++l) {
      const bool keep = x[l] > 0.0;
      acc_[l] += keep ? x[l] : 0.0;
      kept_[l] += keep;
      last_[l] = keep ? pos : last_[l];
    }
  }
  void note(SortedRows::Checkpoint* out) const noexcept {
    for (std::size_t l = 0; l < kLanes; ++l) out[l] = {acc_[l], kept_[l], last_[l]};
  }

 private:
  std::array<double, kLanes> acc_{};
  std::array<std::size_t, kLanes> kept_{};
  std::array<std::size_t, kLanes> last_ = [] {
    std::array<std::size_t, kLanes> a;
    a.fill(kNone);
    return a;
  }();
};
#endif

}  // namespace

SortedRows::SortedRows(std::span<const double> values, std::size_t n_rows) { build(values, nullptr, 1, n_rows); }

SortedRows::SortedRows(std::span<const double> values, std::span<const std::uint32_t> row_domain,
                       std::uint32_t n_domains, std::size_t n_rows) {
  build(values, row_domain.data(), n_domains, std::min(n_rows, row_domain.size()));
}

void SortedRows::build(std::span<const double> values, const std::uint32_t* row_domain, std::uint32_t n_domains,
                       std::size_t n_rows) {
  n_rows = std::min(n_rows, values.size());
  n_rows_ = n_rows;
  const std::size_t G = n_domains;
  counts_.assign(G, 0);
  start_.assign(G + 1, 0);
  // The rows with a finite value in a group, in row order; then stably sorted by value, which
  // orders them by (value, row).
  std::vector<taylor::ValueTag> rows;
  for (std::size_t i = 0; i < n_rows; ++i) {
    const std::size_t g = row_domain ? row_domain[i] : 0;
    if (g >= G) continue;
    ++counts_[g];
    if (!std::isfinite(values[i])) continue;
    ++start_[g + 1];
    rows.push_back({values[i], i});
  }
  const std::size_t m = rows.size();
  auto sorted = std::make_unique_for_overwrite<taylor::ValueTag[]>(m);
  taylor::detail::sample_sort(m, sorted.get(), [&](std::size_t i) { return rows[i]; },
                              [](std::size_t, std::size_t) {});
  rows = std::vector<taylor::ValueTag>();
  // Group after group, each in sorted order: a stable pass by group over the one sort.
  for (std::size_t g = 0; g < G; ++g) start_[g + 1] += start_[g];
  value_.resize(m);
  std::vector<std::size_t> row_at(m);
  if (G == 1) {
    for (std::size_t k = 0; k < m; ++k) {
      value_[k] = sorted[k].value;
      row_at[k] = sorted[k].tag;
    }
  } else {
    std::vector<std::size_t> next(start_.begin(), start_.end() - 1);
    for (std::size_t k = 0; k < m; ++k) {
      const std::size_t at = next[row_domain[sorted[k].tag]]++;
      value_[at] = sorted[k].value;
      row_at[at] = sorted[k].tag;
    }
  }
  sorted.reset();

  // Buckets of `bucket_` consecutive positions (the last one shorter).
  n_buckets_ = m == 0 ? 0 : std::clamp<std::size_t>(ceil_div(m, kBucketAim), 1, kMaxBuckets);
  if (n_buckets_ > 0) {
    bucket_ = ceil_div(ceil_div(m, n_buckets_), kStep) * kStep;
    n_buckets_ = ceil_div(m, bucket_);
  }
  bucket_of_.assign(n_rows, static_cast<std::uint16_t>(n_buckets_));
  parallel::for_fixed_blocks(m, bucket_, [&](std::size_t b, std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) bucket_of_[row_at[k]] = static_cast<std::uint16_t>(b);
  });
  // Each row's place among its bucket's rows in row order, the order a pass deals them in.
  {
    std::vector<std::uint32_t> place(n_rows);
    std::vector<std::size_t> seen(n_buckets_ + 1, 0);
    for (std::size_t i = 0; i < n_rows; ++i) place[i] = static_cast<std::uint32_t>(seen[bucket_of_[i]]++);
    local_.resize(m);
    parallel::for_fixed_blocks(m, bucket_, [&](std::size_t, std::size_t lo, std::size_t hi) {
      for (std::size_t k = lo; k < hi; ++k) local_[k] = place[row_at[k]];
    });
  }
}

SortedRows::Pass SortedRows::make_pass() const {
  Pass s;
  // Bucket b's rows from b * bucket_, then the rows in no bucket.
  const std::size_t m = value_.size();
  s.part.resize((n_buckets_ * bucket_ + (n_rows_ - m) + 1) * kLanes);
  parallel::advise_large_pages(s.part.data(), s.part.size() * sizeof(double));
  // The slots start on a cache line (the vector holds one slot more for that).
  const auto at = reinterpret_cast<std::uintptr_t>(s.part.data());
  s.slots = s.part.data() + (kSlotBytes - at % kSlotBytes) % kSlotBytes / sizeof(double);
  s.tail.resize(n_buckets_ + 1);
  s.marks.resize(ceil_div(m, kStep) * kLanes);
  s.sums.resize(groups() * kLanes);
  return s;
}

void SortedRows::run_pass(Pass& s, const WeightLanes& lanes) const {
  // The rows, in row order, to their buckets: one slot of every lane's weights per row. Unused
  // lanes read a zero.
  static constexpr double kZero = 0.0;
  std::array<const double*, kLanes> src;
  std::array<std::size_t, kLanes> stride;
  for (std::size_t l = 0; l < kLanes; ++l) {
    src[l] = l < lanes.width ? lanes.weights[l].p : &kZero;
    stride[l] = l < lanes.width ? lanes.weights[l].stride : 0;
  }
  for (std::size_t b = 0; b <= n_buckets_; ++b) s.tail[b] = b * bucket_;
  double* part = s.slots;
  std::size_t* tail = s.tail.data();
  const std::uint16_t* bucket_of = bucket_of_.data();
  const std::size_t n_rows = n_rows_;
  for (std::size_t i = 0; i < n_rows; ++i) {
    double* slot = part + tail[bucket_of[i]]++ * kLanes;
#if defined(__SSE2__)
    // A slot is one whole cache line: written around the cache, it is not read from memory first.
    for (std::size_t l = 0; l < kLanes; l += 2)
      _mm_stream_pd(slot + l, _mm_set_pd(src[l + 1][i * stride[l + 1]], src[l][i * stride[l]]));
#else
    for (std::size_t l = 0; l < kLanes; ++l) slot[l] = src[l][i * stride[l]];
#endif
  }
#if defined(__SSE2__)
  _mm_sfence();
#endif

  // The sorted positions in order, group after group, each lane's sums noted at every kStep-th
  // position and at the group's end.
  const std::uint32_t* local = local_.data();
  const std::size_t dealt = n_buckets_ * bucket_;
  for (std::size_t g = 0; g < groups(); ++g) {
    LaneSums sums;
    for (std::size_t pos = start_[g]; pos < start_[g + 1];) {
      if (pos % kStep == 0) sums.note(s.marks.data() + pos / kStep * kLanes);
      const std::size_t end = std::min(start_[g + 1], (pos / kStep + 1) * kStep);
      const double* base = part + pos / bucket_ * bucket_ * kLanes;
      for (; pos < end; ++pos) {
        // Each bucket's slots are all read, in an order of their own, while its positions are:
        // the next bucket's are asked for in their order, one bucket ahead, so that the sums do
        // not wait for each read from memory in turn.
        if (pos + bucket_ < dealt) __builtin_prefetch(part + (pos + bucket_) * kLanes);
        sums.add(base + static_cast<std::size_t>(local[pos]) * kLanes, pos);
      }
    }
    sums.note(s.sums.data() + g * kLanes);
  }
}

void SortedRows::estimate(Pass& s, const WeightLanes& lanes, std::span<const double> probs,
                          taylor::QelQuantileMethod rule) const {
  if (probs.empty() || lanes.width == 0) return;
  if (value_.empty()) {
    for (std::size_t l = 0; l < lanes.width; ++l)
      for (std::size_t k = 0; k < groups() * probs.size(); ++k) lanes.out[l].p[k * lanes.out[l].stride] = kNaN;
    return;
  }
  run_pass(s, lanes);
  for (std::size_t l = 0; l < lanes.width; ++l)
    for (std::size_t g = 0; g < groups(); ++g) estimate_group(s, l, g, probs, rule, lanes.out[l]);
}

void SortedRows::estimate_group(const Pass& s, std::size_t lane, std::size_t g, std::span<const double> probs,
                                taylor::QelQuantileMethod rule, EstimateSlots out) const {
  double* slot = out.p + g * probs.size() * out.stride;
  const Checkpoint& sum = s.sums[g * kLanes + lane];
  const std::size_t n = sum.kept;
  const double total = sum.acc;
  if (n == 0 || !(total > 0.0)) {
    for (std::size_t j = 0; j < probs.size(); ++j) slot[j * out.stride] = kNaN;
    return;
  }

  // Starting points of a walk along the group: its first position (nothing before it), then
  // every checkpoint inside it.
  const std::size_t lo = start_[g], hi = start_[g + 1];
  const std::size_t first_mark = lo / kStep + 1;
  const std::size_t n_starts = 1 + (hi > first_mark * kStep ? ceil_div(hi - first_mark * kStep, kStep) : 0);
  const auto start_pos = [&](std::size_t t) { return t == 0 ? lo : (first_mark + t - 1) * kStep; };
  const auto start_mark = [&](std::size_t t) {
    return t == 0 ? Checkpoint{0.0, 0, kNone} : s.marks[(first_mark + t - 1) * kLanes + lane];
  };
  // The last starting point at which `before(mark)` holds (it holds at the first, and holds or
  // fails along the group in that order), then a walk from it over the kept rows to the first
  // for which `stop` holds: that row and the kept row before it.
  const auto walk = [&](auto before, auto stop) -> std::optional<std::pair<Located, Located>> {
    std::size_t a = 0, b = n_starts;
    while (b - a > 1) {
      const std::size_t mid = a + (b - a) / 2;
      if (before(start_mark(mid))) a = mid; else b = mid;
    }
    const Checkpoint c = start_mark(a);
    Located prev{c.kept == 0 ? kNone : c.kept - 1, c.last, c.acc};
    double acc = c.acc;
    std::size_t index = c.kept;
    const std::size_t end = a + 1 < n_starts ? start_pos(a + 1) : hi;
    for (std::size_t pos = start_pos(a); pos < end; ++pos) {
      const double x = weight_at(s, pos, lane);
      if (!(x > 0.0)) continue;
      acc += x;
      const Located cur{index++, pos, acc};
      if (stop(cur)) return std::pair{prev, cur};
      prev = cur;
    }
    return std::nullopt;
  };
  const auto locate = [&](std::size_t i) -> Located {
    const auto r = walk([i](const Checkpoint& c) { return c.kept <= i; },
                        [i](const Located& cur) { return cur.index == i; });
    return r ? r->second : Located{};
  };

  const Located first = locate(0);
  const Located last{n - 1, sum.last, total};
  for (std::size_t j = 0; j < probs.size(); ++j) {
    const double p = probs[j];
    Located below, above;  // the bracketing rows, once searched
    const auto find = [&](std::size_t i) {
      if (i == first.index) return first;
      if (i == last.index) return last;
      if (i == above.index) return above;
      if (i == below.index) return below;
      return locate(i);
    };
    // (A row that cannot be found, which the sums rule out, reads as NaN.)
    const auto value = [&](std::size_t i) {
      const Located at = find(i);
      return at.pos < value_.size() ? value_[at.pos] : kNaN;
    };
    const auto share = [&](std::size_t i) {
      const Located at = find(i);
      return at.index == kNone ? kNaN : at.cum / total;
    };
    // The first kept row whose share is not less than p: the shares grow along the group (the
    // running sums of positive weights do, and so do their quotients by one positive total), so
    // it is the row the bisection over the shares finds.
    const auto search = [&]() -> std::optional<std::size_t> {
      const auto r = walk([&](const Checkpoint& c) { return c.kept == 0 || share_less(c.acc / total, p); },
                          [&](const Located& cur) { return !share_less(cur.cum / total, p); });
      if (!r) return std::nullopt;
      below = r->first;
      above = r->second;
      return above.index;
    };
    slot[j * out.stride] = taylor::detail::quantile_rule_with(n, value, share, rule, p, search);
  }
}

}  // namespace qel::estimation::replication
