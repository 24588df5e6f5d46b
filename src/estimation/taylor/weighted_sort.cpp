#include "estimation/taylor/weighted_sort.hpp"

namespace qel::estimation::taylor {
namespace detail {
namespace {

template <class E>
struct RadixScratch {
  std::vector<std::uint64_t> key, key2;
  std::vector<E> tmp;
};
// Runs up to this many pairs use scratch kept by the worker thread (the runs of one sort are
// sorted one after another on each thread); a longer run has its own, freed after it.
constexpr std::size_t kKeptScratch = std::size_t{1} << 16;

// Stable LSD radix sort of a run by its keys, a byte at a time, skipping the bytes that all
// keys of the run share; equal keys keep their order, so this is a stable sort by value_less.
template <class E>
void radix_sort_run_with(E* a, std::size_t m, RadixScratch<E>& s) {
  if (s.key.size() < m) {
    s.key.resize(m);
    s.key2.resize(m);
    s.tmp.resize(m);
  }
  // The bytes in which some keys differ; the others need no pass.
  std::uint64_t* key = s.key.data();
  const std::uint64_t key0 = sort_key(a[0].value);
  std::uint64_t diff = 0;
  for (std::size_t i = 0; i < m; ++i) {
    key[i] = sort_key(a[i].value);
    diff |= key[i] ^ key0;
  }
  std::array<int, 8> shifts;
  std::size_t passes = 0;
  for (int b = 0; b < 8; ++b)
    if (((diff >> (8 * b)) & 0xFF) != 0) shifts[passes++] = 8 * b;
  std::array<std::array<std::size_t, 256>, 8> count;
  for (std::size_t p = 0; p < passes; ++p) count[p].fill(0);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t p = 0; p < passes; ++p) ++count[p][(key[i] >> shifts[p]) & 0xFF];
  E* src = a;
  E* dst = s.tmp.data();
  std::uint64_t* ks = key;
  std::uint64_t* kd = s.key2.data();
  for (std::size_t p = 0; p < passes; ++p) {
    const int shift = shifts[p];
    std::array<std::size_t, 256> next;
    std::size_t at = 0;
    for (std::size_t d = 0; d < 256; ++d) {
      next[d] = at;
      at += count[p][d];
    }
    if (p + 1 < passes) {
      for (std::size_t i = 0; i < m; ++i) {
        const std::size_t j = next[(ks[i] >> shift) & 0xFF]++;
        dst[j] = src[i];
        kd[j] = ks[i];
      }
    } else {
      for (std::size_t i = 0; i < m; ++i) dst[next[(ks[i] >> shift) & 0xFF]++] = src[i];
    }
    std::swap(src, dst);
    std::swap(ks, kd);
  }
  if (src != a) std::copy(src, src + m, a);
}

template <class E>
void radix_sort_run_of(E* a, std::size_t m) {
  if (m < 256) {
    std::stable_sort(a, a + m, value_less);
  } else if (m <= kKeptScratch) {
    thread_local RadixScratch<E> kept;
    radix_sort_run_with(a, m, kept);
  } else {
    RadixScratch<E> own;
    radix_sort_run_with(a, m, own);
  }
}

}  // namespace

void radix_sort_run(ValueWeight* a, std::size_t m) { radix_sort_run_of(a, m); }
void radix_sort_run(ValueTag* a, std::size_t m) { radix_sort_run_of(a, m); }

}  // namespace detail

void stable_sort_by_value(std::vector<ValueWeight>& pairs) {
  const detail::SortedPairs s = detail::sorted_pairs(pairs.size(), [&](std::size_t i) { return pairs[i]; });
  std::copy(s.v.get(), s.v.get() + s.m, pairs.begin());
}

}  // namespace qel::estimation::taylor
