// Influence scores, point estimates and SRS variances of means, ratios and totals, whole sample
// and in a domain; the design-effect reference.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "estimation/taylor/design.hpp"
#include "frame/column.hpp"
#include "frame/error.hpp"

namespace qel::estimation::taylor {

// Score columns are Float64 columns named "scores".
frame::Result<frame::Column> scores_mean(const frame::Float64View& y, const frame::Float64View& w);
frame::Result<std::vector<double>> scores_mean_arr(const frame::Float64View& y, const frame::Float64View& w);
frame::Column scores_total(const frame::Float64View& y, const frame::Float64View& w);
frame::Result<frame::Column> scores_ratio(const frame::Float64View& y, const frame::Float64View& x,
                                          const frame::Float64View& w);
frame::Column scores_mean_domain(const frame::Float64View& y, const frame::Float64View& w,
                                 const frame::BoolView& mask);
frame::Column scores_ratio_domain(const frame::Float64View& y, const frame::Float64View& x,
                                  const frame::Float64View& w, const frame::BoolView& mask);
frame::Column scores_total_domain(const frame::Float64View& y, const frame::Float64View& w,
                                  const frame::BoolView& mask);
// The scores as plain vectors: the values of the columns above, 0.0 where a score is missing.
std::vector<double> scores_total_arr(const frame::Float64View& y, const frame::Float64View& w);
frame::Result<std::vector<double>> scores_ratio_arr(const frame::Float64View& y, const frame::Float64View& x,
                                                    const frame::Float64View& w);
std::vector<double> scores_mean_domain_arr(const frame::Float64View& y, const frame::Float64View& w,
                                           const frame::BoolView& mask);
std::vector<double> scores_ratio_domain_arr(const frame::Float64View& y, const frame::Float64View& x,
                                            const frame::Float64View& w, const frame::BoolView& mask);
std::vector<double> scores_total_domain_arr(const frame::Float64View& y, const frame::Float64View& w,
                                            const frame::BoolView& mask);
// The sums a linear estimate and its scores are both built from, left to right in row order over
// the rows the estimate uses: num = Σ y w and den = Σ w for a mean, Σ x w for a ratio (rows with
// every input present, and in the domain for the domain forms). The functions below that take
// the sums give bit for bit the values of those that form the sums themselves; a caller that
// needs both an estimate and its scores forms the sums once.
struct LinearSums {
  double num = 0.0;
  double den = 0.0;
};
LinearSums mean_sums(const frame::Float64View& y, const frame::Float64View& w);
LinearSums ratio_sums(const frame::Float64View& y, const frame::Float64View& x, const frame::Float64View& w);
LinearSums mean_sums_domain(const frame::Float64View& y, const frame::Float64View& w, const frame::BoolView& mask);
LinearSums ratio_sums_domain(const frame::Float64View& y, const frame::Float64View& x, const frame::Float64View& w,
                             const frame::BoolView& mask);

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
// The domain scores from the domain sums of the same inputs.
std::vector<double> scores_mean_domain_arr(const frame::Float64View& y, const frame::Float64View& w,
                                           const frame::BoolView& mask, const LinearSums& sums);
std::vector<double> scores_ratio_domain_arr(const frame::Float64View& y, const frame::Float64View& x,
                                            const frame::Float64View& w, const frame::BoolView& mask,
                                            const LinearSums& sums);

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

frame::Result<double> point_estimate_mean(const frame::Float64View& y, const frame::Float64View& w);
frame::Result<double> point_estimate_ratio(const frame::Float64View& y, const frame::Float64View& x,
                                           const frame::Float64View& w);
double point_estimate_total(const frame::Float64View& y, const frame::Float64View& w);
frame::Result<double> point_estimate_mean_domain(const frame::Float64View& y, const frame::Float64View& w,
                                                 const frame::BoolView& mask);
frame::Result<double> point_estimate_ratio_domain(const frame::Float64View& y, const frame::Float64View& x,
                                                  const frame::Float64View& w, const frame::BoolView& mask);
double point_estimate_total_domain(const frame::Float64View& y, const frame::Float64View& w,
                                   const frame::BoolView& mask);
frame::Result<double> point_estimate_mean(const LinearSums& sums);
frame::Result<double> point_estimate_ratio(const LinearSums& sums);
frame::Result<double> point_estimate_mean_domain(const LinearSums& sums);
frame::Result<double> point_estimate_ratio_domain(const LinearSums& sums);

struct SrsWithoutReplacement {
  std::optional<double> population_total;
};
struct SrsWithReplacement {};
using SrsReference = std::variant<SrsWithoutReplacement, SrsWithReplacement>;

// "wor" (also when absent) or "wr", exact; else
// "unknown deff reference '{}'; expected 'wor' or 'wr'".
frame::Result<SrsReference> parse_srs_ref(const std::optional<std::string>& deff_ref,
                                          std::optional<double> deff_pop_total);

double weighted_s2(std::span<const double> values, std::span<const double> normalized_weights);
double srs_mean_from(std::span<const double> y, std::span<const double> w, const SrsReference& ref);
double srs_variance_mean(const frame::Float64View& y, const frame::Float64View& w, const SrsReference& ref);
double srs_variance_total(const frame::Float64View& y, const frame::Float64View& w, const SrsReference& ref);
double srs_variance_ratio(const frame::Float64View& y, const frame::Float64View& x, const frame::Float64View& w,
                          const SrsReference& ref);
double srs_variance_mean_domain(const frame::Float64View& y, const frame::Float64View& w,
                                const frame::BoolView& mask, const SrsReference& ref);
double srs_variance_total_domain(const frame::Float64View& y, const frame::Float64View& w,
                                 const frame::BoolView& mask, const SrsReference& ref);
double srs_variance_ratio_domain(const frame::Float64View& y, const frame::Float64View& x,
                                 const frame::Float64View& w, const frame::BoolView& mask,
                                 const SrsReference& ref);

// ---- Many estimates over one weight, formed together ----
//
// The batches below read columns in place (one chunk without missing values each, the plain
// value buffers passed) and form many estimates in a few passes over the rows, the sums of all
// of them side by side in each pass; every sum is still a plain sum in row order, so each
// estimate's numbers are bit for bit those of the routines above. Score totals go by the codes
// of a PsuTotalsLayout (its codes one per row), as that layout's vectors would be summed.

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

enum class LinearKind { Mean, Total, Ratio };

struct LinearBatchEstimate {
  std::optional<frame::Error> error;  // the point estimate's, which the scores share
  double est = 0.0;
  double srs = 0.0;
  std::vector<double> totals;  // the scores' totals by code, when asked and without error
};

// Estimate j of y = ys[j] (a ratio: over x = xs[j]) with weight w, all of w's length, and
// `weights` = batch_weights(w, {}): the point estimate, SRS variance and score totals of
// point_estimate_*, srs_variance_* and the scores_*_into vector.
std::vector<LinearBatchEstimate> linear_batch(LinearKind kind, std::span<const std::span<const double>> ys,
                                              std::span<const std::span<const double>> xs,
                                              std::span<const double> w, const BatchWeights& weights,
                                              const SrsReference& ref, const PsuTotalsLayout* totals);

// The whole-sample proportions of the levels 0 .. k-1 of a coded category: codes[i] the level of
// row i or NULL_CODE where the category is missing, w of the codes' length, and `weights` =
// batch_weights(w, codes). Level l's proportion is the weighted mean of its indicator (1.0 where
// the code is l, 0.0 at another level, missing where NULL_CODE): est[l], srs[l] and
// totals[l * size ..] are those of point_estimate_mean, srs_variance_mean and scores_mean on
// that indicator column. Fails as the mean does, alike for every level; with `domain`, as the
// domain mean does (the codes then NULL_CODE outside the domain as well). For up to
// kMaxBatchLevels levels (its lookup tables grow with the square of their number).
inline constexpr std::size_t kMaxBatchLevels = 256;
struct LevelBatch {
  std::vector<double> est, srs, totals;
};
frame::Result<LevelBatch> level_mean_batch(std::span<const std::uint32_t> codes, std::size_t k,
                                           std::span<const double> w, const BatchWeights& weights,
                                           const SrsReference& ref, const PsuTotalsLayout& totals,
                                           bool domain = false);

}  // namespace qel::estimation::taylor
