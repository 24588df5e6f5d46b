// Python entry of the design-based generalized linear models.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "estimation/design_args.hpp"
#include "python/args.hpp"
#include "regression/api/regression_api.hpp"
#include "regression/drivers.hpp"
#include "regression/negbin.hpp"

namespace qel::regression::api {
namespace {

using py::Ref;

// `data` comes late and may be left out (then refused once every argument is converted).
constexpr auto kParams = py::params(
    py::required_column("y_name"), py::required_column("x_names"), py::required_column("weight_name"),
    py::optional_column("stratum_name"), py::optional_column("psu_name"), py::optional_column("fpc_name"),
    py::optional_column("offset_name"), py::kByCol, py::optional_column("where_col"), py::optional("family", "..."),
    py::optional("link", "..."), py::optional("theta"), py::optional("tol", "1e-8"), py::optional("max_iter", "100"),
    py::optional("data"), py::kCalibParams);
constexpr py::FunctionSpec kSpec{"fit_glm_rs", kParams};

// The converted arguments. The frame borrows Polars' buffers: it is destroyed where the call
// holds the interpreter lock. The members preset here are the defaults of their parameters.
struct Call {
  // Column names only. They are looked up in `data` in run, after every argument has been
  // converted.
  std::string y_name, weight_name;
  std::vector<std::string> x_names;
  std::optional<std::string> stratum_name, psu_name, fpc_name, offset_name, by_col, where_col;
  std::string family = "gaussian", link = "identity";
  std::optional<double> theta;
  std::optional<double> tol = 1e-8;
  std::uint64_t max_iter = 100;
  frame::Frame data;
  // Records whether `data` was passed at all, and run refuses the call when it was not.
  bool has_data = false;
  estimation::CalibArgs calib;
};

bool convert(const std::vector<PyObject*>& a, Call& c) {
  // A missing `data` (o null) counts as a successful conversion and only clears has_data. The
  // refusal therefore comes in run, after every other argument has been converted and checked.
  auto to_data = [&c](PyObject* o, const char* name, frame::Frame& out) {
    c.has_data = o != nullptr;
    return o == nullptr || py::to_frame(o, name, out);
  };
  py::ArgConverter conv(kSpec, a);
  // The binds follow the order of kParams. The or_preset binds are the ones whose members are
  // preset in Call.
  return conv.bind("y_name", py::to_text, c.y_name)
      .bind("x_names", py::to_text_list, c.x_names)
      .bind("weight_name", py::to_text, c.weight_name)
      .bind("stratum_name", py::to_opt_text, c.stratum_name)
      .bind("psu_name", py::to_opt_text, c.psu_name)
      .bind("fpc_name", py::to_opt_text, c.fpc_name)
      .bind("offset_name", py::to_opt_text, c.offset_name)
      .bind("by_col", py::to_opt_text, c.by_col)
      .bind("where_col", py::to_opt_text, c.where_col)
      .bind("family", py::or_preset(py::to_text), c.family)
      .bind("link", py::or_preset(py::to_text), c.link)
      .bind("theta", py::to_opt_float, c.theta)
      .bind("tol", py::or_preset(py::to_opt_float), c.tol)
      .bind("max_iter", py::or_preset(py::to_u64), c.max_iter)
      .bind("data", to_data, c.data)
      .bind_calib(c.calib)
      .run();
}

// (theta, theta_se or None), or None for every family but the negative binomial.
Ref theta_part(const glm::GlmResult& r) {
  // Only a negative binomial fit sets theta; every other family gives None.
  if (!r.theta) return Ref::borrow(Py_None);
  Ref theta = Ref::steal(PyFloat_FromDouble(*r.theta));
  // The standard error can be absent while theta is present, and then None takes its place in the
  // pair.
  Ref se = r.theta_se ? Ref::steal(PyFloat_FromDouble(*r.theta_se)) : Ref::borrow(Py_None);
  // A failed float allocation leaves a Python error set. The empty Ref returned here is what
  // fit_tuple reads as failure.
  if (!theta || !se) return {};
  // PyTuple_Pack takes its own references, so theta and se are released by their Refs on return.
  return Ref::steal(PyTuple_Pack(2, theta.get(), se.get()));
}

// (label, coef, vcov, xtwx_inv, dispersion, design_df, deviance, null_deviance, iterations,
//  n_obs, converged, theta part)
Ref fit_tuple(const std::string& label, const glm::GlmResult& r) {
  // All twelve items are built first. Any item that failed is an empty Ref and is caught in the
  // loop below.
  Ref items[] = {
      Ref::steal(PyUnicode_FromStringAndSize(label.data(), static_cast<Py_ssize_t>(label.size()))),
      Ref::steal(py::floats_to_list(r.coef)),
      Ref::steal(py::floats_to_list(r.vcov)),
      Ref::steal(py::floats_to_list(r.xtwx_inv)),
      Ref::steal(PyFloat_FromDouble(r.dispersion)),
      Ref::steal(PyFloat_FromDouble(r.design_df)),
      Ref::steal(PyFloat_FromDouble(r.deviance)),
      Ref::steal(PyFloat_FromDouble(r.null_deviance)),
      Ref::steal(PyLong_FromUnsignedLong(r.iterations)),
      Ref::steal(PyLong_FromSize_t(r.n_obs)),
      Ref::steal(PyBool_FromLong(r.converged ? 1 : 0)),
      theta_part(r),
  };
  // The count 12 must match the items array and the order named in the comment above.
  Ref tuple = Ref::steal(PyTuple_New(12));
  if (!tuple) return {};
  for (Py_ssize_t i = 0; i < 12; ++i) {
    if (!items[i]) return {};
    // PyTuple_SetItem steals the reference, hence release(). On the first failure, the tuple and
    // the items not yet released are dropped by their Refs.
    if (PyTuple_SetItem(tuple.get(), i, items[i].release()) < 0) return {};
  }
  return tuple;
}

PyObject* fits_list(const std::vector<std::pair<std::string, glm::GlmResult>>& fits) {
  // When a tuple fails, nullptr is returned with the error set, and the partly filled list is
  // freed by its Ref.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(fits.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < fits.size(); ++i) {
    Ref t = fit_tuple(fits[i].first, fits[i].second);
    if (!t || PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), t.release()) < 0) return nullptr;
  }
  return list.release();
}

// A single fit gets the same shape as a by-level result: a list of one tuple whose label is the
// empty string.
PyObject* single(frame::Result<glm::GlmResult>&& r) {
  if (!r) return py::raise_runtime(r.error());
  std::vector<std::pair<std::string, glm::GlmResult>> one;
  one.emplace_back(std::string(), std::move(*r));
  return fits_list(one);
}

PyObject* run(Call& c) {
  // The only refusal deferred from convert: `data` was not passed.
  if (!c.has_data) return py::raise(PyExc_ValueError, "`data` is required");
  const frame::Frame& data = c.data;
  bool ok = true;
  // look does nothing after the first failure. So only the first missing column raises its
  // ValueError, and ok tells run to return nullptr.
  auto look = [&](const std::string& name) -> const frame::Column* {
    if (!ok) return nullptr;
    auto col = data.column(name);
    if (!col) {
      py::raise_value(col.error());
      ok = false;
      return nullptr;
    }
    return *col;
  };
  // A name that was not given leaves that column pointer nullptr.
  auto look_opt = [&](const std::optional<std::string>& name) { return name ? look(*name) : nullptr; };

  glm::GlmColumns cols;
  cols.y = look(c.y_name);
  cols.w = look(c.weight_name);
  // One entry per predictor, in the order of x_names. A failed lookup pushes nullptr, but ok is
  // then false.
  for (const std::string& x : c.x_names) cols.x.push_back(look(x));
  cols.strata = look_opt(c.stratum_name);
  cols.psu = look_opt(c.psu_name);
  cols.fpc = look_opt(c.fpc_name);
  cols.offset = look_opt(c.offset_name);
  if (!ok) return nullptr;

  // An empty optional passes a null sweep to every fitter below.
  const std::optional<estimation::CalibSweep> sweep = estimation::make_calib(data, c.weight_name, c.calib);
  const estimation::CalibSweep* sw = sweep ? &*sweep : nullptr;
  // Built once and shared by whichever form of fit runs below.
  const glm::GlmSpec spec{c.family, c.link, c.theta, *c.tol, c.max_iter};

  // Every form fits without the lock.
  if (c.where_col) {
    // where_col wins over by_col when both are given, because this branch returns first.
    const frame::Column* where = look(*c.where_col);
    if (!ok) return nullptr;
    // single raises the Result's error as a RuntimeError, or wraps the fit in a one-item list.
    return single(py::run_unlocked([&] { return fit_glm_where(cols, *where, spec, sw); }));
  }
  if (c.by_col) {
    const frame::Column* by = look(*c.by_col);
    if (!ok) return nullptr;
    // A by-fit error names the failed levels and is raised as a RuntimeError.
    auto r = py::run_unlocked([&] { return fit_glm_by(cols, *by, spec, sw); });
    if (!r) return py::raise_runtime(r.error());
    return fits_list(*r);
  }
  // Neither where nor by was given: one fit over all rows, with no mask.
  return single(py::run_unlocked([&] { return fit_one(cols, spec, nullptr, sw); }));
}

}  // namespace

QEL_FUNCTION(fit_glm_rs, kSpec) {
  Call c;
  // When convert returns false it has already set a Python error.
  if (!convert(a, c)) return nullptr;
  return run(c);
}

}  // namespace qel::regression::api
