// SRS variances of means, ratios and totals for design effects, and the reference design of the
// comparison.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "estimation/taylor/point_estimates.hpp"
#include "frame/column.hpp"
#include "frame/error.hpp"

namespace qel::estimation::taylor {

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
// The mean's SRS variance of two plain vectors, every row kept.
double srs_variance_mean(std::span<const double> y, std::span<const double> w, const SrsReference& ref);

// The SRS variance needs two kept rows and a positive weight sum.
bool srs_defined(std::size_t n, double w_sum);
// The last step of every SRS variance from the moments of its n kept rows: s2 = n/(n-1) · ss with
// ss = Σ (w / w_sum) d² (d the deviation from the weighted mean: of y, or of the residual y - r x
// for a ratio); the mean's variance s2 / n, the total's (w_sum² / n) s2, the ratio's
// s2 / (xbar² n); then the reference's factor 1 - n/N (NaN at or below 1e-9), or 1 with
// replacement.
double srs_finish(LinearKind kind, std::size_t n, double w_sum, double ss, double xbar, const SrsReference& ref);

}  // namespace qel::estimation::taylor
