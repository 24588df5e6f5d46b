// Families and links of the generalized linear models: variance functions, unit deviances and
// starting means; links, their inverses and dmu/deta. Total functions of doubles with fixed
// clamps and floors; every maximum ignores NaN (max(NaN, b) = b), every clamp leaves NaN as it is.
//
// The forms that take `in_units` are those of a fit whose means carry the units of its response
// (a Gaussian, Gamma or inverse Gaussian family under a link whose means are not probabilities).
// In other units c y such a fit is the same model, its means c mu, so a bound of fixed size on
// the means would decide the fit by the units: the log link's clamp of eta to [-30, 30] holds
// every mean of a response near 1e14 at e^30 (and of one near 1e-14 at e^-30), and the floor
// 1e-10 of the Gamma and inverse Gaussian responses and means moves every starting mean and
// changes every deviance of a response below 1e-10. With in_units true the log link's eta is
// bounded only where exp would overflow or give 0, and those floors bind only on a value that
// is not > 0 (where the formula would divide by 0 or take the logarithm of 0 or less), as they
// did; with in_units false, and in the forms without it, the clamps and floors are those of
// probabilities and counts, whose scale is their own.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "frame/error.hpp"
#include "numeric/special.hpp"

namespace qel::regression::glm {

struct Family {
  enum Tag : std::uint8_t { Gaussian = 0, Binomial = 1, Poisson = 2, Gamma = 3, InverseGaussian = 4, NegativeBinomial = 5 };
  Tag tag = Gaussian;
  double theta = 1.0;  // negative binomial only

  // The tag of an already lowercased family word ("gaussian", "binomial", "poisson", "gamma",
  // "inversegaussian" / "inverse_gaussian", "negativebinomial" / "negative_binomial").
  static std::optional<Tag> tag_of(std::string_view lowercased);

  // mu_0(y, w), from a response value and its normalised weight.
  double initial_mu(double y, double w, bool in_units) const;
  // d(y, mu), the deviance contribution of one observation of weight 1.
  double unit_deviance(double y, double mu, bool in_units) const;
  // out[t] = unit_deviance(y[t], mu[t], in_units) for t < len (len <= kDevianceBlock), to the
  // bit; the logarithms of the families that take them formed over the block together.
  void unit_deviances(const double* y, const double* mu, std::size_t len, double* out, bool in_units) const;
  // The same without in_units: probabilities and counts.
  [[gnu::always_inline]] double initial_mu(double y, double w) const { return initial_mu(y, w, false); }
  [[gnu::always_inline]] double unit_deviance(double y, double mu) const { return unit_deviance(y, mu, false); }
  [[gnu::always_inline]] void unit_deviances(const double* y, const double* mu, std::size_t len, double* out) const {
    unit_deviances(y, mu, len, out, false);
  }
  // V(mu), not floored (the working values floor it: see working_variance).
  double variance(double mu) const;
  // Whether the response carries units of its own (Gaussian, Gamma, inverse Gaussian), as against
  // the probabilities of the binomial and the counts of the Poisson and negative binomial.
  bool has_units() const { return tag == Gaussian || tag == Gamma || tag == InverseGaussian; }
};

struct Link {
  enum Tag : std::uint8_t {
    Identity = 0, Logit = 1, Probit = 2, Cauchit = 3, Cloglog = 4, Log = 5, Sqrt = 6, Reciprocal = 7,
    InverseSquared = 8,
  };
  Tag tag = Identity;

  // The link of a word in any letter case; "Unsupported link: {}" with the text as given.
  static frame::Result<Link> from_str(std::string_view text);

  double link(double mu, bool in_units) const;      // eta = g(mu)
  double inverse(double eta, bool in_units) const;  // mu = g^-1(eta)
  // mu[t] = inverse(eta[t], in_units) for t < len (len <= kDevianceBlock), to the bit; the
  // exponentials of the log and logit links formed over the block together. mu may be eta.
  void inverses(const double* eta, std::size_t len, double* mu, bool in_units) const;
  double mu_eta(double eta, double mu) const;  // dmu/deta at eta, mu being the mean of eta
  // The linear predictor of the mean inverse(eta, in_units): eta, but the top of the log link's
  // range of eta for a log-link eta above it (30, or in units the log of the largest double:
  // the mean is the exponential of that); NaN stays NaN.
  double eta_of_mean(double eta, bool in_units) const;
  // The same without in_units: probabilities and counts.
  [[gnu::always_inline]] double link(double mu) const { return link(mu, false); }
  [[gnu::always_inline]] double inverse(double eta) const { return inverse(eta, false); }
  [[gnu::always_inline]] void inverses(const double* eta, std::size_t len, double* mu) const {
    inverses(eta, len, mu, false);
  }
  [[gnu::always_inline]] double eta_of_mean(double eta) const { return eta_of_mean(eta, false); }
  // Whether the means are probabilities (g^-1 maps onto (0, 1)).
  bool to_probability() const { return tag == Logit || tag == Probit || tag == Cauchit || tag == Cloglog; }
  // Whether mu_eta reads eta (else it is a function of mu alone).
  bool mu_eta_reads_eta() const { return tag == Probit || tag == Cauchit || tag == Cloglog || tag == Sqrt; }
  // dmu/deta and d2mu/deta2 at eta, with m = max(g^-1(eta), 1e-10) the clamped mean (the
  // negative binomial information).
  void derivatives(double eta, double m, double& g1, double& g2) const;
};

// max(x, lo) and min(x, hi) for a bound that is not NaN, where a NaN x gives the bound (as
// fmax and fmin do, without the library call).
inline double floor_at(double x, double lo) { return x > lo ? x : lo; }
inline double cap_at(double x, double hi) { return x < hi ? x : hi; }

// Lowercased option text (the words are ASCII; any letter case matches).
std::string lowercase_word(std::string_view text);


// ---- definitions ------------------------------------------------------------------------------
// The per-row functions are always inlined: they run in the loops over the rows.

namespace detail {

constexpr double kPi = 3.141592653589793;
constexpr double kEps = 2.220446049250313e-16;  // 2^-52, the floor of the density derivatives
constexpr double kInvSqrt2Pi = 0.3989422804014327;

inline double clamp(double v, double lo, double hi) {  // NaN stays NaN
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

inline double floor_mu(double mu) { return floor_at(mu, 1e-10); }

// x, or 1e-10 where x is not > 0 (NaN included): the floor of floor_mu where it keeps a formula
// from dividing by 0 or taking the logarithm of 0 or less, and only there. The same value as
// floor_mu wherever x is not in (0, 1e-10).
inline double positive_or_floor(double x) { return x > 0.0 ? x : 1e-10; }

// floor_mu, or for means in units positive_or_floor.
inline double floor_mean(double x, bool in_units) { return in_units ? positive_or_floor(x) : floor_mu(x); }

// The log link's range of eta: [-30, 30]; in units from the least eta whose exponential is not 0
// (e^eta = 2^-1074) to the log of the largest double (e^eta finite), so that a mean of any
// size a double holds has its own eta.
constexpr double kLogEtaMaxInUnits = 0x1.62e42fefa39efp+9;   // 709.782712893384
constexpr double kLogEtaMinInUnits = -0x1.74910d52d3051p+9;  // -745.1332191019411
inline double log_eta_max(bool in_units) { return in_units ? kLogEtaMaxInUnits : 30.0; }
inline double log_eta_min(bool in_units) { return in_units ? kLogEtaMinInUnits : -30.0; }

inline double x_log_ratio(double y, double m) { return y > 0.0 ? y * std::log(y / m) : 0.0; }

}  // namespace detail

[[gnu::always_inline]] inline double Family::initial_mu(double y, double w, bool in_units) const {
  switch (tag) {
    case Binomial: return (w * y + 0.5) / (w + 1.0);
    case Poisson: return y + 0.1;
    case Gamma:
    case InverseGaussian: return detail::floor_mean(y, in_units);
    case NegativeBinomial: return y == 0.0 ? 0.16666666666666666 : y;
    case Gaussian: break;
  }
  return y;
}

[[gnu::always_inline]] inline double Family::unit_deviance(double y, double mu, bool in_units) const {
  switch (tag) {
    case Gaussian: return (y - mu) * (y - mu);
    case Binomial: {
      const double m = detail::clamp(mu, 1e-10, 0.9999999999);
      if (y == 0.0 || y == 1.0) {
        // One of the two terms is 0.0 and the other is formed from one quotient picked without
        // a branch (a 0/1 response is unpredictable): the same operations on the same operands.
        const bool one = y == 1.0;
        const double c = one ? y : 1.0 - y;
        const double t = c * std::log(c / (one ? m : 1.0 - m));
        return 2.0 * (t + 0.0);
      }
      const double a = y > 0.0 ? y * std::log(y / m) : 0.0;
      const double b = y < 1.0 ? (1.0 - y) * std::log((1.0 - y) / (1.0 - m)) : 0.0;
      return 2.0 * (a + b);
    }
    case Poisson: {
      const double m = detail::floor_mu(mu);
      return 2.0 * (detail::x_log_ratio(y, m) - (y - m));
    }
    case Gamma: {
      const double m = detail::floor_mean(mu, in_units);
      return 2.0 * ((y - m) / m - std::log(detail::floor_mean(y, in_units) / m));
    }
    case InverseGaussian: return (y - mu) * (y - mu) / (detail::floor_mean(y, in_units) * mu * mu);
    case NegativeBinomial: {
      // log(max(y, 1) / m): the first term is 0 at y = 0 (a signed zero there changes no sum of
      // the deviances, so its logarithm is not formed unless m is infinite, where 0 * -inf is NaN).
      const double m = detail::floor_mu(mu);
      const double first = y == 0.0 && m < INFINITY ? 0.0 : y * std::log(floor_at(y, 1.0) / m);
      return 2.0 * (first - (y + theta) * std::log((y + theta) / (m + theta)));
    }
  }
  return (y - mu) * (y - mu);
}

// Rows of one call of Family::unit_deviances or Link::inverses.
inline constexpr std::size_t kDevianceBlock = 256;

[[gnu::always_inline]] inline void Family::unit_deviances(const double* y, const double* mu, std::size_t len,
                                                          double* out, bool in_units) const {
  double a[kDevianceBlock], b[kDevianceBlock];
  switch (tag) {
    case Poisson:
      // 2 (y ln(y / m) - (y - m)), the logarithm read only where y > 0.
      for (std::size_t t = 0; t < len; ++t) a[t] = y[t] / detail::floor_mu(mu[t]);
      numeric::special::log_batch(a, a, len);
      // Each product formed for every row and then picked, so that the pick needs no branch.
      for (std::size_t t = 0; t < len; ++t) {
        const double m = detail::floor_mu(mu[t]);
        const double ya = y[t] * a[t];
        out[t] = 2.0 * ((y[t] > 0.0 ? ya : 0.0) - (y[t] - m));
      }
      return;
    case NegativeBinomial:
      // As unit_deviance: ln(max(y, 1) / m) read where y != 0 or m is infinite.
      for (std::size_t t = 0; t < len; ++t) {
        const double m = detail::floor_mu(mu[t]);
        a[t] = floor_at(y[t], 1.0) / m;
        b[t] = (y[t] + theta) / (m + theta);
      }
      numeric::special::log_batch(a, a, len);
      numeric::special::log_batch(b, b, len);
      for (std::size_t t = 0; t < len; ++t) {
        const double m = detail::floor_mu(mu[t]);
        const double ya = y[t] * a[t];
        const double first = y[t] == 0.0 && m < INFINITY ? 0.0 : ya;
        out[t] = 2.0 * (first - (y[t] + theta) * b[t]);
      }
      return;
    default:
      for (std::size_t t = 0; t < len; ++t) out[t] = unit_deviance(y[t], mu[t], in_units);
  }
}

[[gnu::always_inline]] inline double Family::variance(double mu) const {
  switch (tag) {
    case Gaussian: return 1.0;
    case Binomial: return mu * (1.0 - mu);
    case Poisson: return mu;
    case Gamma: return mu * mu;
    case InverseGaussian: return mu * mu * mu;
    case NegativeBinomial: return mu + mu * mu / theta;
  }
  return 1.0;
}

[[gnu::always_inline]] inline double Link::link(double mu, bool in_units) const {
  switch (tag) {
    case Identity: return mu;
    case Logit: return std::log(mu / (1.0 - mu));
    case Probit:
      if (mu <= 0.0) return -INFINITY;
      if (mu >= 1.0) return INFINITY;
      return numeric::special::normal_quantile(mu);
    case Cauchit: return -1.0 / std::tan(detail::kPi * mu);
    case Cloglog: return std::log(floor_at(-std::log(floor_at(1.0 - mu, 1e-10)), 1e-10));
    case Log: return std::log(detail::floor_mean(mu, in_units));
    case Sqrt: return std::sqrt(floor_at(mu, 0.0));
    case Reciprocal: return 1.0 / mu;
    case InverseSquared: return 1.0 / (mu * mu);
  }
  return mu;
}

[[gnu::always_inline]] inline double Link::inverse(double eta, bool in_units) const {
  switch (tag) {
    case Identity: return eta;
    case Logit: {
      // 1 / (1 + exp(-eta)) for eta >= 0, else e / (1 + e) with e = exp(eta) (also NaN), the
      // branch taken by selects: the sign of eta is unpredictable.
      const bool up = eta >= 0.0;
      const double e = std::exp(up ? -eta : eta);
      return (up ? 1.0 : e) / (1.0 + e);
    }
    case Probit: {
      const double e = detail::clamp(eta, -8.125890664701904, 8.125890664701904);
      return 0.5 * numeric::special::erfc(e * -0.7071067811865476);
    }
    case Cauchit: {
      const double e = detail::clamp(eta, -1433540284805664.8, 1433540284805664.8);
      if (e > 1.0) return 1.0 - std::atan(1.0 / e) / detail::kPi;
      if (e < -1.0) return std::atan(-1.0 / e) / detail::kPi;
      return 0.5 + std::atan(e) / detail::kPi;
    }
    case Cloglog: {
      const double e = cap_at(eta, 700.0);  // NaN gives 700
      double mu = -std::expm1(-std::exp(e));
      if (mu < detail::kEps) mu = detail::kEps;
      if (mu > 0.9999999999999998) mu = 0.9999999999999998;
      return mu;
    }
    case Log: return std::exp(detail::clamp(eta, detail::log_eta_min(in_units), detail::log_eta_max(in_units)));
    case Sqrt: return eta * eta;
    case Reciprocal: return 1.0 / eta;
    case InverseSquared: return 1.0 / std::sqrt(eta);
  }
  return eta;
}

[[gnu::always_inline]] inline void Link::inverses(const double* eta, std::size_t len, double* mu,
                                                  bool in_units) const {
  double a[kDevianceBlock];
  switch (tag) {
    case Log: {
      const double lo = detail::log_eta_min(in_units), hi = detail::log_eta_max(in_units);
      for (std::size_t t = 0; t < len; ++t) a[t] = detail::clamp(eta[t], lo, hi);
      numeric::special::exp_batch(a, mu, len);
      return;
    }
    case Logit:
      // As inverse: e = exp(-eta) for eta >= 0, else exp(eta).
      for (std::size_t t = 0; t < len; ++t) a[t] = eta[t] >= 0.0 ? -eta[t] : eta[t];
      numeric::special::exp_batch(a, a, len);
      for (std::size_t t = 0; t < len; ++t) mu[t] = (eta[t] >= 0.0 ? 1.0 : a[t]) / (1.0 + a[t]);
      return;
    default:
      for (std::size_t t = 0; t < len; ++t) mu[t] = inverse(eta[t], in_units);
  }
}

[[gnu::always_inline]] inline double Link::eta_of_mean(double eta, bool in_units) const {
  const double hi = detail::log_eta_max(in_units);
  return tag == Log && eta > hi ? hi : eta;
}

[[gnu::always_inline]] inline double Link::mu_eta(double eta, double mu) const {
  switch (tag) {
    case Identity: return 1.0;
    case Logit: return mu * (1.0 - mu);
    case Probit: return floor_at(detail::kInvSqrt2Pi * std::exp(-eta * eta / 2.0), detail::kEps);
    case Cauchit: return floor_at(1.0 / (detail::kPi * (1.0 + eta * eta)), detail::kEps);
    case Cloglog: {
      const double e = cap_at(eta, 700.0);
      return floor_at(std::exp(e) * std::exp(-std::exp(e)), detail::kEps);
    }
    case Log: return mu;
    case Sqrt: return 2.0 * eta;
    case Reciprocal: return -(mu * mu);
    case InverseSquared: return -(mu * mu * mu) / 2.0;
  }
  return 1.0;
}

inline void Link::derivatives(double eta, double m, double& g1, double& g2) const {
  switch (tag) {
    case Identity: g1 = 1.0; g2 = 0.0; return;
    case Logit: g1 = m * (1.0 - m); g2 = m * (1.0 - m) * (1.0 - 2.0 * m); return;
    case Probit: {
      const double phi = std::exp(-eta * eta / 2.0) * detail::kInvSqrt2Pi;
      g1 = floor_at(phi, detail::kEps);
      g2 = -eta * phi;
      return;
    }
    case Cauchit: {
      const double q = 1.0 + eta * eta;
      g1 = floor_at(1.0 / (detail::kPi * q), detail::kEps);
      g2 = -2.0 * eta / (detail::kPi * (q * q));
      return;
    }
    case Cloglog: {
      const double e1 = cap_at(eta, 700.0);
      const double e = std::exp(e1) * std::exp(-std::exp(e1));
      g1 = floor_at(e, detail::kEps);
      g2 = (1.0 - std::exp(e1)) * e;
      return;
    }
    case Log: g1 = m; g2 = m; return;
    case Sqrt: g1 = 2.0 * eta; g2 = 2.0; return;
    case Reciprocal: g1 = -(m * m); g2 = 2.0 * (m * m * m); return;
    case InverseSquared: g1 = -(m * m * m) / 2.0; g2 = 0.75 * (m * m * m * m * m); return;
  }
  g1 = 1.0;
  g2 = 0.0;
}

}  // namespace qel::regression::glm
