// The weighted least squares fit of a value on group indicators, as the two- and k-group tests use
// it, and the influence scores of its coefficients.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "estimation/taylor/scores.hpp"
#include "estimation/wols.hpp"
#include "frame/error.hpp"

namespace qel::categorical {

// Pairs of sums side by side: lane-wise additions, each exactly the scalar one.
using Pair = double __attribute__((vector_size(16)));
using PairMask = std::int64_t __attribute__((vector_size(16)));

// The sums of the normal equations of a GroupFit with k groups, formed by adding the rows [lo, hi)
// of (y, codes, w) in turn: over the rows of positive weight, in row order, of w and y w, in all
// and per code c > 0, and whether every value and weight is finite and every code below k. Rows
// added block after block in row order give the sums of one pass over all of them, bit for bit.
class CodeSums {
 public:
  explicit CodeSums(std::size_t k);
  void add(std::span<const double> y, std::span<const std::uint32_t> codes, std::span<const double> w,
           std::size_t lo, std::size_t hi);
  // The sums in all and per code c > 0 (by_code[0] and y_by_code[0] are left as they are); false
  // when some value or weight is not finite or some code not below k (the sums are of no use then).
  bool read(double& total, double& y_total, std::vector<double>& by_code, std::vector<double>& y_by_code) const;
  // Whether every value and weight so far is finite and every code below k.
  bool ok() const { return ok_; }

 private:
  std::size_t k_;
  Pair all_ = {0.0, 0.0};
  std::vector<Pair> per_;  // per_[c]: (sum w, sum y w) of code c > 0
  bool ok_ = true;
};

// The fit of y on X = [1, [code = 1], .., [code = k-1]] with weights w: regression::fit_wols on
// that X, bit for bit, without forming X. With finite inputs the normal equations are the sums
// over the rows of positive weight, in row order, of w, y w and their values per code (the terms
// of the zero entries of X add nothing), and a row's fitted value and influence take only its
// two non-zero entries of X; other inputs go through fit_wols itself. Errors: fit_wols' texts as
// compute errors.
class GroupFit {
 public:
  static frame::Result<GroupFit> fit(std::span<const double> y, std::span<const std::uint32_t> codes,
                                     std::span<const double> w, std::size_t k);
  // The same fit from the sums of all rows [0, codes.size()) added to `sums` (nullptr: the general
  // fit).
  static frame::Result<GroupFit> fit(std::span<const double> y, std::span<const std::uint32_t> codes,
                                     std::span<const double> w, std::size_t k, const CodeSums* sums);

  const std::vector<double>& coef() const { return coef_; }
  // Influence of row i on coefficient c: resid_i x_i' (X'WX)^-1 e_c.
  double influence(std::size_t i, std::size_t c) const;
  // The scores influence(i, j) w_i of coefficient j, block by block.
  estimation::taylor::ScoreBlocks influence_blocks(std::size_t j) const;
  // The k score vectors influence(i, j) w_i.
  std::vector<std::vector<double>> influence_scores() const;
  // Whether the fit meets every row of positive weight to within 1e-12 of the largest |y| among
  // them: each group's values are then one constant, and the influence values, with any design
  // variance formed from them, are rounding noise. False when a residual is NaN.
  bool fits_every_row() const;
  // Whether the fit came from the sums of its normal equations (finite inputs), not fit_wols.
  bool by_sums() const { return !wols_.has_value(); }
  // Whether a row of weight 0 whose |y| is at most `bound` has a finite influence on every
  // coefficient, whatever its code (its scores, influence x 0, are then exact zeros). False for a
  // fit that did not come from its sums.
  bool finite_influence_within(double bound) const;

 private:
  std::span<const double> y_, w_;
  std::span<const std::uint32_t> codes_;
  std::size_t k_ = 0;
  // resid x_i' (X'WX)^-1 e_c over the two non-zero entries of x_i, as the full sum adds them. The
  // second term is added as +0.0 for code 0 (no branch on the group): 0.0 + a is never -0.0, so
  // adding +0.0 leaves it as it is.
  double influence_at(double resid, std::uint32_t code, std::size_t c) const {
    double s = 0.0;
    s += resid * inv_[c];
    const std::uint64_t keep = std::uint64_t{0} - static_cast<std::uint64_t>(code != 0);
    s += std::bit_cast<double>(std::bit_cast<std::uint64_t>(resid * inv_[code * k_ + c]) & keep);
    return s;
  }
  void fill_scores(std::size_t j, std::size_t lo, std::size_t hi, double* out) const;

  std::vector<double> coef_, inv_, fitted_;  // fitted_[c]: the fitted value of code c
  std::optional<estimation::WolsResult> wols_;  // the general fit, for non-finite inputs
};

}  // namespace qel::categorical
