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
#include "estimation/taylor/scores.hpp"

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
double variance_from_psu_totals(const TaylorDesign& design, const PsuTotalsLayout& layout,
                                std::span<const double> totals);
std::vector<std::vector<double>> covariance_from_psu_totals(const TaylorDesign& design, const PsuTotalsLayout& layout,
                                                            std::span<const double> totals, std::size_t k);

namespace detail {

// Rows per block of the parallel passes over the PSU codes.
inline constexpr std::size_t kRunBlock = std::size_t{1} << 16;
// Scores handed out block by block are taken this many rows at a time.
inline constexpr std::size_t kScoreSub = 512;

// Totals of k vectors by code: t[j * size + c] = Σ v_j over the rows with code c < `limit`, each a
// plain sum in row order; `size` is `fixed` when given, else the largest such code present + 1;
// met[c] says whether some row has code c. With codes in runs (sorted files) every (vector, code)
// total follows the code's runs and the totals are formed side by side; otherwise each vector is
// one pass over the rows (the vectors side by side).
struct CodeTotals {
  std::vector<double> t;
  std::size_t size = 0;
  std::vector<char> met;
};
CodeTotals totals_by_code(const std::vector<std::span<const double>>& v, const std::uint32_t* codes,
                          std::size_t rows, std::uint32_t limit, std::optional<std::size_t> fixed);

// Whether the first stage sums PSU totals, and over which codes: an unstratified design's codes
// below n_psu (totals sized n_psu), a stratified design's every code (sized by the largest
// present code + 1). nullopt when the stage is empty (no rows, at most one PSU, no strata) or
// does not go by PSU.
struct PsuStage {
  std::uint32_t limit;
  std::optional<std::size_t> fixed;
};
std::optional<PsuStage> psu_stage_of(const TaylorDesign& d, std::size_t n);

// The totals of scores handed out block by block, each row's score taken once, when the design's
// PSU codes come in runs; nullopt otherwise.
std::optional<CodeTotals> block_totals_by_runs(const TaylorDesign& d, const ScoreBlocks& scores,
                                               const PsuStage& stage);

}  // namespace detail
}  // namespace qel::estimation::taylor
