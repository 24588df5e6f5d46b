// Python entries of the proportions: taylor_prop (whole sample or by group) and
// taylor_prop_multi.

#include <optional>
#include <string>
#include <vector>

#include "estimation/taylor/srs.hpp"
#include "estimation/taylor_api/taylor_api.hpp"
#include "estimation/taylor_calls/prop.hpp"
#include "python/args.hpp"

namespace qel::estimation::taylor_api {

using namespace taylor_calls;
namespace {

// Parameters are listed in Python signature order. taylor_prop takes a by column and the
// calibration group, which the multi form lacks.
constexpr auto kPropParams =
    py::params(py::kData, py::required_column("value_col"), py::kWeightCol, py::kDesignCols, py::kByCol,
               py::kSingletonMethod, kDeffParams, py::kCalibParams);
// With no by column and no calibration parameters, PropMultiCall has no by_col or calib fields and
// no sweep is built for it.
constexpr auto kPropMultiParams = py::params(py::kData, py::required_column("value_cols"), py::kWeightCol,
                                             py::kDesignCols, py::kSingletonMethod, kDeffParams);

constexpr py::FunctionSpec kPropSpec{"taylor_prop", kPropParams};
constexpr py::FunctionSpec kPropMultiSpec{
    "taylor_prop_multi", kPropMultiParams,
    "Batched whole-sample proportions over several category columns sharing one design build; one row per "
    "(variable, level), grouped by variable in input order."};

// The converted arguments. The frame borrows Polars' buffers: it is destroyed where the call
// holds the interpreter lock.
struct PropCall {
  frame::Frame frame;
  std::string value_col;
  DesignArgs design;
  std::optional<std::string> by_col;
  std::optional<std::string> deff_ref;
  std::optional<double> deff_pop_total;
  CalibArgs calib;
};

struct PropMultiCall {
  frame::Frame frame;
  std::vector<std::string> value_cols;
  DesignArgs design;
  std::optional<std::string> deff_ref;
  std::optional<double> deff_pop_total;
};

}  // namespace

QEL_FUNCTION(taylor_prop, kPropSpec) {
  PropCall c;
  py::ArgConverter conv(kPropSpec, a);
  // Each bind converts one named argument into a field of c. run reports whether every conversion
  // succeeded, and a failed conversion ends the call with nullptr before any column is read.
  const bool ok = conv.bind("data", py::to_frame, c.frame)
                      .bind("value_col", py::to_text, c.value_col)
                      .bind_design(c.design)
                      .bind_calib(c.calib)
                      .bind("by_col", py::to_opt_text, c.by_col)
                      .bind("deff_ref", py::to_opt_text, c.deff_ref)
                      .bind("deff_pop_total", py::to_opt_float, c.deff_pop_total)
                      .run();
  if (!ok) return nullptr;
  // Chunks are merged before make_calib and the computation read the columns, and this still
  // happens with the lock held.
  c.frame.merge_chunks_if_first_chunked();
  // The calibration sweep is built with the lock held, before run_unlocked_if may release it.
  const std::optional<CalibSweep> sweep = make_calib(c.frame, c.design.weight_col, c.calib);
  auto ref = taylor::parse_srs_ref(c.deff_ref, c.deff_pop_total);
  // A bad design-effect reference is raised as ValueError before any estimation starts.
  if (!ref) return py::raise_value(ref.error());
  // The whole-sample proportions compute with the interpreter lock held.
  return py::hand_back(py::run_unlocked_if(c.by_col.has_value(), [&] {
    // A set by_col selects the grouped computation; otherwise the whole-sample one runs. The
    // lambda takes c by reference, so the frame stays alive for the whole computation.
    return c.by_col ? compute_prop_grouped(c.frame, c.value_col, c.design, *c.by_col, *ref, sweep)
                    : compute_prop_ungrouped(c.frame, c.value_col, c.design, *ref, sweep);
  }));
}

QEL_FUNCTION(taylor_prop_multi, kPropMultiSpec) {
  PropMultiCall c;
  py::ArgConverter conv(kPropMultiSpec, a);
  const bool ok = conv.bind("data", py::to_frame, c.frame)
                      .bind("value_cols", py::to_text_list, c.value_cols)
                      .bind_design(c.design)
                      .bind("deff_ref", py::to_opt_text, c.deff_ref)
                      .bind("deff_pop_total", py::to_opt_float, c.deff_pop_total)
                      .run();
  if (!ok) return nullptr;
  c.frame.merge_chunks_if_first_chunked();
  auto ref = taylor::parse_srs_ref(c.deff_ref, c.deff_pop_total);
  if (!ref) return py::raise_value(ref.error());
  // The batched proportions always compute without the interpreter lock, unlike the whole-sample
  // single form.
  return py::hand_back(py::run_unlocked([&] { return compute_prop_multi(c.frame, c.value_cols, c.design, *ref); }));
}

}  // namespace qel::estimation::taylor_api
