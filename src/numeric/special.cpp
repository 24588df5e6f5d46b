/*
 * Computes log-Gamma, digamma, trigamma, erfc and the normal quantile as fixed sequences of
 * arithmetic. lgamma uses a nine-term Lanczos sum, reflecting arguments below 0.5. digamma and
 * trigamma recur upward until the argument reaches at least 20, then add an asymptotic series.
 * erfc switches at |x| = 1 between erf_series and erfc_fraction, mapping negative arguments by
 * symmetry. normal_quantile splits p into a central region and two tails.
 */
#include "numeric/special.hpp"

#include <cmath>

namespace qel::numeric::special {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kSqrtPi = 1.7724538509055160;

// erf(x) = (2x / sqrt(pi)) e^(-x^2) sum_j (2x^2)^j / (1 * 3 * ... * (2j + 1)), for 0 <= x < 1.
double erf_series(double x) {
  // The first term is 2x e^(-x^2) / sqrt(pi), and each later one is multiplied by 2x^2/d for odd
  // d. At x = 0 the first term is 0, so the loop breaks at once and erfc(0) = 1.
  double term = 2.0 * x * std::exp(-x * x) / kSqrtPi;
  double sum = term;
  const double x2 = 2.0 * x * x;
  for (int d = 3; d <= 127; d += 2) {
    term = term * x2 / d;
    sum += term;
    if (term <= 1e-18 * sum) break;
  }
  return sum;
}

// F(x) = 1/(x + (1/2)/(x + 1/(x + (3/2)/(x + ...)))), partial numerators a_j = j/2, for x >= 1,
// so that erfc(x) = e^(-x^2) F(x) / sqrt(pi).
double erfc_fraction(double x) {
  // Lentz starts from f = 1/x, with c at 1e300 so that the first c is x + a/1e300, which rounds to
  // x. At x = 1 the first step gives d = 1/1.5 and delta about 0.667.
  double f = 1.0 / x;
  double c = 1e300;
  double d = 1.0 / x;
  for (int j = 1; j <= 399; ++j) {
    const double a = j / 2.0;
    d = x + a * d;
    c = x + a / c;
    if (std::fabs(c) < 1e-300) c = 1e-300;
    d = std::fabs(d) < 1e-300 ? 1e300 : 1.0 / d;
    const double delta = c * d;
    f = f * delta;
    // Because the tolerance is below the spacing of doubles near 1, the loop stops only when delta
    // is exactly 1, or after 399 steps.
    if (std::fabs(delta - 1.0) < 1e-17) break;
  }
  return f;
}

}  // namespace

double lgamma(double x) {
  // Uses Gamma(x) Gamma(1-x) = pi / sin(pi x). For example, x = 0.25 gives log|pi / sin(pi/4)| -
  // lgamma(0.75).
  if (x < 0.5) return std::log(std::fabs(kPi / std::sin(kPi * x))) - lgamma(1.0 - x);
  const double xm = x - 1.0;
  double a = 676.5203681218851 / (xm + 1.0) + 0.9999999999998099;
  a = a - 1259.1392167224028 / (xm + 2.0);
  a = a + 771.3234287776531 / (xm + 3.0);
  a = a - 176.6150291621406 / (xm + 4.0);
  a = a + 12.507343278686905 / (xm + 5.0);
  a = a - 0.13857109526572012 / (xm + 6.0);
  a = a + 9.984369578019572e-06 / (xm + 7.0);
  a = a + 1.5056327351493116e-07 / (xm + 8.0);
  const double t = xm + 7.5;
  // With t = x + 6.5 this is (x - 0.5) ln t + ln sqrt(2 pi) - t + ln a.
  return (xm + 0.5) * std::log(t) + 0.9189385332046727 - t + std::log(a);
}

double digamma(double x) {
  double a = 0.0;
  // Each step subtracts 1/x and raises x by 1, so x = 1 takes 19 steps to reach 20.
  while (x < 20.0) {
    a = a - 1.0 / x;
    x = x + 1.0;
  }
  const double t = 1.0 / x;
  const double z = t * t;
  // ln x - 1/(2x) minus a series in 1/x^2 whose coefficients are B_2k / (2k), nested in Horner
  // form.
  return a + std::log(x) - t / 2.0 -
         z * (0.08333333333333333 -
              z * (0.008333333333333333 -
                   z * (0.003968253968253968 -
                        z * (0.004166666666666667 - z * (0.007575757575757576 - z * 0.021092796092796094)))));
}

double trigamma(double x) {
  double b = 0.0;
  while (x < 20.0) {
    b = b + 1.0 / (x * x);
    x = x + 1.0;
  }
  const double t = 1.0 / x;
  const double z = t * t;
  // 1/x + 1/(2x^2) plus a series in odd powers of 1/x with Bernoulli-number coefficients.
  return b + t * (1.0 + t / 2.0 +
                  z * (0.16666666666666666 -
                       z * (0.03333333333333333 -
                            z * (0.023809523809523808 - z * (0.03333333333333333 - z * 0.07575757575757576)))));
}

double erfc(double x) {
  if (x >= 1.0) return std::exp(-x * x) / kSqrtPi * erfc_fraction(x);
  // erfc(x) = 2 - erfc(-x) for negative x.
  if (x <= -1.0) return 2.0 - std::exp(-x * x) / kSqrtPi * erfc_fraction(-x);
  if (x >= 0.0) return 1.0 - erf_series(x);
  // erfc(x) = 1 + erf(-x) for negative x.
  if (x < 0.0) return 1.0 + erf_series(-x);
  // NaN fails every comparison above and is returned unchanged.
  return x;  // NaN
}

double normal_quantile(double p) {
  static constexpr double a[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                                 1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
  static constexpr double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                                 6.680131188771972e+01, -1.328068155288572e+01};
  static constexpr double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                                 -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
  static constexpr double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                                 3.754408661907416e+00};
  // Below p_low the lower-tail rational in sqrt(-2 ln p) is used. Above p_high the same rational
  // is applied to 1 - p and its sign flipped. In between, a rational odd in q = p - 0.5 is used,
  // so p = 0.5 gives 0.
  constexpr double p_low = 0.02425;
  constexpr double p_high = 0.97575;
  auto tail = [&](double q) {
    return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
           ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  };
  if (p < p_low) return tail(std::sqrt(-2.0 * std::log(p)));
  if (p <= p_high) {
    const double q = p - 0.5;
    const double r = q * q;
    return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
           (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
  }
  return -tail(std::sqrt(-2.0 * std::log(1.0 - p)));
}

}  // namespace qel::numeric::special
