#include "estimation/taylor/quantile.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <optional>

#include "estimation/row_cursor.hpp"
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

// Stable LSD radix sort of a run by its keys, a byte at a time, skipping the bytes that all
// keys of the run share; equal keys keep their order, so this is a stable sort by value_less.
void radix_sort_run(ValueWeight* a, std::size_t m) {
  if (m < 256) {
    std::stable_sort(a, a + m, value_less);
    return;
  }
  // Scratch kept per worker thread: the runs are sorted one after another on each thread.
  thread_local std::vector<std::uint64_t> key, key2;
  thread_local std::vector<ValueWeight> tmp;
  if (key.size() < m) {
    key.resize(m);
    key2.resize(m);
    tmp.resize(m);
  }
  std::array<std::array<std::size_t, 256>, 8> count{};
  for (std::size_t i = 0; i < m; ++i) {
    key[i] = sort_key(a[i].value);
    for (int b = 0; b < 8; ++b) ++count[b][(key[i] >> (8 * b)) & 0xFF];
  }
  ValueWeight* src = a;
  ValueWeight* dst = tmp.data();
  std::uint64_t* ks = key.data();
  std::uint64_t* kd = key2.data();
  for (int b = 0; b < 8; ++b) {
    const int shift = 8 * b;
    if (count[b][(ks[0] >> shift) & 0xFF] == m) continue;
    std::array<std::size_t, 256> next;
    std::size_t at = 0;
    for (std::size_t d = 0; d < 256; ++d) {
      next[d] = at;
      at += count[b][d];
    }
    for (std::size_t i = 0; i < m; ++i) {
      const std::size_t j = next[(ks[i] >> shift) & 0xFF]++;
      dst[j] = src[i];
      kd[j] = ks[i];
    }
    std::swap(src, dst);
    std::swap(ks, kd);
  }
  if (src != a) std::copy(src, src + m, a);
}

// Sample sort: the pairs are dealt, in row order, into buckets of ascending key ranges (equal
// keys always share a bucket), then each bucket is stably sorted on its own. Since a pair goes
// before another of the same bucket only when it did so in the input, the result is exactly
// that of one sequential stable sort, however the buckets are cut.
template <class Pair>
std::vector<ValueWeight> sorted_pairs(std::size_t n, Pair pair) {
  constexpr std::size_t kMinParallel = std::size_t{1} << 17;
  if (n < kMinParallel) {
    std::vector<ValueWeight> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = pair(i);
    std::stable_sort(v.begin(), v.end(), value_less);
    return v;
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
  std::vector<std::uint16_t> bucket(n);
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
  std::vector<ValueWeight> out(n);
  parallel::for_fixed_blocks(n, kBlock, [&](std::size_t blk, std::size_t lo, std::size_t hi) {
    std::size_t* next = start.data() + blk * n_buckets;
    for (std::size_t i = lo; i < hi; ++i) out[next[bucket[i]]++] = pair(i);
  });
  bucket = {};
  parallel::for_fixed_blocks(n_buckets, 1, [&](std::size_t b, std::size_t, std::size_t) {
    radix_sort_run(out.data() + bucket_start[b], bucket_start[b + 1] - bucket_start[b]);
  });
  return out;
}

}  // namespace

void stable_sort_by_value(std::vector<ValueWeight>& pairs) {
  std::vector<ValueWeight> out = sorted_pairs(pairs.size(), [&](std::size_t i) { return pairs[i]; });
  pairs.swap(out);
}

std::vector<double> scores_quantile_arr(const frame::Float64View& y, const frame::Float64View& w,
                                        const frame::BoolView* mask, double q, double p, double W) {
  const UsableRows rows = usable_rows(y, w, mask, false);
  std::vector<double> z(rows.a.size());
  quantile_scores(rows.y, rows.a, q, p, W, z);
  return z;
}

std::vector<WoodruffTriple> quantiles_woodruff(const frame::Float64View& y, const frame::Float64View& w,
                                               const frame::BoolView* mask, const TaylorDesign& design,
                                               std::span<const double> probs, QelQuantileMethod method) {
  const WoodruffTriple undefined{kNaN, kNaN, kNaN};
  std::vector<WoodruffTriple> out(probs.size(), undefined);
  // Columns of one frame have one length; anything else has no defined pairing of rows.
  if (w.length() != y.length() || (mask != nullptr && mask->length() != y.length())) return out;

  UsableRows rows = usable_rows(y, w, mask, true);
  // The sorted sample: values, and in place of the weights their running sums, then shares.
  std::vector<ValueWeight> sorted =
      rows.all_rows ? sorted_pairs(rows.y.size(), [&](std::size_t i) { return ValueWeight{rows.y[i], rows.a[i]}; })
                    : sorted_pairs(rows.pairs.size(), [&](std::size_t i) { return rows.pairs[i]; });
  rows.pairs = {};
  const std::size_t m = sorted.size();
  if (m == 0) return out;
  double running = 0.0;
  for (ValueWeight& vw : sorted) {
    running += vw.weight;
    vw.weight = running;
  }
  const double W = running;
  if (!(W > 0.0)) return out;
  parallel::for_fixed_blocks(m, kRowBlock, [&](std::size_t, std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) sorted[i].weight /= W;
  });
  auto value = [&](std::size_t i) { return sorted[i].value; };
  auto share = [&](std::size_t i) { return sorted[i].weight; };

  std::vector<double> z(rows.a.size());
  for (std::size_t k = 0; k < probs.size(); ++k) {
    const double p = probs[k];
    const double q = quantile_rule(m, value, share, method, p);
    if (std::isnan(q)) continue;
    quantile_scores(rows.y, rows.a, q, p, W, z);
    const double V = taylor_variance_apply(z, design);
    out[k] = {q, V, V > 0.0 ? std::sqrt(V) : 0.0};
  }
  return out;
}

}  // namespace qel::estimation::taylor
