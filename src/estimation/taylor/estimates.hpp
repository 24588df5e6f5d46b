// Influence scores, point estimates and SRS variances of means, ratios and totals, whole sample
// and in a domain; the design-effect reference.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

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

}  // namespace qel::estimation::taylor
