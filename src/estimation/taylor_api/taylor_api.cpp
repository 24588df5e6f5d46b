// Python entries of the whole-sample and by-group mean, total and ratio.

#include "estimation/taylor_api/taylor_api.hpp"

#include <optional>
#include <string>
#include <vector>

#include "estimation/taylor/srs.hpp"
#include "estimation/taylor_calls/compute.hpp"
#include "python/args.hpp"

namespace qel::estimation::taylor_api {

using namespace taylor_calls;
namespace {

// The parameters after the variable columns, shared by the three functions.
constexpr auto kTail =
    py::params(py::kWeightCol, py::kDesignCols, py::kByCol, py::kSingletonMethod, kDeffParams, py::kCalibParams);
constexpr auto kValueParams = py::params(py::kData, py::required_column("value_col"), kTail);
constexpr auto kRatioParams =
    py::params(py::kData, py::required_column("numerator_col"), py::required_column("denominator_col"), kTail);

constexpr py::FunctionSpec kMeanSpec{"taylor_mean", kValueParams};
constexpr py::FunctionSpec kTotalSpec{"taylor_total", kValueParams};
constexpr py::FunctionSpec kRatioSpec{"taylor_ratio", kRatioParams};

// The converted arguments of one call. The frame borrows Polars' buffers: it is destroyed
// where the call holds the interpreter lock.
struct Call {
  frame::Frame frame;
  std::vector<std::string> vars;  // value column, or numerator and denominator
  DesignArgs design;
  std::optional<std::string> by_col;
  std::optional<std::string> deff_ref;
  std::optional<double> deff_pop_total;
  CalibArgs calib;
};

// Converts in signature order: `data`, the variable columns, then the common arguments.
bool convert(const py::FunctionSpec& spec, const std::vector<PyObject*>& a, std::size_t n_vars, Call& c) {
  py::ArgConverter conv(spec, a);
  conv.bind("data", py::to_frame, c.frame);
  c.vars.resize(n_vars);
  for (std::size_t k = 0; k < n_vars; ++k) conv.bind(spec.params[1 + k].name, py::to_text, c.vars[k]);
  return conv.bind_design(c.design)
      .bind_calib(c.calib)
      .bind("by_col", py::to_opt_text, c.by_col)
      .bind("deff_ref", py::to_opt_text, c.deff_ref)
      .bind("deff_pop_total", py::to_opt_float, c.deff_pop_total)
      .run();
}

// Merge, sweep, reference, then the computation: by group always without the lock; the
// whole-sample mean without it too, the whole-sample total and ratio with it.
PyObject* run(Estimator kind, Call& c) {
  c.frame.merge_chunks_if_first_chunked();
  const std::optional<CalibSweep> sweep = make_calib(c.frame, c.design.weight_col, c.calib);
  auto ref = taylor::parse_srs_ref(c.deff_ref, c.deff_pop_total);
  if (!ref) return py::raise_value(ref.error());

  const std::string& value_col = c.vars[0];
  const std::optional<std::string> denominator_col =
      kind == Estimator::Ratio ? std::optional<std::string>(c.vars[1]) : std::nullopt;

  if (c.by_col) {
    return py::hand_back(py::run_unlocked([&] {
      return compute_grouped(kind, c.frame, value_col, denominator_col, c.design, *c.by_col, *ref, sweep);
    }));
  }
  return py::hand_back(py::run_unlocked_if(kind == Estimator::Mean,
                                           [&] {
                                             return compute_ungrouped(kind, c.frame, value_col, denominator_col,
                                                                      c.design, *ref, sweep);
                                           }),
                       py::Shape::FrameAndNone);
}

PyObject* entry(Estimator kind, const py::FunctionSpec& spec, std::size_t n_vars, std::vector<PyObject*>& a) {
  Call c;
  if (!convert(spec, a, n_vars, c)) return nullptr;
  return run(kind, c);
}

}  // namespace

QEL_FUNCTION(taylor_mean, kMeanSpec) { return entry(Estimator::Mean, kMeanSpec, 1, a); }
QEL_FUNCTION(taylor_total, kTotalSpec) { return entry(Estimator::Total, kTotalSpec, 1, a); }
QEL_FUNCTION(taylor_ratio, kRatioSpec) { return entry(Estimator::Ratio, kRatioSpec, 2, a); }

}  // namespace qel::estimation::taylor_api
