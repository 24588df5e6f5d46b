// Influence scores of means, ratios and totals, whole sample and in a domain. One name per
// estimate and domain, `scores_<kind>[_domain]`, in four forms told apart by a last suffix:
//   (none)   a Float64 column named "scores" (missing where a whole-sample score is missing);
//   _arr     a plain vector, 0.0 where a score is missing;
//   _into    written into a caller's storage;
//   _blocks  handed out block by block (ScoreBlocks).
// A form given the estimate's LinearSums takes them as its last argument and gives bit for bit
// the scores of the form that forms them itself.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "estimation/taylor/point_estimates.hpp"
#include "frame/column.hpp"
#include "frame/error.hpp"

namespace qel::estimation::taylor {

frame::Result<frame::Column> scores_mean(const frame::Float64View& y, const frame::Float64View& w);
frame::Column scores_total(const frame::Float64View& y, const frame::Float64View& w);
frame::Result<frame::Column> scores_ratio(const frame::Float64View& y, const frame::Float64View& x,
                                          const frame::Float64View& w);
frame::Column scores_mean_domain(const frame::Float64View& y, const frame::Float64View& w,
                                 const frame::BoolView& mask);
frame::Column scores_ratio_domain(const frame::Float64View& y, const frame::Float64View& x,
                                  const frame::Float64View& w, const frame::BoolView& mask);
frame::Column scores_total_domain(const frame::Float64View& y, const frame::Float64View& w,
                                  const frame::BoolView& mask);

frame::Result<std::vector<double>> scores_mean_arr(const frame::Float64View& y, const frame::Float64View& w);
std::vector<double> scores_total_arr(const frame::Float64View& y, const frame::Float64View& w);
frame::Result<std::vector<double>> scores_ratio_arr(const frame::Float64View& y, const frame::Float64View& x,
                                                    const frame::Float64View& w);
std::vector<double> scores_mean_domain_arr(const frame::Float64View& y, const frame::Float64View& w,
                                           const frame::BoolView& mask);
std::vector<double> scores_ratio_domain_arr(const frame::Float64View& y, const frame::Float64View& x,
                                            const frame::Float64View& w, const frame::BoolView& mask);
std::vector<double> scores_total_domain_arr(const frame::Float64View& y, const frame::Float64View& w,
                                            const frame::BoolView& mask);
std::vector<double> scores_mean_domain_arr(const frame::Float64View& y, const frame::Float64View& w,
                                           const frame::BoolView& mask, const LinearSums& sums);
std::vector<double> scores_ratio_domain_arr(const frame::Float64View& y, const frame::Float64View& x,
                                            const frame::Float64View& w, const frame::BoolView& mask,
                                            const LinearSums& sums);

// The whole-sample scores written into a caller's storage of score_rows(y, x, w) entries (x null
// for a mean or total), every entry written once (0.0 where a row has no score) and in parallel
// where the inputs are read in place: storage need not be zeroed before. The errors of the
// vector forms; a buffer of another length is an error too.
std::size_t score_rows(const frame::Float64View& y, const frame::Float64View* x, const frame::Float64View& w);
frame::Status scores_mean_into(std::span<double> out, const frame::Float64View& y, const frame::Float64View& w,
                               const LinearSums& sums);
frame::Status scores_ratio_into(std::span<double> out, const frame::Float64View& y, const frame::Float64View& x,
                                const frame::Float64View& w, const LinearSums& sums);
frame::Status scores_total_into(std::span<double> out, const frame::Float64View& y, const frame::Float64View& w);

// Scores handed out block by block to a consumer that needs each row's score once, without a
// score vector: fill(lo, hi, out) writes the scores of rows lo .. hi-1 (0.0 where a row has none)
// to out; blocks may be filled in any order, side by side. The values are those of the vector
// forms. Inputs read in place give their scores on the fly; others are gathered once.
struct ScoreBlocks {
  std::size_t n = 0;
  std::function<void(std::size_t, std::size_t, double*)> fill;
};
frame::Result<ScoreBlocks> scores_mean_blocks(const frame::Float64View& y, const frame::Float64View& w,
                                              const LinearSums& sums);
frame::Result<ScoreBlocks> scores_ratio_blocks(const frame::Float64View& y, const frame::Float64View& x,
                                               const frame::Float64View& w, const LinearSums& sums);
ScoreBlocks scores_total_blocks(const frame::Float64View& y, const frame::Float64View& w);

// Both value buffers, when both columns are one chunk without missing values.
std::optional<std::pair<std::span<const double>, std::span<const double>>> cont_pair(
    const frame::Float64View& a, const frame::Float64View& b);

}  // namespace qel::estimation::taylor
