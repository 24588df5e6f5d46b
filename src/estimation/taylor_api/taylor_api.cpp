// Python entries of the whole-sample and by-group mean, total and ratio.

#include "estimation/taylor_api/taylor_api.hpp"

#include <optional>
#include <string>
#include <vector>

#include "estimation/taylor/srs.hpp"
#include "estimation/taylor_api/args_api.hpp"
#include "estimation/taylor_api/compute.hpp"

namespace qel::estimation::taylor_api {
namespace {

using py::Ref;

// Parameters after the variable columns, shared by the three functions.
#define QEL_TAYLOR_COMMON_PARAMS                                                                 \
  "weight_col", "strata_col", "psu_col", "ssu_col", "fpc_col", "fpc_ssu_col", "by_col",          \
      "singleton_method", "deff_ref", "deff_pop_total", "calib_kind", "calib_cells", "calib_aux", \
      "calib_prev_wgt", "calib_pins_total", "calib_new_wgt"

constexpr const char* kValueParams[] = {"data", "value_col", QEL_TAYLOR_COMMON_PARAMS};
constexpr const char* kRatioParams[] = {"data", "numerator_col", "denominator_col", QEL_TAYLOR_COMMON_PARAMS};
#undef QEL_TAYLOR_COMMON_PARAMS

constexpr py::Signature kMeanSig{"taylor_mean", kValueParams, 3};
constexpr py::Signature kTotalSig{"taylor_total", kValueParams, 3};
constexpr py::Signature kRatioSig{"taylor_ratio", kRatioParams, 4};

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
bool convert(const py::Signature& sig, const std::vector<PyObject*>& a, std::size_t n_vars, Call& c) {
  ArgConverter conv(sig, a);
  conv.bind("data", py::to_frame, c.frame);
  c.vars.resize(n_vars);
  for (std::size_t k = 0; k < n_vars; ++k) conv.bind(sig.params[1 + k], py::to_text, c.vars[k]);
  return conv.bind_design(c.design)
      .bind_calib(c.calib)
      .bind("by_col", py::to_opt_text, c.by_col)
      .bind("deff_ref", py::to_opt_text, c.deff_ref)
      .bind("deff_pop_total", py::to_opt_float, c.deff_pop_total)
      .run();
}

PyObject* pair(Ref first, Ref second) {
  if (!first || !second) return nullptr;
  return PyTuple_Pack(2, first.get(), second.get());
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
    std::optional<frame::Result<FrameWithCovariance>> r;
    {
      py::GilRelease unlocked;
      r.emplace(compute_grouped(kind, c.frame, value_col, denominator_col, c.design, *c.by_col, *ref, sweep));
    }
    if (!*r) return py::raise_runtime(r->error());
    FrameWithCovariance& g = **r;
    Ref df = Ref::steal(py::frame_to_polars(std::move(g.frame)));
    if (!df) return nullptr;
    return pair(std::move(df), Ref::steal(py::floats_to_list(g.covariance)));
  }

  std::optional<frame::Result<frame::Frame>> r;
  if (kind == Estimator::Mean) {
    py::GilRelease unlocked;
    r.emplace(compute_ungrouped(kind, c.frame, value_col, denominator_col, c.design, *ref, sweep));
  } else {
    r.emplace(compute_ungrouped(kind, c.frame, value_col, denominator_col, c.design, *ref, sweep));
  }
  if (!*r) return py::raise_runtime(r->error());
  Ref df = Ref::steal(py::frame_to_polars(std::move(**r)));
  if (!df) return nullptr;
  return pair(std::move(df), Ref::borrow(Py_None));
}

PyObject* entry(Estimator kind, const py::Signature& sig, std::size_t n_vars, std::vector<PyObject*>& a) {
  Call c;
  if (!convert(sig, a, n_vars, c)) return nullptr;
  return run(kind, c);
}

}  // namespace

QEL_FASTCALL(taylor_mean, kMeanSig) { return entry(Estimator::Mean, kMeanSig, 1, a); }
QEL_FASTCALL(taylor_total, kTotalSig) { return entry(Estimator::Total, kTotalSig, 1, a); }
QEL_FASTCALL(taylor_ratio, kRatioSig) { return entry(Estimator::Ratio, kRatioSig, 2, a); }

QEL_METHOD(taylor_mean,
           "taylor_mean(data, value_col, weight_col, strata_col=None, psu_col=None, ssu_col=None, "
           "fpc_col=None, fpc_ssu_col=None, by_col=None, singleton_method=None, deff_ref=None, "
           "deff_pop_total=None, calib_kind=None, calib_cells=None, calib_aux=None, calib_prev_wgt=None, "
           "calib_pins_total=None, calib_new_wgt=None)\n--\n\n");
QEL_METHOD(taylor_total,
           "taylor_total(data, value_col, weight_col, strata_col=None, psu_col=None, ssu_col=None, "
           "fpc_col=None, fpc_ssu_col=None, by_col=None, singleton_method=None, deff_ref=None, "
           "deff_pop_total=None, calib_kind=None, calib_cells=None, calib_aux=None, calib_prev_wgt=None, "
           "calib_pins_total=None, calib_new_wgt=None)\n--\n\n");
QEL_METHOD(taylor_ratio,
           "taylor_ratio(data, numerator_col, denominator_col, weight_col, strata_col=None, psu_col=None, "
           "ssu_col=None, fpc_col=None, fpc_ssu_col=None, by_col=None, singleton_method=None, "
           "deff_ref=None, deff_pop_total=None, calib_kind=None, calib_cells=None, calib_aux=None, "
           "calib_prev_wgt=None, calib_pins_total=None, calib_new_wgt=None)\n--\n\n");

}  // namespace qel::estimation::taylor_api
