/*
 * Turns the response, weight, predictor and optional offset columns into float64 row arrays for a
 * GLM fit, failing on any null value, then sets the weight factor that makes the weights average 1
 * over the frame. read_columns runs first and fills the PreparedFit; prepare_frame adds only the
 * factor, while prepare_fit also marks the domain and counted rows and requires more counted rows
 * than parameters. PreparedFit::data then gives the row loops raw pointers into these arrays.
 */
#include "regression/glm/prepared_fit.hpp"

#include <algorithm>

#include "parallel/parallel.hpp"
#include "regression/glm/irls_rows.hpp"
#include "regression/glm/row_loops.hpp"

namespace qel::regression::glm {
namespace {

frame::Error compute_error(std::string message) { return frame::Error::compute(std::move(message)); }

std::string quoted(std::string_view name) { return "'" + std::string(name) + "'"; }

// A strict cast, so a value float64 cannot take fails here rather than being converted silently.
frame::Result<frame::Column> to_f64(const frame::Column& c) {
  return frame::strict_cast(c, frame::DType::of(frame::TypeId::Float64));
}

// The domain flags (with a mask) and the counted flags of every row; returns the count.
std::size_t count_rows(const IrlsData& d, const std::vector<bool>* mask, RowBuffer<std::uint8_t>& in_domain,
                       RowBuffer<std::uint8_t>& counted) {
  const std::size_t n = d.n;
  // A mask shorter than the frame leaves its trailing rows outside the domain.
  if (mask)
    for (std::size_t i = 0; i < n; ++i) in_domain[i] = i < mask->size() && (*mask)[i];
  const std::size_t n_tasks = (n + kTaskRows - 1) / kTaskRows;
  std::vector<std::size_t> counts(n_tasks, 0);
  // Each task counts its own block into its own slot, so the tasks never share a counter.
  parallel::for_fixed_blocks(n, kTaskRows, [&](std::size_t t, std::size_t lo, std::size_t hi) {
    std::size_t c = 0;
    for (std::size_t i = lo; i < hi; ++i) {
      // w > 0 exactly when the normalised weight is: the factor is positive.
      counted[i] = (!mask || in_domain[i]) && d.w[i] > 0.0;
      c += counted[i];
    }
    counts[t] = c;
  });
  // The per-block counts are added in block order, so the total does not depend on the thread
  // schedule.
  std::size_t total = 0;
  for (const std::size_t c : counts) total += c;
  return total;
}

}  // namespace

// Column-major, with column j at [j*n, (j+1)*n): for two columns and n = 3, the second fills
// out[3..6). A column shorter than n leaves zeros in its tail, and a longer one is cut at n.
std::vector<double> cols_to_vec(std::span<const frame::Float64View> columns, std::size_t n) {
  std::vector<double> out(n * columns.size(), 0.0);
  for (std::size_t j = 0; j < columns.size(); ++j) {
    double* dst = out.data() + j * n;
    std::size_t at = 0;
    for (const auto& c : columns[j].chunks()) {
      if (at >= n) break;
      const std::size_t len = std::min(static_cast<std::size_t>(c.length), n - at);
      std::copy(c.values, c.values + len, dst + at);
      at += len;
    }
  }
  return out;
}

ColumnValues::ColumnValues(const frame::Float64View& col, std::size_t n) {
  const auto& chunks = col.chunks();
  // A single chunk holding all n rows is read in place; any other layout is copied into owned_,
  // and view_ points at that copy.
  if (chunks.size() == 1 && static_cast<std::size_t>(chunks[0].length) >= n) {
    view_ = chunks[0].values;
  } else {
    owned_ = cols_to_vec(std::span(&col, 1), n);
    view_ = owned_.data();
  }
}

IrlsData PreparedFit::data(Family family, Link link) const {
  // A null in_domain stands for every row being in the domain, and null frame_rows for the rows
  // being the whole frame rather than a subset.
  IrlsData d{family, link, n, k, y->data(), {}, w->data(), w_scale, offset ? offset->data() : nullptr,
             in_domain.size() > 0 ? in_domain.data() : nullptr, &blocks,
             subset.frame_rows.empty() ? nullptr : subset.frame_rows.data()};
  for (const ColumnValues& c : x) d.x.push_back(c.data());
  return d;
}

namespace {

// 2. Columns: casts, then missing values, then the values.
frame::Result<std::unique_ptr<PreparedFit>> read_columns(const GlmColumns& cols) {
  auto prep = std::make_unique<PreparedFit>();
  PreparedFit& p = *prep;
  QEL_ASSIGN_OR_RETURN(p.y_col, to_f64(*cols.y));
  QEL_ASSIGN_OR_RETURN(p.w_col, to_f64(*cols.w));
  const std::size_t k = cols.x.size();
  p.x_cols.reserve(k);
  for (const frame::Column* c : cols.x) {
    QEL_ASSIGN_OR_RETURN(frame::Column cast, to_f64(*c));
    p.x_cols.push_back(std::move(cast));
  }
  // Nulls are checked only after all the casts have succeeded, so a failed cast is reported before
  // any null.
  if (p.y_col.null_count() > 0)
    return frame::fail(compute_error("GLM response column " + quoted(cols.y->name()) + " contains null values"));
  if (p.w_col.null_count() > 0)
    return frame::fail(compute_error("GLM weight column " + quoted(cols.w->name()) + " contains null values"));
  for (std::size_t j = 0; j < k; ++j)
    if (p.x_cols[j].null_count() > 0)
      return frame::fail(
          compute_error("GLM predictor column " + quoted(cols.x[j]->name()) + " contains null values"));
  QEL_ASSIGN_OR_RETURN(const frame::Float64View yv, p.y_col.f64());
  QEL_ASSIGN_OR_RETURN(const frame::Float64View wv, p.w_col.f64());
  // n comes from the response, and each other column is read for exactly n rows.
  const std::size_t n = static_cast<std::size_t>(yv.length());
  p.n = n;
  p.k = k;
  p.y.emplace(yv, n);
  p.w.emplace(wv, n);
  p.x.reserve(k);
  for (const frame::Column& c : p.x_cols) {
    QEL_ASSIGN_OR_RETURN(const frame::Float64View v, c.f64());
    p.x.emplace_back(v, n);
  }
  if (cols.offset) {
    QEL_ASSIGN_OR_RETURN(p.offset_col, to_f64(*cols.offset));
    if (p.offset_col.null_count() > 0)
      return frame::fail(
          compute_error("GLM offset column " + quoted(cols.offset->name()) + " contains null values"));
    QEL_ASSIGN_OR_RETURN(const frame::Float64View ov, p.offset_col.f64());
    p.offset.emplace(ov, n);
  }
  p.frame_n = n;
  p.blocks = RowBlocks(n);
  return prep;
}

}  // namespace

frame::Status check_observations(std::size_t n_obs, std::size_t k) {
  // For example, 3 counted rows with 3 parameters fails, and 4 rows passes.
  if (n_obs <= k)
    return frame::fail(compute_error("GLM needs more observations than parameters: n_obs=" + std::to_string(n_obs) +
                                     ", k=" + std::to_string(k)));
  return {};
}

frame::Result<std::unique_ptr<PreparedFit>> prepare_frame(const GlmColumns& cols) {
  QEL_ASSIGN_OR_RETURN(std::unique_ptr<PreparedFit> prep, read_columns(cols));
  // 3. Weights averaging 1 over the whole frame (unchanged when their sum is not positive).
  const double wsum = sum_in_order(std::span(prep->w->data(), prep->n));
  // With n = 4 and weights summing to 8, the factor is 0.5, which gives normalised weights
  // averaging 1.
  prep->w_scale = wsum > 0.0 ? static_cast<double>(prep->n) / wsum : 1.0;
  return prep;
}

frame::Result<std::unique_ptr<PreparedFit>> prepare_fit(const GlmColumns& cols, const std::vector<bool>* mask) {
  QEL_ASSIGN_OR_RETURN(std::unique_ptr<PreparedFit> prep, read_columns(cols));
  PreparedFit& p = *prep;
  const std::size_t n = p.n, k = p.k;

  // 3. Weights averaging 1 over the whole frame (unchanged when their sum is not positive),
  // summed beside the counted rows, which do not depend on the factor (it is positive).
  p.in_domain = RowBuffer<std::uint8_t>(mask ? n : 0);
  p.counted = RowBuffer<std::uint8_t>(n);
  const IrlsData d = p.data(Family{}, Link{});
  double wsum = 0.0;
  // The sum and the counting only read w, and each writes its own results, so the two can run at
  // once.
  parallel::fork_join([&] { wsum = sum_in_order(std::span(p.w->data(), n)); },
                      [&] { p.n_obs = count_rows(d, mask, p.in_domain, p.counted); });
  p.w_scale = wsum > 0.0 ? static_cast<double>(n) / wsum : 1.0;

  // 4. Counted rows: in the domain with normalised weight > 0.
  QEL_TRY(check_observations(p.n_obs, k));

  // 5. Finiteness of the counted rows: checked by the first fit, in its starting pass.
  p.term = RowBuffer<double>(n);
  return prep;
}

}  // namespace qel::regression::glm
