// Generalized linear models of one domain of a frame by iteratively reweighted least squares,
// with the design-based sandwich covariance of the coefficients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "estimation/calib_sweep.hpp"
#include "frame/column.hpp"
#include "frame/error.hpp"
#include "linalg/matrix.hpp"
#include "regression/glm/crossprod.hpp"
#include "regression/glm/family.hpp"
#include "regression/glm/row_loops.hpp"
#include "regression/glm/sandwich.hpp"

namespace qel::regression::glm {

// The result of one fit. Without variance: vcov and xtwx_inv empty, dispersion and design_df
// 1.0, null_deviance 0.0. theta and theta_se are filled by the negative binomial only.
struct GlmResult {
  std::optional<double> theta;
  std::optional<double> theta_se;
  std::vector<double> coef;      // k coefficients, in predictor order
  std::vector<double> vcov;      // k x k sandwich covariance, row-major
  std::vector<double> xtwx_inv;  // k x k inverse of the final X'WX, unscaled, row-major
  double dispersion = 1.0;       // Pearson statistic / (n_obs - k)
  double design_df = 1.0;
  double deviance = 0.0;
  double null_deviance = 0.0;
  std::size_t n_obs = 0;  // counted rows: in the domain with normalised weight > 0
  std::uint32_t iterations = 0;
  bool converged = false;
};

// The columns of a fit, all of one frame (n rows, n the response's length). The model is exactly
// the predictor columns: no intercept is added.
struct GlmColumns {
  const frame::Column* y = nullptr;
  std::vector<const frame::Column*> x;
  const frame::Column* w = nullptr;
  const frame::Column* strata = nullptr;
  const frame::Column* psu = nullptr;
  const frame::Column* fpc = nullptr;
  const frame::Column* offset = nullptr;
  // The design of all rows (from strata, psu and fpc) when a caller has built it for several
  // fits; its error is reported in its turn. Null: the fit builds it.
  const frame::Result<FitDesign>* design = nullptr;
};

// The design of the columns' strata, PSU and FPC, or its error.
frame::Result<FitDesign> fit_design_of(const GlmColumns& cols, std::size_t n);

// The model and the iteration controls.
struct GlmSpec {
  std::string family;  // a family word in any letter case
  std::string link;
  std::optional<double> theta;  // the negative binomial's theta
  double tol = 1e-8;
  std::uint64_t max_iter = 100;
};

// The fit of the rows in the domain (every row without a mask). Rows outside it keep their
// strata and PSUs in the design but add nothing to the fit. Errors are compute errors (the
// column engine's own for casts), in the order: family, theta, link, casts, nulls, offset, the
// observation count, non-finite values, rank, non-finite coefficients, design, inversion.
frame::Result<GlmResult> fit_glm_domain(const GlmColumns& cols, const GlmSpec& spec, const std::vector<bool>* mask,
                                        const estimation::CalibSweep* sweep, bool compute_variance);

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

// The per-row inputs of an IRLS step. The normalised weight of row i is w[i] * w_scale (the
// factor is 1 where the weights are not normalised); `in_domain` is null without a domain mask.
// The rows are those of a frame, or a subset of them (see RowBlocks), whose row i is row
// frame_rows[i] of the frame.
struct IrlsData {
  Family family;
  Link link;
  std::size_t n = 0, k = 0;
  const double* y = nullptr;
  std::vector<const double*> x;  // k columns
  const double* w = nullptr;
  double w_scale = 1.0;
  const double* offset = nullptr;  // null: no offset
  const std::uint8_t* in_domain = nullptr;
  const RowBlocks* blocks = nullptr;           // the blocks and chunks of the sums over the rows
  const std::uint32_t* frame_rows = nullptr;  // null: the rows of the frame itself

  std::size_t frame_row(std::size_t i) const { return frame_rows ? frame_rows[i] : i; }

  double weight(std::size_t i) const { return w[i] * w_scale; }
  double off(std::size_t i) const { return offset ? offset[i] : 0.0; }
  bool domain(std::size_t i) const { return in_domain == nullptr || in_domain[i] != 0; }
};

// The family and link of a fit as a per-row loop sees them. With FT and LT >= 0 (a tag of each)
// the tags are constants wherever the model is a local of the loop's own function, so that the
// switches of the per-row functions leave the loop (GCC -O2 does not unswitch loops); -1 reads
// the fit's tag.
template <int FT, int LT>
struct RowModel {
  Family family;
  Link link;
  explicit RowModel(const IrlsData& d)
      : family{FT >= 0 ? static_cast<Family::Tag>(FT) : d.family.tag, d.family.theta},
        link{LT >= 0 ? static_cast<Link::Tag>(LT) : d.link.tag} {}
};

// The tags of a RowModel as a type, handed to the body of with_row_model.
template <int FT, int LT>
struct ModelTags {
  static constexpr int family = FT, link = LT;
};

// body(ModelTags<FT, LT>{}): the fit's own tags for the pairs fitted most (each family with its
// usual link), -1 and -1 for any other pair.
template <class Body>
decltype(auto) with_row_model(const IrlsData& d, Body&& body) {
  using F = Family;
  using L = Link;
  const F::Tag f = d.family.tag;
  const L::Tag l = d.link.tag;
  if (f == F::Binomial && l == L::Logit) return body(ModelTags<F::Binomial, L::Logit>{});
  if (f == F::Poisson && l == L::Log) return body(ModelTags<F::Poisson, L::Log>{});
  if (f == F::NegativeBinomial && l == L::Log) return body(ModelTags<F::NegativeBinomial, L::Log>{});
  if (f == F::Gaussian && l == L::Identity) return body(ModelTags<F::Gaussian, L::Identity>{});
  return body(ModelTags<-1, -1>{});
}

// The floors of the working values. Probabilities (the binomial's means, and the means of every
// family under the logit, probit, cauchit and cloglog links) and counts (the Poisson and negative
// binomial means) have a scale of their own, and their floors sit at its edge (V at 1e-12, |g'| at
// 1e-12 in z, W below 1e-18 cut), beside the floor 1e-10 of the means. The Gaussian, Gamma and
// inverse Gaussian responses carry units, and so do their means under the other links: in other
// units c y, V takes the factor c^p (p = 0, 2, 3) and g' and W powers of c set by the link, so
// that a floor of fixed size would decide such a fit by the units (Gamma means below 1e-6 have V =
// mu^2 below 1e-12; inverse Gaussian identity-link means above 1e6 have W = w / mu^3 below
// 1e-18). There V is floored only where it is not > 0 and g' only where it is 0, and W is not cut,
// so that the fit of c y is the fit of y in other units; the means themselves, their starting
// values and the deviances take the in_units forms of the family and link functions, which bound
// no mean of a size a double holds.

// Whether the means of a fit carry the units of its response (above).
[[gnu::always_inline]] inline bool means_in_units(const Family& family, const Link& link) {
  return family.has_units() && !link.to_probability();
}

// The variance the working values divide by: V floored at 1e-12 (a NaN V gives 1e-12); for means
// in units, only a V that is not > 0 is.
[[gnu::always_inline]] inline double working_variance(const Family& family, bool in_units, double mu) {
  const double v = family.variance(mu);
  if (in_units) return v > 0.0 ? v : 1e-12;
  return floor_at(v, 1e-12);
}

// The g' that z divides by: 1e-12 where |g'| < 1e-12; for means in units, only where g' is 0.
[[gnu::always_inline]] inline double working_divisor(bool in_units, double g) {
  const bool floored = in_units ? g == 0.0 : std::fabs(g) < 1e-12;
  return floored ? 1e-12 : g;
}

// The linear predictor that z starts from: that of the mean the row has (Link::eta_of_mean), so
// that a step which overshoots past a log link's clamp at 30 (for means in units, at the log of
// the largest double) is pulled back from there. From eta itself z would lie as far above 30 as
// eta does, the mean and the deviance would stay at e^30, and the fit would stop at the overshoot
// (a negative binomial at theta 0.05 of counts near 100: converged at an intercept of 175 where
// the fixed point is 4.9). Below the clamp at -30, where means go to 0 over finite steps (a cell
// of zero counts), and for the binomial, whose log-link means above 1 lie outside its range, z
// starts from eta.
[[gnu::always_inline]] inline double working_eta(const Family& family, const Link& link, double eta) {
  return family.tag == Family::Binomial ? eta : link.eta_of_mean(eta, means_in_units(family, link));
}

// The working response and weight of row i at (eta, mu): z = (eta - o) + (y - mu) / g', W = w g'^2 /
// V (eta as working_eta gives it, V and the g' of z as working_variance and working_divisor give
// them; W below 1e-18 set to 0 but for means in units); both 0 outside the domain and where w <= 0.
// `family` and `link` are the fit's (see RowModel).
[[gnu::always_inline]] inline void working_values(const IrlsData& d, const Family& family, const Link& link,
                                                  std::size_t i, double eta, double mu, double& z, double& wk) {
  const double wi = d.weight(i);
  if (!d.domain(i) || wi <= 0.0) {
    z = 0.0;
    wk = 0.0;
    return;
  }
  const bool in_units = means_in_units(family, link);
  const double v = working_variance(family, in_units, mu);
  const double g = link.mu_eta(eta, mu);
  const double gf = working_divisor(in_units, g);
  z = (working_eta(family, link, eta) - d.off(i)) + (d.y[i] - mu) / gf;
  double w = wi * (g * g) / v;
  if (w < 1e-18 && !in_units) w = 0.0;
  wk = w;
}

// A non-finite value of a counted row: its row and column (0 response, 1 offset, 2 + j
// predictor j).
struct NonFinite {
  std::size_t row = 0;
  std::size_t what = 0;
};

// The first non-finite value among the counted rows of [lo, hi) in row order (within a row: the
// response, the offset, the predictors), or none; a look without branches over the columns
// first, the search only where it finds one (in any row).
std::optional<NonFinite> first_non_finite_in(const IrlsData& d, const std::uint8_t* counted, std::size_t lo,
                                             std::size_t hi);

// The starting mean of row i: mu_0(y, w), y read as 0.5 outside the domain of a masked fit.
// `family` and `link` are the fit's (see RowModel).
[[gnu::always_inline]] inline double starting_mean(const IrlsData& d, const Family& family, const Link& link,
                                                   bool has_mask, std::size_t i) {
  const double yi = has_mask && !d.domain(i) ? 0.5 : d.y[i];
  return family.initial_mu(yi, d.weight(i), means_in_units(family, link));
}

// The starting mean and linear predictor of row i: mu_0 (see starting_mean) and g(mu_0).
// `family` and `link` are the fit's (see RowModel).
[[gnu::always_inline]] inline void starting_values(const IrlsData& d, const Family& family, const Link& link,
                                                   bool has_mask, std::size_t i, double& eta, double& mu) {
  mu = starting_mean(d, family, link, has_mask, i);
  eta = link.link(mu, means_in_units(family, link));
}

// The family a `GlmSpec` asks for: its word (any letter case), and for the negative binomial a theta that
// is finite and > 0: "Unsupported family: {}", "negative binomial theta must be finite and
// positive, got {}".
frame::Result<Family> parse_family(const GlmSpec& spec);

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
  bool has_mask = false;
  bool values_checked = false;  // the counted rows' values are finite (checked by the first fit)
  RowBlocks blocks;
  DesignRows subset;  // a subset's rows in the frame and in the design; empty for the frame
  RowBuffer<std::uint8_t> in_domain, counted;
  // mu and eta sized only by the fits that keep them (see fit_prepared).
  RowBuffer<double> mu, eta, term;
  bool keep_means = false;  // every fit keeps the means of every row in mu (for a caller that reads them)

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

// The iterations and, with compute_variance, the sandwich, on prepared columns; the first fit on
// them checks the counted rows' values for finiteness first (its error before any other of the
// fit). Without coef_sandwich the variance leaves vcov empty (for a caller that puts its own in
// its place).
frame::Result<GlmResult> fit_prepared(PreparedFit& prep, const GlmColumns& cols, Family family, Link link,
                                      const GlmSpec& spec, const estimation::CalibSweep* sweep, bool compute_variance,
                                      bool coef_sandwich = true);

// The starting values of every row (eta and mu each kept only when its span is not empty), then the normal
// equations of an IRLS step at them: X'WX
// (full symmetric k x k, k > 0) and X'Wz (k), from the working values of every row (rows of W =
// 0 skipped in both sums), in one pass over the rows. X'WX is summed as
// accumulate_weighted_crossprod orders it, X'Wz in blocks of 256 rows (each in row order, the
// block sums added in order). With `check` (the counted flags), `bad` is set to the first
// non-finite value of a counted row, if any (the equations are then of no use).
void start_and_normal_eqs(const IrlsData& d, bool has_mask, const std::uint8_t* check, std::span<double> eta,
                          std::span<double> mu, linalg::Matrix& xtwx, linalg::Vector& xtwz,
                          std::optional<NonFinite>& bad);

// eta = offset + X beta (terms of a zero coefficient skipped) and mu = g^-1(eta), every row, each
// kept only when its span is not empty; and
// the deviance term w d(y, mu) of every counted row into `term` (0 elsewhere).
void update_fit(const IrlsData& d, std::span<const double> beta, std::span<const std::uint8_t> counted,
                std::span<double> eta, std::span<double> mu, std::span<double> term);

// update_fit, then the normal equations (as start_and_normal_eqs forms them; without with_xtwx
// only X'Wz, `xtwx` left as it is) at the new eta and mu, in one pass over the rows by
// the chunks of the cross-products; returns the deviance, the terms summed over the rows in
// order. mu is written for every row where `mu` is not empty, eta only where the link's mu_eta
// reads it (`eta` then holds every row), the deviance terms nowhere (they are summed from the
// chunk that forms them).
double update_fit_and_normal_eqs(const IrlsData& d, std::span<const double> beta, std::span<const std::uint8_t> counted,
                                 std::span<double> eta, std::span<double> mu, linalg::Matrix& xtwx,
                                 linalg::Vector& xtwz, bool with_xtwx = true);

// eta and mu of the rows [lo, hi) at beta, row i at [i - lo], as update_fit forms them: the
// same bits, for a pass that rebuilds the means where a fit did not keep them.
void means_of_rows(const IrlsData& d, std::span<const double> beta, std::size_t lo, std::size_t hi, double* eta,
                   double* mu);

// The start of the intercept-only model with the offset: alpha0 = g(mu0) - obar, with ybar and obar
// the weighted means of y and the offset over the counted rows and mu0 = ybar, moved by the
// family's starting mean (at the weight of all counted rows) where ybar lies on or beyond the
// edge of the family's means; 0 when alpha0 is not finite. Newton's steps for the intercept
// alone overshoot from a start far below it (from 0 with a log link and means above e^3.4 the
// first step passes the clamp of eta at 30, where the search stops). This start is the root
// itself for the Gaussian family with the identity link and for an offset of zeros, and lies
// above the root of the Poisson family's log link (g(ybar) - obar >= log(sum w y / sum w e^o)),
// from where its steps come down without overshooting.
double null_intercept_start(const IrlsData& d, std::span<const std::uint8_t> counted);

// The deviance of the intercept-only model with the offset, fitted by its own IRLS on the
// counted rows (Kahan sums) from null_intercept_start; when that search ends unconverged, the
// smaller of its deviance and that of the same search from 0. 0.0 when max_iter is 0 or there
// are no rows, and when no finite deviance is met.
double null_deviance_with_offset(const IrlsData& d, std::span<const std::uint8_t> counted, double tol,
                                 std::uint64_t max_iter);

}  // namespace qel::regression::glm
