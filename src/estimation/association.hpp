// Weighted covariance and Pearson correlation of one column pair: kind parsing, bivariate
// moments, point estimate, linearized influence scores, SRS variance, and a form of the pair
// prepared once for evaluation under many weight vectors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "estimation/taylor/point_estimates.hpp"
#include "estimation/taylor/srs.hpp"
#include "frame/column.hpp"
#include "frame/error.hpp"
#include "frame/frame.hpp"

namespace qel::estimation::association {

// Cov: weighted covariance with the Kish factor n / (n - 1). Corr: weighted Pearson
// correlation, no small-sample factor.
enum class AssocKind : std::uint8_t { Cov, Corr };

// Full Unicode lowercasing, then "_" -> "-"; "cov" | "covariance" | "corr" | "pearson" |
// "correlation". Else "unknown association kind '{normalised}'; expected 'corr' or 'cov'".
// The named columns as Float64, in the given order; the first lookup or type error ends the list.
frame::Result<std::vector<frame::Float64View>> collect_f64_columns(const frame::Frame& frame,
                                                                   const std::vector<std::string>& names);

frame::Result<AssocKind> assoc_kind_from_name(std::string_view text);
// "cov" or "corr", the kind's text in result frames.
std::string_view assoc_kind_name(AssocKind kind);

struct ValueTriple {
  std::span<const double> y, x, w;
};
// The three value buffers when each column is one chunk without missing values.
std::optional<ValueTriple> cont_triple(const frame::Float64View& y, const frame::Float64View& x,
                                       const frame::Float64View& w);

// A Boolean mask read row by row, missing as false; without a mask, true `rows` times.
class MaskIter {
 public:
  MaskIter(const frame::BoolView* mask, std::int64_t rows);
  std::int64_t size() const noexcept { return rows_; }
  bool next() noexcept;

 private:
  const frame::BoolChunk* c_ = nullptr;
  const frame::BoolChunk* e_ = nullptr;
  std::int64_t i_ = 0;
  std::int64_t rows_ = 0;
};

// Over the counted rows (y, x, w present; mask true when given), S = sum w:
struct BivarMoments {
  double weight_sum = 0.0;  // S; 0.0 when exactly zero
  double mean_y = 0.0;      // sum w y / S
  double mean_x = 0.0;      // sum w x / S
  double var_y = 0.0;       // sum w (y - mean_y)^2 / S
  double var_x = 0.0;       // sum w (x - mean_x)^2 / S
  double cov = 0.0;         // sum w (y - mean_y)(x - mean_x) / S
  std::uint64_t n = 0;      // counted rows with w != 0 (a NaN weight counts)
};

// Means, variances and covariance are NaN when S = 0. Never fails.
frame::Result<BivarMoments> bivar_moments(const frame::Float64View& y, const frame::Float64View& x,
                                          const frame::Float64View& w, const frame::BoolView* mask);

// Without a mask, S = 0 fails ("Sum of weights is zero; covariance|correlation is undefined");
// with a mask it gives NaN. A correlation with a non-positive variance product is NaN.
frame::Result<double> point_estimate_assoc(AssocKind kind, const frame::Float64View& y,
                                           const frame::Float64View& x, const frame::Float64View& w,
                                           const frame::BoolView* mask);

// Influence scores, a Float64 column "scores" with one value per row of y. Without a mask,
// S = 0 fails as above and a correlation with var_y or var_x not above 0 fails with
// "Zero weighted variance; correlation is undefined for a constant column"; with a mask those
// cases give a column of 0.0.
frame::Result<frame::Column> scores_assoc(AssocKind kind, const frame::Float64View& y,
                                          const frame::Float64View& x, const frame::Float64View& w,
                                          const frame::BoolView* mask);
// The same scores as a vector.
frame::Result<std::vector<double>> scores_assoc_arr(AssocKind kind, const frame::Float64View& y,
                                                    const frame::Float64View& x, const frame::Float64View& w,
                                                    const frame::BoolView* mask);

// Per-row scores from known usable moments: z_i = (w_i / S) h_i, 0.0 for a row that does not
// count; Cov: h = (dy dx - cov) k with k = n / (n - 1); Corr: with a = dy / sd_y, b = dx / sd_x,
// h = a b - (r / 2)(a^2 + b^2).
frame::Column assoc_score_values(const frame::Float64View& y, const frame::Float64View& x,
                                 const frame::Float64View& w, const BivarMoments& m,
                                 const frame::BoolView* mask, AssocKind kind);

// Variance of the same estimator under simple random sampling, over the counted rows with a
// positive weight; NaN where undefined.
frame::Result<double> srs_variance_assoc_of(AssocKind kind, const frame::Float64View& y,
                                            const frame::Float64View& x, const frame::Float64View& w,
                                            const frame::BoolView* mask, const taylor::SrsReference& ref);

// Point estimate, scores and SRS variance of one pair from one computation of the moments:
// the same numbers, and the same first error, as the three functions above called in turn.
struct AssocParts {
  double est = 0.0;
  std::vector<double> scores;
  double srs = 0.0;
};
frame::Result<AssocParts> assoc_parts(AssocKind kind, const frame::Float64View& y, const frame::Float64View& x,
                                      const frame::Float64View& w, const frame::BoolView* mask,
                                      const taylor::SrsReference& ref);

// One pair centred once on its full-sample weighted means, so that the estimate under a
// further weight vector is one pass of six sums.
struct PairProducts {
  std::vector<double> dy;    // y - mean_y; 0.0 where y or x is missing
  std::vector<double> dx;    // x - mean_x; 0.0 where y or x is missing
  std::vector<double> dy2;   // dy^2
  std::vector<double> dx2;   // dx^2
  std::vector<double> dxdy;  // dx dy
  std::optional<std::vector<double>> domain_mask;  // multipliers applied to every weight vector
  std::uint64_t n_full = 0;  // n of the full-sample moments, used in n / (n - 1)

  // With multipliers m, the weights are (w_i, missing as 0) * m_i, m_i = 0 beyond its end.
  static frame::Result<PairProducts> make(const frame::Float64View& y, const frame::Float64View& x,
                                          const frame::Float64View& w,
                                          std::optional<std::span<const double>> multipliers);

  std::size_t rows() const noexcept { return dy.size(); }
  // Under weights u (times the domain multipliers), re-centred on u's own weighted means:
  // c = E/S - (A/S)(B/S); Cov: c n_full / (n_full - 1); Corr: c / sqrt((C/S - a^2)(D/S - b^2)).
  // NaN where undefined. Never fails; reads min(|u|, rows) rows.
  double estimate(std::span<const double> u, AssocKind kind) const;
};

// entry r = products.estimate(replicates[r], kind), computed in parallel, in slice order.
std::vector<double> replicate_association(const PairProducts& products,
                                          const std::vector<std::span<const double>>& replicates, AssocKind kind);

}  // namespace qel::estimation::association
