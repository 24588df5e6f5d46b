// Weighted mid-ranks of the rows of a value column, for the rank tests.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace qel::categorical {

// Mid-ranks of the rows in row order. In ascending order of value (ties in row order), with s the
// running weight sum, a row's provisional mid-rank is s - w/2; the rows of equal value and non-zero
// weight share the plain mean of their provisional mid-ranks; a row of weight 0 belongs to no tie
// and keeps its provisional mid-rank.
std::vector<double> compute_midranks(std::span<const double> values, std::span<const double> weights);

// Work that goes along with midranks_into, each part optional: meanwhile() runs beside the sort;
// finish(lo, hi) runs once out[lo, hi) holds its mid-ranks (the blocks side by side, each once);
// consume(lo, hi) then runs for the blocks in row order, one at a time, after their finish.
struct MidrankStages {
  std::function<void()> meanwhile;
  std::function<void(std::size_t lo, std::size_t hi)> finish;
  std::function<void(std::size_t lo, std::size_t hi)> consume;
};

// The rows of a value column sorted by value for their mid-ranks, ahead of them: the part of the
// work that reads nothing but the values and weights (n = the shorter of the two; both are read
// in place and must outlive it).
class SortedRows {
 public:
  // kOnlyComplete: the rows are kept only when every value is not NaN and every weight is > 0
  // (checked as they are counted); otherwise the sort stops there and complete() is false.
  enum Rows { kAll, kOnlyComplete };
  SortedRows(std::span<const double> values, std::span<const double> weights, Rows rows = kAll);
  ~SortedRows();
  SortedRows(const SortedRows&) = delete;
  SortedRows& operator=(const SortedRows&) = delete;
  bool complete() const noexcept { return state_ != nullptr; }
  // Whether these are the rows, still unused, of exactly these two spans.
  bool of(std::span<const double> values, std::span<const double> weights) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  friend void midranks_into(std::span<const double>, std::span<const double>, std::span<double>,
                            const MidrankStages&, SortedRows*);
};

// The same mid-ranks written to out[0 .. n), n = the shorter of values and weights (out at least
// that long; its pages need not be mapped yet: they are mapped beside the sort). With `sorted` of
// the same spans, its sorted rows are used (and used up).
void midranks_into(std::span<const double> values, std::span<const double> weights, std::span<double> out,
                   const MidrankStages& stages, SortedRows* sorted = nullptr);

}  // namespace qel::categorical
