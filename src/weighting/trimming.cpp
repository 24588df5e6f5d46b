#include "weighting/trimming.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "parallel/parallel.hpp"
#include "weighting/trimming_steps.hpp"

namespace qel::weighting {
namespace {

using trimming::apply;
using trimming::kTiny;
using trimming::Pending;
using trimming::Refusal;
using trimming::refusal_error;
using trimming::with_pending;

// The sums of a vector, each added in index order: sum w from -0.0 (so that no weights sum to
// -0.0), and sum w and sum w^2 from +0.0 for the effective size.
struct Sums {
  double plain = -0.0;
  double s = 0.0;
  double s2 = 0.0;
  void add(double v) {
    plain += v;
    s += v;
    s2 += v * v;
  }
  // (sum w)^2 / sum w^2; 0 when sum w^2 is below 1e-300.
  double effective_size() const { return s2 < kTiny ? 0.0 : (s * s) / s2; }
};

// The rows are taken in fixed blocks, and every loop is written as its element-wise work (the
// checks, the copy, the cap, the spread) and its sums, which are added one by one in index
// order. For a long vector the element-wise work runs on the blocks side by side and the sums
// follow block by block on one thread, reading the block just written (its lines asked for
// ahead), so that the thread whose adds cannot be reordered does little else (done on one
// thread, the first loop, which checks and copies the input into fresh pages, took about three
// times a later pass). Otherwise each block is one loop doing both, on one thread.
constexpr std::size_t kBlock = std::size_t{1} << 14;
// From this many weights on, the blocks' element-wise work runs side by side.
constexpr std::size_t kParallelRows = std::size_t{1} << 18;

// The summing loops ask for the line this many weights ahead: their weights were just
// written by other threads or come from memory, and the processor's own prefetch brings such
// lines late, leaving the loop waiting on its loads for about half its time.
constexpr std::size_t kAhead = 512;

// A hint for weight i + kAhead of `data` (weights `stride` apart), once per 64-byte line where
// the weights lie next to each other. The address may lie past the data: a prefetch never faults.
[[gnu::always_inline]] inline void prefetch_ahead(const double* data, std::size_t i, std::ptrdiff_t stride = 1) {
  if ((i & 7) != 0 && stride == 1) return;
  const auto bytes = static_cast<std::ptrdiff_t>(i + kAhead) * stride * std::ptrdiff_t{sizeof(double)};
  __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(data) +
                                                   static_cast<std::uintptr_t>(bytes)));
}

// The counts of the element-wise work in one block.
struct Tally {
  std::uint64_t changed = 0;  // capped or raised
  std::uint64_t active = 0;   // non-zero weights (the copy only)
};

// What the element-wise work found in one block.
struct Block {
  Tally tally;
  Refusal refusal = Refusal::None;  // the block's first refused weight, if any
  double* terms = nullptr;  // the excess of the block's capped weights or the deficit of its raised ones, in
                            // index order (room for a block)
};

// For every block b in order: compute(block b, tally, i) for its indices i, which returns the
// value to be summed (element i of `summed` once computed), and consume(sums, value) for each
// in index order, then finish(sums, b); `sums` starts as `init` and is returned. With `split`,
// the computing runs on the blocks side by side and the consuming on one thread, which reads
// the values from `summed`. The sums and counts live in locals of this function, so the loops'
// stores cannot change them.
template <class Acc, class Compute, class Consume, class Finish>
Acc sweep(std::size_t n, std::vector<Block>& blocks, bool split, const VectorView& summed, Acc init, Compute&& compute,
          Consume&& consume, Finish&& finish) {
  const auto bounds = [n](std::size_t b) { return std::pair{b * kBlock, n - b * kBlock > kBlock ? (b + 1) * kBlock : n}; };
  Acc acc = init;
  if (!split) {
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      Block& k = blocks[b];
      Tally t;
      Acc a = acc;
      for (auto [i, hi] = bounds(b); i < hi; ++i) consume(a, compute(k, t, i));
      k.tally = t;
      finish(a, b);
      acc = a;
    }
    return acc;
  }
  parallel::for_fixed_blocks_consumed_in_order(
      n, kBlock,
      [&](std::size_t b, std::size_t lo, std::size_t hi) {
        Block& k = blocks[b];
        Tally t;
        for (std::size_t i = lo; i < hi; ++i) compute(k, t, i);
        k.tally = t;
      },
      [&](std::size_t b, std::size_t lo, std::size_t hi) {
        Acc a = acc;
        for (std::size_t i = lo; i < hi; ++i) {
          prefetch_ahead(summed.data, i, summed.stride);
          consume(a, summed[i]);
        }
        finish(a, b);
        acc = a;
      });
  return acc;
}

// The sums of a cap step: its excess E (in index order over the capped weights) and S, the sum
// of the weights now below `u` (zeros may be added too: a sum that starts at +0.0 and adds
// weights of at least 0 is never -0.0, so adding a zero leaves it as it is); with the sums of
// the weights as the step leaves them.
struct CapStep {
  double excess = 0.0;
  double receivers = 0.0;
  std::uint64_t capped = 0;
  Sums sums;
};

// Weights above `u` become `u`, their excess kept in the block's list.
[[gnu::always_inline]] inline double cap_one(double v, double u, Block& k, Tally& t) {
  if (v > u) [[unlikely]] {
    k.terms[t.changed++] = v - u;
    return u;
  }
  return v;
}

// The block's terms added to `sum` one by one in index order.
[[gnu::always_inline]] inline double add_terms(double sum, const Block& k) {
  for (std::uint64_t j = 0; j < k.tally.changed; ++j) sum += k.terms[j];
  return sum;
}

// The block's excess added to E, and its count.
[[gnu::always_inline]] inline void add_excess(CapStep& c, const Block& k) {
  c.excess = add_terms(c.excess, k);
  c.capped += k.tally.changed;
}

// The cap step over the weights as the step before left them (the pending step made first).
// With `with_sums`, also forms the sums of the weights as the step leaves them (they are the
// final sums when nothing else changes the weights afterwards).
CapStep cap_loop(double* w, std::size_t n, std::vector<Block>& blocks, bool split, const Pending& pending, double u,
                 bool with_sums) {
  CapStep out;
  with_pending(pending, [&]<Pending::Kind K>() {
    const auto compute = [&pending, w, u](Block& k, Tally& t, std::size_t i) {
      return w[i] = cap_one(apply<K>(pending, w[i]), u, k, t);
    };
    const auto finish = [&blocks](CapStep& c, std::size_t b) { add_excess(c, blocks[b]); };
    if (with_sums)
      out = sweep(n, blocks, split, VectorView{w, n, 1}, CapStep{}, compute,
                  [u](CapStep& c, double v) {
                    if (v < u) c.receivers += v;
                    c.sums.add(v);
                  },
                  finish);
    else
      out = sweep(n, blocks, split, VectorView{w, n, 1}, CapStep{}, compute,
                  [u](CapStep& c, double v) {
                    if (v < u) c.receivers += v;
                  },
                  finish);
  });
  return out;
}

// The floor step (after the spread, when there is one): weights above 0 and below `l` become
// `l` (raised, their deficit D summed), and S sums the weights now above `l`.
struct FloorStep {
  double deficit = 0.0;
  double donors = 0.0;
  std::uint64_t raised = 0;
};

// Weights above 0 and below `l` become `l`, their deficit kept in the block's list.
[[gnu::always_inline]] inline double floor_one(double v, double l, Block& k, Tally& t) {
  if (v > 0 && v < l) [[unlikely]] {
    k.terms[t.changed++] = l - v;
    return l;
  }
  return v;
}

FloorStep floor_loop(double* w, std::size_t n, std::vector<Block>& blocks, bool split, const Pending& pending,
                     const Pending& spread, double l) {
  FloorStep out;
  with_pending(pending, [&]<Pending::Kind K>() {
    const bool spreads = spread.kind != Pending::Kind::None;
    out = sweep(
        n, blocks, split, VectorView{w, n, 1}, FloorStep{},
        [&pending, &spread, spreads, w, l](Block& k, Tally& t, std::size_t i) {
          double v = apply<K>(pending, w[i]);
          if (spreads) v = apply<Pending::Kind::Spread>(spread, v);  // the plain form: no loop of its own
          return w[i] = floor_one(v, l, k, t);
        },
        // A raised weight is now `l`, not above it: the donors are the weights above `l`.
        [l](FloorStep& f, double v) {
          if (v > l) f.donors += v;
        },
        [&blocks](FloorStep& f, std::size_t b) {
          f.deficit = add_terms(f.deficit, blocks[b]);
          f.raised += blocks[b].tally.changed;
        });
  });
  return out;
}

// The pending step made, and the sums of the weights it leaves.
Sums settle(double* w, std::size_t n, std::vector<Block>& blocks, bool split, const Pending& pending) {
  Sums after;
  with_pending(pending, [&]<Pending::Kind K>() {
    after = sweep(
        n, blocks, split, VectorView{w, n, 1}, Sums{},
        [&pending, w](Block&, Tally&, std::size_t i) {
          if constexpr (K != Pending::Kind::None) w[i] = apply<K>(pending, w[i]);
          return w[i];
        },
        [](Sums& s, double v) { s.add(v); }, [](Sums&, std::size_t) {});
  });
  return after;
}

// The pending step made, the sums of the weights it leaves, and how many of them lie outside
// the bounds: above `u`, or above 0 and below `l`.
struct Settled {
  Sums sums;
  std::uint64_t outside = 0;
};

Settled settle_within(double* w, std::size_t n, std::vector<Block>& blocks, bool split, const Pending& pending,
                      double u, double l) {
  Settled out;
  with_pending(pending, [&]<Pending::Kind K>() {
    out.sums = sweep(
        n, blocks, split, VectorView{w, n, 1}, Sums{},
        [&pending, w, u, l](Block&, Tally& t, std::size_t i) {
          const double v = w[i] = apply<K>(pending, w[i]);
          t.changed += (v > u) | (v > 0 && v < l);
          return v;
        },
        [](Sums& s, double v) { s.add(v); }, [](Sums&, std::size_t) {});
  });
  for (const Block& k : blocks) out.outside += k.tally.changed;
  return out;
}

// The sums of the input and, with the first pass's cap step, that step's.
struct Start {
  Sums before;
  CapStep first;
};

// Copies the weights, finds the first one refused in index order, counts the non-zero ones
// and forms the sums of the input; with `Cap`, also makes the first pass's cap step.
template <bool Cap>
Refusal start(const VectorView& src, double* w, std::vector<Block>& blocks, bool split, std::uint64_t& n_active,
              Sums& before, double u, CapStep& first) {
  const Start s = sweep(
      src.size, blocks, split, src, Start{},
      [&src, w, u](Block& k, Tally& t, std::size_t i) {
        const double v = src[i];
        if (trimming::refused(v)) [[unlikely]] {
          if (k.refusal == Refusal::None) k.refusal = trimming::refusal_of(v);
        }
        t.active += v != 0.0;
        w[i] = Cap ? cap_one(v, u, k, t) : v;
        return v;
      },
      [u](Start& t, double v) {
        t.before.add(v);
        if (Cap && v < u) t.first.receivers += v;
      },
      [&blocks](Start& t, std::size_t b) { add_excess(t.first, blocks[b]); });
  std::uint64_t active = 0;
  for (const Block& k : blocks) {
    if (k.refusal != Refusal::None) return k.refusal;
    active += k.tally.active;
  }
  n_active = active;
  before = s.before;
  first = s.first;
  return Refusal::None;
}

// trim_impl's work, into n = weights.size values at `w`.
Result<TrimResult> trim_into(const VectorView& weights, double* w, const TrimOptions& o) {
  const std::size_t n = weights.size;
  const bool split = n >= kParallelRows;
  TrimResult r;
  const trimming::Thresholds th = trimming::thresholds_of(o);
  const bool cap = th.cap, off = th.off, floor = th.floor, threshold_error = th.error;
  const double upper = th.upper, lower = th.lower;

  // Each block's excess or deficit terms go to its own part of one buffer of n, written only
  // where there are terms (so a fresh buffer's pages are mapped only there).
  std::vector<Block> blocks((n + kBlock - 1) / kBlock);
  parallel::UninitVector<double> terms;
  if (cap || floor) {
    terms.resize(n);
    for (std::size_t b = 0; b < blocks.size(); ++b) blocks[b].terms = terms.data() + b * kBlock;
  }
  // The first pass's cap step is made as the weights are copied in.
  const bool fused = cap && !threshold_error && o.max_iter > 0;
  std::uint64_t n_active = 0;
  Sums before;
  CapStep first;
  const Refusal refusal = fused ? start<true>(weights, w, blocks, split, n_active, before, upper, first)
                                : start<false>(weights, w, blocks, split, n_active, before, upper, first);
  if (refusal != Refusal::None) return fail(refusal_error(refusal));
  r.sum_before = before.plain;
  r.ess_before = before.effective_size();
  if (off) {
    r.sum_after = r.sum_before;
    r.ess_after = r.ess_before;
    r.converged = true;
    return r;
  }
  if (threshold_error) return fail(trimming::threshold_error(o));

  // Passes: the cap step, then the spread of its excess, then the floor step and the taking of
  // its deficit. Every sum runs in index order; the element-wise last step of a pass is made as
  // the next loop reads the weights. `settled` holds the sums of the weights as they stand when
  // a loop has formed them (the copy, or a cap step that ends its pass), so that no loop of its
  // own is needed for them when no step is left pending at the end.
  Pending pending;
  std::optional<Sums> settled;
  if (!fused || first.capped == 0) settled = before;  // the weights are the input's
  for (std::uint64_t pass = 0; pass < o.max_iter; ++pass) {
    CapStep c;
    if (cap) {
      if (pass == 0 && fused) {
        c = first;
      } else {
        c = cap_loop(w, n, blocks, split, pending, upper, !floor);
        if (!floor) settled = c.sums;
      }
      pending = {};
    }
    Pending spread;
    if (o.redistribute && c.excess > 0 && c.receivers > kTiny) spread = Pending::spread(upper, c.excess / c.receivers);
    FloorStep f;
    if (floor) {
      f = floor_loop(w, n, blocks, split, pending, spread, lower);
      settled.reset();
      pending = {};
      if (o.redistribute && f.deficit > 0 && f.deficit < f.donors) pending = {Pending::Kind::Take, lower, f.deficit / f.donors};
    } else {
      pending = spread;
    }
    r.n_trimmed_upper += c.capped;
    r.n_trimmed_lower += f.raised;
    r.iterations = pass + 1;
    const std::uint64_t changed = c.capped + f.raised;
    const bool done = trimming::within_tol(changed, n_active, o.tol);
    if (done) {
      // The test counts the weights this pass capped or raised, not those that its spread lifted
      // back over the cap or its taking left below the floor: the passes go on until no weight
      // is outside its bounds either. With nothing spread or taken in this pass, every weight
      // is within them already.
      if (spread.kind == Pending::Kind::None && pending.kind == Pending::Kind::None) {
        r.converged = true;
        break;
      }
      constexpr double kNoCap = std::numeric_limits<double>::infinity();
      const Settled s = settle_within(w, n, blocks, split, pending, cap ? upper : kNoCap, lower);
      pending = {};
      settled = s.sums;
      if (s.outside == 0) {
        r.converged = true;
        break;
      }
    }
  }
  if (!r.converged) r.iterations = o.max_iter;
  const Sums after = pending.kind == Pending::Kind::None && settled ? *settled : settle(w, n, blocks, split, pending);
  r.sum_after = after.plain;
  r.ess_after = after.effective_size();
  return r;
}

}  // namespace

Result<TrimResult> trim_impl(const VectorView& weights, const TrimOptions& o) {
  parallel::UninitVector<double> w;
  w.resize(weights.size);  // leaves the elements, and so the pages, untouched
  // The pages are mapped in parallel beside the first loop, which maps a page itself where it
  // gets there first (mapping leaves the contents as they are: the same page either way).
  const std::size_t bytes = weights.size * sizeof(double);
  std::optional<Result<TrimResult>> r;
  if (bytes >= parallel::kPrefaultBytes)
    parallel::fork_join([&] { parallel::prefault(w.data(), bytes); }, [&] { r.emplace(trim_into(weights, w.data(), o)); });
  else
    r.emplace(trim_into(weights, w.data(), o));
  if (!*r) return fail(std::move(*r).error());
  (*r)->weights = std::move(w);
  return std::move(*r);
}

}  // namespace qel::weighting
