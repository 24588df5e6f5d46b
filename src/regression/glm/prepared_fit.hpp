// The columns of GLM fits of one domain read once, cast, checked and counted, with the per-row
// buffers the fits on them reuse, and the fits on such columns. The domain is a mask over the
// rows of the frame, or the rows of one level of a grouping column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "estimation/calib_sweep.hpp"
#include "frame/column.hpp"
#include "frame/error.hpp"
#include "regression/glm/crossprod.hpp"
#include "regression/glm/family.hpp"
#include "regression/glm/irls.hpp"
#include "regression/glm/row_loops.hpp"
#include "regression/glm/sandwich.hpp"

namespace qel::regression::glm {

struct IrlsData;

// Float64 columns into one zero-filled column-major n x k buffer (element (i, j) at i + j n),
// each column's chunks copied in order, values only, stopping at n rows.
std::vector<double> cols_to_vec(std::span<const frame::Float64View> columns, std::size_t n);

// The values of a Float64 column as n doubles: read in place when the column is one chunk of at
// least n values, else copied by cols_to_vec.
class ColumnValues {
 public:
  ColumnValues(const frame::Float64View& col, std::size_t n);
  explicit ColumnValues(const double* values) : view_(values) {}  // values kept elsewhere
  const double* data() const noexcept { return view_; }

 private:
  std::vector<double> owned_;
  const double* view_ = nullptr;
};

// The columns of fits of one domain, cast, checked and read once (the fit's steps on columns,
// weights, counted rows and finite values), with the per-row buffers every fit on them reuses.
// The domain is a mask over the rows of the frame, or a subset of its rows whose values are
// gathered here (the rows of one level of a grouping column: see prepare_level).
struct PreparedFit {
  frame::Column y_col, w_col, offset_col;
  std::vector<frame::Column> x_cols;
  std::optional<ColumnValues> y, w, offset;
  std::vector<ColumnValues> x;
  std::size_t n = 0, k = 0, n_obs = 0;
  std::size_t frame_n = 0;  // rows of the frame
  double w_scale = 1.0;
  bool values_checked = false;  // the counted rows' values are finite (checked by the first fit)
  RowBlocks blocks;
  DesignRows subset;  // a subset's rows in the frame and in the design; empty for the frame
  RowBuffer<std::uint8_t> in_domain, counted;
  // mu and eta sized only by the fits that keep them (see fit_prepared).
  RowBuffer<double> mu, eta, term;

  IrlsData data(Family family, Link link) const;
};

// Casts, missing values, weights, counted rows and the observation count, with their errors in
// that order (the finite values are the first fit's to check: see fit_prepared).
frame::Result<std::unique_ptr<PreparedFit>> prepare_fit(const GlmColumns& cols, const std::vector<bool>* mask);

// "GLM needs more observations than parameters: n_obs={}, k={}" when n_obs <= k.
frame::Status check_observations(std::size_t n_obs, std::size_t k);

// The casts, missing values and weights of prepare_fit, once for fits of several subsets of the
// frame's rows: no counted rows (prepare_subset counts those of each subset).
frame::Result<std::unique_ptr<PreparedFit>> prepare_frame(const GlmColumns& cols);

// The rows of the levels of a grouping column laid level by level, each level's in row order (a
// counting sort of the rows by level), with the values of a prepared frame and the design's codes,
// each column apart: values y, w, the offset if any, the predictors; codes the frame row, then
// the stratum and the unit as far as the design has them. A level's fit reads them in place.
struct LevelRows {
  std::vector<std::size_t> start;  // level l at places [start[l], start[l + 1])
  bool has_offset = false, has_strata = false, has_units = false;
  std::vector<RowBuffer<double>> values;
  std::vector<RowBuffer<std::uint32_t>> codes;
};

// The rows of levels 0 .. n_levels - 1 (codes[i] the level of row i; a code of n_levels or more,
// a missing value, belongs to none). Without a design (its error to be reported) no strata and
// units are gathered.
LevelRows gather_levels(const PreparedFit& frame, const FitDesign* design, std::span<const std::uint32_t> codes,
                        std::uint32_t n_levels);

// A fit of the rows of level l as the domain of a fit of the frame (`frame` and `levels` must
// outlive the result): its columns from the level's rows, the frame's weight normalisation, the
// level's counted rows and the observation count with its error. The fits on it give the bits of
// those of the frame with the level as their domain mask.
frame::Result<std::unique_ptr<PreparedFit>> prepare_level(const PreparedFit& frame, const LevelRows& levels,
                                                          std::size_t l);

// What a fit on prepared columns forms beside its coefficients, deviance and iterations.
struct FitOptions {
  // The sandwich covariance with X'WX's inverse, the dispersion, the design degrees of freedom
  // and the null deviance; without it those of GlmResult without variance.
  bool variance = true;
  // The sandwich's meat: without it the variance leaves vcov empty (for a caller that puts its
  // own in its place).
  bool meat = true;
  // The means of every row of the fit's last step kept in the prepared fit's mu (for a caller
  // that reads them).
  bool keep_means = false;
};

// The iterations and what `options` asks for on prepared columns; the first fit on them checks
// the counted rows' values for finiteness first (its error before any other of the fit).
frame::Result<GlmResult> fit_prepared(PreparedFit& prep, const GlmColumns& cols, Family family, Link link,
                                      const GlmSpec& spec, const estimation::CalibSweep* sweep,
                                      FitOptions options = {});

}  // namespace qel::regression::glm
