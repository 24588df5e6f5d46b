// Design variance of score vectors: one vector, or the covariance matrix of several.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "estimation/taylor/design.hpp"
#include "estimation/taylor/scores.hpp"
#include "frame/column.hpp"
#include "frame/error.hpp"

namespace qel::estimation::taylor {

double taylor_variance_apply(std::span<const double> scores, const TaylorDesign& design);
// The same variance of scores handed out block by block (bit for bit that of the score vector).
// A first stage by PSU totals, without calibration sweep or second stage, takes each row's score
// once, as it sums the PSUs side by side; any other design gets the scores as one vector.
double taylor_variance_apply(const ScoreBlocks& scores, const TaylorDesign& design);
// The variances of several score vectors of one length handed out block by block, each bit for
// bit that of taylor_variance_apply; by PSU totals the rows' PSUs are found once for all.
std::vector<double> taylor_variances_apply(std::span<const ScoreBlocks> scores, const TaylorDesign& design);

frame::Result<double> taylor_variance(const frame::Float64View& scores, const frame::Column* strata,
                                      const frame::Column* psu, const frame::Column* ssu,
                                      const frame::Float64View* fpc,
                                      const frame::Float64View* fpc_ssu,
                                      const std::optional<std::string>& singleton_method);

// k x k covariance of k score vectors (rows of the result), symmetric.
std::vector<std::vector<double>> taylor_covariance_apply(const std::vector<std::vector<double>>& vectors,
                                                         const TaylorDesign& design);
// The same of k score vectors of one length handed out block by block: by PSU totals without
// forming the vectors, otherwise from the vectors formed.
std::vector<std::vector<double>> taylor_covariance_blocks(std::span<const ScoreBlocks> scores,
                                                          const TaylorDesign& design);

// The k x k covariance of k score vectors of n rows formed one at a time, form(j, z) writing
// vector j into z (n values, every one): bit for bit taylor_covariance_apply on the k vectors.
// Where the first stage goes by PSU, each vector is swept and reduced to what the stages read of
// it (its PSU totals and, with SSUs, its totals by SSU in the PSUs of the second stage) as it is
// formed, so that a few vectors of n are held at a time; where rows are the units the vectors
// are those units' totals and are kept. The first failure of form is the result.
frame::Result<std::vector<std::vector<double>>> taylor_covariance_formed(
    std::size_t k, std::size_t n, const std::function<frame::Status(std::size_t, std::span<double>)>& form,
    const TaylorDesign& design);

// The covariance of the mean scores of k levels of a coded category, bit for bit
// taylor_covariance_apply on their scores_mean vectors: codes and the weights w of n rows (no
// missing weight), den the weight sum of the rows whose code is not NULL_CODE, and each level's
// code and proportion. Where rows are the units of the design's first stage and there is no
// sweep and no second stage, the scores are formed where the stage reads them, never held;
// nullopt for any other design.
std::optional<std::vector<std::vector<double>>> level_score_covariance(std::span<const std::uint32_t> codes,
                                                                       std::span<const double> w, double den,
                                                                       std::span<const std::uint32_t> levels,
                                                                       std::span<const double> est,
                                                                       const TaylorDesign& design);

frame::Result<std::vector<std::vector<double>>> taylor_variance_matrix(
    const std::vector<frame::Float64View>& scores, const frame::Column* strata, const frame::Column* psu,
    const frame::Float64View* fpc, const std::optional<std::string>& singleton_method);

}  // namespace qel::estimation::taylor
