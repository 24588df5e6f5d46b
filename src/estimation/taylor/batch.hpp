// Many estimates over one weight, formed together.
//
// The batches read columns in place (one chunk without missing values each, the plain value
// buffers passed) and form many estimates in a few passes over the rows, the sums of all of them
// side by side in each pass; every sum is still a plain sum in row order, so each estimate's
// numbers are bit for bit those of the one-at-a-time routines each batch names. Score totals go
// by the codes of a PsuTotalsLayout (its codes one per row), as that layout's vectors would be
// summed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "estimation/taylor/point_estimates.hpp"
#include "estimation/taylor/psu_totals.hpp"
#include "estimation/taylor/srs.hpp"
#include "frame/error.hpp"

namespace qel::estimation::taylor {

// The weight sums that the estimates of a batch share, over the rows it takes (every row when
// `codes` is empty, else the rows whose category is present, codes[i] not NULL_CODE): den = Σ w,
// and the number n_pos and the sum w_pos of the weights above 0 (the rows of the SRS variances).
struct BatchWeights {
  std::size_t rows = 0;
  double den = 0.0;
  std::size_t n_pos = 0;
  double w_pos = 0.0;
};
BatchWeights batch_weights(std::span<const double> w, std::span<const std::uint32_t> codes);

struct LinearBatchEstimate {
  std::optional<frame::Error> error;  // the point estimate's, which the scores share
  double est = 0.0;
  double srs = 0.0;
  std::vector<double> totals;  // the scores' totals by code, when asked and without error
};

// Estimate j of y = ys[j] (a ratio: over x = xs[j]) with weight w, all of w's length, and
// `weights` = batch_weights(w, {}). Reproduces, bit for bit, point_estimate_mean / _total /
// _ratio (from linear_sums_*), srs_variance_mean / _total / _ratio, and the PSU totals of the
// scores_mean_into / _total_into / _ratio_into vector summed by the layout's codes.
std::vector<LinearBatchEstimate> linear_batch(LinearKind kind, std::span<const std::span<const double>> ys,
                                              std::span<const std::span<const double>> xs,
                                              std::span<const double> w, const BatchWeights& weights,
                                              const SrsReference& ref, const PsuTotalsLayout* totals);

// The whole-sample proportions of the levels 0 .. k-1 of a coded category: codes[i] the level of
// row i or NULL_CODE where the category is missing, w of the codes' length, and `weights` =
// batch_weights(w, codes). Level l's proportion is the weighted mean of its indicator (1.0 where
// the code is l, 0.0 at another level, missing where NULL_CODE). Reproduces, bit for bit, on that
// indicator column: est[l] of point_estimate_mean, srs[l] of srs_variance_mean and
// totals[l * size ..] of the scores_mean column summed by the layout's codes. Fails as the mean
// does, alike for every level; with `domain`, as the domain mean does (the codes then NULL_CODE
// outside the domain as well). Any number of levels: the lookups of a pass hold a few values per
// level of its group, and the totals are k times the layout's size.
//
// The batch in its three steps, for a caller that needs the proportions before it asks for the
// rest, or the totals of some levels at a time: level_means (its failure is the batch's), then
// level_srs and level_score_totals of levels [lo, hi) (rows l - lo of `size` totals), in any
// order and side by side.
// taylor_prop takes the batch for up to kMaxBatchLevels levels.
inline constexpr std::size_t kMaxBatchLevels = 256;
struct LevelBatch {
  std::vector<double> est, srs, totals;
};
frame::Result<LevelBatch> level_mean_batch(std::span<const std::uint32_t> codes, std::size_t k,
                                           std::span<const double> w, const BatchWeights& weights,
                                           const SrsReference& ref, const PsuTotalsLayout& totals,
                                           bool domain = false);

struct LevelMeans {
  std::vector<double> est;   // the proportions
  std::vector<double> ybar;  // Σ (w / w_pos) y over the SRS rows, the SRS variance's mean
};
frame::Result<LevelMeans> level_means(std::span<const std::uint32_t> codes, std::size_t k, std::span<const double> w,
                                      const BatchWeights& weights, bool domain = false);
std::vector<double> level_srs(std::span<const std::uint32_t> codes, std::span<const double> w,
                              const BatchWeights& weights, const LevelMeans& means, const SrsReference& ref);
std::vector<double> level_score_totals(std::span<const std::uint32_t> codes, std::span<const double> w,
                                       const BatchWeights& weights, const LevelMeans& means, std::size_t lo,
                                       std::size_t hi, const PsuTotalsLayout& totals);

}  // namespace qel::estimation::taylor
