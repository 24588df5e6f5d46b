// Python entries of the quantiles and medians, and of the quantile rule at given probabilities.

#include <optional>
#include <string>
#include <vector>

#include "estimation/taylor/quantile_rule.hpp"
#include "estimation/taylor_api/taylor_api.hpp"
#include "estimation/taylor_calls/quantile.hpp"
#include "python/args.hpp"

namespace qel::estimation::taylor_api {

using namespace taylor_calls;
namespace {

// Only the quantile forms and weighted_quantile_at take probs; the median forms omit it from their
// signatures.
constexpr py::Param kProbs = py::required("probs");
constexpr py::Param kQuantileMethod = py::optional("quantile_method");

constexpr auto kQuantileParams =
    py::params(py::kData, py::required_column("value_col"), py::kWeightCol, kProbs, py::kDesignCols, py::kByCol,
               py::kSingletonMethod, kQuantileMethod, py::kCalibParams);
constexpr auto kMedianParams = py::params(py::kData, py::required_column("value_col"), py::kWeightCol,
                                          py::kDesignCols, py::kByCol, py::kSingletonMethod, kQuantileMethod,
                                          py::kCalibParams);
constexpr auto kQuantileMultiParams =
    py::params(py::kData, py::required_column("value_cols"), py::kWeightCol, kProbs, py::kDesignCols,
               py::kSingletonMethod, kQuantileMethod, py::kCalibParams);
constexpr auto kMedianMultiParams = py::params(py::kData, py::required_column("value_cols"), py::kWeightCol,
                                               py::kDesignCols, py::kSingletonMethod, kQuantileMethod,
                                               py::kCalibParams);
// This spec takes no frame or design: only the sorted values, their cumulative shares, the
// probabilities and the rule name.
constexpr auto kAtParams =
    py::params(py::required("values_sorted"), py::required("cdf"), kProbs, kQuantileMethod);

constexpr py::FunctionSpec kQuantileSpec{
    "taylor_quantile", kQuantileParams,
    "Woodruff quantiles for one variable: one row per probability (and per domain when `by_col` is set), with "
    "the probability in a `prob` column."};
constexpr py::FunctionSpec kMedianSpec{"taylor_median", kMedianParams};
constexpr py::FunctionSpec kQuantileMultiSpec{
    "taylor_quantile_multi", kQuantileMultiParams,
    "Batched whole-sample quantiles over many variables, run in parallel; rows are ordered variable-major and "
    "then by probability, following the input order of both."};
constexpr py::FunctionSpec kMedianMultiSpec{"taylor_median_multi", kMedianMultiParams,
                                            "Batched whole-sample median; returns one row per variable, in input "
                                            "order."};
constexpr py::FunctionSpec kAtSpec{
    "weighted_quantile_at", kAtParams,
    "Evaluate the weighted quantile rule at arbitrary probabilities, given a pre-sorted variable and its "
    "normalised weighted CDF.\n\n"
    "Exposed so that the Python side can invert the CDF for Woodruff confidence limits with the same "
    "interpolation rule as the point estimate, keeping the rule in one place so that the two cannot drift "
    "apart."};

// The converted arguments. The frame borrows Polars' buffers: it is destroyed where the call
// holds the interpreter lock.
struct Call {
  frame::Frame frame;
  std::string value_col;
  std::vector<std::string> value_cols;
  // The median forms never bind probs, so they compute at this default of 0.5.
  std::vector<double> probs{0.5};  // the median forms keep this
  DesignArgs design;
  std::optional<std::string> by_col;
  std::optional<std::string> quantile_method;
  CalibArgs calib;
};

// The single forms bind value_col and by_col, while the multi forms bind value_cols and have no by
// column. probs is bound only when with_probs is true. run reports whether every conversion
// succeeded.
bool convert(const py::FunctionSpec& spec, const std::vector<PyObject*>& a, bool multi, bool with_probs, Call& c) {
  py::ArgConverter conv(spec, a);
  conv.bind("data", py::to_frame, c.frame);
  if (multi) conv.bind("value_cols", py::to_text_list, c.value_cols);
  else conv.bind("value_col", py::to_text, c.value_col).bind("by_col", py::to_opt_text, c.by_col);
  if (with_probs) conv.bind("probs", py::to_float_list, c.probs);
  return conv.bind_design(c.design).bind_calib(c.calib).bind("quantile_method", py::to_opt_text, c.quantile_method).run();
}

// With no name given the rule is Higher; a given name is mapped by quantile_method_from_str.
taylor::QelQuantileMethod rule(const std::optional<std::string>& name) {
  return name ? taylor::quantile_method_from_str(*name) : taylor::QelQuantileMethod::Higher;
}

// Merge, sweep, rule; then the computation with the lock held.
PyObject* single(const py::FunctionSpec& spec, std::vector<PyObject*>& a, bool median) {
  Call c;
  if (!convert(spec, a, false, !median, c)) return nullptr;
  c.frame.merge_chunks_if_first_chunked();
  std::optional<CalibSweep> sweep = make_calib(c.frame, c.design.weight_col, c.calib);
  const taylor::QelQuantileMethod method = rule(c.quantile_method);
  // compute_quantile runs here without run_unlocked, so the interpreter lock stays held
  // throughout.
  auto r = compute_quantile(c.frame, c.value_col, c.design, c.by_col, std::move(sweep), c.probs, method);
  return py::hand_back(median ? frame::without_column(std::move(r), "prob") : std::move(r));
}

// Merge, sweep, rule with the lock held; the computation and the frame assembly without it.
PyObject* multi(const py::FunctionSpec& spec, std::vector<PyObject*>& a, bool median) {
  Call c;
  if (!convert(spec, a, true, !median, c)) return nullptr;
  c.frame.merge_chunks_if_first_chunked();
  std::optional<CalibSweep> sweep = make_calib(c.frame, c.design.weight_col, c.calib);
  const taylor::QelQuantileMethod method = rule(c.quantile_method);
  // The frame held in c outlives this call, so the computation reads its borrowed buffers, and c
  // is destroyed after the lock is retaken.
  auto r = py::run_unlocked(
      [&] { return compute_quantile_multi(c.frame, c.value_cols, c.design, std::move(sweep), c.probs, method); });
  return py::hand_back(median ? frame::without_column(std::move(r), "prob") : std::move(r));
}

// Accepts only a one-dimensional Float64 array under the given argument name.
bool to_f64_array(PyObject* o, const char* name, py::NpArray& out) {
  return py::to_ndarray(o, name, py::NpDType::Float64, 1, out);
}

}  // namespace

QEL_FUNCTION(taylor_quantile, kQuantileSpec) { return single(kQuantileSpec, a, false); }
QEL_FUNCTION(taylor_median, kMedianSpec) { return single(kMedianSpec, a, true); }
QEL_FUNCTION(taylor_quantile_multi, kQuantileMultiSpec) { return multi(kQuantileMultiSpec, a, false); }
QEL_FUNCTION(taylor_median_multi, kMedianMultiSpec) { return multi(kMedianMultiSpec, a, true); }

// The rule on the arrays as passed, with the lock held: nothing checks that the values are
// sorted or that the shares are non-decreasing and end at 1.
QEL_FUNCTION(weighted_quantile_at, kAtSpec) {
  py::NpArray values, cdf;
  std::vector<double> probs;
  std::optional<std::string> method_name;
  py::ArgConverter conv(kAtSpec, a);
  if (!conv.bind("values_sorted", to_f64_array, values)
           .bind("cdf", to_f64_array, cdf)
           .bind("probs", py::to_float_list, probs)
           .bind("quantile_method", py::to_opt_text, method_name)
           .run())
    return nullptr;
  // f64_span reads each array as one flat run of doubles, so both arrays must be contiguous.
  if (!py::require_contiguous(values) || !py::require_contiguous(cdf)) return nullptr;
  // Values and cumulative shares are paired index by index, so lengths that differ are a
  // ValueError.
  if (values.size() != cdf.size())
    return py::raise(PyExc_ValueError, "values_sorted has " + std::to_string(values.size()) + " entries but cdf has " +
                                           std::to_string(cdf.size()));
  const taylor::QelQuantileMethod method = rule(method_name);
  std::vector<double> out;
  out.reserve(probs.size());
  // Each probability is evaluated on its own, in the order given, so the returned list matches
  // probs position by position.
  for (double p : probs) out.push_back(taylor::weighted_quantile(values.f64_span(), cdf.f64_span(), method, p));
  return py::floats_to_list(out);
}

}  // namespace qel::estimation::taylor_api
