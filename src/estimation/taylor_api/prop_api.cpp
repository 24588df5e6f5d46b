// Python entries of the proportions: taylor_prop (whole sample or by group) and
// taylor_prop_multi.

#include <optional>
#include <string>
#include <vector>

#include "estimation/taylor/srs.hpp"
#include "estimation/taylor_api/args_api.hpp"
#include "estimation/taylor_api/prop.hpp"
#include "estimation/taylor_api/taylor_api.hpp"

namespace qel::estimation::taylor_api {
namespace {

using py::Ref;

constexpr const char* kPropParams[] = {
    "data",           "value_col",    "weight_col",     "strata_col",      "psu_col",
    "ssu_col",        "fpc_col",      "fpc_ssu_col",    "by_col",          "singleton_method",
    "deff_ref",       "deff_pop_total", "calib_kind",   "calib_cells",     "calib_aux",
    "calib_prev_wgt", "calib_pins_total", "calib_new_wgt"};
constexpr const char* kPropMultiParams[] = {"data",    "value_cols",  "weight_col",       "strata_col",
                                            "psu_col", "ssu_col",     "fpc_col",          "fpc_ssu_col",
                                            "singleton_method", "deff_ref", "deff_pop_total"};

constexpr py::Signature kPropSig{"taylor_prop", kPropParams, 3};
constexpr py::Signature kPropMultiSig{"taylor_prop_multi", kPropMultiParams, 3};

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

PyObject* result_pair(FrameWithCovariance&& g) {
  Ref df = Ref::steal(py::frame_to_polars(std::move(g.frame)));
  if (!df) return nullptr;
  Ref cov = Ref::steal(py::floats_to_list(g.covariance));
  if (!cov) return nullptr;
  return PyTuple_Pack(2, df.get(), cov.get());
}

}  // namespace

QEL_FASTCALL(taylor_prop, kPropSig) {
  PropCall c;
  ArgConverter conv(kPropSig, a);
  const bool ok = conv.bind("data", py::to_frame, c.frame)
                      .bind("value_col", py::to_text, c.value_col)
                      .bind_design(c.design)
                      .bind_calib(c.calib)
                      .bind("by_col", py::to_opt_text, c.by_col)
                      .bind("deff_ref", py::to_opt_text, c.deff_ref)
                      .bind("deff_pop_total", py::to_opt_float, c.deff_pop_total)
                      .run();
  if (!ok) return nullptr;
  c.frame.merge_chunks_if_first_chunked();
  const std::optional<CalibSweep> sweep = make_calib(c.frame, c.design.weight_col, c.calib);
  auto ref = taylor::parse_srs_ref(c.deff_ref, c.deff_pop_total);
  if (!ref) return py::raise_value(ref.error());
  std::optional<frame::Result<FrameWithCovariance>> r;
  if (c.by_col) {
    py::GilRelease unlocked;
    r.emplace(compute_prop_grouped(c.frame, c.value_col, c.design, *c.by_col, *ref, sweep));
  } else {
    // The whole-sample proportions compute with the interpreter lock held.
    r.emplace(compute_prop_ungrouped(c.frame, c.value_col, c.design, *ref, sweep));
  }
  if (!*r) return py::raise_runtime(r->error());
  return result_pair(std::move(**r));
}

QEL_FASTCALL(taylor_prop_multi, kPropMultiSig) {
  PropMultiCall c;
  ArgConverter conv(kPropMultiSig, a);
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
  std::optional<frame::Result<frame::Frame>> r;
  {
    py::GilRelease unlocked;
    r.emplace(compute_prop_multi(c.frame, c.value_cols, c.design, *ref));
  }
  if (!*r) return py::raise_runtime(r->error());
  return py::frame_to_polars(std::move(**r));
}

QEL_METHOD(taylor_prop,
           "taylor_prop(data, value_col, weight_col, strata_col=None, psu_col=None, ssu_col=None, "
           "fpc_col=None, fpc_ssu_col=None, by_col=None, singleton_method=None, deff_ref=None, "
           "deff_pop_total=None, calib_kind=None, calib_cells=None, calib_aux=None, calib_prev_wgt=None, "
           "calib_pins_total=None, calib_new_wgt=None)\n--\n\n");
QEL_METHOD(taylor_prop_multi,
           "taylor_prop_multi(data, value_cols, weight_col, strata_col=None, psu_col=None, ssu_col=None, "
           "fpc_col=None, fpc_ssu_col=None, singleton_method=None, deff_ref=None, deff_pop_total=None)\n--\n\n"
           "Batched whole-sample proportions over several category columns sharing one design build; one "
           "row per (variable, level), grouped by variable in input order.");

}  // namespace qel::estimation::taylor_api
