// Trimming of every column of a weight matrix. Only the trimmed weights are kept, so a column
// needs none of the sums of the vector form's report: each loop forms only the sums of its step
// (the excess and the weights below the cap, or the deficit and the weights above the floor),
// one by one in index order, and makes the step's element-wise work on the same read. The
// columns are independent, so they run side by side, each on one thread from start to end: the
// result does not depend on the number of threads.
#include <algorithm>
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

// The two sums of a step side by side, sums = (a, b): a += each lane's term of ta and b += each
// lane's term of tb, in lane order. Each lane of the pair adds on its own, so each sum is the
// same as added alone.
[[gnu::always_inline]] inline void add_terms(Pair& sums, Pair ta, Pair tb) {
  sums += __builtin_shufflevector(ta, tb, 0, 2);
  sums += __builtin_shufflevector(ta, tb, 1, 3);
}
[[gnu::always_inline]] inline void add_terms(Pair& sums, double ta, double tb) { sums += Pair{ta, tb}; }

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

// A step of a pass, made again on the weights each time a later loop reads them: the cap, the
// floor, and the spread or the taking as apply() makes them.
struct Step {
  enum class Kind : unsigned char { Cap, Floor, Pending } kind = Kind::Cap;
  double bound = 0.0;
  Pending pending;  // Kind::Pending
};

template <class T>
[[gnu::always_inline]] inline T capped(T v, double u) {
  return v > u ? splat<T>(u) : v;
}
template <class T>
[[gnu::always_inline]] inline T floored(T v, double l) {
  return (v > 0.0) & (v < l) ? splat<T>(l) : v;
}

// f(step), with step(v) the step s made on v.
template <class F>
[[gnu::always_inline]] inline void with_step(const Step& s, F&& f) {
  switch (s.kind) {
    case Step::Kind::Cap: return f([u = s.bound]<class T>(T v) { return capped(v, u); });
    case Step::Kind::Floor: return f([l = s.bound]<class T>(T v) { return floored(v, l); });
    case Step::Kind::Pending:
      return with_pending(s.pending, [&]<Pending::Kind K>() {
        f([p = s.pending]<class T>(T v) { return apply_to<K>(p, v); });
      });
  }
}

// The steps are made in groups, each on one read of the weights: a cap or a floor with the
// spread or the taking that follows it (the two steps of a pass), or a step alone.
std::size_t group_length(const std::vector<Step>& steps, std::size_t i) {
  return i + 1 < steps.size() && steps[i].kind != Step::Kind::Pending && steps[i + 1].kind == Step::Kind::Pending ? 2 : 1;
}

// f(step), with step(v) the steps s[0, len) made on v in order (len 1 or 2, as group_length).
template <class F>
[[gnu::always_inline]] inline void with_group(const Step* s, std::size_t len, F&& f) {
  if (len == 1) return with_step(s[0], f);
  const auto bound_step = [&](auto a) {
    with_pending(s[1].pending, [&]<Pending::Kind K>() {
      f([a, p = s[1].pending]<class T>(T v) { return apply_to<K>(p, a(v)); });
    });
  };
  if (s[0].kind == Step::Kind::Cap)
    bound_step([u = s[0].bound]<class T>(T v) { return capped(v, u); });
  else
    bound_step([l = s[0].bound]<class T>(T v) { return floored(v, l); });
}

// dst[i] = the group of steps s[0, len) made on src[i], for i < m (dst may be src).
void make_group(const Step* s, std::size_t len, const double* src, double* dst, std::size_t m) {
  with_group(s, len, [&](auto step) {
    by_pairs(src, m, [&]<class T>(std::size_t i, T v) { store(dst + i, step(v)); });
  });
}

// What one loop over a column does after the steps it makes again: its own step (the cap or the
// floor, at `bound`) with that step's sums, or none.
enum class Own : unsigned char { None, Cap, Floor };

struct Loop {
  Own own = Own::None;
  double bound = 0.0;
  bool first = false;                // the first loop: the refusals and the count of non-zero weights
  std::optional<double> below;       // count the weights above 0 and below this before the own step
  double* out = nullptr;             // where the weights after the own step are written, if anywhere
  bool streamed = false;             // written past the caches (not where they were just read)
};

// The sums of a loop.
struct LoopSums {
  double excess = 0.0;  // Own::Cap: E, the excess of the capped weights
  double receivers = 0.0;  // Own::Cap: S, the weights now below the cap
  double largest_receiver = 0.0;  // Own::Cap: the largest of them (0 without one)
  double deficit = 0.0;  // Own::Floor: D, the deficit of the raised weights
  double donors = 0.0;  // Own::Floor: S, the weights now above the floor
  std::uint64_t changed = 0;  // capped or raised
  std::uint64_t below = 0;  // with Loop::below
  std::uint64_t active = 0;  // the first loop
  Refusal refusal = Refusal::None;  // the first loop
};

// The own step's sums: E and S of a cap step or D and S of a floor step, the count of the
// weights it changes and of those below Loop::below, and the largest receiver of a cap step
// (no receiver is NaN: it is below the cap).
struct Tally {
  Pair ab{};  // (a, b)
  Pair largest_pair{};
  double largest = 0.0;
  Count changed;
  Count below;
  void keep_largest(Pair v) { largest_pair = largest_pair > v ? largest_pair : v; }
  void keep_largest(double v) { largest = largest > v ? largest : v; }
  double largest_all() const { return std::max({largest, largest_pair[0], largest_pair[1]}); }
};

template <class T>
[[gnu::always_inline]] inline void cap_terms(T v, double u, Tally& t) {
  const auto over = v > u;
  const T receiver = v < u ? v : T{};  // the capped weights are now u, not below it
  add_terms(t.ab, over ? v - u : T{}, receiver);
  t.keep_largest(receiver);
  t.changed.add(over);
}

template <class T>
[[gnu::always_inline]] inline void floor_terms(T v, double l, Tally& t) {
  const auto low = (v > 0.0) & (v < l);
  add_terms(t.ab, low ? l - v : T{}, v > l ? v : T{});  // a raised weight is now l, not above it
  t.changed.add(low);
}

// The screening of the first loop's weights: whether any is refused, and the count of those
// not 0.
struct Screen {
  PairMask bad{};
  bool bad1 = false;
  Count active;
  template <class T>
  [[gnu::always_inline]] void add(T v) {
    if constexpr (std::is_same_v<T, Pair>)
      bad |= refused_lanes(v);
    else
      bad1 = bad1 || trimming::refused(v);
    active.add(v != 0.0);
  }
  bool any_refused() const { return (bad[0] | bad[1]) != 0 || bad1; }
};

// buf[i] = the last group of steps s[0, len) made on in[i] (in[i] itself without steps), for
// i < m, and on the same read the own step's sums and, with Screened, the screening of in[i]:
// the sums' additions wait on one another, and the other work fits in between.
template <Own O, bool Screened>
void last_group_and_terms(const Step* s, std::size_t len, const double* in, double* buf, std::size_t m, double bound,
                          Tally& sums, Screen& screen) {
  Tally t = sums;  // apart from the stores, so the sums stay in registers
  Screen sc = screen;
  const auto sweep = [&](auto step) {
    by_pairs(in, m, [&]<class T>(std::size_t i, T v) {
      if constexpr (Screened) sc.add(v);
      v = step(v);
      store(buf + i, v);
      if constexpr (O == Own::Cap)
        cap_terms(v, bound, t);
      else
        floor_terms(v, bound, t);
    });
  };
  if (len == 0)
    sweep([]<class T>(T v) { return v; });
  else
    with_group(s, len, sweep);
  sums = t;
  screen = sc;
}

// One loop over the n weights of `source`: the steps made again, then the loop's own work, a
// chunk of weights at a time (the steps and the own step read the chunk from the core's first
// cache). With `first`, the loop stops at the first refused weight in index order.
LoopSums run_loop(const double* source, std::size_t n, const std::vector<Step>& steps, const Loop& loop) {
  constexpr std::size_t kChunk = 1024;
  alignas(64) double buf[kChunk];
  Tally t;
  Screen screen;
  LoopSums r;
  // Whole pairs are written at addresses aligned to them: a first weight at an odd place goes
  // alone (the streamed stores need the alignment).
  const std::size_t head =
      loop.out != nullptr && reinterpret_cast<std::uintptr_t>(loop.out) % sizeof(Pair) != 0 && n > 0 ? 1 : 0;
  for (std::size_t lo = 0; lo < n;) {
    const std::size_t m = lo < head ? head : n - lo > kChunk ? kChunk : n - lo;
    const double* in = source + lo;
    // The first loop has no steps to make again; its weights are screened as its own step's
    // sums are formed, or on a read of their own without one.
    const bool screen_alone = loop.first && loop.own == Own::None;
    if (screen_alone) by_pairs(in, m, [&]<class T>(std::size_t, T v) { screen.add(v); });
    // Every group but the last into buf; the last on the read that forms the own step's sums.
    std::size_t g = 0, len = 0;
    for (; g < steps.size(); g += len) {
      len = group_length(steps, g);
      if (g + len == steps.size()) break;
      make_group(steps.data() + g, len, in, buf, m);
      in = buf;
    }
    const double bound = loop.bound;
    const Step* last = steps.data() + g;
    if (loop.own == Own::Cap) {
      if (loop.first)
        last_group_and_terms<Own::Cap, true>(last, len, in, buf, m, bound, t, screen);
      else
        last_group_and_terms<Own::Cap, false>(last, len, in, buf, m, bound, t, screen);
    } else if (loop.own == Own::Floor) {
      if (loop.first)
        last_group_and_terms<Own::Floor, true>(last, len, in, buf, m, bound, t, screen);
      else
        last_group_and_terms<Own::Floor, false>(last, len, in, buf, m, bound, t, screen);
    } else if (len > 0) {
      make_group(last, len, in, buf, m);
    }
    if (loop.first && screen.any_refused()) [[unlikely]] {
      const double* read = source + lo;
      for (std::size_t i = 0;; ++i)
        if (trimming::refused(read[i])) {
          r.refusal = trimming::refusal_of(read[i]);
          stream_fence();
          return r;
        }
    }
    if (loop.own != Own::None || len > 0) in = buf;
    if (loop.below) {  // on the weights before the own step, which buf holds
      const double l = *loop.below;
      by_pairs(in, m, [&]<class T>(std::size_t, T v) { t.below.add((v > 0.0) & (v < l)); });
    }
    if (loop.out != nullptr) {
      double* out = loop.out + lo;
      const auto put = [&]<class T>(std::size_t i, T v) {
        if (loop.streamed)
          stream(out + i, v);
        else
          store(out + i, v);
      };
      if (loop.own == Own::Cap)
        by_pairs(in, m, [&]<class T>(std::size_t i, T v) { put(i, capped(v, bound)); });
      else if (loop.own == Own::Floor)
        by_pairs(in, m, [&]<class T>(std::size_t i, T v) { put(i, floored(v, bound)); });
      else if (in != out)
        by_pairs(in, m, put);
    }
    lo += m;
  }
  if (loop.streamed) stream_fence();
  if (loop.own == Own::Cap) {
    r.excess = t.ab[0];
    r.receivers = t.ab[1];
    r.largest_receiver = t.largest_all();
  } else if (loop.own == Own::Floor) {
    r.deficit = t.ab[0];
    r.donors = t.ab[1];
  }
  r.changed = t.changed.total();
  r.below = t.below.total();
  r.active = screen.active.total();
  return r;
}

// One column trimmed from `src` (n weights next to each other; it may be `w` itself) into `w`,
// with thresholds that pass the lower-upper test: the passes of the vector form, whose weights
// are the same bits. Returns the refusal of its first refused weight, if any.
//
// A loop over the weights forms the sums of one step, in index order; the weights those sums
// need are the source's (the input, or the copy made of it) with the steps made since, which
// the loop makes again on each weight as it reads it, where the vector form wrote the weights
// back after every step. So the loops only read, and the result is written once, by the loop
// that makes the last steps; when the steps to be made again grow many, a loop writes the
// weights it has formed and they become the source.
//
// Where a pass meets the tolerance but has left a step to make (a spread or a taking), the vector
// form makes that step in a loop of its own and counts the weights it leaves outside their
// bounds: none, and the trimming has converged. Here the next pass's first loop counts them:
// with none outside, its own step caps or raises none, and the column stops there. With a cap
// and no floor, the spread raises every receiver w to w + rate w, which does not fall as w grows,
// so the largest receiver tells whether any weight will be above the cap after it: with none,
// every later pass caps nothing and spreads nothing, and the column stops before that pass.
Refusal trim_column(const double* src, double* w, std::size_t n, const TrimOptions& o, const trimming::Thresholds& th) {
  // Steps made again past this many, and a loop writes the weights.
  constexpr std::size_t kMostSteps = 6;
  const bool cap = th.cap, floor = th.floor;
  const double upper = th.upper, lower = th.lower;
  const bool passes = !th.off && (cap || floor) && o.max_iter > 0;
  std::vector<Step> steps;
  steps.reserve(kMostSteps + 4);
  const double* source = src;
  bool first = true;
  // One loop: the steps since the source, then the own step. With `last`, the weights after it
  // are the result (nothing follows); otherwise they are written where the steps grow many.
  const auto run = [&](Own own, double bound, bool last, std::optional<double> below = std::nullopt) {
    Loop loop{own, bound, first, below};
    if (last || steps.size() >= kMostSteps) {
      loop.out = w;
      loop.streamed = source != w;
    }
    const LoopSums r = run_loop(source, n, steps, loop);
    first = false;
    if (loop.out != nullptr) {
      source = w;
      steps.clear();
    } else if (own != Own::None && r.changed > 0) {  // a step that changes nothing is not made again
      steps.push_back({own == Own::Cap ? Step::Kind::Cap : Step::Kind::Floor, bound, {}});
    }
    return r;
  };
  const auto push = [&](const Pending& p) {
    if (p.kind != Pending::Kind::None) steps.push_back({Step::Kind::Pending, 0.0, p});
  };

  std::uint64_t n_active = 0;
  if (!passes) {
    const LoopSums r = run(Own::None, 0.0, true);
    return r.refusal;
  }
  // Without redistribution the first pass leaves every weight within its bounds (a capped one at
  // the cap, a raised one at the floor), so it is the last to change any.
  const bool one_pass = !o.redistribute;
  bool check = false;  // whether the last pass met the tolerance with a step left to make
  bool done = false;
  for (std::uint64_t pass = 0; pass < o.max_iter && !done; ++pass) {
    std::uint64_t capped = 0;
    Pending spread;
    if (cap) {
      const bool last = one_pass && !floor;
      const LoopSums c = run(Own::Cap, upper, last, check && floor ? std::optional(lower) : std::nullopt);
      if (c.refusal != Refusal::None) return c.refusal;
      if (pass == 0) n_active = c.active;
      if (last) return Refusal::None;
      if (check && c.changed + c.below == 0) break;
      capped = c.changed;
      if (o.redistribute && c.excess > 0 && c.receivers > kTiny) spread = Pending::spread(upper, c.excess / c.receivers);
      push(spread);
      if (!floor) {
        // The largest receiver after the spread, as apply() makes it.
        const double top = spread.kind == Pending::Kind::SpreadFinite ? apply<Pending::Kind::SpreadFinite>(spread, c.largest_receiver)
                           : spread.kind == Pending::Kind::Spread     ? apply<Pending::Kind::Spread>(spread, c.largest_receiver)
                                                                      : c.largest_receiver;
        if (!(top > upper)) break;
        check = false;
        continue;
      }
    }
    const LoopSums f = run(Own::Floor, lower, one_pass);
    if (f.refusal != Refusal::None) return f.refusal;
    if (one_pass) return Refusal::None;
    if (pass == 0 && !cap) n_active = f.active;
    if (check && !cap && f.changed == 0) break;  // the floor step's raises are the count
    Pending take;
    if (o.redistribute && f.deficit > 0 && f.deficit < f.donors) take = {Pending::Kind::Take, lower, f.deficit / f.donors};
    push(take);
    check = false;
    if (trimming::within_tol(capped + f.changed, n_active, o.tol)) {
      if (spread.kind == Pending::Kind::None && take.kind == Pending::Kind::None) break;
      check = true;
    }
  }
  if (source != w || !steps.empty()) run(Own::None, 0.0, true);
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
