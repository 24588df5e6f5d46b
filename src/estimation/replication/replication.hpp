// Shared machinery of the replicate-weight estimators: the centre of the replicate deviations,
// access to the replicate weight columns (borrowed in place or copied into one dense matrix),
// the domain multipliers, the replicate variance and covariance, and the numbering of groups.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/column.hpp"
#include "frame/error.hpp"
#include "estimation/null_code.hpp"
#include "frame/frame.hpp"
#include "parallel/memory.hpp"

namespace qel::estimation::replication {

// The centre of the squared deviations of the replicate estimates.
enum class VarianceCenter : std::uint8_t { RepMean = 0, FullSample = 1 };

// Full Unicode lower-casing, then an exact match against the words of each centre:
// RepMean: "mean", "repmean", "average", "rep_mean", "replicates", "replicate_mean";
// FullSample: "mse", "full", "estimate", "fullsample", "full_sample". Never fails.
std::optional<VarianceCenter> variance_center_from_str(std::string_view text);
// As above; otherwise the error "Unknown center: {text as passed}. Use 'replicate_mean' or
// 'full_sample'" (raised as ValueError by the entries).
frame::Result<VarianceCenter> parse_variance_center(std::string_view text);

// The degrees of freedom reported by a call: the given value, else R - 1 (0 when R = 0).
std::uint32_t replicate_df(std::optional<std::uint32_t> given, std::size_t n_reps);

// ---- replicate weights -------------------------------------------------------------------

// n_rows x n_reps weights, row-major: row i of replicate r at i * n_reps + r.
struct RepWeightMatrix {
  parallel::UninitVector<double> values;
  std::size_t n_rows = 0;
  std::size_t n_reps = 0;
  double at(std::size_t row, std::size_t rep) const noexcept { return values[row * n_reps + rep]; }
};

// The column form: one borrowed value buffer per replicate column, in replicate order, each as
// long as the frame.
using RepColumns = std::vector<std::span<const double>>;

// Every name looked up and taken as Float64 in order (errors at once); the first column that is
// stored in more than one chunk or holds a missing value gives nothing at once, the remaining
// names unexamined. No names: an empty list.
frame::Result<std::optional<RepColumns>> get_cont_rep_cols(const frame::Frame& frame,
                                                           const std::vector<std::string>& names);
// The dense copy, a missing weight as 0.0. With no rows or no names no name is looked up.
frame::Result<RepWeightMatrix> extract_rep_weights_matrix(const frame::Frame& frame,
                                                          const std::vector<std::string>& names);
// The domain multipliers: Float64, a missing value as 0.0. No name gives nothing.
frame::Result<std::optional<std::vector<double>>> get_domain_mask(const frame::Frame& frame,
                                                                  const std::optional<std::string>& name);

// ---- rows of an estimate ------------------------------------------------------------------

// A row that lacks an input of the estimate (a missing value, numerator, denominator, category
// or pair member) is left out of it in the full sample and in every replicate; a domain mask
// multiplies the weights of the full sample and of every replicate alike. Both meet in one
// multiplier per row: m_i (1.0 without a mask) where every input is present, 0.0 where one is
// missing. Nothing when there is no mask and no input has a missing value: the kernels then
// read the weights unscaled. `inputs` are the row-aligned columns whose missing values leave a
// row out; `rows` the frame height.
std::optional<std::vector<double>> row_multipliers(const std::optional<std::vector<double>>& mask,
                                                   std::span<const frame::Column* const> inputs,
                                                   std::int64_t rows);
// The rows in the domain: those whose mask value is not 0.0 (a NaN counts), or every row
// without a mask. Rows with missing inputs are counted: `n` describes the domain, not the
// complete cases.
std::uint32_t domain_rows(const std::optional<std::vector<double>>& mask, std::int64_t rows);

// ---- variance ----------------------------------------------------------------------------

// sum over r < min(R, coefs) of coef_r (rep_r - c)^2, each term d (coef_r d), added in replicate
// order from -0.0; c = full (FullSample) or the replicate mean (RepMean). R = 0 gives 0.0.
// Not clipped: NaN and negative values pass through.
double variance_from_replicates(std::span<const double> reps, std::span<const double> coefs,
                                VarianceCenter center, double full);
// K x K covariance of K estimates, entry (a, b) = sum_r (coef_r (rep_a,r - c_a)) (rep_b,r - c_b)
// in replicate order; its diagonal equals variance_from_replicates bit for bit. R is the length
// of reps[0]; every vector and the coefficients must hold at least R values (checked: a shorter
// input is an internal failure, std::logic_error).
std::vector<std::vector<double>> covariance_from_replicates(std::span<const double> full,
                                                            const std::vector<std::vector<double>>& reps,
                                                            std::span<const double> coefs, VarianceCenter center);
// The same matrix flattened row-major.
std::vector<double> flat_covariance(std::span<const double> full, const std::vector<std::vector<double>>& reps,
                                    std::span<const double> coefs, VarianceCenter center);

// The replicate family's standard error: the plain square root (a negative variance gives NaN).
inline double replicate_se(double var) { return std::sqrt(var); }

// ---- groups ------------------------------------------------------------------------------

// An optional row-aligned vector of multipliers.
using OptSpan = std::optional<std::span<const double>>;

// Groups of a String column in order of first appearance; a missing value belongs to none.
// Fails only for more distinct values than codes.
struct DomainIndex {
  std::vector<std::uint32_t> row_domain;  // per row: group index or NULL_CODE
  std::vector<std::string> labels;        // group g's value
  std::uint32_t n_domains = 0;
};
frame::Result<DomainIndex> index_domains(const frame::StringView& col);

// Rows of each group, those whose mask value is 0.0 left out (a NaN counts); rows in no group
// (an index at or above n_domains) count nowhere. A count beyond UInt32 saturates.
std::vector<std::uint32_t> group_row_counts(std::span<const std::uint32_t> row_domain, std::uint32_t n_domains,
                                            OptSpan mask);

}  // namespace qel::estimation::replication

