// The stages of the design variance: the first stage (strata, PSUs or rows as units, FPC
// factors, singleton strata) and the second stage (SSUs within PSUs), for one score vector or
// the covariance of several. Internal to the design variance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "estimation/taylor/design.hpp"

namespace qel::estimation::taylor::detail {

using Matrix = std::vector<std::vector<double>>;

Matrix zero_matrix(std::size_t k);
// Adds c to cells (j, l) and (l, j).
void add_sym(Matrix& m, std::size_t j, std::size_t l, double c);
double fpc_of_stratum(const TaylorDesign& d, std::uint32_t h);

// Σ over units of (x_j - mean_j)(x_l - mean_l) for the unit totals of vectors j and l, the
// means given; units u of vector j at t[j * stride + u] for u in `units`.
template <class Units>
double cross_sum(const double* tj, double mj, const double* tl, double ml, const Units& units) {
  double s = 0.0;
  for (const auto u : units) s += (tj[u] - mj) * (tl[u] - ml);
  return s;
}

struct Range {
  std::size_t n;
  struct It {
    std::size_t i;
    std::size_t operator*() const { return i; }
    It& operator++() {
      ++i;
      return *this;
    }
    bool operator!=(const It& o) const { return i != o.i; }
  };
  It begin() const { return {0}; }
  It end() const { return {n}; }
};

// The first stage over the n rows as units, the cross-product sums of the pairs computed in
// parallel (each one a plain sum in row order).
void rows_as_units(const std::vector<std::span<const double>>& v, std::size_t n, double fpc0, Matrix& m);
// Stratified first stage with PSUs on k vectors; totals[j * dsz + p] the PSU totals.
void stratified_psu_stage(const TaylorDesign& d, std::span<const double> totals, std::size_t dsz,
                          const std::vector<char>& met, std::size_t k, Matrix& m);
// Unstratified first stage with np > 1 PSUs on k vectors; t[j * np + p] the PSU totals.
void unstratified_psu_stage(std::span<const double> t, std::size_t np, std::size_t k, double fpc0, Matrix& m);
// Stratified first stage without PSUs: each row is a unit.
void stratified_rows_stage(const TaylorDesign& d, const std::vector<std::span<const double>>& v, std::size_t n,
                           Matrix& m);
// The first stage of one vector from its PSU totals: fpc0 · np/(np - 1) · Σ (t - mean)² over the
// np PSUs of an unstratified design, or the strata's terms over their PSU lists.
double psu_stage_of_totals(const TaylorDesign& d, std::span<const double> t, std::size_t size,
                           const std::vector<char>& met);
// The design covariance of k vectors of length n (already swept): the stages of the variance
// with cross-products of deviations in place of squares. An unstratified design with at most one
// unit gives the zero matrix at once, without a second stage.
Matrix design_covariance(const std::vector<std::span<const double>>& v, std::size_t n, const TaylorDesign& d);
double second_stage_variance(const TaylorDesign& d, const std::vector<std::span<const double>>& spans,
                             std::size_t n);

}  // namespace qel::estimation::taylor::detail
