// Tail probabilities of the tests: Student's t and F through the regularized incomplete beta
// function, and the chi-square and F tails of the Rao-Scott table test. Pure functions that never
// fail; undefined inputs give NaN.
#pragma once

namespace qel::numeric {

// ln Gamma(z) for z > 0 by the six-term Lanczos approximation (shift 5.5), relative error about
// 2e-10:
//   ser = 1.000000000190015 + 76.18009172947146/(z+1) - 86.50532032941678/(z+2)
//         + 24.01409824083091/(z+3) - 1.231739572450155/(z+4) + 0.001208650973866179/(z+5)
//         - 0.000005395239384953/(z+6), added left to right;
//   ln Gamma(z) = ln(2.5066282746310007 ser / z) - (z + 5.5 - (z + 0.5) ln(z + 5.5)).
double ln_gamma(double z);

// I_x(a, b): 0 for x <= 0, 1 for x >= 1; above x = (a + 1) / (a + b + 2) by the symmetry
// I_x(a, b) = 1 - I_{1-x}(b, a); otherwise x^a (1-x)^b / (a B(a, b)) times the continued fraction
// of the incomplete beta function, evaluated by the modified Lentz method (even and odd step per
// round, at most 200 rounds, tolerance 1e-14, tiny 1e-30).
double regularized_incomplete_beta(double x, double a, double b);

// Two-sided P(|T| >= |t|) for Student's t with df degrees of freedom:
// I_{df/(df + t^2)}(df/2, 1/2); NaN when t is NaN or df <= 0.
double two_sided_t_pvalue(double t, double df);

// Upper tail of F(d1, d2) at f: I_{d2/(d2 + f d1)}(d2/2, d1/2).
double f_upper_tail(double f, double d1, double d2);

// ---- the Rao-Scott test's own evaluations ----

// Regularized upper incomplete gamma Q(a, x) = 1 - P(a, x) for a > 0, x > 0, with
// G = exp(-x + a ln x - ln Gamma(a)): below x = a + 1, 1 - G sum_n x^n / (a (a+1) .. (a+n)) (the
// series of P, at most 200 terms, relative tolerance 1e-14); above it G h with h the continued
// fraction of Q by the modified Lentz method (at most 199 steps, tolerance 1e-14). The tail is
// returned as it is formed: taken as 1 - (1 - G h) it would lose its digits below about 1e-7
// and be 0 below 1e-16.
double regularized_upper_gamma(double a, double x);

// The continued fraction of the incomplete beta function at (x, a, b), modified Lentz method: at
// most 199 rounds of an even and an odd step, stopping when the odd step's factor is within 1e-14
// of 1; tiny values are replaced by 1e-30 (and their reciprocals by 1/1e-30).
double beta_cf(double x, double a, double b);

// I_x(a, b) for 0 < x < 1 from beta_cf: front = exp(ln Gamma(a+b) - ln Gamma(a) - ln Gamma(b)
// + a ln x + b ln(1-x)); front beta_cf(x, a, b) / a below x = (a + 1) / (a + b + 2), else
// 1 - front beta_cf(1 - x, b, a) / b. An upper tail 1 - I_x(a, b) is I_{1-x}(b, a), with 1 - x
// formed from the statistic, so that a small tail comes from the first branch.
double incomplete_beta_by_cf(double x, double a, double b);

}  // namespace qel::numeric
