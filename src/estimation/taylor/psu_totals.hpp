// PSU totals of score vectors: where the first stage of a design goes by PSU totals alone, a
// caller can form the totals of many vectors its own way (one pass for many estimates) and take
// the variance and covariance from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "estimation/taylor/design.hpp"

namespace qel::estimation::taylor {

// The first stage of a design that goes by PSU totals alone (PSU codes; no calibration sweep and
// no second stage; an unstratified design with more than one PSU, or strata with their PSU
// lists), laid out once for score vectors of one length, so that a caller can form the PSU
// totals of many vectors its own way: totals[j * size + c] is vector j summed over the rows of
// code c, a plain sum in row order starting at 0.0; rows whose code is NULL_CODE or at least
// `limit` take no part.
struct PsuTotalsLayout {
  std::span<const std::uint32_t> codes;  // the design's PSU code of each row (borrowed)
  std::uint32_t limit = 0;
  std::size_t size = 0;
  std::vector<char> met;  // met[c]: some row has code c
  // Asked for and found when the codes come in runs of equal codes (sorted files): the rows of
  // code c < first.size() - 1 are the row ranges runs[first[c]] .. runs[first[c + 1] - 1], in
  // row order; codes beyond have no rows.
  std::vector<std::size_t> first;
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  bool in_runs() const { return !first.empty(); }
};

// The layout of a design's PSU totals for score vectors of `rows` rows; nullopt when the first
// stage does not go by PSU totals alone or there are no rows. The variance and covariance from
// totals so laid out are those of taylor_variance_apply and taylor_covariance_apply on the score
// vectors, bit for bit.
std::optional<PsuTotalsLayout> psu_totals_layout(const TaylorDesign& design, std::size_t rows, bool with_runs);
// The same layout of the first stage whatever follows it (a calibration sweep before it, a second
// stage after it): the PSU totals of swept scores, or the first-stage part of a two-stage design.
std::optional<PsuTotalsLayout> first_stage_layout(const TaylorDesign& design, std::size_t rows, bool with_runs);
double variance_from_psu_totals(const TaylorDesign& design, const PsuTotalsLayout& layout,
                                std::span<const double> totals);
std::vector<std::vector<double>> covariance_from_psu_totals(const TaylorDesign& design, const PsuTotalsLayout& layout,
                                                            std::span<const double> totals, std::size_t k);

}  // namespace qel::estimation::taylor
