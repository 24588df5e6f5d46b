// Stable sorts of (value, weight) pairs by value, with the running sums of their weights: the
// sorted sample of a weighted quantile.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "parallel/parallel.hpp"

namespace qel::estimation::taylor {

// (value, weight) pairs sorted stably by value with NaN after every number (-0 and 0 equal).
struct ValueWeight {
  double value;
  double weight;
};
void stable_sort_by_value(std::vector<ValueWeight>& pairs);

// A value with an integer carried along by the sort (a row number, say).
struct ValueTag {
  double value;
  std::uint64_t tag;
};

namespace detail {

// Strict weak order on values: the numeric order, every NaN after every number and all NaNs
// equivalent; -0 and 0 are equivalent (neither is less), so a stable sort keeps them in row order.
struct ValueLess {
  template <class E>
  bool operator()(const E& a, const E& b) const noexcept {
    return a.value < b.value || (std::isnan(b.value) && !std::isnan(a.value));
  }
};
constexpr ValueLess value_less{};

inline // Order-preserving key of value_less: equal keys exactly for equivalent values (-0 and 0 share
// the key of 0, every NaN the largest key).
std::uint64_t sort_key(double x) noexcept {
  if (std::isnan(x)) return ~std::uint64_t{0};
  const auto bits = std::bit_cast<std::uint64_t>(x == 0.0 ? 0.0 : x);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// A stable sort of a[0 .. m) by value_less (a radix sort by sort_key for long runs).
void radix_sort_run(ValueWeight* a, std::size_t m);
void radix_sort_run(ValueTag* a, std::size_t m);

// The running sums of the sorted weights are kept at every kStep-th position only.
constexpr std::size_t kStep = 256;

// The pairs sorted stably by value and the running sums of their weights in that order,
// c_i = w_0 + ... + w_i added left to right from 0. `before[j]` is the sum before position
// j * kStep; c_i is rebuilt from there by the same additions in the same order.
struct SortedPairs {
  std::unique_ptr<ValueWeight[]> v;
  std::size_t m = 0;
  std::vector<double> before;
  double total = 0.0;  // c_{m-1}; 0 without pairs

  double cum(std::size_t i) const noexcept {
    const std::size_t j = i / kStep;
    double acc = before[j];
    for (std::size_t k = j * kStep; k <= i; ++k) acc += v[k].weight;
    return acc;
  }
};

inline // Adds the weights of positions lo .. hi-1 to `running`, left to right, noting the sum before
// every position that starts a step.
void add_weights(SortedPairs& s, std::size_t lo, std::size_t hi, double& running) {
  const ValueWeight* v = s.v.get();
  double acc = running;
  for (std::size_t i = lo; i < hi;) {
    if (i % kStep == 0) s.before[i / kStep] = acc;
    const std::size_t end = std::min(hi, (i / kStep + 1) * kStep);
    for (; i < end; ++i) acc += v[i].weight;
  }
  running = acc;
}

// Sample sort of item(0 .. n-1) into out[0 .. n): the items are dealt, in index order, into
// buckets of ascending key ranges (equal keys always share a bucket), then each bucket is stably
// sorted on its own. Since an item goes before another of the same bucket only when it did so in
// the input, the result is exactly that of one sequential stable sort, however the buckets are
// cut. follow(lo, hi) runs for the sorted stretches [lo, hi) in order, one at a time, each as
// soon as it and those before it are sorted (the whole range at once for a short input).
template <class E, class Item, class Follow>
void sample_sort(std::size_t n, E* out, Item item, Follow follow) {
  constexpr std::size_t kMinParallel = std::size_t{1} << 17;
  if (n < kMinParallel) {
    for (std::size_t i = 0; i < n; ++i) out[i] = item(i);
    std::stable_sort(out, out + n, value_less);
    follow(std::size_t{0}, n);
    return;
  }
  constexpr std::size_t kBuckets = 512;
  constexpr std::size_t kOversample = 16;
  // Splitters from keys at evenly spaced positions.
  std::vector<std::uint64_t> sample;
  const std::size_t n_sample = kBuckets * kOversample;
  sample.reserve(n_sample);
  for (std::size_t k = 0; k < n_sample; ++k) sample.push_back(sort_key(item(k * (n / n_sample)).value));
  std::sort(sample.begin(), sample.end());
  std::vector<std::uint64_t> splitters;
  for (std::size_t b = 1; b < kBuckets; ++b) splitters.push_back(sample[b * kOversample]);
  splitters.erase(std::unique(splitters.begin(), splitters.end()), splitters.end());
  const std::size_t n_buckets = splitters.size() + 1;
  // The bucket is the number of splitters not above the key: a branch-free search over the
  // splitters padded to kBuckets - 1 with the largest key; the count is capped at the number
  // of real splitters, which the padding only exceeds for that largest key.
  std::array<std::uint64_t, kBuckets - 1> padded;
  padded.fill(~std::uint64_t{0});
  std::copy(splitters.begin(), splitters.end(), padded.begin());
  auto bucket_of = [&](double v) {
    const std::uint64_t key = sort_key(v);
    std::size_t pos = 0;
    for (std::size_t step = kBuckets / 2; step > 0; step >>= 1)
      pos = padded[pos + step - 1] <= key ? pos + step : pos;
    return static_cast<std::uint16_t>(std::min(pos, n_buckets - 1));
  };

  constexpr std::size_t kBlock = std::size_t{1} << 18;
  const std::size_t n_blocks = (n + kBlock - 1) / kBlock;
  auto bucket = std::make_unique_for_overwrite<std::uint16_t[]>(n);
  std::vector<std::size_t> count(n_blocks * n_buckets, 0);
  parallel::for_fixed_blocks(n, kBlock, [&](std::size_t blk, std::size_t lo, std::size_t hi) {
    std::size_t* c = count.data() + blk * n_buckets;
    for (std::size_t i = lo; i < hi; ++i) {
      bucket[i] = bucket_of(item(i).value);
      ++c[bucket[i]];
    }
  });
  // Start of every (block, bucket) run: buckets in order, blocks in order within a bucket.
  std::vector<std::size_t> start(n_blocks * n_buckets);
  std::vector<std::size_t> bucket_start(n_buckets + 1);
  std::size_t at = 0;
  for (std::size_t b = 0; b < n_buckets; ++b) {
    bucket_start[b] = at;
    for (std::size_t blk = 0; blk < n_blocks; ++blk) {
      start[blk * n_buckets + b] = at;
      at += count[blk * n_buckets + b];
    }
  }
  bucket_start[n_buckets] = at;
  parallel::for_fixed_blocks(n, kBlock, [&](std::size_t blk, std::size_t lo, std::size_t hi) {
    std::size_t* next = start.data() + blk * n_buckets;
    for (std::size_t i = lo; i < hi; ++i) out[next[bucket[i]]++] = item(i);
  });
  // Each bucket is sorted once, side by side; follow takes the buckets in order on one thread.
  // The bucket of every item is not needed any more: its memory goes back first.
  bucket.reset();
  parallel::follow_in_order(
      n_buckets, [&](std::size_t b) { radix_sort_run(out + bucket_start[b], bucket_start[b + 1] - bucket_start[b]); },
      [&](std::size_t b) { follow(bucket_start[b], bucket_start[b + 1]); });
}

// The pairs sorted stably by value (sample_sort) with the running sums of their weights in that
// order.
template <class Pair>
SortedPairs sorted_pairs(std::size_t n, Pair pair) {
  SortedPairs s;
  s.m = n;
  s.v = std::make_unique_for_overwrite<ValueWeight[]>(n);
  s.before.resize((n + kStep - 1) / kStep);
  double running = 0.0;
  sample_sort(n, s.v.get(), pair, [&](std::size_t lo, std::size_t hi) { add_weights(s, lo, hi, running); });
  s.total = running;
  return s;
}

}  // namespace detail
}  // namespace qel::estimation::taylor
