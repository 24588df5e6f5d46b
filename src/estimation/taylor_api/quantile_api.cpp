// Python entries of the quantiles and medians, and of the quantile rule at given probabilities.

#include <optional>
#include <string>
#include <vector>

#include "estimation/taylor/quantile_rule.hpp"
#include "estimation/taylor_api/args_api.hpp"
#include "estimation/taylor_api/quantile.hpp"
#include "estimation/taylor_api/taylor_api.hpp"

namespace qel::estimation::taylor_api {
namespace {

#define QEL_QUANTILE_DESIGN_PARAMS "strata_col", "psu_col", "ssu_col", "fpc_col", "fpc_ssu_col"
#define QEL_QUANTILE_CALIB_PARAMS                                                                   \
  "calib_kind", "calib_cells", "calib_aux", "calib_prev_wgt", "calib_pins_total", "calib_new_wgt"

constexpr const char* kQuantileParams[] = {"data", "value_col", "weight_col", "probs", QEL_QUANTILE_DESIGN_PARAMS,
                                           "by_col", "singleton_method", "quantile_method",
                                           QEL_QUANTILE_CALIB_PARAMS};
constexpr const char* kMedianParams[] = {"data", "value_col", "weight_col", QEL_QUANTILE_DESIGN_PARAMS,
                                         "by_col", "singleton_method", "quantile_method", QEL_QUANTILE_CALIB_PARAMS};
constexpr const char* kQuantileMultiParams[] = {"data", "value_cols", "weight_col", "probs", QEL_QUANTILE_DESIGN_PARAMS,
                                                "singleton_method", "quantile_method", QEL_QUANTILE_CALIB_PARAMS};
constexpr const char* kMedianMultiParams[] = {"data", "value_cols", "weight_col", QEL_QUANTILE_DESIGN_PARAMS,
                                              "singleton_method", "quantile_method", QEL_QUANTILE_CALIB_PARAMS};
constexpr const char* kAtParams[] = {"values_sorted", "cdf", "probs", "quantile_method"};
#undef QEL_QUANTILE_DESIGN_PARAMS
#undef QEL_QUANTILE_CALIB_PARAMS

constexpr py::Signature kQuantileSig{"taylor_quantile", kQuantileParams, 4};
constexpr py::Signature kMedianSig{"taylor_median", kMedianParams, 3};
constexpr py::Signature kQuantileMultiSig{"taylor_quantile_multi", kQuantileMultiParams, 4};
constexpr py::Signature kMedianMultiSig{"taylor_median_multi", kMedianMultiParams, 3};
constexpr py::Signature kAtSig{"weighted_quantile_at", kAtParams, 3};

// The converted arguments. The frame borrows Polars' buffers: it is destroyed where the call
// holds the interpreter lock.
struct Call {
  frame::Frame frame;
  std::string value_col;
  std::vector<std::string> value_cols;
  std::vector<double> probs{0.5};  // the median forms keep this
  DesignArgs design;
  std::optional<std::string> by_col;
  std::optional<std::string> quantile_method;
  CalibArgs calib;
};

bool convert(const py::Signature& sig, const std::vector<PyObject*>& a, bool multi, bool with_probs, Call& c) {
  ArgConverter conv(sig, a);
  conv.bind("data", py::to_frame, c.frame);
  if (multi) conv.bind("value_cols", py::to_text_list, c.value_cols);
  else conv.bind("value_col", py::to_text, c.value_col).bind("by_col", py::to_opt_text, c.by_col);
  if (with_probs) conv.bind("probs", py::to_float_list, c.probs);
  return conv.bind_design(c.design).bind_calib(c.calib).bind("quantile_method", py::to_opt_text, c.quantile_method).run();
}

taylor::QelQuantileMethod rule(const std::optional<std::string>& name) {
  return name ? taylor::quantile_method_from_str(*name) : taylor::QelQuantileMethod::Higher;
}

// Merge, sweep, rule; then the computation with the lock held.
PyObject* single(const py::Signature& sig, std::vector<PyObject*>& a, bool median) {
  Call c;
  if (!convert(sig, a, false, !median, c)) return nullptr;
  c.frame.merge_chunks_if_first_chunked();
  std::optional<CalibSweep> sweep = make_calib(c.frame, c.design.weight_col, c.calib);
  const taylor::QelQuantileMethod method = rule(c.quantile_method);
  auto r = compute_quantile(c.frame, c.value_col, c.design, c.by_col, std::move(sweep), c.probs, method);
  if (!r) return py::raise_runtime(r.error());
  if (median) drop_prob_column(*r);
  return py::frame_to_polars(std::move(*r));
}

// Merge, sweep, rule with the lock held; the computation and the frame assembly without it.
PyObject* multi(const py::Signature& sig, std::vector<PyObject*>& a, bool median) {
  Call c;
  if (!convert(sig, a, true, !median, c)) return nullptr;
  c.frame.merge_chunks_if_first_chunked();
  std::optional<CalibSweep> sweep = make_calib(c.frame, c.design.weight_col, c.calib);
  const taylor::QelQuantileMethod method = rule(c.quantile_method);
  std::optional<frame::Result<frame::Frame>> r;
  {
    py::GilRelease unlocked;
    r.emplace(compute_quantile_multi(c.frame, c.value_cols, c.design, std::move(sweep), c.probs, method));
  }
  if (!*r) return py::raise_runtime(r->error());
  if (median) drop_prob_column(**r);
  return py::frame_to_polars(std::move(**r));
}

bool to_f64_array(PyObject* o, const char* name, py::NpArray& out) {
  return py::to_ndarray(o, name, py::NpDType::Float64, 1, out);
}

}  // namespace

QEL_FASTCALL(taylor_quantile, kQuantileSig) { return single(kQuantileSig, a, false); }
QEL_FASTCALL(taylor_median, kMedianSig) { return single(kMedianSig, a, true); }
QEL_FASTCALL(taylor_quantile_multi, kQuantileMultiSig) { return multi(kQuantileMultiSig, a, false); }
QEL_FASTCALL(taylor_median_multi, kMedianMultiSig) { return multi(kMedianMultiSig, a, true); }

// The rule on the arrays as passed, with the lock held: nothing checks that the values are
// sorted or that the shares are non-decreasing and end at 1.
QEL_FASTCALL(weighted_quantile_at, kAtSig) {
  py::NpArray values, cdf;
  std::vector<double> probs;
  std::optional<std::string> method_name;
  ArgConverter conv(kAtSig, a);
  if (!conv.bind("values_sorted", to_f64_array, values)
           .bind("cdf", to_f64_array, cdf)
           .bind("probs", py::to_float_list, probs)
           .bind("quantile_method", py::to_opt_text, method_name)
           .run())
    return nullptr;
  if (!py::require_contiguous(values) || !py::require_contiguous(cdf)) return nullptr;
  if (values.size() != cdf.size())
    return py::raise(PyExc_ValueError, "values_sorted has " + std::to_string(values.size()) + " entries but cdf has " +
                                           std::to_string(cdf.size()));
  const taylor::QelQuantileMethod method = rule(method_name);
  std::vector<double> out;
  out.reserve(probs.size());
  for (double p : probs) out.push_back(taylor::weighted_quantile(values.f64_span(), cdf.f64_span(), method, p));
  return py::floats_to_list(out);
}

QEL_METHOD(taylor_quantile,
           "taylor_quantile(data, value_col, weight_col, probs, strata_col=None, psu_col=None, ssu_col=None, "
           "fpc_col=None, fpc_ssu_col=None, by_col=None, singleton_method=None, quantile_method=None, "
           "calib_kind=None, calib_cells=None, calib_aux=None, calib_prev_wgt=None, calib_pins_total=None, "
           "calib_new_wgt=None)\n--\n\n"
           "Woodruff quantiles for one variable: one row per probability (and per domain when `by_col` is "
           "set), with the probability in a `prob` column.");
QEL_METHOD(taylor_median,
           "taylor_median(data, value_col, weight_col, strata_col=None, psu_col=None, ssu_col=None, "
           "fpc_col=None, fpc_ssu_col=None, by_col=None, singleton_method=None, quantile_method=None, "
           "calib_kind=None, calib_cells=None, calib_aux=None, calib_prev_wgt=None, calib_pins_total=None, "
           "calib_new_wgt=None)\n--\n\n");
QEL_METHOD(taylor_quantile_multi,
           "taylor_quantile_multi(data, value_cols, weight_col, probs, strata_col=None, psu_col=None, "
           "ssu_col=None, fpc_col=None, fpc_ssu_col=None, singleton_method=None, quantile_method=None, "
           "calib_kind=None, calib_cells=None, calib_aux=None, calib_prev_wgt=None, calib_pins_total=None, "
           "calib_new_wgt=None)\n--\n\n"
           "Batched whole-sample quantiles over many variables, run in parallel; rows are ordered "
           "variable-major and then by probability, following the input order of both.");
QEL_METHOD(taylor_median_multi,
           "taylor_median_multi(data, value_cols, weight_col, strata_col=None, psu_col=None, ssu_col=None, "
           "fpc_col=None, fpc_ssu_col=None, singleton_method=None, quantile_method=None, calib_kind=None, "
           "calib_cells=None, calib_aux=None, calib_prev_wgt=None, calib_pins_total=None, "
           "calib_new_wgt=None)\n--\n\n"
           "Batched whole-sample median; returns one row per variable, in input order.");
QEL_METHOD(weighted_quantile_at,
           "weighted_quantile_at(values_sorted, cdf, probs, quantile_method=None)\n--\n\n"
           "Evaluate the weighted quantile rule at arbitrary probabilities, given a pre-sorted variable "
           "and its normalised weighted CDF.\n\n"
           "Exposed so that the Python side can invert the CDF for Woodruff confidence limits with the "
           "same interpolation rule as the point estimate, keeping the rule in one place so that the two "
           "cannot drift apart.");

}  // namespace qel::estimation::taylor_api
