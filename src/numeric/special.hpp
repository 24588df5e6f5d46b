// Special functions of the GLM families and the negative binomial fit (and the normal quantile
// of the van der Waerden rank scores), written out so that every value is fixed to the bit and
// safe to call from several threads at once (the C library's lgamma writes the global signgam).
#pragma once

#include <cstddef>

namespace qel::numeric::special {

// out[i] = std::log(x[i]) and out[i] = std::exp(x[i]) for i < n, to the bit, several at a time
// where the processor allows (special_batch.cpp); out may be x.
void log_batch(const double* x, double* out, std::size_t n);
void exp_batch(const double* x, double* out, std::size_t n);

// log |Gamma(x)|: Lanczos approximation with g = 7 and nine terms for x >= 0.5 (and NaN), the
// reflection formula log |pi / sin(pi x)| - lgamma(1 - x) below.
double lgamma(double x);

// psi(x) and psi'(x): the recurrence psi(x) = psi(x + 1) - 1/x (psi'(x) = psi'(x + 1) + 1/x^2)
// while x < 20, then the asymptotic series in t = 1/x. A NaN argument skips the recurrence.
double digamma(double x);
double trigamma(double x);

// erfc(x) by its power series for |x| < 1 and by a continued fraction (modified Lentz) for
// |x| >= 1.
double erfc(double x);

// The standard normal quantile by Acklam's rational approximation (relative error below
// 1.15e-9, no refinement step), for 0 < p < 1.
double normal_quantile(double p);

}  // namespace qel::numeric::special
