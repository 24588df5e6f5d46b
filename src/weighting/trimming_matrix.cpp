// Trimming of every column of a weight matrix. Only the trimmed weights are kept, so a column
// needs none of the sums of the vector form's report: each loop forms only the sums of its step
// (the excess and the weights below the cap, or the deficit and the weights above the floor),
// one by one in index order, and makes the step's element-wise work on the same read. The
// columns are independent, so they run side by side, each on one thread from start to end: the
// result does not depend on the number of threads.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#ifdef QEL_VECTOR_ISAS
#include <immintrin.h>
#endif

#include "parallel/parallel.hpp"
#include "parallel/vector_isa.hpp"
#include "weighting/trimming.hpp"
#include "weighting/trimming_steps.hpp"

namespace qel::weighting {
namespace {

using trimming::apply;
using trimming::kTiny;
using trimming::Pending;
using trimming::Refusal;
using trimming::with_pending;

// The loops take the weights two at a time (a pair of lanes, the same operations as one at a
// time) and test conditions as lane masks, adding a term of +0.0 where the step has none: no
// branch on the data, which the processor could not predict. Each sum starts at +0.0 and adds
// terms of at least 0, lane 0 before lane 1, so it is never -0.0 and adding +0.0 leaves it as it
// is: the same bits as adding the terms alone, in index order. An odd last weight is taken on
// its own by the same code.
using Pair = double __attribute__((vector_size(16)));
using PairMask = std::int64_t __attribute__((vector_size(16)));

[[gnu::always_inline]] inline Pair load(const double* p) {
  Pair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
[[gnu::always_inline]] inline void store(double* p, Pair v) { std::memcpy(p, &v, sizeof v); }
[[gnu::always_inline]] inline double load1(const double* p) { return *p; }
[[gnu::always_inline]] inline void store(double* p, double v) { *p = v; }

// sum += each lane's term, in lane order.
[[gnu::always_inline]] inline void add_terms(double& sum, Pair t) {
  sum += t[0];
  sum += t[1];
}
[[gnu::always_inline]] inline void add_terms(double& sum, double t) { sum += t; }

// A count of the lanes whose test holds.
struct Count {
  PairMask pairs{};  // each lane counts down by 1 per true mask
  std::uint64_t single = 0;
  void add(PairMask m) { pairs -= m; }
  void add(bool m) { single += m; }
  std::uint64_t total() const {
    return single + static_cast<std::uint64_t>(pairs[0]) + static_cast<std::uint64_t>(pairs[1]);
  }
};

// v for a scalar, v in both lanes for a pair.
template <class T>
[[gnu::always_inline]] inline T splat(double v) {
  return T{} + v;
}

// The pending step as apply() makes it, on each lane.
template <Pending::Kind K, class T>
[[gnu::always_inline]] inline T apply_to(const Pending& p, T v) {
  if constexpr (K == Pending::Kind::Spread) return (v != 0.0) & (v < p.bound) ? v + p.rate * v : v;
  if constexpr (K == Pending::Kind::SpreadFinite) return v < p.bound ? v + p.rate * v : v;
  if constexpr (K == Pending::Kind::Take) return v > p.bound ? v - p.rate * v : v;
  return v;
}

// f(i, pair) over the pairs of [0, n) in order, then f(n - 1, weight) for an odd last weight.
template <class F>
[[gnu::always_inline]] inline void by_pairs(const double* src, std::size_t n, F&& f) {
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) f(i, load(src + i));
  if (i < n) f(i, load1(src + i));
}

// The sums of a cap step: the excess E over the capped weights and S, the sum of the weights
// now below the cap; and, where asked for, the count of the weights above 0 and below the
// floor before the step.
struct CapSums {
  double excess = 0.0;
  double receivers = 0.0;
  std::uint64_t capped = 0;
  std::uint64_t below_floor = 0;
};

struct CapTally {
  double excess = 0.0;
  double receivers = 0.0;
  Count capped;
  Count below_floor;
  CapSums sums() const { return {excess, receivers, capped.total(), below_floor.total()}; }
};

// The cap step on v (the pending step made), its terms added to `t`.
template <class T>
[[gnu::always_inline]] inline T cap_one(T v, double u, CapTally& t) {
  const auto over = v > u;
  add_terms(t.excess, over ? v - u : T{});
  add_terms(t.receivers, v < u ? v : T{});  // the capped weights are now u, not below it
  t.capped.add(over);
  return over ? splat<T>(u) : v;
}

// Whether v is refused: below 0 (-inf too), NaN or +inf.
[[gnu::always_inline]] inline PairMask refused_lanes(Pair v) {
  return ~(v >= 0.0) | (v == std::numeric_limits<double>::infinity());
}

// A store of a pair that bypasses the caches (p aligned to 16 bytes), and the fence that ends a
// series of them.
#ifdef QEL_VECTOR_ISAS
[[gnu::always_inline]] inline void stream(double* p, Pair v) { _mm_stream_pd(p, reinterpret_cast<__m128d>(v)); }
inline void stream_fence() { _mm_sfence(); }
#else
[[gnu::always_inline]] inline void stream(double* p, Pair v) { store(p, v); }
inline void stream_fence() {}
#endif
[[gnu::always_inline]] inline void stream(double* p, double v) { *p = v; }

// The first loop: n weights read from `src` (it may be `w` itself) into `w`, the first refused
// one in index order found, the non-zero ones counted and, with `Cap`, the first pass's cap
// step made. It stops at a refused weight: that one fails the column. The weights are written
// past the caches: fresh pages, or a copy just made, which the caches could not keep anyway.
template <bool Cap>
Refusal start(const double* src, double* w, std::size_t n, double u, std::uint64_t& active, CapSums& first) {
  // A chunk at a time, checked before it is written (the check reads it from memory, the copy
  // from the core's first cache).
  constexpr std::size_t kChunk = 2048;
  CapTally t;
  Count a;
  // Whole pairs are written at addresses aligned to them: a first weight at an odd place goes
  // alone.
  const std::size_t head = (reinterpret_cast<std::uintptr_t>(w) % sizeof(Pair)) != 0 && n > 0 ? 1 : 0;
  for (std::size_t lo = 0; lo < n;) {
    const std::size_t m = lo < head ? head : n - lo > kChunk ? kChunk : n - lo;
    PairMask bad{};
    bool bad1 = false;
    by_pairs(src + lo, m, [&]<class T>(std::size_t, T v) {
      if constexpr (std::is_same_v<T, Pair>)
        bad |= refused_lanes(v);
      else
        bad1 = trimming::refused(v);
      a.add(v != 0.0);
    });
    if ((bad[0] | bad[1]) != 0 || bad1) [[unlikely]] {
      stream_fence();
      for (std::size_t i = lo;; ++i)
        if (trimming::refused(src[i])) return trimming::refusal_of(src[i]);
    }
    double* out = w + lo;
    by_pairs(src + lo, m, [&]<class T>(std::size_t i, T v) { stream(out + i, Cap ? cap_one(v, u, t) : v); });
    lo += m;
  }
  stream_fence();
  active = a.total();
  first = t.sums();
  return Refusal::None;
}

// The cap step over the weights as the step before left them (the pending step made first);
// with `floor`, also counts the weights that the pending step leaves above 0 and below it.
CapSums cap_loop(double* w, std::size_t n, const Pending& pending, double u, std::optional<double> floor) {
  CapSums out;
  with_pending(pending, [&]<Pending::Kind K>() {
    CapTally t;
    if (floor) {
      const double l = *floor;
      by_pairs(w, n, [&]<class T>(std::size_t i, T x) {
        const T v = apply_to<K>(pending, x);
        t.below_floor.add((v > 0.0) & (v < l));
        store(w + i, cap_one(v, u, t));
      });
    } else {
      by_pairs(w, n, [&]<class T>(std::size_t i, T x) { store(w + i, cap_one(apply_to<K>(pending, x), u, t)); });
    }
    out = t.sums();
  });
  return out;
}

// The floor step (after the spread, when there is one): weights above 0 and below `l` become
// `l`, their deficit D summed, and S sums the weights now above `l`.
struct FloorSums {
  double deficit = 0.0;
  double donors = 0.0;
  std::uint64_t raised = 0;
};

template <Pending::Kind K, bool Spreads>
FloorSums floor_loop_of(double* w, std::size_t n, const Pending& pending, const Pending& spread, double l) {
  double deficit = 0.0, donors = 0.0;
  Count raised;
  by_pairs(w, n, [&]<class T>(std::size_t i, T x) {
    T v = apply_to<K>(pending, x);
    if constexpr (Spreads) v = apply_to<Pending::Kind::Spread>(spread, v);
    const auto low = (v > 0.0) & (v < l);
    add_terms(deficit, low ? l - v : T{});
    add_terms(donors, v > l ? v : T{});  // a raised weight is now l, not above it
    raised.add(low);
    store(w + i, low ? splat<T>(l) : v);
  });
  return {deficit, donors, raised.total()};
}

FloorSums floor_loop(double* w, std::size_t n, const Pending& pending, const Pending& spread, double l) {
  FloorSums out;
  with_pending(pending, [&]<Pending::Kind K>() {
    out = spread.kind != Pending::Kind::None ? floor_loop_of<K, true>(w, n, pending, spread, l)
                                             : floor_loop_of<K, false>(w, n, pending, spread, l);
  });
  return out;
}

// The pending step made.
void settle(double* w, std::size_t n, const Pending& pending) {
  with_pending(pending, [&]<Pending::Kind K>() {
    if constexpr (K != Pending::Kind::None)
      by_pairs(w, n, [&]<class T>(std::size_t i, T x) { store(w + i, apply_to<K>(pending, x)); });
  });
}

// One column trimmed from `src` (n weights next to each other; it may be `w` itself) into `w`,
// with thresholds that pass the lower-upper test: the passes of the vector form, whose weights
// are the same bits. Returns the refusal of its first refused weight, if any.
//
// Where a pass meets the tolerance but has left a step to make (a spread or a taking), the vector
// form makes that step in a loop of its own and counts the weights it leaves outside their
// bounds: none, and the trimming has converged. Here the next pass's first loop, which makes the
// step as it reads the weights, counts them: with none outside, that loop caps or raises none,
// so it leaves the weights as the vector form's loop does, and the column stops there.
Refusal trim_column(const double* src, double* w, std::size_t n, const TrimOptions& o, const trimming::Thresholds& th) {
  const bool cap = th.cap, floor = th.floor;
  const double upper = th.upper, lower = th.lower;
  const bool fused = cap && o.max_iter > 0;  // the first pass's cap step made as the weights are copied in
  std::uint64_t n_active = 0;
  CapSums first;
  const Refusal refusal =
      fused ? start<true>(src, w, n, upper, n_active, first) : start<false>(src, w, n, upper, n_active, first);
  if (refusal != Refusal::None || th.off || !(cap || floor)) return refusal;

  Pending pending;
  bool check = false;  // whether the last pass met the tolerance with a step left to make
  for (std::uint64_t pass = 0; pass < o.max_iter; ++pass) {
    CapSums c;
    if (cap) {
      c = pass == 0 ? first : cap_loop(w, n, pending, upper, check && floor ? std::optional(lower) : std::nullopt);
      pending = {};
      if (check && c.capped + c.below_floor == 0) return Refusal::None;
    }
    Pending spread;
    if (o.redistribute && c.excess > 0 && c.receivers > kTiny) spread = Pending::spread(upper, c.excess / c.receivers);
    FloorSums f;
    if (floor) {
      f = floor_loop(w, n, pending, spread, lower);
      if (check && !cap && f.raised == 0) return Refusal::None;  // the floor step's raises are the count
      pending = {};
      if (o.redistribute && f.deficit > 0 && f.deficit < f.donors) pending = {Pending::Kind::Take, lower, f.deficit / f.donors};
    } else {
      pending = spread;
    }
    check = false;
    if (trimming::within_tol(c.capped + f.raised, n_active, o.tol)) {
      if (spread.kind == Pending::Kind::None && pending.kind == Pending::Kind::None) return Refusal::None;
      check = true;
    }
  }
  settle(w, n, pending);
  return Refusal::None;
}

}  // namespace

Result<WeightMatrix> trim_matrix_impl(const MatrixView& weights, const TrimOptions& options) {
  const trimming::Thresholds th = trimming::thresholds_of(options);
  const std::size_t n = weights.rows, cols = weights.cols;
  if (th.error && cols > 0) {
    // Every column fails, column 0 first: with its first refused weight, or with the thresholds.
    const VectorView c = column_of(weights, 0);
    for (std::size_t i = 0; i < n; ++i)
      if (trimming::refused(c[i])) return fail(trimming::refusal_error(trimming::refusal_of(c[i])));
    return fail(trimming::threshold_error(options));
  }
  // A column whose weights lie next to each other is read in place; otherwise the matrix is
  // copied into the result first (read line by line) and each column trimmed there.
  const bool in_place = !weights.column_major();
  WeightMatrix out = in_place ? WeightMatrix::copy_of(weights) : WeightMatrix::unmapped(n, cols);
  std::vector<Refusal> refusals(cols, Refusal::None);
  parallel::for_fixed_blocks(cols, 1, [&](std::size_t j, std::size_t, std::size_t) {
    double* w = out.column(j);
    // Without a copy the weights of a column lie next to each other (or it has one row).
    refusals[j] = trim_column(in_place ? w : column_of(weights, j).data, w, n, options, th);
  });
  // The columns ran side by side; the first failing column in order decides.
  for (const Refusal r : refusals)
    if (r != Refusal::None) return fail(trimming::refusal_error(r));
  return out;
}

}  // namespace qel::weighting
