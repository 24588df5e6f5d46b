// The per-row inputs of the IRLS passes and what a pass forms of one row: the working values, the
// starting values and the look for non-finite values.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "regression/glm/crossprod.hpp"
#include "regression/glm/family.hpp"

namespace qel::regression::glm {

// The per-row inputs of an IRLS step. The normalised weight of row i is w[i] * w_scale (the
// factor is 1 where the weights are not normalised); `in_domain` is null without a domain mask.
// The rows are those of a frame, or a subset of them (see RowBlocks), whose row i is row
// frame_rows[i] of the frame.
struct IrlsData {
  Family family;
  Link link;
  std::size_t n = 0, k = 0;
  const double* y = nullptr;
  std::vector<const double*> x;  // k columns
  const double* w = nullptr;
  double w_scale = 1.0;
  const double* offset = nullptr;  // null: no offset
  const std::uint8_t* in_domain = nullptr;
  const RowBlocks* blocks = nullptr;           // the blocks and chunks of the sums over the rows
  const std::uint32_t* frame_rows = nullptr;  // null: the rows of the frame itself

  std::size_t frame_row(std::size_t i) const { return frame_rows ? frame_rows[i] : i; }

  double weight(std::size_t i) const { return w[i] * w_scale; }
  double off(std::size_t i) const { return offset ? offset[i] : 0.0; }
  bool domain(std::size_t i) const { return in_domain == nullptr || in_domain[i] != 0; }
};

// The family and link of a fit as a per-row loop sees them. With FT and LT >= 0 (a tag of each)
// the tags are constants wherever the model is a local of the loop's own function, so that the
// switches of the per-row functions leave the loop (GCC -O2 does not unswitch loops); -1 reads
// the fit's tag.
template <int FT, int LT>
struct RowModel {
  Family family;
  Link link;
  explicit RowModel(const IrlsData& d)
      : family{FT >= 0 ? static_cast<Family::Tag>(FT) : d.family.tag, d.family.theta},
        link{LT >= 0 ? static_cast<Link::Tag>(LT) : d.link.tag} {}
};

// The tags of a RowModel as a type, handed to the body of with_row_model.
template <int FT, int LT>
struct ModelTags {
  static constexpr int family = FT, link = LT;
};

// body(ModelTags<FT, LT>{}): the fit's own tags for the pairs fitted most (each family with its
// usual link), -1 and -1 for any other pair.
template <class Body>
decltype(auto) with_row_model(const IrlsData& d, Body&& body) {
  using F = Family;
  using L = Link;
  const F::Tag f = d.family.tag;
  const L::Tag l = d.link.tag;
  if (f == F::Binomial && l == L::Logit) return body(ModelTags<F::Binomial, L::Logit>{});
  if (f == F::Poisson && l == L::Log) return body(ModelTags<F::Poisson, L::Log>{});
  if (f == F::NegativeBinomial && l == L::Log) return body(ModelTags<F::NegativeBinomial, L::Log>{});
  if (f == F::Gaussian && l == L::Identity) return body(ModelTags<F::Gaussian, L::Identity>{});
  return body(ModelTags<-1, -1>{});
}

// The floors of the working values. Probabilities (the binomial's means, and the means of every
// family under the logit, probit, cauchit and cloglog links) and counts (the Poisson and negative
// binomial means) have a scale of their own, and their floors sit at its edge (V at 1e-12, |g'| at
// 1e-12 in z, W below 1e-18 cut), beside the floor 1e-10 of the means. The Gaussian, Gamma and
// inverse Gaussian responses carry units, and so do their means under the other links: in other
// units c y, V takes the factor c^p (p = 0, 2, 3) and g' and W powers of c set by the link, so
// that a floor of fixed size would decide such a fit by the units (Gamma means below 1e-6 have V =
// mu^2 below 1e-12; inverse Gaussian identity-link means above 1e6 have W = w / mu^3 below
// 1e-18). There V is floored only where it is not > 0 and g' only where it is 0, and W is not cut,
// so that the fit of c y is the fit of y in other units; the means themselves, their starting
// values and the deviances take the in_units forms of the family and link functions, which bound
// no mean of a size a double holds.

// Whether the means of a fit carry the units of its response (above).
[[gnu::always_inline]] inline bool means_in_units(const Family& family, const Link& link) {
  return family.has_units() && !link.to_probability();
}

// The variance the working values divide by: V floored at 1e-12 (a NaN V gives 1e-12); for means
// in units, only a V that is not > 0 is.
[[gnu::always_inline]] inline double working_variance(const Family& family, bool in_units, double mu) {
  const double v = family.variance(mu);
  if (in_units) return v > 0.0 ? v : 1e-12;
  return floor_at(v, 1e-12);
}

// The g' that z divides by: 1e-12 where |g'| < 1e-12; for means in units, only where g' is 0.
[[gnu::always_inline]] inline double working_divisor(bool in_units, double g) {
  const bool floored = in_units ? g == 0.0 : std::fabs(g) < 1e-12;
  return floored ? 1e-12 : g;
}

// The linear predictor that z starts from: that of the mean the row has (Link::eta_of_mean), so
// that a step which overshoots past a log link's clamp at 30 (for means in units, at the log of
// the largest double) is pulled back from there. From eta itself z would lie as far above 30 as
// eta does, the mean and the deviance would stay at e^30, and the fit would stop at the overshoot
// (a negative binomial at theta 0.05 of counts near 100: converged at an intercept of 175 where
// the fixed point is 4.9). Below the clamp at -30, where means go to 0 over finite steps (a cell
// of zero counts), and for the binomial, whose log-link means above 1 lie outside its range, z
// starts from eta.
[[gnu::always_inline]] inline double working_eta(const Family& family, const Link& link, double eta) {
  return family.tag == Family::Binomial ? eta : link.eta_of_mean(eta, means_in_units(family, link));
}

// The working response and weight of row i at (eta, mu): z = (eta - o) + (y - mu) / g', W = w g'^2 /
// V (eta as working_eta gives it, V and the g' of z as working_variance and working_divisor give
// them; W below 1e-18 set to 0 but for means in units); both 0 outside the domain and where w <= 0.
// `family` and `link` are the fit's (see RowModel).
[[gnu::always_inline]] inline void working_values(const IrlsData& d, const Family& family, const Link& link,
                                                  std::size_t i, double eta, double mu, double& z, double& wk) {
  const double wi = d.weight(i);
  if (!d.domain(i) || wi <= 0.0) {
    z = 0.0;
    wk = 0.0;
    return;
  }
  const bool in_units = means_in_units(family, link);
  const double v = working_variance(family, in_units, mu);
  const double g = link.mu_eta(eta, mu);
  const double gf = working_divisor(in_units, g);
  z = (working_eta(family, link, eta) - d.off(i)) + (d.y[i] - mu) / gf;
  double w = wi * (g * g) / v;
  if (w < 1e-18 && !in_units) w = 0.0;
  wk = w;
}

// A non-finite value of a counted row: its row and column (0 response, 1 offset, 2 + j
// predictor j).
struct NonFinite {
  std::size_t row = 0;
  std::size_t what = 0;
};

// The first non-finite value among the counted rows of [lo, hi) in row order (within a row: the
// response, the offset, the predictors), or none; a look without branches over the columns
// first, the search only where it finds one (in any row).
std::optional<NonFinite> first_non_finite_in(const IrlsData& d, const std::uint8_t* counted, std::size_t lo,
                                             std::size_t hi);

// The starting mean of row i: mu_0(y, w), y read as 0.5 outside the domain.
// `family` and `link` are the fit's (see RowModel).
[[gnu::always_inline]] inline double starting_mean(const IrlsData& d, const Family& family, const Link& link,
                                                   std::size_t i) {
  const double yi = !d.domain(i) ? 0.5 : d.y[i];
  return family.initial_mu(yi, d.weight(i), means_in_units(family, link));
}

// The starting mean and linear predictor of row i: mu_0 (see starting_mean) and g(mu_0).
// `family` and `link` are the fit's (see RowModel).
[[gnu::always_inline]] inline void starting_values(const IrlsData& d, const Family& family, const Link& link,
                                                   std::size_t i, double& eta, double& mu) {
  mu = starting_mean(d, family, link, i);
  eta = link.link(mu, means_in_units(family, link));
}

}  // namespace qel::regression::glm
