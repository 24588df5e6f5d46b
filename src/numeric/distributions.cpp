/*
 * Computes Student's t and F tail probabilities through the regularized incomplete beta function,
 * and the regularized upper incomplete gamma. beta_below sums the beta continued fraction by the
 * modified Lentz method, and regularized_incomplete_beta swaps to the other side of the symmetry
 * point first. beta_cf and incomplete_beta_by_cf form the same quantity a second way, with the
 * prefactor built outside the fraction. ln_gamma supplies every log-Gamma prefactor.
 * lentz_reciprocal and lentz_floor keep a zero denominator from making the running product
 * infinite or zero.
 */
#include "numeric/distributions.hpp"

#include <cmath>
#include <limits>

namespace qel::numeric {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTiny = 1e-30;
constexpr double kEps = 1e-14;
// 1/1e-30 as computed in double precision: 9.999999999999999e29, one unit in the last place
// below the literal 1e30.
const double kBig = 1.0 / kTiny;

// A denominator within 1e-30 of zero has its reciprocal replaced by kBig, and a value within 1e-30
// of zero is replaced by 1e-30; either way h stays finite. For example, v = 1e-31 gives kBig.
double lentz_reciprocal(double v) { return std::fabs(v) < kTiny ? kBig : 1.0 / v; }
double lentz_floor(double v) { return std::fabs(v) < kTiny ? kTiny : v; }

// The incomplete beta below its symmetry point (or anywhere, once swapped).
double beta_below(double x, double a, double b) {
  const double lnB = ln_gamma(a) + ln_gamma(b) - ln_gamma(a + b);
  // front is x^a (1-x)^b / (a B(a,b)), formed in logs so that large a and b do not overflow. With
  // x = 0.5 and a = b = 1, lnB is about 0 and front is 0.25.
  const double front = std::exp(a * std::log(x) + b * std::log(1.0 - x) - std::log(a) - lnB);
  const double qab = a + b, qap = a + 1.0;
  double c = 1.0;
  double d = lentz_reciprocal(1.0 - qab * x / qap);
  double h = d;
  // Each round applies the even coefficient e and then the odd one o. The loop stops when the odd
  // factor c2*d2 is within 1e-14 of 1, or after 200 rounds with h as it stands.
  for (int m = 1; m <= 200; ++m) {
    const double f = a + 2.0 * m;
    const double e = x * (b - m) * m / (f * (f - 1.0));
    const double o = -(a + m) * (qab + m) * x / (f * (f + 1.0));
    const double c1 = lentz_floor(1.0 + e / c);
    const double c2 = lentz_floor(1.0 + o / c1);
    const double d1 = lentz_reciprocal(1.0 + e * d);
    const double d2 = lentz_reciprocal(1.0 + o * d1);
    h = h * (c1 * d1) * (c2 * d2);
    c = c2;
    d = d2;
    if (std::fabs(c2 * d2 - 1.0) < kEps) break;
  }
  return front * h;
}

}  // namespace

double ln_gamma(double z) {
  const double ser = 1.000000000190015 + 76.18009172947146 / (z + 1.0) - 86.50532032941678 / (z + 2.0) +
                     24.01409824083091 / (z + 3.0) - 1.231739572450155 / (z + 4.0) +
                     0.001208650973866179 / (z + 5.0) - 0.000005395239384953 / (z + 6.0);
  return std::log(2.5066282746310007 * ser / z) - (z + 5.5 - (z + 0.5) * std::log(z + 5.5));
}

double regularized_incomplete_beta(double x, double a, double b) {
  // A NaN x fails every comparison and reaches beta_below, which returns NaN.
  if (x <= 0) return 0.0;
  if (x >= 1) return 1.0;
  // The swap is taken at most once: rounding may put 1 - x just above the other bound.
  if (x > (a + 1.0) / (a + b + 2.0)) return 1.0 - beta_below(1.0 - x, b, a);
  return beta_below(x, a, b);
}

double two_sided_t_pvalue(double t, double df) {
  if (std::isnan(t) || df <= 0) return kNaN;
  // At t = 0 the argument is 1, so the p-value is 1. As |t| grows the argument, and with it the
  // p-value, tends to 0.
  return regularized_incomplete_beta(df / (df + t * t), df * 0.5, 0.5);
}

double f_upper_tail(double f, double d1, double d2) {
  // At f = 0 the argument is 1 and the tail is 1.
  return regularized_incomplete_beta(d2 / (d2 + f * d1), d2 / 2.0, d1 / 2.0);
}

double regularized_upper_gamma(double a, double x) {
  // g = x^a e^-x / Gamma(a) is the prefactor shared by both branches.
  const double g = std::exp(-x + a * std::log(x) - ln_gamma(a));
  if (x < a + 1.0) {
    double term = 1.0 / a, sum = term;
    for (int n = 1; n <= 199; ++n) {
      term = term * x / (a + n);
      sum = sum + term;
      if (std::fabs(term) < std::fabs(sum) * kEps) break;
    }
    // The lower series gives P, so Q is taken as 1 - P here.
    return 1.0 - sum * g;
  }
  double b = x + 1.0 - a;
  double c = 1e30;
  double d = 1.0 / b;
  double h = d;
  for (int i = 1; i <= 199; ++i) {
    // The i-th partial numerator is -i(i-a), and the partial denominator grows by 2 each step,
    // starting from x + 1 - a.
    const double an = -i * (i - a);
    b = b + 2.0;
    d = lentz_reciprocal(an * d + b);
    c = lentz_floor(b + an / c);
    h = h * d * c;
    if (std::fabs(d * c - 1.0) < kEps) break;
  }
  return g * h;
}

double beta_cf(double x, double a, double b) {
  double d = 1.0 - (a + b) * x / (a + 1.0);
  double h = std::fabs(d) < kTiny ? 1e30 : 1.0 / d;
  d = h;
  double c = 1.0;
  for (int m = 1; m <= 199; ++m) {
    const double even = m * (b - m) * x / ((a + 2.0 * m - 1.0) * (a + 2.0 * m));
    d = lentz_reciprocal(1.0 + even * d);
    c = lentz_floor(1.0 + even / c);
    h = h * d * c;
    const double odd = -(a + m) * (a + b + m) * x / ((a + 2.0 * m) * (a + 2.0 * m + 1.0));
    d = lentz_reciprocal(1.0 + odd * d);
    c = lentz_floor(1.0 + odd / c);
    const double del = d * c;
    h = h * del;
    if (std::fabs(del - 1.0) < kEps) break;
  }
  return h;
}

double incomplete_beta_by_cf(double x, double a, double b) {
  const double front =
      std::exp(ln_gamma(a + b) - ln_gamma(a) - ln_gamma(b) + a * std::log(x) + b * std::log(1.0 - x));
  // The fraction is always summed below the symmetry point. Above it, 1 - x and the swapped
  // parameters are used.
  if (x < (a + 1.0) / (a + b + 2.0)) return front * beta_cf(x, a, b) / a;
  return 1.0 - front * beta_cf(1.0 - x, b, a) / b;
}

}  // namespace qel::numeric
