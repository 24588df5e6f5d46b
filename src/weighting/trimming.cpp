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

// The counts of one pass.
struct PassCounts {
  std::uint64_t capped = 0;
  std::uint64_t raised = 0;
};

// One pass. A weight equal to 0 takes no part: every test and sum below skips it.
//
// Cap step: weights above `upper` become `upper`; with redistribution the excess E goes to the
// weights now below `upper`, w += (E / S) w when S > 1e-300 (else it is dropped).
// Floor step: weights in (0, lower) become `lower`; with redistribution the deficit D is taken
// from the weights now above `lower`, w -= (D / S) w, but only when D < S.
// The sums run in index order; the steps share loops wherever one element's order allows.
PassCounts trim_pass(std::vector<double>& w, bool cap, double u, bool floor, double l, bool redistribute) {
  PassCounts c;
  const std::size_t n = w.size();
  double excess = 0.0, receivers = 0.0;
  if (cap) {
    for (std::size_t i = 0; i < n; ++i) {
      double& v = w[i];
      if (v > u) {
        excess += v - u;
        v = u;
        ++c.capped;
      } else if (v != 0.0 && v < u) {
        receivers += v;
      }
    }
  }
  const bool spread = redistribute && excess > 0 && receivers > kTiny;
  const double share = spread ? excess / receivers : 0.0;
  double deficit = 0.0, donors = 0.0;
  if (spread || floor) {
    for (std::size_t i = 0; i < n; ++i) {
      double& v = w[i];
      if (v == 0.0) continue;
      if (spread && v < u) v = v + share * v;
      if (!floor) continue;
      if (v > 0 && v < l) {
        deficit += l - v;
        v = l;
        ++c.raised;
      } else if (v > l) {
        donors += v;
      }
    }
  }
  if (floor && redistribute && deficit > 0 && deficit < donors) {
    const double take = deficit / donors;
    for (double& v : w)
      if (v != 0.0 && v > l) v = v - take * v;
  }
  return c;
}

}  // namespace

Result<TrimResult> trim_impl(const VectorView& weights, const TrimOptions& o) {
  QEL_TRY(check_weights(weights));
  TrimResult r;
  r.weights.resize(weights.size);
  for (std::size_t i = 0; i < weights.size; ++i) r.weights[i] = weights[i];
  std::vector<double>& w = r.weights;
  // Weights equal to 0 (either sign) take no part; G counts the others.
  std::uint64_t n_active = 0;
  for (double v : w) n_active += v != 0.0;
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

  const double upper = cap ? *o.upper : 0.0, lower = floor ? *o.lower : 0.0;
  for (std::uint64_t pass = 0; pass < o.max_iter; ++pass) {
    const PassCounts c = trim_pass(w, cap, upper, floor, lower, o.redistribute);
    r.n_trimmed_upper += c.capped;
    r.n_trimmed_lower += c.raised;
    r.iterations = pass + 1;
    const std::uint64_t changed = c.capped + c.raised;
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
