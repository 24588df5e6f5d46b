// The weighted least squares fit of a value on group indicators, as the two- and k-group tests use
// it, and the influence scores of its coefficients.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "estimation/taylor/scores.hpp"
#include "frame/error.hpp"
#include "regression/wols.hpp"

namespace qel::categorical {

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

  const std::vector<double>& coef() const { return coef_; }
  // Influence of row i on coefficient c: resid_i x_i' (X'WX)^-1 e_c.
  double influence(std::size_t i, std::size_t c) const;
  // The scores influence(i, j) w_i of coefficient j, block by block.
  estimation::taylor::ScoreBlocks influence_blocks(std::size_t j) const;
  // The k score vectors influence(i, j) w_i.
  std::vector<std::vector<double>> influence_scores() const;

 private:
  std::span<const double> y_, w_;
  std::span<const std::uint32_t> codes_;
  std::size_t k_ = 0;
  // resid x_i' (X'WX)^-1 e_c over the two non-zero entries of x_i, as the full sum adds them.
  double influence_at(double resid, std::uint32_t code, std::size_t c) const {
    double s = 0.0;
    s += resid * inv_[c];
    if (code != 0) s += resid * inv_[code * k_ + c];
    return s;
  }
  void fill_scores(std::size_t j, std::size_t lo, std::size_t hi, double* out) const;

  std::vector<double> coef_, inv_, fitted_;  // fitted_[c]: the fitted value of code c
  std::optional<regression::WolsResult> wols_;  // the general fit, for non-finite inputs
};

}  // namespace qel::categorical
