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

// L columns of the result raked side by side, in place: lane l of row i is row i of column l. Lanes are GCC vectors of L doubles
// (a plain double for one column); every lane's operations are those of its column alone, so
// the lanes give the bits of separate columns.
template <std::size_t L>
struct LaneType {
  typedef double type __attribute__((vector_size(8 * L)));
};
template <>
struct LaneType<1> {
  using type = double;
};

template <class Index, std::size_t L>
class Slab {
  using V = typename LaneType<L>::type;
  static_assert(sizeof(V) == L * sizeof(double));

 public:
  // Columns r0 .. r0 + L - 1 of `out` (column-major).
  Slab(WeightMatrix& out, std::size_t r0, const std::vector<MarginSpec<Index>>& margins)
      : r0_(r0), n_(out.rows), margins_(margins), factors_(margins.size()) {
    for (std::size_t l = 0; l < L; ++l) col_[l] = out.column(r0 + l);
    std::size_t most = 0;
    for (std::size_t m = 0; m < margins.size(); ++m) {
      factors_[m].assign(margins[m].targets.size() * L, 1.0);
      most = std::max(most, margins[m].targets.size());
    }
    sums_.assign(most * L, 0.0);
    first_.assign(margins[0].targets.size() * L, 0.0);
  }

  // Copies rows [i0, i1) of the columns in (lane l of row i from src(i, r0 + l)) and adds them
  // to the first margin's level sums, in row order. `ahead`, when not empty, is the span of
  // source columns whose rows this slab fetches some rows ahead for its whole group.
  void start(const MatrixView& src, std::size_t i0, std::size_t i1, std::pair<std::size_t, std::size_t> ahead) {
    const Index* idx = margins_[0].indices.data();
    const std::ptrdiff_t rs = src.row_stride, cs = src.col_stride;
    const double* base = src.data + static_cast<std::ptrdiff_t>(r0_) * cs;
    // Rows apart in memory are fetched some rows ahead: the reads would otherwise wait on
    // memory one by one. Every line of the group's span is asked for when its columns are
    // next to each other; its first and last element otherwise.
    constexpr std::size_t kAhead = 16;
    constexpr std::ptrdiff_t kLine = 64 / sizeof(double);
    const std::ptrdiff_t width = static_cast<std::ptrdiff_t>(ahead.second - ahead.first);
    const bool fetch = width > 0 && std::abs(rs) > width;
    const std::ptrdiff_t last = (width - 1) * cs;
    for (std::size_t i = i0; i < i1; ++i) {
      const double* row = base + static_cast<std::ptrdiff_t>(i) * rs;
      if (fetch && i + kAhead < n_) {
        const double* first = src.data + static_cast<std::ptrdiff_t>(ahead.first) * cs + static_cast<std::ptrdiff_t>(i + kAhead) * rs;
        if (cs == 1)
          for (std::ptrdiff_t e = 0; e < last; e += kLine) __builtin_prefetch(first + e);
        else
          __builtin_prefetch(first);
        __builtin_prefetch(first + last);
      }
      V v;
      if constexpr (L == 1) {
        v = row[0];
      } else if (cs == 1) {
        std::memcpy(&v, row, sizeof v);
      } else {
        double lanes[L];
        for (std::size_t l = 0; l < L; ++l) lanes[l] = row[static_cast<std::ptrdiff_t>(l) * cs];
        std::memcpy(&v, lanes, sizeof v);
      }
      put(col_, i, v);
      add(first_.data(), idx[i], v);
    }
  }

  // Every margin in turn: S = the level sums of the weights the margins before left (in row
  // order), F = target / S, every weight multiplied by its level's factor. Every level of the
  // target array takes part, so a positive target of a level without rows fails wherever it
  // sits. The weights are written once, at the end of the pass; the scan for a margin's sums
  // forms the weights it needs from those of the pass's start and the factors so far, with the
  // same multiplications in the same order.
  PassOutcome pass() {
    PassOutcome r;
    const std::size_t count = margins_.size();
    const double* sums = first_.data();
    for (std::size_t m = 0; m < count; ++m) {
      if (!factors_of(m, sums, r)) return r;
      if (m + 1 < count) {
        std::fill_n(sums_.data(), margins_[m + 1].targets.size() * L, 0.0);
        scan(m + 1, false, sums_.data());
        sums = sums_.data();
      } else {
        std::fill(first_.begin(), first_.end(), 0.0);
        scan(count, true, first_.data());
      }
    }
    return r;
  }

 private:
  // Lane l of row i is element i of column l.
  [[gnu::always_inline]] static void get(double* const* col, std::size_t i, V& v) {
    if constexpr (L == 1) {
      v = col[0][i];
    } else {
#pragma GCC unroll 8
      for (std::size_t l = 0; l < L; ++l) v[l] = col[l][i];
    }
  }
  [[gnu::always_inline]] static void put(double* const* col, std::size_t i, V v) {
    if constexpr (L == 1) {
      col[0][i] = v;
    } else {
#pragma GCC unroll 8
      for (std::size_t l = 0; l < L; ++l) col[l][i] = v[l];
    }
  }
  [[gnu::always_inline]] static V at(const double* table, Index level) {
    V v;
    std::memcpy(&v, table + static_cast<std::size_t>(level) * L, sizeof v);
    return v;
  }
  [[gnu::always_inline]] static void add(double* table, Index level, V v) {
    double* p = table + static_cast<std::size_t>(level) * L;
    V s;
    std::memcpy(&s, p, sizeof v);
    s = s + v;
    std::memcpy(p, &s, sizeof v);
  }

  // F of margin m from its level sums, level by level, lane by lane; false at the first
  // failing level.
  bool factors_of(std::size_t m, const double* sums, PassOutcome& r) {
    const MarginSpec<Index>& spec = margins_[m];
    double* f = factors_[m].data();
    for (std::size_t level = 0; level < spec.targets.size(); ++level) {
      const double t = spec.targets[level];
      for (std::size_t l = 0; l < L; ++l) {
        const double s = sums[level * L + l];
        double factor = 1.0;
        if (s > kPositive) {
          factor = t / s;
        } else if (t > kPositive) {
          r.failed = true;
          r.margin = m;
          r.level = level;
          return false;
        }
        f[level * L + l] = factor;
        const double d = std::abs(factor - 1.0);
        if (spec.present[level] && d > r.deviation) r.deviation = d;
      }
    }
    return true;
  }

  // Over the rows in order: v = w times the factors of margins 0 .. applied - 1, added to the
  // level sums of margin `applied` (margin 0 when `store`, which also writes v back).
  void scan(std::size_t applied, bool store, double* out) {
    if (store) return scan_as<true>(applied, out);
    scan_as<false>(applied, out);
  }
  template <bool Store>
  void scan_as(std::size_t applied, double* out) {
    switch (applied) {
      case 1: return scan_n<1, Store>(applied, out);
      case 2: return scan_n<2, Store>(applied, out);
      case 3: return scan_n<3, Store>(applied, out);
      case 4: return scan_n<4, Store>(applied, out);
      default: return scan_n<0, Store>(applied, out);
    }
  }
  template <std::size_t A, bool Store>  // A = applied, or 0 for any count
  void scan_n(std::size_t applied, double* out) {
    constexpr std::size_t slots = A != 0 ? A : 1;
    const std::size_t a = A != 0 ? A : applied;
    const Index* idx[slots];
    const double* f[slots];
    std::vector<const Index*> idx_any;
    std::vector<const double*> f_any;
    for (std::size_t j = 0; j < a; ++j) {
      if constexpr (A != 0) {
        idx[j] = margins_[j].indices.data();
        f[j] = factors_[j].data();
      } else {
        idx_any.push_back(margins_[j].indices.data());
        f_any.push_back(factors_[j].data());
      }
    }
    const Index* target = margins_[Store ? 0 : a].indices.data();
    // Locals: the stores below could otherwise be taken to change the members.
    double* col[L];
    std::copy_n(col_, L, col);
    const std::size_t n = n_;
    for (std::size_t i = 0; i < n; ++i) {
      V v;
      get(col, i, v);
      if constexpr (A != 0) {
#pragma GCC unroll 4
        for (std::size_t j = 0; j < A; ++j) v = v * at(f[j], idx[j][i]);
      } else {
        for (std::size_t j = 0; j < a; ++j) v = v * at(f_any[j], idx_any[j][i]);
      }
      if constexpr (Store) put(col, i, v);
      add(out, target[i], v);
    }
  }

  std::size_t r0_;
  std::size_t n_;
  double* col_[L];  // the slab's columns of the result
  const std::vector<MarginSpec<Index>>& margins_;
  std::vector<std::vector<double>> factors_;  // per margin, level by lane
  std::vector<double> sums_;                  // the level sums being formed
  std::vector<double> first_;                 // the first margin's level sums of the current weights
};

// The columns of the result in about as many equal groups as there are threads, each group in
// slabs of 8, 4, 2 or 1 side by side: the wider a slab, the more columns share each row's
// reads of the levels and factors. A group's slabs run on one thread: it copies the group's
// columns in together, a block of rows at a time, so that a source stored row by row is read
// line by line once, and it writes (and so first maps) the result's pages of its columns itself.
template <class Index>
class Slabs {
 public:
  Slabs(WeightMatrix& out, const std::vector<MarginSpec<Index>>& margins) {
    const std::size_t threads = parallel::concurrency();
    const std::size_t group = std::max<std::size_t>(1, (out.cols + threads - 1) / threads);
    for (std::size_t g0 = 0; g0 < out.cols; g0 += group) {
      const std::size_t g1 = std::min(out.cols, g0 + group);
      groups_.push_back({slabs_.size(), 0, g0, g1});
      for (std::size_t r0 = g0; r0 < g1;) {
        const std::size_t left = g1 - r0;
        if (left >= 8) slabs_.emplace_back(std::in_place_type<Slab8>, out, r0, margins), r0 += 8;
        else if (left >= 4) slabs_.emplace_back(std::in_place_type<Slab4>, out, r0, margins), r0 += 4;
        else if (left >= 2) slabs_.emplace_back(std::in_place_type<Slab2>, out, r0, margins), r0 += 2;
        else slabs_.emplace_back(std::in_place_type<Slab1>, out, r0, margins), r0 += 1;
      }
      groups_.back().end = slabs_.size();
    }
  }
  std::size_t size() const { return slabs_.size(); }
  std::size_t groups() const { return groups_.size(); }
  // The slabs [first, end) of group g.
  std::pair<std::size_t, std::size_t> slabs_of(std::size_t g) const { return {groups_[g].first, groups_[g].end}; }
  // Copies group g's columns in and forms each slab's first margin's sums.
  void start(std::size_t g, const MatrixView& src) {
    constexpr std::size_t kRows = 256;  // rows per block: their lines of the group stay in L1
    const Group& group = groups_[g];
    for (std::size_t i0 = 0; i0 < src.rows; i0 += kRows) {
      const std::size_t i1 = std::min(src.rows, i0 + kRows);
      for (std::size_t s = group.first; s < group.end; ++s) {
        const auto ahead = s == group.first ? std::pair(group.c0, group.c1) : std::pair<std::size_t, std::size_t>(0, 0);
        std::visit([&](auto& slab) { slab.start(src, i0, i1, ahead); }, slabs_[s]);
      }
    }
  }
  PassOutcome pass(std::size_t s) {
    return std::visit([](auto& slab) { return slab.pass(); }, slabs_[s]);
  }

 private:
  using Slab1 = Slab<Index, 1>;
  using Slab2 = Slab<Index, 2>;
  using Slab4 = Slab<Index, 4>;
  using Slab8 = Slab<Index, 8>;
  struct Group {
    std::size_t first, end;  // its slabs
    std::size_t c0, c1;      // its columns
  };
  std::vector<std::variant<Slab1, Slab2, Slab4, Slab8>> slabs_;
  std::vector<Group> groups_;
};

template <class Index>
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

}  // namespace

Result<WeightMatrix> rake_impl(const MatrixView& w, const std::vector<std::span<const std::int64_t>>& indices,
                               std::vector<std::vector<double>> targets, const RakeOptions& o) {
  if (indices.empty()) return fail(WeightingError::invalid_input("No margins provided"));
  if (indices.size() != targets.size())
    return fail(WeightingError::invalid_input("Margin count mismatch: " + std::to_string(indices.size()) +
                                              " indices vs " + std::to_string(targets.size()) + " targets"));
  // Several columns read the levels once each per margin and pass: narrow copies pay for
  // themselves. One column reads them in place.
  std::size_t most = 0;
  for (const auto& t : targets) most = std::max(most, t.size());
  if (w.cols > 1 && most <= std::size_t{1} << 8) return rake_with<std::uint8_t>(w, indices, targets, o);
  if (w.cols > 1 && most <= std::size_t{1} << 16) return rake_with<std::uint16_t>(w, indices, targets, o);
  return rake_with<std::int64_t>(w, indices, targets, o);
}

}  // namespace qel::weighting
