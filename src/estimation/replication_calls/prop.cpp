/*
 * Computes replicate-weight proportions for each level of a category column, over the whole sample
 * or by group. read_categories casts the category column to String or Int64, and that result,
 * together with the replicate-weight form (in-place columns or dense matrix), picks one of four
 * kernels. The kernel output is flattened into Rows, one row per level, or per group and level in
 * group-major order. finish then computes each row's replicate variance and the covariance of all
 * rows. The dense matrix and the per-row replicates are released before the output frame is
 * finished.
 */
#include "estimation/replication_calls/prop.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "estimation/basics.hpp"
#include "estimation/readers.hpp"
#include "estimation/replication/prop.hpp"
#include "estimation/replication/replication.hpp"
#include "frame/column.hpp"

namespace qel::estimation::replication_calls {
namespace {

using frame::Column;
using frame::DType;
using frame::Error;
using frame::Result;
using frame::TypeId;
using replication::OptSpan;

// The category column as the kernels read it: String (text levels) or Int64.
struct Categories {
  // True when the column was cast to String, which selects the `_str` kernels.
  bool text = false;
  // Owns the cast result, so the views taken from it stay valid while the kernels read them.
  Column column;
};

Result<Categories> read_categories(const Column& col, const std::string& value_col) {
  const DType& t = col.dtype();
  // Casting a Categorical to String turns each value into its category name.
  if (t.id == TypeId::String || t.id == TypeId::Categorical) {
    QEL_ASSIGN_OR_RETURN(Column s, frame::cast(col, DType::of(TypeId::String)));
    return Categories{true, std::move(s)};
  }
  // Boolean cast to Int64 gives 1 and 0; an integer column is widened.
  if (t.is_integer() || t.id == TypeId::Boolean) {
    QEL_ASSIGN_OR_RETURN(Column c, frame::cast(col, DType::of(TypeId::Int64)));
    // The cast turns a value that 64 bits cannot hold into a missing one, which would silently
    // leave its row out.
    if (c.null_count() != col.null_count())
      return frame::fail(Error::invalid("prop() cannot read column '" + value_col +
                                        "' as 64-bit integers: it holds a value outside their range"));
    // The null counts are equal, so no value was lost in the cast.
    return Categories{false, std::move(c)};
  }
  return frame::fail(Error::invalid("prop() does not support dtype " + t.long_name() + " for column '" + value_col +
                                    "'. Use a String, Categorical, Boolean, or integer column."));
}

// 24 bytes hold any int64 in decimal; the longest, the minimum value, is 20 characters including
// the sign, so to_chars cannot run out of room.
std::string level_text(std::int64_t v) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof(buf), v).ptr;
  return std::string(buf, end);
}
// This overload lets whole_rows and group_rows build level text for both Level types.
std::string level_text(const std::string& s) { return s; }

OptSpan span_of(const std::optional<std::vector<double>>& v) {
  if (!v) return std::nullopt;
  return std::span<const double>(*v);
}

// Without a mask the multipliers would be 1 on rows with a category and 0 on the others, which
// the kernels' level codes already say: they are built only for a mask.
std::optional<std::vector<double>> multipliers(const std::optional<std::vector<double>>& mask,
                                               const Column& categories) {
  if (!mask) return std::nullopt;
  const Column* inputs[] = {&categories};
  // Only the category column's missing values zero a row, because the weights are read with
  // missing as 0.
  return replication::row_multipliers(mask, inputs, categories.length());
}

// The rows of a result frame with every row's replicate estimates, in row order.
struct Rows {
  // Parallel vectors in which index i is result row i; `group` stays empty for the whole sample,
  // and finish reads it only when `group_col` is set.
  std::vector<std::string> group, level;
  std::vector<double> est;
  // `reps[i]` holds row i's estimate under each replicate.
  std::vector<std::vector<double>> reps;
  std::vector<std::uint32_t> n;
};

// Columns [group], y, level, est, se, var, df, n, and the covariance of all rows' estimates.
Result<FrameWithCovariance> finish(Rows&& rows, const std::string& value_col, const std::string* group_col,
                                   const ReplicateRequest& req) {
  const std::size_t k = rows.est.size();
  std::size_t cells = 0;
  // The covariance holds k x k doubles, so the cell count and its byte size are checked first; for
  // example, on 64-bit a k of 2^32 overflows k*k and is reported as a compute error.
  if (__builtin_mul_overflow(k, k, &cells) || cells > std::numeric_limits<std::size_t>::max() / sizeof(double))
    return frame::fail(Error::compute("the covariance of " + std::to_string(k) + " estimates is too large"));
  EstimateShape shape = replicate_shape(group_col);
  shape.level = true;
  EstimateFrameBuilder out(std::move(shape), k);
  for (std::size_t i = 0; i < k; ++i)
    out.add({.group = group_col ? std::string_view(rows.group[i]) : std::string_view(), .y = value_col,
             .level = rows.level[i]},
            rows.est[i], replication::variance_from_replicates(rows.reps[i], req.rep_coefs, req.center, rows.est[i]),
            req.df, rows.n[i]);
  // This must run before the clear below, which frees every row's replicates.
  std::vector<double> cov = replication::flat_covariance(rows.est, rows.reps, req.rep_coefs, req.center);
  // The replicates are no longer needed once the variances and the covariance exist, so their
  // memory is freed before the frame is built.
  rows.reps.clear();
  QEL_ASSIGN_OR_RETURN(frame::Frame f, std::move(out).finish());
  return FrameWithCovariance{std::move(f), std::move(cov)};
}

template <class Level>
Rows whole_rows(replication::PropEstimates<Level>&& e, std::uint32_t n) {
  Rows rows;
  const std::size_t k = e.levels.size();
  rows.level.reserve(k);
  for (const Level& l : e.levels) rows.level.push_back(level_text(l));
  rows.est = std::move(e.est);
  rows.reps = std::move(e.reps);
  rows.n.assign(k, n);
  return rows;
}

template <class Level>
Rows group_rows(replication::GroupedPropEstimates<Level>&& e, const std::vector<std::string>& labels) {
  Rows rows;
  const std::size_t k = e.levels.size(), d = labels.size();
  std::vector<std::string> texts;
  texts.reserve(k);
  for (const Level& l : e.levels) texts.push_back(level_text(l));
  const std::size_t r = d * k;  // the kernel has allocated d * k * R accumulators: no overflow
  rows.group.reserve(r);
  rows.level.reserve(r);
  rows.est.reserve(r);
  rows.reps.reserve(r);
  rows.n.reserve(r);
  for (std::size_t g = 0; g < d; ++g)
    for (std::size_t l = 0; l < k; ++l) {
      rows.group.push_back(labels[g]);
      rows.level.push_back(texts[l]);
      rows.est.push_back(e.est[g][l]);
      // Moved out because `e` is consumed; each replicate vector ends up in exactly one row.
      rows.reps.push_back(std::move(e.reps[g][l]));
      // The count is per group and is shared by all that group's levels.
      rows.n.push_back(e.counts[g]);
    }
  return rows;
}

}  // namespace

// Reads in the header's whole-sample order: value, weight, in-place replicate check, mask,
// category type, then the dense replicates.
Result<FrameWithCovariance> compute_replicate_prop_ungrouped(const frame::Frame& data, const std::string& value_col,
                                                             const ReplicateRequest& req,
                                                             const std::optional<std::string>& domain_mask_col) {
  QEL_ASSIGN_OR_RETURN(const Column* value, data.column(value_col));
  QEL_ASSIGN_OR_RETURN(const frame::Float64View wv, data.f64(req.weight_col));
  // A missing weight reads as 0.0, so the row adds nothing to the full sample.
  const std::vector<double> w = collect_f64_or_zero(wv);
  QEL_ASSIGN_OR_RETURN(const std::optional<replication::RepColumns> cols,
                       replication::get_cont_rep_cols(data, req.rep_weight_cols));
  QEL_ASSIGN_OR_RETURN(const std::optional<std::vector<double>> mask,
                       replication::get_domain_mask(data, domain_mask_col));
  QEL_ASSIGN_OR_RETURN(const Categories cat, read_categories(*value, value_col));
  replication::RepWeightMatrix matrix;
  if (!cols) {
    QEL_ASSIGN_OR_RETURN(matrix, replication::extract_rep_weights_matrix(data, req.rep_weight_cols));
  }
  // Lengths beyond 32 bits are rejected; `n` is size_t but fits in u32.
  QEL_ASSIGN_OR_RETURN(const std::size_t n, rows_as_u32(cat.column.length()));
  const std::optional<std::vector<double>> m = multipliers(mask, cat.column);
  // `n` comes from the mask alone, over all rows.
  const std::uint32_t n_domain = replication::domain_rows(mask, static_cast<std::int64_t>(n));

  Rows rows;
  // Four kernels: text or integer levels, each in column or matrix form.
  if (cat.text) {
    QEL_ASSIGN_OR_RETURN(const frame::StringView view, cat.column.str());
    rows = whole_rows(cols ? replication::matrix_prop_estimates_str_cols(view, w, *cols, n, span_of(m))
                           : replication::matrix_prop_estimates_str(view, w, matrix.values, n, matrix.n_reps,
                                                                    span_of(m)),
                      n_domain);
  } else {
    QEL_ASSIGN_OR_RETURN(const frame::Int64View view, cat.column.i64());
    rows = whole_rows(cols ? replication::matrix_prop_estimates_cols(view, w, *cols, n, span_of(m))
                           : replication::matrix_prop_estimates(view, w, matrix.values, n, matrix.n_reps, span_of(m)),
                      n_domain);
  }
  // Frees the dense copy before finish allocates the covariance.
  matrix = {};
  return finish(std::move(rows), value_col, nullptr, req);
}

// Unlike the whole sample, the by-column and mask are read before the replicate columns and the
// category type.
Result<FrameWithCovariance> compute_replicate_prop_grouped(const frame::Frame& data, const std::string& value_col,
                                                           const ReplicateRequest& req, const std::string& by_col,
                                                           const std::optional<std::string>& domain_mask_col) {
  QEL_ASSIGN_OR_RETURN(const Column* value, data.column(value_col));
  QEL_ASSIGN_OR_RETURN(const frame::Float64View wv, data.f64(req.weight_col));
  QEL_ASSIGN_OR_RETURN(const frame::StringView by, data.str(by_col));
  QEL_ASSIGN_OR_RETURN(const std::optional<std::vector<double>> mask,
                       replication::get_domain_mask(data, domain_mask_col));
  // The replicate columns in place when every one allows it, else the dense copy (which, on a frame
  // without rows, looks no name up).
  std::optional<replication::RepColumns> cols;
  if (data.height() > 0) {
    QEL_ASSIGN_OR_RETURN(cols, replication::get_cont_rep_cols(data, req.rep_weight_cols));
  }
  replication::RepWeightMatrix matrix;
  if (!cols) {
    QEL_ASSIGN_OR_RETURN(matrix, replication::extract_rep_weights_matrix(data, req.rep_weight_cols));
  }
  // The category type is checked only after every replicate column has been read.
  QEL_ASSIGN_OR_RETURN(const Categories cat, read_categories(*value, value_col));
  QEL_ASSIGN_OR_RETURN(const std::size_t n, rows_as_u32(cat.column.length()));
  const std::vector<double> w = collect_f64_or_zero(wv);
  // index_domains supplies the labels in first-appearance order and the row-to-group map `rd`.
  QEL_ASSIGN_OR_RETURN(const replication::DomainIndex groups, replication::index_domains(by));
  const std::optional<std::vector<double>> m = multipliers(mask, cat.column);

  const std::span<const std::uint32_t> rd(groups.row_domain);
  const std::uint32_t D = groups.n_domains;
  Rows rows;
  if (cat.text) {
    QEL_ASSIGN_OR_RETURN(const frame::StringView view, cat.column.str());
    // The raw mask is passed alongside `m`, which already has the missing categories folded in.
    rows = group_rows(cols ? replication::matrix_prop_by_domain_str_cols(view, w, *cols, rd, D, n, span_of(m),
                                                                        span_of(mask))
                           : replication::matrix_prop_by_domain_str(view, w, matrix.values, rd, D, n, matrix.n_reps,
                                                                    span_of(m), span_of(mask)),
                      groups.labels);
  } else {
    QEL_ASSIGN_OR_RETURN(const frame::Int64View view, cat.column.i64());
    rows = group_rows(cols ? replication::matrix_prop_by_domain_cols(view, w, *cols, rd, D, n, span_of(m), span_of(mask))
                           : replication::matrix_prop_by_domain(view, w, matrix.values, rd, D, n, matrix.n_reps,
                                                                span_of(m), span_of(mask)),
                      groups.labels);
  }
  // Releases the dense copy before the covariance in finish.
  matrix = {};
  return finish(std::move(rows), value_col, &by_col, req);
}

}  // namespace qel::estimation::replication_calls
