/*
 * Computes the replicate-weight mean, total and ratio, either over the whole sample or by group,
 * through two templates that the six exported functions instantiate for each Kind. Each call reads
 * the value columns and the weight column into Input. It then folds the domain mask and the
 * missing values into row multipliers and reads the replicate weights, either in place as columns
 * or as a dense matrix. whole and by_domain pick the kernel: by Kind at compile time and by the
 * replicate-weight form at run time. The caller turns the replicate estimates into variances using
 * the request's coefficients and center, and writes the rows with EstimateFrameBuilder.
 */
#include "estimation/replication_calls/linear.hpp"

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "estimation/readers.hpp"
#include "estimation/replication/linear.hpp"
#include "estimation/replication/replication.hpp"
#include "frame/column.hpp"

namespace qel::estimation::replication_calls {
namespace {

namespace rep = replication;
using frame::Column;
using frame::Frame;
using frame::Result;

// Chooses the kernel at compile time; Ratio is the only kind that reads a second value column into
// `x`.
enum class Kind { Mean, Total, Ratio };

// A Float64 input column: its values in place when it is one chunk without missing values,
// otherwise a copy with a missing value as 0.0 (the same numbers either way).
struct Input {
  // Kept so that row_multipliers can see which rows are missing; for mean and total `x.col` stays
  // null.
  const Column* col = nullptr;
  std::vector<double> copy;
  std::span<const double> in_place;
  // Selects which of `copy` and `in_place` values() returns; `copy` stays empty when this is true.
  bool borrowed = false;
  // The span over `copy` is built on each call rather than stored, so it stays valid after the
  // Input is moved out of a Result.
  std::span<const double> values() const { return borrowed ? in_place : std::span<const double>(copy); }
};

Result<Input> read_input(const Frame& data, const std::string& name) {
  Input in;
  // Each failure returns early, unchanged, so the first column that cannot be read decides the
  // error.
  QEL_ASSIGN_OR_RETURN(in.col, data.column(name));
  QEL_ASSIGN_OR_RETURN(frame::Float64View view, in.col->f64());
  // Gives a span only for a single chunk with no missing values; in that case the values are read
  // without copying.
  if (auto span = view.contiguous()) {
    in.in_place = *span;
    in.borrowed = true;
  } else {
    // The 0.0 standing in for a missing value never counts, because multipliers() zeroes that row.
    in.copy = collect_f64_or_zero(view);
  }
  return in;
}

// An empty optional becomes nullopt, which the kernels take as having no multipliers; the span
// borrows `v`, so the vector must outlive the kernel call.
rep::OptSpan as_span(const std::optional<std::vector<double>>& v) {
  if (!v) return std::nullopt;
  return std::span<const double>(*v);
}

// The value columns of the estimate (ratio: numerator, denominator), then the weight column.
struct Inputs {
  // For mean and total, `x` stays default, and its values() is an empty span that only the ratio
  // kernels would read.
  Input y, x, w;
};

// The read order y, x, weight matches the error order promised in the header.
template <Kind K>
Result<Inputs> read_inputs(const Frame& data, const std::string& y_col, const std::string& x_col,
                           const std::string& weight_col) {
  Inputs in;
  QEL_ASSIGN_OR_RETURN(in.y, read_input(data, y_col));
  if constexpr (K == Kind::Ratio) {
    QEL_ASSIGN_OR_RETURN(in.x, read_input(data, x_col));
  }
  QEL_ASSIGN_OR_RETURN(in.w, read_input(data, weight_col));
  return in;
}

// Row multipliers: the mask, and 0.0 where a value of the estimate is missing.
template <Kind K>
std::optional<std::vector<double>> multipliers(const Inputs& in, const std::optional<std::vector<double>>& mask,
                                               std::int64_t rows) {
  // Both slots are filled, but for mean and total only the first is passed, so the null `x.col`
  // never reaches row_multipliers.
  const Column* cols[2] = {in.y.col, in.x.col};
  // For example, mask {1, 0, 1} with y missing in row 3 gives {1, 0, 0}: the row is dropped from
  // the full sample and from every replicate.
  return rep::row_multipliers(mask, std::span<const Column* const>(cols, K == Kind::Ratio ? 2 : 1), rows);
}

// ---- kernel choice by estimator and form --------------------------------------------------------

template <Kind K>
rep::ReplicateEstimates whole(const Inputs& in, const std::optional<rep::RepColumns>& cols,
                              const rep::RepWeightMatrix* matrix, std::size_t n, rep::OptSpan m) {
  const auto y = in.y.values(), x = in.x.values(), w = in.w.values();
  // `cols` is set only when every replicate column can be read in place; in that case the function
  // returns inside this block.
  if (cols) {
    // Exactly one of these if-constexpr returns is compiled for each K.
    if constexpr (K == Kind::Mean) return rep::matrix_mean_estimates_cols(y, w, *cols, n, m);
    if constexpr (K == Kind::Total) return rep::matrix_total_estimates_cols(y, w, *cols, n, m);
    if constexpr (K == Kind::Ratio) return rep::matrix_ratio_estimates_cols(y, x, w, *cols, n, m);
  }
  // `matrix` is dereferenced only when `cols` is empty, which is the case in which
  // read_rep_weights filled it.
  const auto& v = matrix->values;
  const std::size_t R = matrix->n_reps;
  if constexpr (K == Kind::Mean) return rep::matrix_mean_estimates(y, w, v, n, R, m);
  if constexpr (K == Kind::Total) return rep::matrix_total_estimates(y, w, v, n, R, m);
  if constexpr (K == Kind::Ratio) return rep::matrix_ratio_estimates(y, x, w, v, n, R, m);
}

// The same dispatch as whole, adding the row-to-domain map and the raw mask, which travels
// alongside `m`.
template <Kind K>
rep::DomainReplicateEstimates by_domain(const Inputs& in, const std::optional<rep::RepColumns>& cols,
                                        const rep::RepWeightMatrix* matrix, const rep::DomainIndex& idx,
                                        std::size_t n, rep::OptSpan m, rep::OptSpan mask) {
  const auto y = in.y.values(), x = in.x.values(), w = in.w.values();
  const std::span<const std::uint32_t> rd(idx.row_domain);
  const std::uint32_t D = idx.n_domains;
  if (cols) {
    if constexpr (K == Kind::Mean) return rep::matrix_mean_by_domain_cols(y, w, *cols, rd, D, n, m, mask);
    if constexpr (K == Kind::Total) return rep::matrix_total_by_domain_cols(y, w, *cols, rd, D, n, m, mask);
    if constexpr (K == Kind::Ratio) return rep::matrix_ratio_by_domain_cols(y, x, w, *cols, rd, D, n, m, mask);
  }
  const auto& v = matrix->values;
  const std::size_t R = matrix->n_reps;
  if constexpr (K == Kind::Mean) return rep::matrix_mean_by_domain(y, w, v, rd, D, n, R, m, mask);
  if constexpr (K == Kind::Total) return rep::matrix_total_by_domain(y, w, v, rd, D, n, R, m, mask);
  if constexpr (K == Kind::Ratio) return rep::matrix_ratio_by_domain(y, x, w, v, rd, D, n, R, m, mask);
}

// The replicate weights in place when every column allows it, else the dense copy.
struct RepWeights {
  // Holds a value when get_cont_rep_cols accepts every column; otherwise `matrix` holds the dense
  // copy and `cols` is nullopt.
  std::optional<rep::RepColumns> cols;
  rep::RepWeightMatrix matrix;
};

// The dense matrix is extracted only when the in-place read returns nullopt, so the copy is made
// only when needed.
Result<RepWeights> read_rep_weights(const Frame& data, const std::vector<std::string>& names) {
  RepWeights rw;
  QEL_ASSIGN_OR_RETURN(rw.cols, rep::get_cont_rep_cols(data, names));
  if (!rw.cols) {
    QEL_ASSIGN_OR_RETURN(rw.matrix, rep::extract_rep_weights_matrix(data, names));
  }
  return rw;
}

// [group] y [x] est se var df n.
EstimateFrameBuilder linear_rows(const std::string* group, bool ratio, std::size_t rows) {
  // `x` adds the denominator column for ratio, giving the layout `[group] y [x] est se var df n`.
  EstimateShape shape = replicate_shape(group);
  shape.x = ratio;
  return EstimateFrameBuilder(std::move(shape), rows);
}

// Steps follow the header's read order: inputs, mask, replicate weights; a failure at any step
// returns before any kernel runs.
template <Kind K>
Result<Frame> ungrouped(const Frame& data, const std::string& y_col, const std::string& x_col,
                        const ReplicateRequest& req, const std::optional<std::string>& mask_col) {
  QEL_ASSIGN_OR_RETURN(const Inputs in, read_inputs<K>(data, y_col, x_col, req.weight_col));
  QEL_ASSIGN_OR_RETURN(const auto mask, rep::get_domain_mask(data, mask_col));
  // The same height bounds the multipliers and the `n` count.
  const std::int64_t height = data.height();
  const auto m = multipliers<K>(in, mask, height);
  QEL_ASSIGN_OR_RETURN(const RepWeights rw, read_rep_weights(data, req.rep_weight_cols));
  // This equals the column length whether the values were borrowed or copied.
  const std::size_t n = in.y.values().size();
  // The matrix address is passed even when `cols` is set; whole ignores it in that case.
  const rep::ReplicateEstimates e = whole<K>(in, rw.cols, &rw.matrix, n, as_span(m));

  // The spread of `e.reps` around `e.full`, scaled by the request's coefficients, using
  // `req.center`.
  const double var = rep::variance_from_replicates(e.reps, req.rep_coefs, req.center, e.full);
  EstimateFrameBuilder out = linear_rows(nullptr, K == Kind::Ratio, 1);
  // `n` is derived from the mask alone, not from `m`, so a row dropped for a missing value still
  // counts if its mask value is not 0.0.
  out.add({.y = y_col, .x = x_col}, e.full, var, req.df, rep::domain_rows(mask, height));
  return std::move(out).finish();
}

template <Kind K>
Result<FrameWithCovariance> grouped(const Frame& data, const std::string& y_col, const std::string& x_col,
                                    const ReplicateRequest& req, const std::string& by_col,
                                    const std::optional<std::string>& mask_col) {
  QEL_ASSIGN_OR_RETURN(const Inputs in, read_inputs<K>(data, y_col, x_col, req.weight_col));
  // The by-column must already be String; it is not cast.
  QEL_ASSIGN_OR_RETURN(const frame::StringView by, data.str(by_col));
  QEL_ASSIGN_OR_RETURN(const auto mask, rep::get_domain_mask(data, mask_col));
  const auto m = multipliers<K>(in, mask, data.height());
  QEL_ASSIGN_OR_RETURN(const rep::DomainIndex idx, rep::index_domains(by));
  QEL_ASSIGN_OR_RETURN(const RepWeights rw, read_rep_weights(data, req.rep_weight_cols));
  const std::size_t n = in.y.values().size();
  // `m` already includes the missing values, and the raw mask is passed separately.
  const rep::DomainReplicateEstimates e = by_domain<K>(in, rw.cols, &rw.matrix, idx, n, as_span(m), as_span(mask));

  const std::size_t D = idx.n_domains;
  EstimateFrameBuilder rows = linear_rows(&by_col, K == Kind::Ratio, D);
  // One row per group in label order, each with the variance of that group's own replicates and
  // its own row count.
  for (std::size_t g = 0; g < D; ++g)
    rows.add({.group = idx.labels[g], .y = y_col, .x = x_col}, e.full[g],
             rep::variance_from_replicates(e.reps[g], req.rep_coefs, req.center, e.full[g]), req.df, e.rows[g]);
  FrameWithCovariance out;
  // The covariance is computed across the groups' estimates from the same replicate sets.
  out.covariance = rep::flat_covariance(e.full, e.reps, req.rep_coefs, req.center);
  QEL_ASSIGN_OR_RETURN(out.frame, std::move(rows).finish());
  return out;
}

// Passed as `x_col` for mean and total, and never looked up, because only the Ratio instantiation
// reads `x_col`.
const std::string kNoDenominator;

}  // namespace

// Mean, total and ratio share their code, differing only in the Kind and in whether a denominator
// name is used.
Result<Frame> compute_replicate_mean_ungrouped(const Frame& data, const std::string& value_col,
                                               const ReplicateRequest& req,
                                               const std::optional<std::string>& domain_mask_col) {
  return ungrouped<Kind::Mean>(data, value_col, kNoDenominator, req, domain_mask_col);
}

Result<Frame> compute_replicate_total_ungrouped(const Frame& data, const std::string& value_col,
                                                const ReplicateRequest& req,
                                                const std::optional<std::string>& domain_mask_col) {
  return ungrouped<Kind::Total>(data, value_col, kNoDenominator, req, domain_mask_col);
}

Result<Frame> compute_replicate_ratio_ungrouped(const Frame& data, const std::string& numerator_col,
                                                const std::string& denominator_col, const ReplicateRequest& req,
                                                const std::optional<std::string>& domain_mask_col) {
  return ungrouped<Kind::Ratio>(data, numerator_col, denominator_col, req, domain_mask_col);
}

Result<FrameWithCovariance> compute_replicate_mean_grouped(const Frame& data, const std::string& value_col,
                                                           const ReplicateRequest& req, const std::string& by_col,
                                                           const std::optional<std::string>& domain_mask_col) {
  return grouped<Kind::Mean>(data, value_col, kNoDenominator, req, by_col, domain_mask_col);
}

Result<FrameWithCovariance> compute_replicate_total_grouped(const Frame& data, const std::string& value_col,
                                                            const ReplicateRequest& req, const std::string& by_col,
                                                            const std::optional<std::string>& domain_mask_col) {
  return grouped<Kind::Total>(data, value_col, kNoDenominator, req, by_col, domain_mask_col);
}

Result<FrameWithCovariance> compute_replicate_ratio_grouped(const Frame& data, const std::string& numerator_col,
                                                            const std::string& denominator_col,
                                                            const ReplicateRequest& req, const std::string& by_col,
                                                            const std::optional<std::string>& domain_mask_col) {
  return grouped<Kind::Ratio>(data, numerator_col, denominator_col, req, by_col, domain_mask_col);
}

}  // namespace qel::estimation::replication_calls
