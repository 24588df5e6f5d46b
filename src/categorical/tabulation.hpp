// The estimates behind a design-based table: the sorted levels of a category inside a domain, the
// proportion of every level with its design variance, design effect and covariance, the weighted
// totals, and the strata and PSU counts of the table test.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "estimation/taylor/batch.hpp"
#include "estimation/taylor/design.hpp"
#include "frame/column.hpp"
#include "frame/error.hpp"

namespace qel::categorical {

// One flag per row, 1 inside the domain; a call without a domain passes none.
using DomainFlags = std::vector<std::uint8_t>;

bool in_domain(const DomainFlags* mask, std::size_t row);

// Stable sort, numbers first: a text whose trimmed form (Unicode White_Space removed at both
// ends) reads in full as a decimal number ([+-] then inf, infinity or nan in any case, or digits
// with at most one point and an optional exponent) is keyed by its value, ascending, NaN after
// every number, equal values tied; every other text comes after the numbers, byte by byte.
void sort_levels(std::vector<std::string>& levels);

// A category coded over a domain: the distinct present values of the rows inside the domain in
// sort_levels order, and per row the index of its value, NULL_CODE where the value is missing or
// the row is outside the domain.
struct CodedLevels {
  std::vector<std::string> levels;
  std::vector<std::uint32_t> codes;
};
CodedLevels code_domain_levels(const frame::StringView& text, const DomainFlags* mask);
std::vector<std::string> domain_levels(const frame::StringView& text, const DomainFlags* mask);

// The cells of two categories coded over the same rows: the distinct labels "{row}__by__{col}" of
// the rows where both are coded, in sort_levels order, and each row's cell (NULL_CODE where either
// is not coded). Pairs with the same label are one cell.
CodedLevels code_cells(const CodedLevels& rows, const CodedLevels& cols);

struct LevelEstimates {
  std::vector<std::string> levels;
  std::vector<double> est, se, deff;
  std::vector<std::vector<double>> cov;  // K x K, rows
  std::uint32_t df = 0;
};

// The rows a table is estimated from: `codes` the level of each row (NULL_CODE where the category
// or the weight is missing or the row is outside the domain) and `w` the weights, one chunk
// without missing values (0.0 outside the domain). `design` carries the calibration sweep, if any.
//
// Level k's proportion is the weighted mean of its indicator (1 at level k, 0 at another level,
// missing where the code is NULL_CODE), with the mean's scores, design variance and SRS variance
// without replacement; cov is the full design covariance of the K score vectors (second stage and
// singleton rule included), whose diagonal is the per-level variance; se_k = sqrt(max(cov_kk, 0));
// df the design degrees of freedom over the rows of positive weight. "Sum of weights is zero"
// when there is a level and the weights of the coded rows sum to 0.
frame::Result<LevelEstimates> estimate_proportions(const std::vector<std::string>& levels,
                                                   std::span<const std::uint32_t> codes,
                                                   const frame::Float64View& w,
                                                   const estimation::taylor::TaylorDesign& design);

// The same estimates in two steps, for a caller that chooses from the proportions the levels
// whose covariance it needs: cell_proportions (whose failure is estimate_proportions'), then
// cell_estimates, whose cov is the covariance of the levels `chosen` (distinct, in that order;
// entry (a, b) that of levels chosen[a] and chosen[b], the diagonal their per-level variances),
// empty when none is chosen. No score vector of a level that is not chosen outlives its
// variance; where the design's variance goes by PSU totals alone, no score vector is formed and
// the totals of levels not chosen are held a block of levels at a time.
struct CellProportions {
  std::vector<double> est;
  // Where the weights are one chunk of the codes' length, the sums the batch passes share.
  std::optional<estimation::taylor::BatchWeights> weights;
  estimation::taylor::LevelMeans means;
};
frame::Result<CellProportions> cell_proportions(std::size_t k, std::span<const std::uint32_t> codes,
                                                const frame::Float64View& w,
                                                const estimation::taylor::TaylorDesign& design);
frame::Result<LevelEstimates> cell_estimates(const CellProportions& proportions, const std::vector<std::string>& levels,
                                             std::span<const std::uint32_t> codes, const frame::Float64View& w,
                                             const estimation::taylor::TaylorDesign& design,
                                             std::span<const std::uint32_t> chosen);

// Weighted total sum(w) of every level's rows and its standard error sqrt(max(V, 0)), V the
// design variance of the scores w_i [code_i = k].
std::pair<std::vector<double>, std::vector<double>> estimate_totals(std::size_t k,
                                                                    std::span<const std::uint32_t> codes,
                                                                    const frame::Float64View& w,
                                                                    const estimation::taylor::TaylorDesign& design);

// (n_strata, n_psu) among the rows of the domain: the distinct strata (a missing stratum counting
// as one), 1 without strata; the distinct (stratum, PSU) pairs where both are present, or without
// strata the distinct PSUs (a missing PSU counting as one), n_rows without PSUs. Read from the
// design's codes, in which PSUs are nested in their strata.
std::pair<std::uint64_t, std::uint64_t> count_strata_psus(const estimation::taylor::TaylorDesign& design,
                                                          std::uint64_t n_rows, const DomainFlags* mask);

}  // namespace qel::categorical
