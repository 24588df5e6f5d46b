// Influence scores, point estimates and SRS variances of means, ratios and totals, whole sample
// and in a domain; the design-effect reference.
#pragma once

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
