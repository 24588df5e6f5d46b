// The thin layer over the process-wide oneTBB pool. Results are always collected in input
// order, so nothing computed here depends on the number of threads or on scheduling.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/partitioner.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>
#include <thread>

namespace qel::parallel {

// The number of threads that work runs on, for cutting work into about as many parts; nothing
// that defines a result may depend on it.
inline std::size_t concurrency() {
  const int n = tbb::this_task_arena::max_concurrency();
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

// Run a and b, possibly at the same time; return when both are done.
template <class A, class B>
void fork_join(A&& a, B&& b) {
  tbb::parallel_invoke(std::forward<A>(a), std::forward<B>(b));
}

// out[i] = f(i) for i in [0, n), in parallel.
template <class T, class F>
std::vector<T> ordered_map(std::size_t n, F&& f) {
  std::vector<std::optional<T>> slots(n);
  tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) { slots[i].emplace(f(i)); });
  std::vector<T> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

// f(i) returns std::expected<T, E>. Either every item succeeds and the values come back in
// order, or one failing item's error is returned (the others may stop early).
template <class T, class E, class F>
std::expected<std::vector<T>, E> try_ordered_map(std::size_t n, F&& f) {
  std::vector<std::optional<T>> slots(n);
  std::optional<E> error;
  std::atomic<bool> failed{false};
  std::atomic_flag error_taken = ATOMIC_FLAG_INIT;
  tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
    if (failed.load(std::memory_order_relaxed)) return;
    auto r = f(i);
    if (r) {
      slots[i].emplace(std::move(*r));
    } else {
      failed.store(true, std::memory_order_relaxed);
      if (!error_taken.test_and_set()) error.emplace(std::move(r).error());
    }
  });
  if (error) return std::unexpected(std::move(*error));
  std::vector<T> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

// f(i) returns std::expected<T, E>. Every item runs, whatever the others return, and out[i] is
// item i's value or error: the caller summarises (how many failed, which, the first error in
// item order) from an outcome that does not depend on scheduling.
template <class T, class E, class F>
std::vector<std::expected<T, E>> ordered_map_all(std::size_t n, F&& f) {
  std::vector<std::optional<std::expected<T, E>>> slots(n);
  tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) { slots[i].emplace(f(i)); });
  std::vector<std::expected<T, E>> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

// The items of an ordered_map_all outcome that failed, in item order.
template <class T, class E>
std::vector<std::size_t> failed_items(const std::vector<std::expected<T, E>>& outcome) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < outcome.size(); ++i)
    if (!outcome[i]) out.push_back(i);
  return out;
}

// f(begin, end) over blocks of at least `grain` indices of [0, n), in parallel. The blocks are
// disjoint; anything that defines a result must not depend on how they are cut.
template <class F>
void for_blocks(std::size_t n, std::size_t grain, F&& f) {
  if (n == 0) return;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain > 0 ? grain : 1),
                    [&](const tbb::blocked_range<std::size_t>& r) { f(r.begin(), r.end()); });
}

// Every element of v set to x, blocks of it side by side (for buffers of megabytes).
template <class T>
void fill(std::span<T> v, const T& x) {
  for_blocks(v.size(), std::size_t{1} << 16, [&](std::size_t b, std::size_t e) { std::fill(v.begin() + b, v.begin() + e, x); });
}

// f(state, i) for every i of [0, n), in parallel, by at most `workers` tasks: each claims items
// one at a time, in increasing order, from a shared counter and makes its `state = make()` once,
// before its first item (a task that claims none makes none). For per-task scratch that is too
// large to make per item; what an item computes must depend on i alone, never on the state's
// history or on which task ran it.
template <class Make, class F>
void for_each_with_state(std::size_t n, std::size_t workers, Make&& make, F&& f) {
  if (n == 0) return;
  workers = workers == 0 ? 1 : workers < n ? workers : n;
  std::atomic<std::size_t> next{0};
  tbb::parallel_for(
      std::size_t{0}, workers,
      [&](std::size_t) {
        std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= n) return;
        auto state = make();
        for (; i < n; i = next.fetch_add(1, std::memory_order_relaxed)) f(state, i);
      },
      tbb::simple_partitioner{});
}

// f(b) for the fixed blocks b = 0 .. ceil(n / block) - 1, each covering
// [b * block, min(n, (b + 1) * block)): the cut is fixed, so per-block results combined in
// block order are deterministic.
template <class F>
void for_fixed_blocks(std::size_t n, std::size_t block, F&& f) {
  if (n == 0) return;
  const std::size_t nb = (n + block - 1) / block;
  tbb::parallel_for(std::size_t{0}, nb, [&](std::size_t b) {
    const std::size_t lo = b * block;
    const std::size_t hi = lo + block < n ? lo + block : n;
    f(b, lo, hi);
  });
}

// For the items i of [0, n): work(i) side by side, then follow(i) in item order, one item at a
// time, then finish(i) side by side (a running sum over items processed side by side, e.g.). A
// few items per thread are in flight at once. An exception from any stage stops the items not
// yet started and is raised once everything has stopped.
template <class Work, class Follow, class Finish>
void ordered_pipeline(std::size_t n, Work&& work, Follow&& follow, Finish&& finish) {
  if (n == 0) return;
  std::size_t next = 0;
  const auto ahead = 4 * concurrency();
  tbb::parallel_pipeline(
      ahead,
      tbb::make_filter<void, std::size_t>(tbb::filter_mode::serial_in_order,
                                          [&](tbb::flow_control& fc) -> std::size_t {
                                            if (next == n) fc.stop();
                                            return next < n ? next++ : 0;
                                          }) &
          tbb::make_filter<std::size_t, std::size_t>(tbb::filter_mode::parallel,
                                                     [&](std::size_t i) {
                                                       work(i);
                                                       return i;
                                                     }) &
          tbb::make_filter<std::size_t, std::size_t>(tbb::filter_mode::serial_in_order,
                                                     [&](std::size_t i) {
                                                       follow(i);
                                                       return i;
                                                     }) &
          tbb::make_filter<std::size_t, void>(tbb::filter_mode::parallel, [&](std::size_t i) { finish(i); }));
}

// ordered_pipeline without the last stage.
template <class Work, class Follow>
void follow_in_order(std::size_t n, Work&& work, Follow&& follow) {
  ordered_pipeline(n, std::forward<Work>(work), std::forward<Follow>(follow), [](std::size_t) {});
}

// Remembers which thread ran which item of a parallel loop, so that a loop run again over the
// same items (passes over data each item keeps to itself) gives them to the same threads where
// it can, their data still in those threads' caches. Only where work runs changes.
class Affinity {
 public:
  // f(i) for i in [0, n), in parallel, one item at a time.
  template <class F>
  void for_each(std::size_t n, F&& f) {
    if (n == 0) return;
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, n, 1),
        [&](const tbb::blocked_range<std::size_t>& r) {
          for (std::size_t i = r.begin(); i < r.end(); ++i) f(i);
        },
        partitioner_);
  }

 private:
  tbb::affinity_partitioner partitioner_;
};

// A hint to the processor inside a spin-wait loop.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// compute(b, lo, hi) for the fixed blocks of for_fixed_blocks, in parallel, and consume(b, lo,
// hi) for b = 0, 1, ... in order on one thread, each once compute(b) has returned: a sequential
// fold over the rows (a sum in row order) that follows the parallel work instead of waiting for
// all of it. Blocks are claimed in order; the consuming thread computes the next unclaimed block
// itself while its block is not ready, so it never waits on work that no thread runs. compute
// must not wait on other work.
template <class Compute, class Consume>
void for_fixed_blocks_consumed_in_order(std::size_t n, std::size_t block, Compute&& compute, Consume&& consume) {
  if (n == 0) return;
  const std::size_t nb = (n + block - 1) / block;
  const auto bounds = [&](std::size_t b, std::size_t& lo, std::size_t& hi) {
    lo = b * block;
    hi = lo + block < n ? lo + block : n;
  };
  std::atomic<std::size_t> next{0};
  const std::unique_ptr<std::atomic<bool>[]> done(new std::atomic<bool>[nb]);
  for (std::size_t b = 0; b < nb; ++b) done[b].store(false, std::memory_order_relaxed);
  // Claims and computes one block; false when none is left.
  const auto run_one = [&]() {
    const std::size_t b = next.fetch_add(1, std::memory_order_relaxed);
    if (b >= nb) return false;
    std::size_t lo = 0, hi = 0;
    bounds(b, lo, hi);
    compute(b, lo, hi);
    done[b].store(true, std::memory_order_release);
    return true;
  };
  const std::size_t helpers = concurrency() > 1 ? concurrency() - 1 : 0;
  fork_join(
      [&] {
        for (std::size_t b = 0; b < nb; ++b) {
          // Block b is being computed when none is left to claim: a short spin, then turns
          // given up to other threads.
          std::size_t spins = 0;
          while (!done[b].load(std::memory_order_acquire)) {
            if (run_one()) continue;
            if (++spins < 4096)
              cpu_relax();
            else
              std::this_thread::yield();
          }
          std::size_t lo = 0, hi = 0;
          bounds(b, lo, hi);
          consume(b, lo, hi);
        }
      },
      [&] {
        for_fixed_blocks(helpers, 1, [&](std::size_t, std::size_t, std::size_t) {
          while (run_one()) {
          }
        });
      });
}

}  // namespace qel::parallel
