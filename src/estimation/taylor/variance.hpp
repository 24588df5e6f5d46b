// Design variance of score vectors (one, or the covariance matrix of several), and design
// degrees of freedom.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "estimation/taylor/design.hpp"
#include "estimation/taylor/estimates.hpp"
#include "frame/column.hpp"
#include "frame/error.hpp"

namespace qel::estimation::taylor {

double taylor_variance_apply(std::span<const double> scores, const TaylorDesign& design);
// The same variance of scores handed out block by block (bit for bit that of the score vector).
// A first stage by PSU totals, without calibration sweep or second stage, takes each row's score
// once, as it sums the PSUs side by side; any other design gets the scores as one vector.
double taylor_variance_apply(const ScoreBlocks& scores, const TaylorDesign& design);

frame::Result<double> taylor_variance(const frame::Float64View& scores, const frame::Column* strata,
                                      const frame::Column* psu, const frame::Column* ssu,
                                      const frame::Float64View* fpc,
                                      const frame::Float64View* fpc_ssu,
                                      const std::optional<std::string>& singleton_method);

// The layout of a design's PSU totals (design.hpp) for score vectors of `rows` rows; nullopt when
// the first stage does not go by PSU totals alone or there are no rows. The variance and
// covariance from totals so laid out are those of taylor_variance_apply and
// taylor_covariance_apply on the score vectors, bit for bit.
std::optional<PsuTotalsLayout> psu_totals_layout(const TaylorDesign& design, std::size_t rows, bool with_runs);
double variance_from_psu_totals(const TaylorDesign& design, const PsuTotalsLayout& layout,
                                std::span<const double> totals);
std::vector<std::vector<double>> covariance_from_psu_totals(const TaylorDesign& design, const PsuTotalsLayout& layout,
                                                            std::span<const double> totals, std::size_t k);

// k x k covariance of k score vectors (rows of the result), symmetric.
std::vector<std::vector<double>> taylor_covariance_apply(const std::vector<std::vector<double>>& vectors,
                                                         const TaylorDesign& design);

frame::Result<std::vector<std::vector<double>>> taylor_variance_matrix(
    const std::vector<frame::Float64View>& scores, const frame::Column* strata, const frame::Column* psu,
    const frame::Float64View* fpc, const std::optional<std::string>& singleton_method);

// Degrees of freedom over the active rows (weight present and > 0, mask true when given).
std::uint32_t df_from_codes(const std::vector<bool>& active, const DesignCodes* strata,
                            const std::vector<std::uint32_t>* psu);
std::uint32_t degrees_of_freedom_from_design(const frame::Float64View& weights, const TaylorDesign& design,
                                             const frame::BoolView* domain);
frame::Result<std::uint32_t> degrees_of_freedom_in_domain(const frame::Float64View& weights,
                                                          const frame::Column* strata,
                                                          const frame::Column* psu,
                                                          const frame::BoolView* domain);

}  // namespace qel::estimation::taylor
