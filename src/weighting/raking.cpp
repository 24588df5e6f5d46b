#include "weighting/raking.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "parallel/memory.hpp"
#include "parallel/parallel.hpp"
#include "parallel/vector_isa.hpp"
#include "text/format.hpp"

namespace qel::weighting {
namespace {

// Rows per block of the parallel scans over the index arrays.
constexpr std::size_t kScanBlock = 1 << 16;

// One margin: a level per row, a target per level, the count of levels 1 + the largest index
// (1 without rows), and which levels hold rows (only their factors are applied, so only they
// count in |F - 1|). The levels are the caller's array read in place, or a copy in a narrower
// type that keeps a column and the margins in a core's cache together.
template <class Index>
struct MarginSpec {
  std::span<const Index> indices;
  parallel::UninitVector<Index> narrow;  // the copy, when there is one
  std::vector<double> targets;
  std::size_t n_levels = 1;
  std::vector<unsigned char> present;
};

// What one scan of every index array finds, margin by margin: its smallest and largest entry
// (exact), and, for the raking, the narrow copy and which of its target levels hold rows.
// Entries outside the target levels are left to the checks, which see the range: the copy and
// the flags of an array with one are never used.
template <class Index>
struct IndexScan {
  std::vector<std::pair<std::int64_t, std::int64_t>> range;
  std::vector<MarginSpec<Index>> margins;
};

// The first `count` index arrays (each of `n` entries) in one parallel loop over blocks of rows
// of all of them.
template <class Index>
IndexScan<Index> scan_indices(std::size_t n, const std::vector<std::span<const std::int64_t>>& indices,
                              std::size_t count, std::vector<std::vector<double>>& targets) {
  constexpr bool in_place = std::is_same_v<Index, std::int64_t>;
  IndexScan<Index> out;
  out.margins.resize(count);
  for (std::size_t m = 0; m < count; ++m) {
    MarginSpec<Index>& spec = out.margins[m];
    spec.targets = std::move(targets[m]);
    spec.present.assign(spec.targets.size(), 0);
    if constexpr (in_place) {
      spec.indices = indices[m];
    } else {
      spec.narrow.resize(n);
      spec.indices = std::span<const Index>(spec.narrow.data(), n);
    }
  }
  const std::size_t blocks = (n + kScanBlock - 1) / kScanBlock;
  std::vector<std::pair<std::int64_t, std::int64_t>> part(count * blocks);
  parallel::for_fixed_blocks(count * blocks, 1, [&](std::size_t item, std::size_t, std::size_t) {
    const std::size_t m = item / blocks, i0 = item % blocks * kScanBlock, i1 = std::min(n, i0 + kScanBlock);
    const std::int64_t* idx = indices[m].data();
    MarginSpec<Index>& spec = out.margins[m];
    unsigned char* present = spec.present.data();
    const std::uint64_t levels = spec.present.size();
    Index* narrow = spec.narrow.data();
    std::int64_t lo = idx[i0], hi = idx[i0];
    for (std::size_t i = i0; i < i1; ++i) {
      const std::int64_t v = idx[i];
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      if constexpr (!in_place) narrow[i] = static_cast<Index>(v);
      if (static_cast<std::uint64_t>(v) >= levels) continue;  // also a negative entry
      std::atomic_ref<unsigned char> flag(present[v]);  // set once; later rows only read it
      if (flag.load(std::memory_order_relaxed) == 0) flag.store(1, std::memory_order_relaxed);
    }
    part[item] = {lo, hi};
  });
  out.range.assign(count, {0, -1});
  for (std::size_t m = 0; m < count; ++m)
    for (std::size_t b = 0; b < blocks; ++b) {
      const auto [lo, hi] = part[m * blocks + b];
      out.range[m] = b == 0 ? std::pair(lo, hi) : std::pair(std::min(out.range[m].first, lo), std::max(out.range[m].second, hi));
    }
  return out;
}

// The checks of the index arrays and targets, in order: margin by margin, n entries, none
// negative; then a target for every level of every margin, and no negative target. Gives the
// margins ready for the raking.
template <class Index>
Result<std::vector<MarginSpec<Index>>> checked_margins(std::size_t n,
                                                       const std::vector<std::span<const std::int64_t>>& indices,
                                                       std::vector<std::vector<double>>& targets) {
  // The arrays before the first of another length are scanned; its error follows theirs.
  std::size_t count = 0;
  while (count < indices.size() && indices[count].size() == n) ++count;
  IndexScan<Index> scan = scan_indices<Index>(n, indices, count, targets);
  for (std::size_t m = 0; m < count; ++m) {
    if (scan.range[m].first < 0) return fail(WeightingError::invalid_input("Margin indices must be non-negative"));
    scan.margins[m].n_levels = n == 0 ? 1 : static_cast<std::size_t>(scan.range[m].second) + 1;
  }
  if (count < indices.size()) return fail(WeightingError::dimension_mismatch(n, indices[count].size()));
  for (const MarginSpec<Index>& spec : scan.margins)
    if (spec.targets.size() < spec.n_levels)
      return fail(WeightingError::dimension_mismatch(spec.n_levels, spec.targets.size()));
  for (const MarginSpec<Index>& spec : scan.margins)
    for (std::size_t level = 0; level < spec.targets.size(); ++level)
      if (spec.targets[level] < 0)
        return fail(WeightingError::invalid_input("Raking target for group " + std::to_string(level) +
                                                  " is negative: " + text::format_float(spec.targets[level])));
  return std::move(scan.margins);
}

// One pass's outcome for a set of columns: the largest |F - 1| over the levels that hold rows
// (NaN skipped), or where the pass failed: the first margin, and in it the first level, whose
// sum is not positive while its target is.
struct PassOutcome {
  double deviation = 0.0;
  bool failed = false;
  std::size_t margin = 0;
  std::size_t level = 0;
};

// The slabs, built for the baseline instruction set and, where the compiler targets x86-64, for
// AVX2 and AVX-512 (a lane vector of eight doubles in one register instead of four); the widest
// the processor runs is used.
namespace baseline {
constexpr std::size_t kBlockLanes = 0;  // no slab moved a block at a time
#include "weighting/raking_slabs.inc"
}  // namespace baseline

#ifdef QEL_VECTOR_ISAS
#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
constexpr std::size_t kBlockLanes = 0;
#include "weighting/raking_slabs.inc"
}  // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f")
namespace avx512 {
constexpr std::size_t kBlockLanes = 8;
#include "weighting/raking_slabs.inc"
}  // namespace avx512
#pragma GCC pop_options
#endif

template <class Index, template <class> class Slabs>
Result<WeightMatrix> rake_with(const MatrixView& w, const std::vector<std::span<const std::int64_t>>& indices,
                               std::vector<std::vector<double>>& targets, const RakeOptions& o) {
  QEL_ASSIGN_OR_RETURN(const std::vector<MarginSpec<Index>> margins, checked_margins<Index>(w.rows, indices, targets));
  WeightMatrix out = WeightMatrix::unmapped(w.rows, w.cols);  // the slabs' starts write every element
  Slabs<Index> slabs(out, margins);
  // The columns share the passes only through when they stop: at the first pass that fails
  // somewhere, or after which every column is within tol, or at max_iter. So each slab runs
  // ahead on its own thread, its columns kept in that core's caches over its passes, up to the
  // first pass from `goal` on after which it is within tol itself (or fails, or reaches
  // max_iter). No pass before the fewest any slab ran can end the raking (every earlier pass of
  // theirs was checked before); if the slabs that ran the fewest do not end it there, the others
  // ran past it, so the raking goes on: those slabs run on from the next pass. A slab never
  // runs past the pass after which all are within tol, so every column ends with the passes
  // it would have had in step with the others.
  struct Progress {
    std::uint64_t passes = 0;
    PassOutcome last;
  };
  std::vector<Progress> runs(slabs.size());
  parallel::Affinity threads;
  std::uint64_t goal = 1;
  bool converged = false;
  for (bool first_round = true;; first_round = false) {
    threads.for_each(slabs.groups(), [&](std::size_t g) {
      if (first_round) slabs.start(g, w);
      const auto [first, end] = slabs.slabs_of(g);
      for (std::size_t s = first; s < end; ++s) {
        Progress& p = runs[s];
        while (p.passes < o.max_iter && !(p.passes > 0 && p.last.failed) &&
               !(p.passes >= goal && p.last.deviation < o.tol)) {
          p.last = slabs.pass(s);
          ++p.passes;
        }
      }
    });
    std::uint64_t fewest = o.max_iter;
    for (const Progress& p : runs) fewest = std::min(fewest, p.passes);
    // At that pass: the error the margins, levels and columns meet first, in that order; else
    // whether every column is within tol (as the deviation of no column at all is).
    const PassOutcome* failed = nullptr;
    bool all_within = 0.0 < o.tol;
    for (const Progress& p : runs) {
      all_within = all_within && p.passes == fewest && p.last.deviation < o.tol;
      if (p.passes != fewest || !p.last.failed) continue;
      if (failed == nullptr || std::pair(p.last.margin, p.last.level) < std::pair(failed->margin, failed->level))
        failed = &p.last;
    }
    if (failed != nullptr) return fail(WeightingError::zero_group_total(failed->level));
    if (fewest > 0 && all_within) {
      converged = true;
      break;
    }
    if (fewest >= o.max_iter) break;
    goal = fewest + 1;
  }
  if (check_bounds(out, w, o.lower, o.upper)) return out;
  return fail(WeightingError::invalid_input(converged ? "Raking exceeded weight bounds"
                                                      : "Raking exceeded weight bounds (max_iter reached without convergence)"));
}

// The index type, then the instruction set.
template <class Index>
Result<WeightMatrix> rake_on(RakeKernels kernels, const MatrixView& w,
                             const std::vector<std::span<const std::int64_t>>& indices,
                             std::vector<std::vector<double>>& targets, const RakeOptions& o) {
#ifdef QEL_VECTOR_ISAS
  if (kernels == RakeKernels::Avx512) return rake_with<Index, avx512::Slabs>(w, indices, targets, o);
  if (kernels == RakeKernels::Avx2) return rake_with<Index, avx2::Slabs>(w, indices, targets, o);
#endif
  (void)kernels;
  return rake_with<Index, baseline::Slabs>(w, indices, targets, o);
}

}  // namespace

std::vector<RakeKernels> runnable_rake_kernels() { return parallel::runnable_vector_isas(); }

Result<WeightMatrix> rake_impl(const MatrixView& w, const std::vector<std::span<const std::int64_t>>& indices,
                               std::vector<std::vector<double>> targets, const RakeOptions& o) {
  static const RakeKernels best = runnable_rake_kernels().back();
  return rake_impl_with(best, w, indices, std::move(targets), o);
}

Result<WeightMatrix> rake_impl_with(RakeKernels kernels, const MatrixView& w,
                                    const std::vector<std::span<const std::int64_t>>& indices,
                                    std::vector<std::vector<double>> targets, const RakeOptions& o) {
  if (indices.empty()) return fail(WeightingError::invalid_input("No margins provided"));
  if (indices.size() != targets.size())
    return fail(WeightingError::invalid_input("Margin count mismatch: " + std::to_string(indices.size()) +
                                              " indices vs " + std::to_string(targets.size()) + " targets"));
  // Several columns read the levels once each per margin and pass: narrow copies pay for
  // themselves. One column reads them in place.
  std::size_t most = 0;
  for (const auto& t : targets) most = std::max(most, t.size());
  if (w.cols > 1 && most <= std::size_t{1} << 8) return rake_on<std::uint8_t>(kernels, w, indices, targets, o);
  if (w.cols > 1 && most <= std::size_t{1} << 16) return rake_on<std::uint16_t>(kernels, w, indices, targets, o);
  return rake_on<std::int64_t>(kernels, w, indices, targets, o);
}

}  // namespace qel::weighting
