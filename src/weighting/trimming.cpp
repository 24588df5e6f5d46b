#include "weighting/trimming.hpp"

#include <cmath>

#include "text/format.hpp"

namespace qel::weighting {
namespace {

// Guard of the divisions by a sum of weights.
constexpr double kTiny = 1e-300;

// Sum in index order from -0.0, so that no weights sum to -0.0.
double plain_sum(const std::vector<double>& w) {
  double s = -0.0;
  for (double v : w) s += v;
  return s;
}

// (sum w)^2 / sum w^2, both sums from +0.0 in index order; 0 when sum w^2 is below 1e-300.
double effective_size(const std::vector<double>& w) {
  double s = 0.0, s2 = 0.0;
  for (double v : w) {
    s += v;
    s2 += v * v;
  }
  return s2 < kTiny ? 0.0 : (s * s) / s2;
}

// The first negative, NaN or infinite weight in index order decides the refusal.
Status check_weights(const VectorView& w) {
  for (std::size_t i = 0; i < w.size; ++i) {
    const double v = w[i];
    if (v < 0) return fail(WeightingError::invalid_input("Negative weights found. Trimming cannot proceed."));
    if (std::isnan(v)) return fail(WeightingError::invalid_input("NaN weights found. Trimming cannot proceed."));
    if (std::isinf(v)) return fail(WeightingError::invalid_input("Infinite weights found. Trimming cannot proceed."));
  }
  return {};
}

// One cap step over the non-zero weights: those above `upper` become `upper`; with
// redistribution the excess E goes to the weights now below `upper`, w += (E / S) w.
std::uint64_t cap_step(std::vector<double>& w, const std::vector<unsigned char>& active, double upper,
                       bool redistribute) {
  std::uint64_t capped = 0;
  double excess = 0.0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (!active[i] || !(w[i] > upper)) continue;
    excess += w[i] - upper;
    w[i] = upper;
    ++capped;
  }
  if (!redistribute || !(excess > 0)) return capped;
  double receivers = 0.0;
  for (std::size_t i = 0; i < w.size(); ++i)
    if (active[i] && w[i] < upper) receivers += w[i];
  if (!(receivers > kTiny)) return capped;  // nobody below the cap: the excess is dropped
  const double share = excess / receivers;
  for (std::size_t i = 0; i < w.size(); ++i)
    if (active[i] && w[i] < upper) w[i] = w[i] + share * w[i];
  return capped;
}

// One floor step: weights in (0, lower) become `lower`; with redistribution the deficit D is
// taken from the weights now above `lower`, w -= (D / S) w, but only when D < S.
std::uint64_t floor_step(std::vector<double>& w, const std::vector<unsigned char>& active, double lower,
                         bool redistribute) {
  std::uint64_t raised = 0;
  double deficit = 0.0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (!active[i] || !(w[i] > 0) || !(w[i] < lower)) continue;
    deficit += lower - w[i];
    w[i] = lower;
    ++raised;
  }
  if (!redistribute || !(deficit > 0)) return raised;
  double donors = 0.0;
  for (std::size_t i = 0; i < w.size(); ++i)
    if (active[i] && w[i] > lower) donors += w[i];
  if (!(deficit < donors)) return raised;  // the deficit stays added
  const double share = deficit / donors;
  for (std::size_t i = 0; i < w.size(); ++i)
    if (active[i] && w[i] > lower) w[i] = w[i] - share * w[i];
  return raised;
}

}  // namespace

Result<TrimResult> trim_impl(const VectorView& weights, const TrimOptions& o) {
  QEL_TRY(check_weights(weights));
  TrimResult r;
  r.weights.resize(weights.size);
  for (std::size_t i = 0; i < weights.size; ++i) r.weights[i] = weights[i];
  std::vector<double>& w = r.weights;
  // Weights equal to 0 (either sign) take no part: never changed, never giving or receiving.
  std::vector<unsigned char> active(w.size());
  std::uint64_t n_active = 0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    active[i] = w[i] != 0.0;
    n_active += active[i];
  }
  r.sum_before = plain_sum(w);
  r.ess_before = effective_size(w);

  // A NaN threshold counts as above 0, yet compares false with every weight.
  const bool cap = o.upper.has_value();
  if (cap && *o.upper <= 0) {
    r.sum_after = r.sum_before;
    r.ess_after = r.ess_before;
    r.converged = true;
    return r;
  }
  const bool floor = o.lower.has_value() && !(*o.lower <= 0);
  if (cap && floor && *o.lower >= *o.upper)
    return fail(WeightingError::invalid_input("lower (" + text::format_fixed6(*o.lower) + ") >= upper (" +
                                              text::format_fixed6(*o.upper) + "). Check threshold specifications."));

  for (std::uint64_t pass = 0; pass < o.max_iter; ++pass) {
    const std::uint64_t capped = cap ? cap_step(w, active, *o.upper, o.redistribute) : 0;
    const std::uint64_t raised = floor ? floor_step(w, active, *o.lower, o.redistribute) : 0;
    r.n_trimmed_upper += capped;
    r.n_trimmed_lower += raised;
    r.iterations = pass + 1;
    const std::uint64_t changed = capped + raised;
    const bool done = n_active > 0 ? static_cast<double>(changed) / static_cast<double>(n_active) <= o.tol
                                   : o.tol >= 0;
    if (done) {
      r.converged = true;
      break;
    }
  }
  if (!r.converged) r.iterations = o.max_iter;
  r.sum_after = plain_sum(w);
  r.ess_after = effective_size(w);
  return r;
}

Result<WeightMatrix> trim_matrix_impl(const MatrixView& weights, const TrimOptions& options) {
  WeightMatrix out{weights.rows, weights.cols, {}};
  out.values.reserve(checked_size(weights.rows, weights.cols));
  for (std::size_t j = 0; j < weights.cols; ++j) {
    QEL_ASSIGN_OR_RETURN(TrimResult r, trim_impl(column_of(weights, j), options));
    out.values.insert(out.values.end(), r.weights.begin(), r.weights.end());
  }
  return out;
}

}  // namespace qel::weighting
