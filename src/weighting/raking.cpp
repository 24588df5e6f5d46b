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
#include "weighting/raking_passes.hpp"

namespace qel::weighting {
namespace raking {
namespace {

// Rows per block of the parallel scans over the index arrays.
constexpr std::size_t kScanBlock = 1 << 16;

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

// The slabs, built here for the baseline instruction set and, where the compiler targets x86-64,
// in raking_avx2.cpp and raking_avx512.cpp for AVX2 and AVX-512 (a lane vector of eight doubles
// in one register instead of four); the widest the processor runs is used.
namespace baseline {
constexpr std::size_t kBlockLanes = 0;  // no slab moved a block at a time
#include "weighting/raking_slabs.inc"
}  // namespace baseline

// The index type, then the instruction set.
template <class Index>
Result<WeightMatrix> rake_on(RakeKernels kernels, const MatrixView& w,
                             const std::vector<std::span<const std::int64_t>>& indices,
                             std::vector<std::vector<double>>& targets, const RakeOptions& o) {
  QEL_ASSIGN_OR_RETURN(const std::vector<MarginSpec<Index>> margins, checked_margins<Index>(w.rows, indices, targets));
#ifdef QEL_VECTOR_ISAS
  if (kernels == RakeKernels::Avx512) return rake_passes_avx512<Index>(w, margins, o);
  if (kernels == RakeKernels::Avx2) return rake_passes_avx2<Index>(w, margins, o);
#endif
  (void)kernels;
  return rake_passes<Index, baseline::Slabs>(w, margins, o);
}

}  // namespace
}  // namespace raking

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
  using raking::rake_on;
  if (w.cols > 1 && most <= std::size_t{1} << 8) return rake_on<std::uint8_t>(kernels, w, indices, targets, o);
  if (w.cols > 1 && most <= std::size_t{1} << 16) return rake_on<std::uint16_t>(kernels, w, indices, targets, o);
  return rake_on<std::int64_t>(kernels, w, indices, targets, o);
}

}  // namespace qel::weighting
