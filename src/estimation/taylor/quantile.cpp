#include "estimation/taylor/quantile.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

#include "estimation/row_cursor.hpp"
#include "estimation/taylor/estimates.hpp"
#include "estimation/taylor/variance.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::taylor {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Rows per task of the element-wise passes (none of them sums anything).
constexpr std::size_t kRowBlock = std::size_t{1} << 16;

// Strict weak order on values: the numeric order, every NaN after every number and all NaNs
// equivalent; -0 and 0 are equivalent (neither is less), so a stable sort keeps them in row order.
struct ValueLess {
  bool operator()(const ValueWeight& a, const ValueWeight& b) const noexcept {
    return a.value < b.value || (std::isnan(b.value) && !std::isnan(a.value));
  }
};
constexpr ValueLess value_less{};

// The rows of the inputs as the scores read them: the value, and a_i = the weight on a usable
// row, 0 elsewhere; plus, on the general path, the usable pairs in row order. On the fast path
// (one chunk each, nothing missing, no mask) every row is usable: y and a are the columns'
// own buffers and the pairs are the rows themselves.
struct UsableRows {
  std::span<const double> y, a;
  bool all_rows = false;
  std::vector<double> y_store, a_store;
  std::vector<ValueWeight> pairs;
};

// `with_pairs` false: only y and a (for the scores alone).
UsableRows usable_rows(const frame::Float64View& yv, const frame::Float64View& wv, const frame::BoolView* mask,
                       bool with_pairs) {
  UsableRows r;
  const auto n = static_cast<std::size_t>(yv.length());
  const auto ys = yv.contiguous();
  const auto ws = wv.contiguous();
  if (ys && ws && mask == nullptr) {
    r.y = *ys;
    r.a = *ws;
    r.all_rows = true;
    return r;
  }
  r.y_store.resize(n);
  r.a_store.assign(n, 0.0);
  if (with_pairs) r.pairs.reserve(n);
  F64Cursor cy(yv), cw(wv);
  std::optional<MaskCursor> cm;
  if (mask != nullptr) cm.emplace(*mask);
  for (std::size_t i = 0; i < n; ++i) {
    double y = 0.0, w = 0.0;
    const bool py = cy.next(y);
    const bool pw = cw.next(w);
    const bool in = cm ? cm->next() : true;
    r.y_store[i] = y;
    if (py && pw && in) {
      r.a_store[i] = w;
      if (with_pairs) r.pairs.push_back({y, w});
    }
  }
  r.y = r.y_store;
  r.a = r.a_store;
  return r;
}

// z_i = (a_i / W) (b_i - S / W) with b_i = 1{y_i > q} - (1 - p) and S = sum a_i b_i in row
// order; z_i = 0 where a_i = 0. Rows with a_i = 0 add +0 to S in place of their a_i b_i (a
// signed zero, or NaN for a NaN p): the sign of a zero S cannot reach a score.
void quantile_scores(std::span<const double> y, std::span<const double> a, double q, double p, double W,
                     std::span<double> z) {
  const double one_minus_p = 1.0 - p;
  double S = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double b = (y[i] > q ? 1.0 : 0.0) - one_minus_p;
    const double ab = a[i] * b;
    S += a[i] != 0.0 ? ab : 0.0;
  }
  const double sw = S / W;
  parallel::for_fixed_blocks(a.size(), kRowBlock, [&](std::size_t, std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      if (a[i] == 0.0) {
        z[i] = 0.0;
        continue;
      }
      const double b = (y[i] > q ? 1.0 : 0.0) - one_minus_p;
      z[i] = (a[i] / W) * (b - sw);
    }
  });
}

char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Only ASCII letters need lowering: no other character has a lower case that spells part of
// one of the five names (the one non-ASCII character whose lower case is ASCII, the Kelvin sign,
// lowers to 'k'), so any other byte keeps the text from matching, as the full mapping would.
QelQuantileMethod quantile_method_from_str(std::string_view text) {
  struct Name {
    std::string_view name;
    QelQuantileMethod method;
  };
  static constexpr Name kNames[] = {{"lower", QelQuantileMethod::Lower},
                                    {"higher", QelQuantileMethod::Higher},
                                    {"middle", QelQuantileMethod::Middle},
                                    {"nearest", QelQuantileMethod::Nearest},
                                    {"linear", QelQuantileMethod::Linear}};
  for (const Name& n : kNames) {
    if (n.name.size() != text.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < text.size() && same; ++i) same = ascii_lower(text[i]) == n.name[i];
    if (same) return n.method;
  }
  return QelQuantileMethod::Higher;
}

namespace {

// Bracketing: a share c is "less than p" when p - c > tolerance. lo = hi = 0 when cdf[0] is
// not less than p; lo = hi = n - 1 when cdf[n-1] is at least p (within the tolerance);
// otherwise k is the first index whose share is not less than p (bisection), hi = k, lo = k - 1.
// `value(i)` and `share(i)` read entry i of the two arrays, i < n.
template <class Value, class Share>
double quantile_rule(std::size_t n, Value value, Share share, QelQuantileMethod method, double p) {
  if (n == 0) return kNaN;
  if (n == 1) return value(0);
  if (!(p >= 0.0 && p <= 1.0)) return kNaN;
  const double first = share(0), last = share(n - 1);
  if (!std::isfinite(first) || !std::isfinite(last)) return kNaN;

  std::size_t lo = 0, hi = 0;
  if (p - first <= kShareTolerance) {
    lo = hi = 0;
  } else if (last - p <= kShareTolerance) {
    lo = hi = n - 1;
  } else {
    // cdf[0] is less than p and cdf[n-1] is not: k lies in [1, n-1]. Every share read here
    // is checked, so lo and hi (both read) are finite.
    std::size_t a = 1, b = n - 1;
    while (a < b) {
      const std::size_t mid = a + (b - a) / 2;
      const double c = share(mid);
      if (!std::isfinite(c)) return kNaN;
      if (p - c > kShareTolerance) a = mid + 1; else b = mid;
    }
    hi = a;
    lo = a - 1;
  }

  switch (method) {
    case QelQuantileMethod::Lower: return value(lo);
    case QelQuantileMethod::Higher: return value(hi);
    case QelQuantileMethod::Middle: return (value(lo) + value(hi)) * 0.5;
    case QelQuantileMethod::Nearest:
      return std::abs(p - share(lo)) <= std::abs(share(hi) - p) ? value(lo) : value(hi);
    case QelQuantileMethod::Linear: {
      const double gap = share(hi) - share(lo);
      if (!(gap > 0.0)) return value(lo);
      if (lo != hi && std::abs(p - share(lo)) < 1e-12) return (value(lo) + value(hi)) * 0.5;
      // A share within the tolerance of p counts as p: at the upper share t is 1, and t
      // stays in [0, 1].
      if (std::abs(share(hi) - p) <= kShareTolerance) return value(hi);
      const double t = std::clamp((p - share(lo)) / gap, 0.0, 1.0);
      return (1.0 - t) * value(lo) + t * value(hi);
    }
  }
  return value(hi);
}

}  // namespace

double weighted_quantile(std::span<const double> values, std::span<const double> cdf, QelQuantileMethod method,
                         double p) {
  const std::size_t n = values.size();
  if (n >= 2 && cdf.size() < n && p >= 0.0 && p <= 1.0) return kNaN;
  return quantile_rule(
      n, [&](std::size_t i) { return values[i]; }, [&](std::size_t i) { return cdf[i]; }, method, p);
}

namespace {

// Order-preserving key of value_less: equal keys exactly for equivalent values (-0 and 0 share
// the key of 0, every NaN the largest key).
std::uint64_t sort_key(double x) noexcept {
  if (std::isnan(x)) return ~std::uint64_t{0};
  const auto bits = std::bit_cast<std::uint64_t>(x == 0.0 ? 0.0 : x);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

struct RadixScratch {
  std::vector<std::uint64_t> key, key2;
  std::vector<ValueWeight> tmp;
};
// Runs up to this many pairs use scratch kept by the worker thread (the runs of one sort are
// sorted one after another on each thread); a longer run has its own, freed after it.
constexpr std::size_t kKeptScratch = std::size_t{1} << 16;

// Stable LSD radix sort of a run by its keys, a byte at a time, skipping the bytes that all
// keys of the run share; equal keys keep their order, so this is a stable sort by value_less.
void radix_sort_run_with(ValueWeight* a, std::size_t m, RadixScratch& s) {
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
  ValueWeight* src = a;
  ValueWeight* dst = s.tmp.data();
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

void radix_sort_run(ValueWeight* a, std::size_t m) {
  if (m < 256) {
    std::stable_sort(a, a + m, value_less);
  } else if (m <= kKeptScratch) {
    thread_local RadixScratch kept;
    radix_sort_run_with(a, m, kept);
  } else {
    RadixScratch own;
    radix_sort_run_with(a, m, own);
  }
}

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

// Adds the weights of positions lo .. hi-1 to `running`, left to right, noting the sum before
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

// Sample sort: the pairs are dealt, in row order, into buckets of ascending key ranges (equal
// keys always share a bucket), then each bucket is stably sorted on its own. Since a pair goes
// before another of the same bucket only when it did so in the input, the result is exactly
// that of one sequential stable sort, however the buckets are cut.
template <class Pair>
SortedPairs sorted_pairs(std::size_t n, Pair pair) {
  SortedPairs s;
  s.m = n;
  s.v = std::make_unique_for_overwrite<ValueWeight[]>(n);
  s.before.resize((n + kStep - 1) / kStep);
  ValueWeight* out = s.v.get();
  constexpr std::size_t kMinParallel = std::size_t{1} << 17;
  if (n < kMinParallel) {
    for (std::size_t i = 0; i < n; ++i) out[i] = pair(i);
    std::stable_sort(out, out + n, value_less);
    add_weights(s, 0, n, s.total);
    return s;
  }
  constexpr std::size_t kBuckets = 512;
  constexpr std::size_t kOversample = 16;
  // Splitters from keys at evenly spaced positions.
  std::vector<std::uint64_t> sample;
  const std::size_t n_sample = kBuckets * kOversample;
  sample.reserve(n_sample);
  for (std::size_t k = 0; k < n_sample; ++k) sample.push_back(sort_key(pair(k * (n / n_sample)).value));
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
      bucket[i] = bucket_of(pair(i).value);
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
    for (std::size_t i = lo; i < hi; ++i) out[next[bucket[i]]++] = pair(i);
  });
  // Each bucket is sorted once, by the thread that claims it first. The running sums follow the
  // buckets in order on one thread, which sorts a bucket itself when nobody has claimed it yet
  // and otherwise waits for the thread sorting it (a sort waits on nothing, so the wait ends).
  // A failed sort (no memory for its scratch) still marks its bucket done; the failure is
  // raised once everything has stopped.
  enum : unsigned char { kFree, kSorting, kSorted };
  std::vector<std::atomic<unsigned char>> state(n_buckets);
  std::atomic<std::size_t> next_bucket{0};
  std::exception_ptr failure;
  std::atomic_flag failed = ATOMIC_FLAG_INIT;
  auto claim = [&](std::size_t b) {
    unsigned char expected = kFree;
    return state[b].compare_exchange_strong(expected, kSorting, std::memory_order_acquire);
  };
  auto sort_bucket = [&](std::size_t b) noexcept {
    try {
      radix_sort_run(out + bucket_start[b], bucket_start[b + 1] - bucket_start[b]);
    } catch (...) {
      if (!failed.test_and_set()) failure = std::current_exception();
    }
    state[b].store(kSorted, std::memory_order_release);
  };
  parallel::fork_join(
      [&] {
        double running = 0.0;
        for (std::size_t b = 0; b < n_buckets; ++b) {
          if (claim(b)) sort_bucket(b);
          while (state[b].load(std::memory_order_acquire) != kSorted) std::this_thread::yield();
          add_weights(s, bucket_start[b], bucket_start[b + 1], running);
        }
        s.total = running;
      },
      [&] {
        // The bucket of every row is not needed any more: its memory goes back meanwhile.
        parallel::fork_join([&] { bucket.reset(); }, [&] {
          parallel::for_fixed_blocks(n_buckets, 1, [&](std::size_t, std::size_t, std::size_t) {
            const std::size_t b = next_bucket.fetch_add(1, std::memory_order_relaxed);
            if (b < n_buckets && claim(b)) sort_bucket(b);
          });
        });
      });
  if (failure) std::rethrow_exception(failure);
  return s;
}

// The row terms of quantile_scores without branches (y_i > q is unpredictable on unsorted rows):
// b_i = 1{y_i > q} - (1 - p), and x where `keep`, else +0.
inline double score_b(double y, double q, double one_minus_p) noexcept {
  return static_cast<double>(y > q) - one_minus_p;
}
inline double keep_or_zero(bool keep, double x) noexcept {
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) & (std::uint64_t{0} - std::uint64_t{keep}));
}

// z_i of the rows lo .. hi-1 into out, as quantile_scores writes them.
struct QuantileScoreFill {
  const double* y;
  const double* a;
  double q, one_minus_p, W, sw;
  void operator()(std::size_t lo, std::size_t hi, double* out) const {
    for (std::size_t i = lo; i < hi; ++i)
      out[i - lo] = keep_or_zero(a[i] != 0.0, (a[i] / W) * (score_b(y[i], q, one_minus_p) - sw));
  }
};

// S_k = sum a_i b_i of K probabilities side by side in one pass over the rows, each in row order
// and term for term as quantile_scores forms it. A sum that starts at +0 is never -0, so adding
// a signed zero leaves it unchanged: where every 1 - p is finite, a_i b_i is a signed zero when
// a_i is, and the select that puts +0 in its place can go (`select` false).
template <std::size_t K, bool select>
void score_sums(std::span<const double> y, std::span<const double> a, const double* q, const double* one_minus_p,
                double* S) {
  std::array<double, K> s{};
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double yi = y[i], ai = a[i];
    const bool use = ai != 0.0;
#pragma GCC unroll 4
    for (std::size_t k = 0; k < K; ++k) {
      const double ab = ai * score_b(yi, q[k], one_minus_p[k]);
      s[k] += select ? keep_or_zero(use, ab) : ab;
    }
  }
  for (std::size_t k = 0; k < K; ++k) S[k] = s[k];
}

template <std::size_t K>
void score_sums(std::span<const double> y, std::span<const double> a, const double* q, const double* one_minus_p,
                double* S) {
  bool finite = true;
  for (std::size_t k = 0; k < K; ++k) finite = finite && std::isfinite(one_minus_p[k]);
  if (finite) score_sums<K, false>(y, a, q, one_minus_p, S);
  else score_sums<K, true>(y, a, q, one_minus_p, S);
}

}  // namespace

void stable_sort_by_value(std::vector<ValueWeight>& pairs) {
  const SortedPairs s = sorted_pairs(pairs.size(), [&](std::size_t i) { return pairs[i]; });
  std::copy(s.v.get(), s.v.get() + s.m, pairs.begin());
}

std::vector<double> scores_quantile_arr(const frame::Float64View& y, const frame::Float64View& w,
                                        const frame::BoolView* mask, double q, double p, double W) {
  const UsableRows rows = usable_rows(y, w, mask, false);
  std::vector<double> z(rows.a.size());
  quantile_scores(rows.y, rows.a, q, p, W, z);
  return z;
}

struct QuantileSample::Data {
  bool paired = false;  // the columns have one length: their rows pair up
  UsableRows rows;
  SortedPairs sorted;
};

QuantileSample::QuantileSample(const frame::Float64View& y, const frame::Float64View& w,
                               const frame::BoolView* mask)
    : data_(std::make_unique<Data>()) {
  Data& d = *data_;
  // Columns of one frame have one length; anything else has no defined pairing of rows.
  if (w.length() != y.length() || (mask != nullptr && mask->length() != y.length())) return;
  d.paired = true;
  d.rows = usable_rows(y, w, mask, true);
  const UsableRows& r = d.rows;
  d.sorted = r.all_rows ? sorted_pairs(r.y.size(), [&](std::size_t i) { return ValueWeight{r.y[i], r.a[i]}; })
                        : sorted_pairs(r.pairs.size(), [&](std::size_t i) { return r.pairs[i]; });
  d.rows.pairs = {};
}

QuantileSample::QuantileSample(QuantileSample&&) noexcept = default;
QuantileSample& QuantileSample::operator=(QuantileSample&&) noexcept = default;
QuantileSample::~QuantileSample() = default;

std::vector<WoodruffTriple> quantiles_woodruff(QuantileSample sample, const TaylorDesign& design,
                                               std::span<const double> probs, QelQuantileMethod method) {
  const WoodruffTriple undefined{kNaN, kNaN, kNaN};
  std::vector<WoodruffTriple> out(probs.size(), undefined);
  if (!sample.data_) return out;  // a sample moved from
  QuantileSample::Data& d = *sample.data_;
  const SortedPairs& s = d.sorted;
  const std::size_t m = s.m;
  if (!d.paired || m == 0) return out;
  const double W = s.total;
  if (!(W > 0.0)) return out;
  auto value = [&](std::size_t i) { return s.v[i].value; };
  auto share = [&](std::size_t i) { return s.cum(i) / W; };

  // The quantiles first. Then, for the defined ones, the sums S, each a left-to-right pass over
  // the rows: the passes of different probabilities run side by side, a few probabilities to a
  // pass when there are many; and the design variance of each, of scores formed block by block.
  std::vector<std::size_t> defined;
  std::vector<double> q(probs.size());
  for (std::size_t k = 0; k < probs.size(); ++k) {
    q[k] = quantile_rule(m, value, share, method, probs[k]);
    if (!std::isnan(q[k])) defined.push_back(k);
  }
  const std::span<const double> y = d.rows.y, a = d.rows.a;
  constexpr std::size_t kMaxSide = 4;
  const std::size_t per_pass = std::clamp<std::size_t>((defined.size() + 7) / 8, 1, kMaxSide);
  auto group = [&](std::size_t, std::size_t lo, std::size_t hi) {
    std::array<double, kMaxSide> qg{}, omp{}, sg{};
    for (std::size_t j = lo; j < hi; ++j) {
      qg[j - lo] = q[defined[j]];
      omp[j - lo] = 1.0 - probs[defined[j]];
    }
    switch (hi - lo) {
      case 1: score_sums<1>(y, a, qg.data(), omp.data(), sg.data()); break;
      case 2: score_sums<2>(y, a, qg.data(), omp.data(), sg.data()); break;
      case 3: score_sums<3>(y, a, qg.data(), omp.data(), sg.data()); break;
      default: score_sums<4>(y, a, qg.data(), omp.data(), sg.data()); break;
    }
    for (std::size_t j = lo; j < hi; ++j) {
      const std::size_t k = defined[j];
      const QuantileScoreFill fill{y.data(), a.data(), q[k], omp[j - lo], W, sg[j - lo] / W};
      const double V = taylor_variance_apply(ScoreBlocks{a.size(), fill}, design);
      out[k] = {q[k], V, V > 0.0 ? std::sqrt(V) : 0.0};
    }
  };
  // The sorted pairs are not needed any more; handing their memory back to the system takes a
  // while, done meanwhile.
  std::unique_ptr<ValueWeight[]> sorted = std::move(d.sorted.v);
  parallel::fork_join([&] { sorted.reset(); },
                      [&] { parallel::for_fixed_blocks(defined.size(), per_pass, group); });
  return out;
}

std::vector<WoodruffTriple> quantiles_woodruff(const frame::Float64View& y, const frame::Float64View& w,
                                               const frame::BoolView* mask, const TaylorDesign& design,
                                               std::span<const double> probs, QelQuantileMethod method) {
  return quantiles_woodruff(QuantileSample(y, w, mask), design, probs, method);
}

}  // namespace qel::estimation::taylor
