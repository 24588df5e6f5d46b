// One sort of a sample's rows shared by every weight vector of a replicate quantile.
//
// A weight vector's sample is its rows with a finite value and a weight > 0, stably sorted by
// value. Since that sort orders by (value, row), the sample is the one sort of every row with a
// finite value, by (value, row), less the rows whose weight is not positive. So the rows are
// sorted once, and each weight vector costs one pass that reads its weights in that order and
// forms the running sums of the positive ones, added in the same order as over its own sorted
// sample: the same distribution function, bit for bit.
//
// Reading a column in a random order misses the cache on nearly every row. A pass reads the
// weights in two steps instead, kLanes weight vectors at a time: the rows go, in row order, to
// the buckets of consecutive sorted positions they belong to (sequential reads, one whole cache
// line of the vectors' weights written per row), and each bucket, small enough for the
// second-level cache, is then read in sorted order. Each vector's sums stay its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "estimation/taylor/quantile_rule.hpp"
#include "parallel/memory.hpp"

namespace qel::estimation::replication {

// The weight of row i at p[i * stride]: a column (stride 1) or one replicate of the row-major
// replicate weight matrix (stride R).
struct StridedWeights {
  const double* p = nullptr;
  std::size_t stride = 1;
};

// The estimate of group g at probability j goes to p[(g * n_probs + j) * stride].
struct EstimateSlots {
  double* p = nullptr;
  std::size_t stride = 1;
};

// Weight vectors taken by one pass (a cache line of doubles).
inline constexpr std::size_t kLanes = 8;

// Up to kLanes weight vectors and where each one's estimates go; lanes from `width` on are unused.
struct WeightLanes {
  std::array<StridedWeights, kLanes> weights{};
  std::array<EstimateSlots, kLanes> out{};
  std::size_t width = 0;
};

class SortedRows {
 public:
  // Rows 0 .. n_rows - 1, all in one group.
  SortedRows(std::span<const double> values, std::size_t n_rows);
  // Row i in group row_domain[i] when that is below n_domains, else in none; groups are
  // numbered as in row_domain.
  SortedRows(std::span<const double> values, std::span<const std::uint32_t> row_domain, std::uint32_t n_domains,
             std::size_t n_rows);

  std::size_t groups() const noexcept { return counts_.size(); }
  // Rows in group g, whatever their values.
  std::size_t rows(std::size_t g) const noexcept { return counts_[g]; }

  // The scratch of one pass: the bucketed weights and the running sums. Made once per task and
  // reused for every weight vector it takes.
  struct Checkpoint {
    double acc;        // running sum of the group's positive weights before this position
    std::size_t kept;  // how many there are
    std::size_t last;  // the position of the last of them (kNone without one)
  };
  struct Pass {
    // bucket b's rows from slot b * bucket, in row order; a slot holds the lanes' weights side by
    // side (lane l of slot s at s * kLanes + l)
    parallel::UninitVector<double> part;
    double* slots = nullptr;  // slot 0, on a cache line inside part
    std::vector<std::size_t> tail;
    std::vector<Checkpoint> marks;  // at every kStep-th sorted position, lane l at pos / kStep * kLanes + l
    std::vector<Checkpoint> sums;   // per group at its end, lane l at g * kLanes + l
  };
  Pass make_pass() const;

  // For each lane's weights w (rows 0 .. n_rows - 1), every group's quantiles at every
  // probability: the rule on the group's rows with a finite value and a weight > 0 in sorted
  // order, and their cumulative shares (running sums divided by the total, the last running sum).
  // NaN for a group without such a row; with no probabilities nothing is written.
  void estimate(Pass& pass, const WeightLanes& lanes, std::span<const double> probs,
                taylor::QelQuantileMethod rule) const;

 private:
  void build(std::span<const double> values, const std::uint32_t* row_domain, std::uint32_t n_domains,
             std::size_t n_rows);
  void run_pass(Pass& pass, const WeightLanes& lanes) const;
  void estimate_group(const Pass& pass, std::size_t lane, std::size_t g, std::span<const double> probs,
                      taylor::QelQuantileMethod rule, EstimateSlots out) const;
  double weight_at(const Pass& pass, std::size_t k, std::size_t lane) const noexcept {
    return pass.slots[(k / bucket_ * bucket_ + local_[k]) * kLanes + lane];
  }

  std::size_t n_rows_ = 0;
  std::size_t bucket_ = 1;     // sorted positions per bucket, a multiple of kStep
  std::size_t n_buckets_ = 0;  // a row in none of them has bucket n_buckets_
  std::vector<double> value_;  // the sorted values, group after group
  std::vector<std::size_t> start_;      // group g at sorted positions [start_[g], start_[g + 1])
  std::vector<std::size_t> counts_;     // rows per group
  std::vector<std::uint16_t> bucket_of_;  // per row
  std::vector<std::uint32_t> local_;      // per sorted position: its place in its bucket's rows in row order
};

}  // namespace qel::estimation::replication
