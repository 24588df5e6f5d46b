// What the builds of the raking for each instruction set share: raking.cpp checks the margins
// and runs the passes with the slabs of the baseline set, raking_avx2.cpp and raking_avx512.cpp
// with those of their sets (raking_slabs.inc, built for each).
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "parallel/memory.hpp"
#include "parallel/parallel.hpp"
#include "weighting/raking.hpp"
#include "weighting/utils.hpp"

namespace qel::weighting::raking {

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

// One pass's outcome for a set of columns: the largest |F - 1| over the levels that hold rows
// (NaN skipped), or where the pass failed: the first margin, and in it the first level, whose
// sum is not positive while its target is.
struct PassOutcome {
  double deviation = 0.0;
  bool failed = false;
  std::size_t margin = 0;
  std::size_t level = 0;
};

// The passes over the checked margins with the slabs of one instruction set (raking_slabs.inc).
template <class Index, template <class> class Slabs>
Result<WeightMatrix> rake_passes(const MatrixView& w, const std::vector<MarginSpec<Index>>& margins,
                                 const RakeOptions& o) {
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

// rake_passes with the slabs of AVX2 and AVX-512, for Index std::uint8_t, std::uint16_t and
// std::int64_t; they exist where the compiler targets x86-64 (QEL_VECTOR_ISAS).
template <class Index>
Result<WeightMatrix> rake_passes_avx2(const MatrixView& w, const std::vector<MarginSpec<Index>>& margins,
                                      const RakeOptions& o);
template <class Index>
Result<WeightMatrix> rake_passes_avx512(const MatrixView& w, const std::vector<MarginSpec<Index>>& margins,
                                        const RakeOptions& o);

}  // namespace qel::weighting::raking
