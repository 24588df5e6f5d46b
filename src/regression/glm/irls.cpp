#include "regression/glm/irls.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include "parallel/parallel.hpp"
#include "regression/glm/crossprod.hpp"
#include "regression/glm/irls_rows.hpp"
#include "regression/glm/irls_step.hpp"
#include "regression/glm/null_deviance.hpp"
#include "regression/glm/prepared_fit.hpp"
#include "regression/glm/rank_check.hpp"
#include "regression/glm/row_loops.hpp"
#include "regression/glm/sandwich.hpp"
#include "text/format.hpp"

namespace qel::regression::glm {
namespace {

using linalg::Matrix;
using linalg::Vector;

frame::Error compute_error(std::string message) { return frame::Error::compute(std::move(message)); }

std::string quoted(std::string_view name) { return "'" + std::string(name) + "'"; }


// The first non-finite value among the counted rows, each range of rows searched in parallel.
std::optional<NonFinite> first_non_finite(const IrlsData& d, std::span<const std::uint8_t> counted) {
  const std::size_t n_tasks = (d.n + kTaskRows - 1) / kTaskRows;
  std::vector<std::optional<NonFinite>> found(n_tasks);
  parallel::for_fixed_blocks(d.n, kTaskRows, [&](std::size_t t, std::size_t lo, std::size_t hi) {
    found[t] = first_non_finite_in(d, counted.data(), lo, hi);
  });
  for (const auto& f : found)
    if (f) return f;
  return std::nullopt;
}

frame::Error non_finite_error(const GlmColumns& cols, const IrlsData& d, const NonFinite& bad) {
  const std::string row = std::to_string(d.frame_row(bad.row));
  if (bad.what == 0)
    return compute_error("GLM response column " + quoted(cols.y->name()) + " contains a non-finite value at row " +
                         row);
  if (bad.what == 1) return compute_error("GLM offset contains a non-finite value at row " + row);
  return compute_error("GLM predictor column " + quoted(cols.x[bad.what - 2]->name()) +
                       " contains a non-finite value at row " + row);
}

Matrix row_major_matrix(const std::vector<double>& v, std::size_t k) {
  Matrix m(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(k));
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < k; ++j) m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = v[i * k + j];
  return m;
}

std::vector<double> to_row_major(const Matrix& m) {
  const auto r = static_cast<std::size_t>(m.rows()), c = static_cast<std::size_t>(m.cols());
  std::vector<double> out(r * c);
  for (std::size_t i = 0; i < r; ++i)
    for (std::size_t j = 0; j < c; ++j) out[i * c + j] = m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
  return out;
}

// The score factor of every row at the final fit into r (with_scores): r_i = g'(eta_i) w_i (y_i -
// mu_i) / V(mu_i), 0 where w_i <= 0 or W_i <= 0 (rows outside the domain have W_i = 0; eta is
// read only by the links whose g' reads it, and may be empty for the others); and the Pearson
// statistic, the sum over counted rows in row order of w (y - mu)^2 / V(mu); V floored as the
// working values floor it (working_variance). With `mu` empty (a fit that kept no means) each
// task rebuilds the means of its rows at the final coefficients `beta`, as the fit's last pass
// formed them.
double score_factors_and_pearson(const IrlsData& d, std::span<const std::uint8_t> counted, bool with_scores,
                                 std::span<const double> eta, std::span<const double> mu,
                                 std::span<const double> beta, std::span<double> r) {
  if (d.n == 0) return 0.0;
  double p = 0.0;
  const bool rebuild = mu.empty();
  // A task's Pearson terms, then (rebuilding) its means and their linear predictor.
  const std::size_t task = std::min(d.n, kTaskRows);
  BlockBuffers pool((rebuild ? 3 : 1) * task);
  std::vector<double*> of((d.n + kTaskRows - 1) / kTaskRows, nullptr);
  with_row_model(d, [&]<int FT, int LT>(ModelTags<FT, LT>) {
    parallel::for_fixed_blocks_consumed_in_order(
        d.n, kTaskRows,
        [&](std::size_t t, std::size_t lo, std::size_t hi) {
          const RowModel<FT, LT> model(d);  // a local of the row loop (see RowModel)
          const Family& family = model.family;
          const bool in_units = means_in_units(family, model.link);
          double* pearson = pool.take();
          of[t] = pearson;
          const double* m = mu.data() + lo;
          if (rebuild) {
            means_of_rows(d, beta, lo, hi, pearson + 2 * task, pearson + task);
            m = pearson + task;
          }
          for (std::size_t i = lo; i < hi; ++i) {
            const double mu_i = m[i - lo];
            const double eta_i = eta.empty() ? 0.0 : eta[i];
            if (with_scores) {
              double z = 0.0, wk = 0.0;
              working_values(d, family, model.link, i, eta_i, mu_i, z, wk);
              const double wi = d.weight(i);
              if (wi <= 0.0 || wk <= 0.0) {
                r[i] = 0.0;
              } else {
                const double g = model.link.mu_eta(eta_i, mu_i);
                r[i] = g * (wi * (d.y[i] - mu_i)) / working_variance(family, in_units, mu_i);
              }
            }
            if (!counted[i]) continue;
            const double e = d.y[i] - mu_i;
            pearson[i - lo] = d.weight(i) * (e * e) / working_variance(family, in_units, mu_i);
          }
        },
        [&](std::size_t t, std::size_t lo, std::size_t hi) {
          // The running sum in a local over the task's rows (see fold_rows_through).
          const double* pearson = of[t];
          double s = p;
          for (std::size_t i = lo; i < hi; ++i)
            if (counted[i]) s += pearson[i - lo];
          p = s;
          pool.give(of[t]);
        });
  });
  return p;
}

// What the iterations form beside the fit.
struct IterationNeeds {
  bool final_eqs = false;     // X'WX at the final mu and eta, for the sandwich
  bool check_values = false;  // the counted rows' values checked for finiteness in the starting
                              // pass, its error the fit's first
};

struct Iterations {
  std::vector<double> beta;
  double deviance = 0.0;
  std::uint64_t count = 0;
  bool converged = false;
  Matrix xtwx;  // X'WX at the final mu and eta (when asked for)
};

// Starting values, then IRLS steps until convergence (from the second step on, on the
// deviance or the coefficients, see coef_tol) or max_iter steps. A step's new fit, its sequential deviance sum
// and the next step's normal equations (also those of the sandwich when the fit stops there)
// are one pass over the rows.
frame::Result<Iterations> iterate(const IrlsData& d, const GlmColumns& cols, std::span<const std::uint8_t> counted,
                                  const GlmSpec& spec, IterationNeeds needs, std::span<double> eta,
                                  std::span<double> mu, std::span<double> term) {
  const bool final_eqs = needs.final_eqs;
  bool check = needs.check_values;
  const std::span<const frame::Column* const> predictors = cols.x;
  const std::size_t n = d.n, k = d.k;
  Iterations it;
  it.beta.assign(k, 0.0);
  Matrix xtwx, next_xtwx;
  Vector xtwz, next_xtwz;
  // The starting values, and in the same pass the first normal equations unless no step is
  // taken and no sandwich asked for.
  const bool have_eqs = (spec.max_iter > 0 || final_eqs) && k > 0;
  // A subset's blocks are runs of a few rows: its values are checked in a pass of their own.
  if (check && (!have_eqs || d.blocks->subset())) {
    if (const auto bad = first_non_finite(d, counted)) return frame::fail(non_finite_error(cols, d, *bad));
    check = false;
  }
  if (have_eqs) {
    const std::optional<NonFinite> bad = start_and_normal_eqs(d, check ? counted.data() : nullptr, eta, mu, xtwx, xtwz);
    if (bad) return frame::fail(non_finite_error(cols, d, *bad));
  } else {
    for_rows(n, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) starting_values(d, d.family, d.link, i, eta[i], mu[i]);
    });
  }
  // The working weights of the Gaussian family with the identity link are the weights
  // themselves, whatever the fit: its X'WX is formed once (the working response still changes).
  const bool fixed_xtwx = d.family.tag == Family::Gaussian && d.link.tag == Link::Identity;
  double dev_prev = 0.0;
  while (it.count < spec.max_iter) {
    if (it.count == 0) QEL_TRY(check_rank(xtwx, predictors));
    const Matrix sol = solve_linear_system(xtwx, xtwz);
    std::vector<double> next(k);
    for (std::size_t j = 0; j < k; ++j) next[j] = sol(static_cast<Eigen::Index>(j), 0);
    double delta = 0.0, size = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      const double diff = std::fabs(next[j] - it.beta[j]);
      if (diff > delta) delta = diff;
      if (std::fabs(next[j]) > size) size = std::fabs(next[j]);
    }
    // The coefficients' change is measured against tol, or against tol times the largest
    // coefficient where all are below 1: coefficients that are small only by the units of the
    // response (an inverse link over means of 1e9, 1/mu^2 over means of 1e5) change by less than
    // tol at the second step, however far they still are from the fixed point.
    const double coef_tol = size < 1.0 ? spec.tol * size : spec.tol;
    ++it.count;
    const bool by_coef = it.count >= 2 && delta < coef_tol;
    const bool last = it.count == spec.max_iter;
    // The next normal equations are needed unless the fit stops here without a sandwich: then
    // they are formed in the same pass as the new fit.
    const bool want_next = final_eqs || (!by_coef && !last);
    if (want_next) {
      if (fixed_xtwx) {
        it.deviance = update_fit_and_xtwz(d, next, counted, eta, mu, next_xtwz);
      } else {
        it.deviance = update_fit_and_normal_eqs(d, next, counted, eta, mu, next_xtwx, next_xtwz);
        std::swap(xtwx, next_xtwx);
      }
      std::swap(xtwz, next_xtwz);
    } else {
      update_fit(d, next, counted, eta, mu, term);
      it.deviance = sum_in_order(term);
    }
    it.beta = std::move(next);
    if (it.count >= 2 &&
        (std::fabs(dev_prev - it.deviance) / (std::fabs(it.deviance) + 0.1) < spec.tol || by_coef)) {
      it.converged = true;
      break;
    }
    if (last) break;
    dev_prev = it.deviance;
  }
  for (const double b : it.beta)
    if (!std::isfinite(b))
      return frame::fail(
          compute_error("GLM did not produce finite coefficients (degenerate or non-convergent fit)"));
  if (final_eqs) it.xtwx = std::move(xtwx);
  return it;
}

// The meat of the sandwich from the score factors r: the design covariance of the totals of
// r_i x_i, calibrated column by column when a sweep is given.
// A subset's scores are those of its rows, the frame's other rows scoring 0; the sweep
// calibrates the scores of every row of the frame.
std::vector<double> meat_of(const IrlsData& d, std::span<const double> r, const FitDesign& design,
                            const DesignRows& subset, const estimation::CalibSweep* sweep) {
  const std::size_t n = d.n, k = d.k;
  if (!sweep) return design_vcov_of_subset(ScoreColumns{d.x, r.data()}, design, subset);
  const std::size_t nf = design.n;
  std::vector<double> z(nf * k);
  for_rows(n, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t j = 0; j < k; ++j)
      for (std::size_t i = lo; i < hi; ++i) z[d.frame_row(i) + j * nf] = r[i] == 0.0 ? 0.0 : r[i] * d.x[j][i];
  });
  for (std::size_t j = 0; j < k; ++j) sweep->apply(std::span<double>(z.data() + j * nf, nf));
  return design_vcov_of_totals(ScoreColumns{column_pointers(z, nf, k), nullptr}, design);
}

}  // namespace

std::optional<NonFinite> first_non_finite_in(const IrlsData& d, const std::uint8_t* counted, std::size_t lo,
                                             std::size_t hi) {
  // An infinity or a NaN has all exponent bits set: the exponent field plus one in its lowest
  // bit then carries into the sign bit, and only then (integer operations the compiler can do
  // several values at a time).
  std::uint64_t any = 0;
  const auto scan = [&](const double* c) {
    constexpr std::uint64_t kExponent = 0x7ff0000000000000ull, kLowest = 0x0010000000000000ull;
    for (std::size_t i = lo; i < hi; ++i) any |= (std::bit_cast<std::uint64_t>(c[i]) & kExponent) + kLowest;
  };
  scan(d.y);
  if (d.offset) scan(d.offset);
  for (std::size_t j = 0; j < d.k; ++j) scan(d.x[j]);
  if ((any >> 63) == 0) return std::nullopt;
  for (std::size_t i = lo; i < hi; ++i) {
    if (!counted[i]) continue;
    if (!std::isfinite(d.y[i])) return NonFinite{i, 0};
    if (d.offset && !std::isfinite(d.offset[i])) return NonFinite{i, 1};
    for (std::size_t j = 0; j < d.k; ++j)
      if (!std::isfinite(d.x[j][i])) return NonFinite{i, 2 + j};
  }
  return std::nullopt;
}

frame::Result<FitDesign> fit_design_of(const GlmColumns& cols, std::size_t n) {
  return build_fit_design(cols.strata, cols.psu, cols.fpc, n);
}

frame::Result<Family> parse_family(const GlmSpec& spec) {
  const auto tag = Family::tag_of(lowercase_word(spec.family));
  if (!tag) return frame::fail(compute_error("Unsupported family: " + spec.family));
  Family family{*tag};
  if (*tag == Family::NegativeBinomial) {
    const double theta = spec.theta.value_or(std::numeric_limits<double>::quiet_NaN());
    if (!(std::isfinite(theta) && theta > 0.0))
      return frame::fail(
          compute_error("negative binomial theta must be finite and positive, got " + text::format_float(theta)));
    family.theta = theta;
  }
  return family;
}

frame::Result<GlmResult> fit_prepared(PreparedFit& p, const GlmColumns& cols, Family family, Link link,
                                      const GlmSpec& spec, const estimation::CalibSweep* sweep, FitOptions options) {
  const bool compute_variance = options.variance, coef_sandwich = options.meat;
  const std::size_t n = p.n, k = p.k;
  const IrlsData d = p.data(family, link);
  // eta of every row where the fit reads it after the pass that forms it: the links whose g'
  // reads eta, and the starting values where no step follows (no predictors, no iterations).
  const bool every_eta = link.mu_eta_reads_eta() || k == 0 || spec.max_iter == 0;
  if (every_eta && p.eta.size() != n) p.eta = RowBuffer<double>(n);
  std::span<double> eta = every_eta ? std::span<double>(p.eta) : std::span<double>{};
  // mu of every row where a caller reads it or where no step follows the starting values; else
  // each pass's means stay in its blocks, and the score pass rebuilds those of the final fit.
  const bool every_mu = options.keep_means || k == 0 || spec.max_iter == 0;
  if (every_mu && p.mu.size() != n) p.mu = RowBuffer<double>(n);
  std::span<double> mu = every_mu ? std::span<double>(p.mu) : std::span<double>{};
  std::span<double> term = p.term;
  std::span<const std::uint8_t> counted = p.counted;

  // 6.-8. The iterations, with the design of all rows built beside them (its error is reported
  // in its turn, after those of the fit), and beside them what does not depend on the fit: the
  // null deviance and the design degrees of freedom.
  std::optional<frame::Result<FitDesign>> built;
  std::optional<frame::Result<Iterations>> iter;
  GlmResult res;
  // The iterations go first: the calling thread starts them at once, where the other side's
  // parallel loops would otherwise take the workers before one of them picks the iterations up.
  parallel::fork_join(
      [&] {
        const IterationNeeds needs{.final_eqs = compute_variance, .check_values = !p.values_checked};
        iter.emplace(iterate(d, cols, counted, spec, needs, eta, mu, term));
      },
      [&] {
        if (!compute_variance) return;
        parallel::fork_join(
            [&] {
              if (cols.design == nullptr) built.emplace(fit_design_of(cols, p.frame_n));
              const frame::Result<FitDesign>& dz = cols.design ? *cols.design : *built;
              if (dz) res.design_df = design_df(*dz, counted, p.subset);
            },
            [&] {
              res.null_deviance = cols.offset ? null_deviance_with_offset(d, counted, spec.tol, spec.max_iter)
                                              : null_deviance_plain(d);
            });
      });
  if (!*iter) return frame::fail(std::move(*iter).error());
  p.values_checked = true;
  const frame::Result<FitDesign>* design = cols.design ? cols.design : built ? &*built : nullptr;
  Iterations& it = **iter;
  res.coef = it.beta;
  res.deviance = it.deviance;
  res.n_obs = p.n_obs;
  res.iterations = it.count > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(it.count);
  res.converged = it.converged;
  if (!compute_variance) return res;
  if (!*design) return frame::fail(design->error());

  // 10. The sandwich at the final mu and eta: A^-1 M A^-1, M the design covariance of the
  // totals of the score vectors r_i x_i (calibrated when a sweep is given); beside it the
  // Pearson statistic, whose terms share the pass of the score factors.
  std::optional<frame::Result<Matrix>> a_inv;
  Matrix meat;
  double pearson = 0.0;
  parallel::fork_join(
      [&] {
        pearson = score_factors_and_pearson(d, counted, coef_sandwich, eta, mu, it.beta, term);
        if (coef_sandwich) meat = row_major_matrix(meat_of(d, term, **design, p.subset, sweep), k);
      },
      [&] { a_inv.emplace(invert_matrix(it.xtwx)); });
  if (!*a_inv) return frame::fail(std::move(*a_inv).error());
  res.xtwx_inv = to_row_major(**a_inv);
  if (coef_sandwich) {
    const Matrix left = **a_inv * meat;
    const Matrix vcov = left * **a_inv;
    res.vcov = to_row_major(vcov);
  }
  res.dispersion = pearson / static_cast<double>(p.n_obs - k);
  return res;
}

frame::Result<GlmResult> fit_glm_domain(const GlmColumns& cols, const GlmSpec& spec, const std::vector<bool>* mask,
                                        const estimation::CalibSweep* sweep) {
  QEL_ASSIGN_OR_RETURN(const Family family, parse_family(spec));
  QEL_ASSIGN_OR_RETURN(const Link link, Link::from_str(spec.link));
  QEL_ASSIGN_OR_RETURN(const std::unique_ptr<PreparedFit> prep, prepare_fit(cols, mask));
  return fit_prepared(*prep, cols, family, link, spec, sweep);
}

}  // namespace qel::regression::glm

