#include "categorical/midranks.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include "estimation/taylor/group_rows.hpp"
#include "estimation/taylor/weighted_sort.hpp"
#include "parallel/memory.hpp"
#include "parallel/parallel.hpp"

namespace qel::categorical {
namespace {

using estimation::taylor::detail::sort_key;
using parallel::UninitVector;

// Rows per block of the passes over the rows.
constexpr std::size_t kBlock = std::size_t{1} << 16;
// The rows are dealt into buckets of about this many rows (at most kMaxBuckets), small enough for
// a bucket to be sorted in the cache.
constexpr std::size_t kBucketRows = std::size_t{1} << 13;
constexpr std::size_t kMaxBuckets = std::size_t{1} << 12;
// The bucket of a key is read from a table of kBins bins, drawn up from kSample keys.
constexpr std::size_t kBins = std::size_t{1} << 14;
constexpr std::size_t kSample = std::size_t{1} << 14;

// A non-decreasing map from sort keys to buckets, so that equal keys share a bucket and a bucket's
// keys are all below the next bucket's: the keys from lo on fall into bins of 2^shift keys each
// (the keys below lo into the first, those beyond the last bin into the last), and every bin into
// one bucket.
struct BucketMap {
  std::uint64_t lo = 0;
  int shift = 63;
  std::vector<std::uint16_t> of_bin = {0};
  std::size_t count = 1;

  std::size_t bin(std::uint64_t key) const noexcept {
    return static_cast<std::size_t>(std::min<std::uint64_t>((key <= lo ? 0 : key - lo) >> shift, of_bin.size() - 1));
  }
  std::size_t operator()(std::uint64_t key) const noexcept { return of_bin[bin(key)]; }
};

// The bins span the keys of a sample of evenly spaced rows (all but the few smallest and largest,
// which would stretch them); each bin goes to the bucket that the share of sampled keys before
// it gives, so that the buckets hold about equally many rows.
BucketMap plan_buckets(std::span<const double> y) {
  BucketMap map;
  const std::size_t n = y.size();
  map.count = std::clamp<std::size_t>(n / kBucketRows, 1, kMaxBuckets);
  if (map.count == 1) return map;
  const std::size_t m = std::min(n, kSample);
  std::vector<std::uint64_t> sample(m);
  for (std::size_t j = 0; j < m; ++j) sample[j] = sort_key(y[j * (n / m)]);
  std::sort(sample.begin(), sample.end());
  const std::size_t trim = m / 256;
  map.lo = sample[trim];
  const std::uint64_t range = sample[m - 1 - trim] - map.lo;
  constexpr int kBinBits = std::countr_zero(kBins);
  map.shift = std::max(0, static_cast<int>(std::bit_width(range)) - kBinBits);
  const std::size_t bins = static_cast<std::size_t>(range >> map.shift) + 1;
  std::vector<std::size_t> in_bin(bins, 0);
  map.of_bin.assign(bins, 0);
  for (const std::uint64_t k : sample) ++in_bin[map.bin(k)];
  std::size_t before = 0;
  for (std::size_t b = 0; b < bins; ++b) {
    map.of_bin[b] = static_cast<std::uint16_t>(std::min(map.count - 1, before * map.count / m));
    before += in_bin[b];
  }
  return map;
}

// A row as the sort moves it: its sort key, weight and place in the order the rows were dealt
// out, packed (the rows are dealt out to many buckets at once, and one stream per bucket is
// cheaper than three).
template <class Index>
struct __attribute__((packed)) Item {
  std::uint64_t key;
  double w;
  Index dealt;
};

// Scratch of one thread's bucket sorts.
template <class Index>
struct SortScratch {
  UninitVector<Item<Index>> items;
  std::vector<std::size_t> count;
  Item<Index>* get(std::size_t m) {
    if (items.size() < m) items.resize(m);
    return items.data();
  }
};

// Runs up to this long are sorted by insertion.
constexpr std::size_t kShortRun = 32;

template <class Index>
void insertion_sort(Item<Index>* r, std::size_t m) {
  for (std::size_t i = 1; i < m; ++i) {
    const Item<Index> x = r[i];
    std::size_t j = i;
    for (; j > 0 && r[j - 1].key > x.key; --j) r[j] = r[j - 1];
    r[j] = x;
  }
}

// A stable LSD radix sort of m rows whose keys' offsets from lo are below 2^bits, in digits of up
// to 11 bits, skipping the digits that all keys share; `tmp` holds m rows. The sorted rows end
// in `r`.
template <class Index>
void lsd_sort(Item<Index>* r, Item<Index>* tmp, std::size_t m, std::uint64_t lo, int bits) {
  const int passes = (bits + 10) / 11;
  const int digit = (bits + passes - 1) / passes;
  const std::size_t radix = std::size_t{1} << digit;
  const std::uint64_t mask = radix - 1;
  std::vector<std::size_t> count(static_cast<std::size_t>(passes) * radix, 0);
  for (std::size_t i = 0; i < m; ++i) {
    const std::uint64_t d = r[i].key - lo;
    for (int p = 0; p < passes; ++p) ++count[p * radix + ((d >> (p * digit)) & mask)];
  }
  Item<Index>*src = r, *dst = tmp;
  for (int p = 0; p < passes; ++p) {
    std::size_t* c = count.data() + p * radix;
    if (std::find(c, c + radix, m) != c + radix) continue;
    std::size_t at = 0;
    for (std::size_t d = 0; d < radix; ++d) at += std::exchange(c[d], at);
    const int shift = p * digit;
    for (std::size_t i = 0; i < m; ++i) dst[c[((src[i].key - lo) >> shift) & mask]++] = src[i];
    std::swap(src, dst);
  }
  if (src != r) std::copy_n(src, m, r);
}

// A stable sort of a bucket's rows by key (they come in row order, so equal keys stay in row
// order): one pass by the leading bits of the keys' offsets from the smallest key into about m
// parts, each then sorted by insertion, or by lsd_sort when long.
template <class Index>
void sort_bucket(Item<Index>* r, std::size_t m, SortScratch<Index>& s) {
  if (m <= kShortRun) return insertion_sort(r, m);
  std::uint64_t lo = r[0].key, hi = r[0].key;
  for (std::size_t i = 1; i < m; ++i) {
    lo = std::min(lo, r[i].key);
    hi = std::max(hi, r[i].key);
  }
  if (lo == hi) return;
  const int bits = static_cast<int>(std::bit_width(hi - lo));
  const int lead = std::min(bits, std::clamp(static_cast<int>(std::bit_width(m)) - 1, 1, 16));
  const int shift = bits - lead;
  const std::size_t parts = std::size_t{1} << lead;
  std::vector<std::size_t>& c = s.count;
  c.assign(parts + 1, 0);
  for (std::size_t i = 0; i < m; ++i) ++c[((r[i].key - lo) >> shift) + 1];
  for (std::size_t d = 0; d < parts; ++d) c[d + 1] += c[d];
  Item<Index>* t = s.get(m);
  {
    std::vector<std::size_t> next(c.begin(), c.end() - 1);
    for (std::size_t i = 0; i < m; ++i) t[next[(r[i].key - lo) >> shift]++] = r[i];
  }
  // Insertion sorts over stretches of short parts (a row only moves within its part, so the cost
  // stays linear); a long part by itself.
  std::size_t from = 0;
  for (std::size_t d = 0; d < parts; ++d) {
    const std::size_t a = c[d], len = c[d + 1] - c[d];
    if (len <= kShortRun || shift == 0) continue;
    insertion_sort(t + from, a - from);
    lsd_sort(t + a, r + a, len, lo, shift);
    from = a + len;
  }
  insertion_sort(t + from, m - from);
  std::copy_n(t, m, r);
}

// Buckets up to this many rows use scratch kept by the worker thread; a larger one has its own.
constexpr std::size_t kKeptScratch = std::size_t{1} << 16;

template <class Index>
void sort_bucket(Item<Index>* r, std::size_t m) {
  if (m <= kKeptScratch) {
    thread_local SortScratch<Index> kept;
    sort_bucket(r, m, kept);
  } else {
    SortScratch<Index> own;
    sort_bucket(r, m, own);
  }
}

// Scratch of a thread for a bucket's mid-ranks in dealt order; a large bucket has its own.
std::span<double> dealt_scratch(UninitVector<double>& own, std::size_t m) {
  thread_local UninitVector<double> kept;
  UninitVector<double>& v = m <= kKeptScratch ? kept : own;
  if (v.size() < m) v.resize(m);
  return {v.data(), m};
}

// The rows dealt out to buckets in ascending key order (equal keys in row order), each bucket
// sorted or not yet.
template <class Index>
struct Dealt {
  std::span<const double> y, w;
  UninitVector<Item<Index>> items;
  BucketMap bucket;
  std::size_t nb = 0, n_blocks = 0;
  std::vector<std::size_t> next, start;
  bool sorted = false;
  bool complete = true;

  // Every block counts its rows per bucket; a (bucket, block) run starts after every run of a
  // lower bucket and of the same bucket in an earlier block; every block deals its rows out in row
  // order, so that a stable sort of each bucket gives the total order. With `check`, nothing is
  // dealt unless every value is not NaN and every weight > 0 (complete tells).
  Dealt(std::span<const double> values, std::span<const double> weights, bool check = false)
      : y(values), w(weights) {
    const std::size_t n = y.size();
    n_blocks = (n + kBlock - 1) / kBlock;
    bucket = plan_buckets(y);
    nb = bucket.count;
    next.assign(n_blocks * nb, 0);
    std::atomic<bool> all{true};
    parallel::for_fixed_blocks(n, kBlock, [&](std::size_t blk, std::size_t lo, std::size_t hi) {
      std::size_t* c = next.data() + blk * nb;
      bool ok = true;
      if (check)
        for (std::size_t i = lo; i < hi; ++i) {
          ++c[bucket(sort_key(y[i]))];
          ok &= !std::isnan(y[i]) & (w[i] > 0);
        }
      else
        for (std::size_t i = lo; i < hi; ++i) ++c[bucket(sort_key(y[i]))];
      if (!ok) all.store(false, std::memory_order_relaxed);
    });
    if (!all.load(std::memory_order_relaxed)) {
      complete = false;
      return;
    }
    start = estimation::taylor::detail::group_block_starts(next, n_blocks, nb);
    parallel::size_for_scatter(items, n);
    Item<Index>* const it = items.data();
    parallel::for_fixed_blocks(n, kBlock, [&](std::size_t blk, std::size_t lo, std::size_t hi) {
      std::size_t* to = next.data() + blk * nb;
      for (std::size_t i = lo; i < hi; ++i) {
        const std::uint64_t k = sort_key(y[i]);
        const std::size_t p = to[bucket(k)]++;
        // The bucket's next line, written when the bucket comes round again: asked for now.
        __builtin_prefetch(it + p + 4, 1);
        it[p] = Item<Index>{k, w[i], static_cast<Index>(p)};
      }
    });
  }

  void sort(std::size_t b) { sort_bucket(items.data() + start[b], start[b + 1] - start[b]); }
  void sort_all() {
    parallel::for_fixed_blocks(nb, 1, [&](std::size_t b, std::size_t, std::size_t) { sort(b); });
    sorted = true;
  }
};

template <class Index>
void midranks_with(Dealt<Index>& dealt, double* out, const MidrankStages& stages) {
  const std::span<const double> y = dealt.y;
  const std::size_t n = y.size();
  const std::size_t nb = dealt.nb;
  const BucketMap& bucket = dealt.bucket;
  const std::vector<std::size_t>&next = dealt.next, &start = dealt.start;
  Item<Index>* const it = dealt.items.data();
  // With s the running weight sum in that order (s + w row by row), a row's provisional mid-rank
  // is s - w/2. The sum is one chain of additions on one thread, following the buckets as they are
  // sorted, which notes where each bucket starts from; every bucket then repeats its own part of
  // the chain, the same additions, to form its mid-ranks, and leaves them in the order its rows
  // were dealt at the head of its own storage (8 of the bytes of each of its items).
  const auto rank = [&] {
    std::vector<double> s_before(nb);
    double s = 0.0;
    parallel::ordered_pipeline(
        nb,
        [&](std::size_t b) {
          if (!dealt.sorted) dealt.sort(b);
        },
        [&](std::size_t b) {
          s_before[b] = s;
          for (std::size_t p = start[b]; p < start[b + 1]; ++p) s = s + it[p].w;
        },
        [&](std::size_t b) {
          // Ties (equal keys share a bucket): the rows of non-zero weight in a run of equal keys share
          // the mean of their provisional mid-ranks, summed in sorted order.
          const std::size_t first = start[b], m = start[b + 1] - first;
          UninitVector<double> own;
          const std::span<double> mid = dealt_scratch(own, m);
          double s = s_before[b];
          for (std::size_t p = first; p < first + m;) {
            std::size_t q = p + 1;
            while (q < first + m && it[q].key == it[p].key) ++q;
            double mean = 0.0;
            bool shared = false;
            if (q - p > 1) {
              const double s0 = s;
              double sum = 0.0;
              std::size_t members = 0;
              for (std::size_t j = p; j < q; ++j) {
                const double wj = it[j].w;
                s = s + wj;
                if (wj != 0) {
                  sum += s - wj / 2.0;
                  ++members;
                }
              }
              shared = members > 1;
              mean = sum / static_cast<double>(members);
              s = s0;
            }
            for (std::size_t j = p; j < q; ++j) {
              const double wj = it[j].w;
              s = s + wj;
              mid[it[j].dealt - first] = shared && wj != 0 ? mean : s - wj / 2.0;
            }
            p = q;
          }
          if (m != 0) std::memcpy(reinterpret_cast<std::byte*>(it + first), mid.data(), m * sizeof(double));
        });
  };
  // The output's pages are mapped beside the ranking.
  const auto beside = [&] {
    parallel::prefault(out, n * sizeof(double));
    if (stages.meanwhile) stages.meanwhile();
  };
  parallel::fork_join(beside, rank);
  // Every block takes its rows' mid-ranks back in row order: a row of the block is the next one
  // the block dealt to its bucket, which it finds again from its key; the run of the block in
  // bucket b starts where the runs of the earlier blocks in b ended.
  const std::byte* const base = reinterpret_cast<const std::byte*>(it);
  const auto put = [&](std::size_t blk, std::size_t lo, std::size_t hi) {
    thread_local std::vector<const std::byte*> from;
    from.resize(nb);
    for (std::size_t b = 0; b < nb; ++b) {
      const std::size_t dealt_at = blk == 0 ? start[b] : next[(blk - 1) * nb + b];
      from[b] = base + start[b] * sizeof(Item<Index>) + (dealt_at - start[b]) * sizeof(double);
      __builtin_prefetch(from[b]);
    }
    // Too many streams for the processor to follow: each brings in its next line as it is read.
    for (std::size_t i = lo; i < hi; ++i) {
      const std::byte*& at = from[bucket(sort_key(y[i]))];
      __builtin_prefetch(at + 64);
      std::memcpy(out + i, at, sizeof(double));
      at += sizeof(double);
    }
    if (stages.finish) stages.finish(lo, hi);
  };
  if (stages.consume)
    parallel::for_fixed_blocks_consumed_in_order(
        n, kBlock, put, [&](std::size_t, std::size_t lo, std::size_t hi) { stages.consume(lo, hi); });
  else
    parallel::for_fixed_blocks(n, kBlock, put);
}

}  // namespace

struct SortedRows::State {
  std::variant<Dealt<std::uint32_t>, Dealt<std::uint64_t>> dealt;
};

SortedRows::SortedRows(std::span<const double> values, std::span<const double> weights, Rows rows) {
  const std::size_t n = std::min(values.size(), weights.size());
  values = values.first(n);
  weights = weights.first(n);
  const auto make = [&]<class Index>(std::type_identity<Index>) {
    state_.reset(new State{std::variant<Dealt<std::uint32_t>, Dealt<std::uint64_t>>(
        std::in_place_type<Dealt<Index>>, values, weights, rows == kOnlyComplete)});
  };
  if (n <= std::numeric_limits<std::uint32_t>::max())
    make(std::type_identity<std::uint32_t>{});
  else
    make(std::type_identity<std::uint64_t>{});
  if (!std::visit([](const auto& d) { return d.complete; }, state_->dealt)) {
    state_.reset();
    return;
  }
  std::visit([](auto& d) { d.sort_all(); }, state_->dealt);
}

SortedRows::~SortedRows() = default;

bool SortedRows::of(std::span<const double> values, std::span<const double> weights) const {
  if (!state_) return false;
  const std::size_t n = std::min(values.size(), weights.size());
  return std::visit(
      [&](const auto& d) {
        return d.y.data() == values.data() && d.w.data() == weights.data() && d.y.size() == n && d.w.size() == n;
      },
      state_->dealt);
}

void midranks_into(std::span<const double> values, std::span<const double> weights, std::span<double> out,
                   const MidrankStages& stages, SortedRows* sorted) {
  if (sorted != nullptr && sorted->of(values, weights)) {
    std::visit([&](auto& d) { midranks_with(d, out.data(), stages); }, sorted->state_->dealt);
    sorted->state_.reset();
    return;
  }
  const std::size_t n = std::min(values.size(), weights.size());
  if (n <= std::numeric_limits<std::uint32_t>::max()) {
    Dealt<std::uint32_t> d(values.first(n), weights.first(n));
    midranks_with(d, out.data(), stages);
  } else {
    Dealt<std::uint64_t> d(values.first(n), weights.first(n));
    midranks_with(d, out.data(), stages);
  }
}

std::vector<double> compute_midranks(std::span<const double> values, std::span<const double> weights) {
  std::vector<double> mid(std::min(values.size(), weights.size()));
  midranks_into(values, weights, mid, {});
  return mid;
}

}  // namespace qel::categorical
