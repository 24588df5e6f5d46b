// Design variances of score vectors that are zero outside a subset of the rows (a domain of the
// sample, such as the rows of one level of a by-column), formed from the subset's rows alone:
// the subset's PSU totals (and SSU totals at the second stage), taken over the whole design's
// strata, PSUs and SSUs, as a domain estimate needs. Each total is the plain sum in row order of
// its rows' scores, starting at 0.0; the rows outside the subset would only add exact zeros to
// it, which change no sum that starts at +0.0. So the results are those of the full-length score
// vectors, bit for bit. A design whose first stage does not go by PSU totals (rows as the units)
// or that carries a calibration sweep gets the full-length vectors formed, zero outside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "estimation/null_code.hpp"
#include "estimation/taylor/design.hpp"
#include "estimation/taylor/scores.hpp"
#include "parallel/memory.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::taylor {

// A subset of the rows: the places first .. first + count - 1 of the order of a RowSubsets.
struct RowSubset {
  std::size_t first = 0, count = 0;
};

// Some of the rows of a frame in an order, the rows of every group next to each other, each
// group's in row order (a counting sort by group), `size` rows in all. Row i is in group
// groups[i] (none when that is n_groups or more); the rows are cut into fixed blocks of `block`
// rows, and the rows of group g in block b take the places from start[b * n_groups + g] on.
struct RowOrder {
  const std::uint32_t* groups = nullptr;
  std::size_t rows = 0, block = 1, n_groups = 0, size = 0;
  std::span<const std::size_t> start;

  bool empty() const { return size == 0; }
  // f(i, p) for every row i that has a place p, in row order within the blocks, the blocks side by
  // side: one pass over the rows that writes their values to their places.
  template <class F>
  void each(F&& f) const {
    parallel::for_fixed_blocks(rows, block, [&](std::size_t b, std::size_t lo, std::size_t hi) {
      std::vector<std::size_t> next(start.begin() + static_cast<std::ptrdiff_t>(b * n_groups),
                                    start.begin() + static_cast<std::ptrdiff_t>((b + 1) * n_groups));
      for (std::size_t i = lo; i < hi; ++i)
        if (groups[i] < n_groups) f(i, next[groups[i]]++);
    });
  }
};

// The design laid out once for many subsets of its n rows, its codes gathered in an order: the
// rows of every subset next to each other, each subset's ascending (the whole sample in row order
// without one). Score vectors are handed out block by block over the subset's rows:
// scores[j].n is the subset's size and scores[j].fill(lo, hi, out) writes the scores of its rows
// lo .. hi-1.
class RowSubsets {
 public:
  // The design must outlive this.
  RowSubsets(const TaylorDesign& design, std::size_t n);
  // The codes of the rows gathered at their places in `order`, which must outlive this; once,
  // before any subset is asked for.
  void lay_out(const RowOrder& order);

  // The whole sample, with an empty order.
  RowSubset whole() const { return RowSubset{0, n_}; }
  // The row at place p of the order.
  std::size_t row(std::size_t p) const { return order_.empty() ? p : row_at_[p]; }

  // The variance of each vector: taylor_variances_apply of the full-length vectors, bit for bit.
  std::vector<double> variances(const RowSubset& subset, std::span<const ScoreBlocks> scores) const;
  // The k x k covariance: taylor_covariance_blocks of the full-length vectors, bit for bit.
  std::vector<std::vector<double>> covariance(const RowSubset& subset, std::span<const ScoreBlocks> scores) const;
  // degrees_of_freedom_from_design of the full-length weights, w[r] the weight of the subset's
  // row r and every other row of weight 0.
  std::uint32_t degrees_of_freedom(const RowSubset& subset, std::span<const double> w) const;

 private:
  enum class First { None, Empty, Psu, Full };

  void first_stage();
  void second_stage();

  // totals[j * size + c]: vector j over the subset's rows of PSU code c.
  std::vector<double> psu_totals(const RowSubset& subset, std::span<const ScoreBlocks> scores) const;
  // totals[j * n_slots + s]: vector j over the subset's rows of SSU slot s.
  std::vector<double> ssu_totals(const RowSubset& subset, std::span<const ScoreBlocks> scores) const;
  // The second stage of the vectors j0 .. j0 + k - 1 of the SSU totals, added to m.
  void add_second(const std::vector<double>& totals, std::size_t j0, std::size_t k,
                  std::vector<std::vector<double>>& m) const;
  std::vector<double> full_vector(const RowSubset& subset, const ScoreBlocks& scores) const;
  // The PSU key (the code the totals take, or NULL_CODE) of row i.
  std::uint32_t psu_key(std::size_t i) const;

  const TaylorDesign* design_;
  std::size_t n_;
  RowOrder order_;
  // The row at every place, where full-length vectors are formed (with an order).
  parallel::UninitVector<std::uint32_t> row_at_;
  First first_ = First::None;
  // The first stage by PSU totals: the codes below `limit` of the first `rows` rows, totals sized
  // `size`, met[c] whether some row has code c; key[p] the key of the row at place p (with an
  // order).
  std::size_t rows_ = 0, size_ = 0;
  std::uint32_t limit_ = 0;
  std::vector<char> met_;
  parallel::UninitVector<std::uint32_t> key_;
  // The second stage: every PSU that has one is a run of SSU slots, group g holding the slots
  // first[g] .. first[g + 1] - 1 with its factor; slot[i] is row i's slot (none: NULL_CODE),
  // slot_at[p] that of the row at place p (with an order).
  bool second_ = false;
  std::vector<std::uint32_t> slot_;
  parallel::UninitVector<std::uint32_t> slot_at_;
  std::vector<std::size_t> first_slot_;
  std::vector<double> factors_;
  // The codes the degrees of freedom count, of the row at place p (with an order); the PSU codes
  // are the keys where those are the same.
  parallel::UninitVector<std::uint32_t> df_strata_, df_psu_;
  bool df_psu_is_key_ = false;
};

}  // namespace qel::estimation::taylor
