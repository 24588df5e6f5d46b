// Python entries of linear calibration, overall and by domain.

#include "python/args.hpp"
#include "weighting/api/arrays_api.hpp"
#include "weighting/api/weighting_api.hpp"
#include "weighting/calibration.hpp"

namespace qel::weighting::api {
namespace {

using py::ArgConverter;

// Parameters of calibrate, in signature order; an omitted `additive` takes the default text
// "False", and `scale` may be left out.
constexpr auto kParams = py::params(py::required("wgt"), py::required("x_matrix"), py::required("totals"),
                                    py::optional("scale"), py::optional("additive", "False"));
// Same leading four parameters as calibrate but without `additive`, so calibrate_with leaves it
// false for calibrate_parallel.
constexpr auto kParallelParams =
    py::params(py::required("wgt"), py::required("x_matrix"), py::required("totals"), py::optional("scale"));
constexpr auto kDomainParams =
    py::params(py::required("wgt"), py::required("x_matrix"), py::required("domain"), py::required("controls_dict"),
               py::optional("scale"), py::optional("additive", "False"));
constexpr py::FunctionSpec kSpec{"calibrate", kParams};
constexpr py::FunctionSpec kParallelSpec{"calibrate_parallel", kParallelParams};
constexpr py::FunctionSpec kDomainSpec{"calibrate_by_domain", kDomainParams};

// Borrows the vector's storage without copying, so the span is valid only while `v` lives; here
// `scale` outlives the calibration call that reads it.
std::optional<std::span<const double>> span_of(const std::optional<std::vector<double>>& v) {
  if (!v) return std::nullopt;
  return std::span<const double>(*v);
}

// A dict (or subclass) of integer codes to sequences of floats. The items are listed first, so
// converting a value cannot change the dict under the walk.
bool to_domain_controls(PyObject* o, const char* name, calibration::DomainControls& out) {
  // A null or non-dict argument is refused as the wrong type, and the failure is returned through
  // py::noted with the argument's name.
  if (o == nullptr || !PyDict_Check(o)) {
    py::refuse_type(o, "dict");
    return py::noted(name);
  }
  // PyDict_Items gives a new list of (key, value) tuples, owned by `items`; a null result leaves
  // the Python error set.
  py::Ref items = py::Ref::steal(PyDict_Items(o));
  if (!items) return py::noted(name);
  const Py_ssize_t n = PyList_Size(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GetItem(items.get(), i);  // borrowed (key, value) tuple
    // PyNumber_Index accepts an int or any object with __index__, so a float key fails here rather
    // than being truncated.
    py::Ref key = py::Ref::steal(PyNumber_Index(PyTuple_GetItem(item, 0)));
    // -1 is both a valid code and PyLong_AsLongLong's error value, so only PyErr_Occurred tells
    // them apart; a key outside 64 bits fails with an overflow.
    const long long code = key ? PyLong_AsLongLong(key.get()) : -1;
    if (!key || (code == -1 && PyErr_Occurred())) return py::noted(name);
    std::vector<double> totals;
    // The value converter reports its own failure, so the result is passed straight back without
    // noted.
    if (!py::to_float_list(PyTuple_GetItem(item, 1), name, totals)) return false;
    // Two distinct keys that index to the same code leave the values of the later one in the
    // listing.
    out.insert_or_assign(static_cast<std::int64_t>(code), std::move(totals));
  }
  return true;
}

// `with_additive` says whether `sig` has an `additive` parameter; without it `additive` stays
// false.
PyObject* calibrate_with(const py::FunctionSpec& sig, std::vector<PyObject*>& a, bool with_additive) {
  BorrowedMatrix wgt, x;
  std::vector<double> totals;
  std::optional<std::vector<double>> scale;
  bool additive = false;
  ArgConverter conv(sig, a);
  conv.bind("wgt", to_matrix, wgt)
      .bind("x_matrix", to_matrix, x)
      .bind("totals", to_f64_values, totals)
      .bind("scale", to_opt_f64_values, scale);
  if (with_additive) conv.bind("additive", to_flag, additive);
  // run performs every bound conversion; on failure the Python error is already set and nullptr
  // propagates it.
  if (!conv.run()) return nullptr;
  // A missing scale passes std::nullopt, so calibrate_linear treats every scale as 1.
  return hand_back(calibration::calibrate_linear(wgt.view, x.view, totals, span_of(scale), additive));
}

}  // namespace

QEL_FUNCTION(calibrate, kSpec) { return calibrate_with(kSpec, a, true); }
QEL_FUNCTION(calibrate_parallel, kParallelSpec) { return calibrate_with(kParallelSpec, a, false); }

// The domain codes are read as int64 and matched against the integer keys of `controls_dict`.
QEL_FUNCTION(calibrate_by_domain, kDomainSpec) {
  BorrowedMatrix wgt, x;
  py::ArrayValues<std::int64_t> domain;
  calibration::DomainControls controls;
  std::optional<std::vector<double>> scale;
  bool additive = false;
  if (!ArgConverter(kDomainSpec, a)
           .bind("wgt", to_matrix, wgt)
           .bind("x_matrix", to_matrix, x)
           .bind("domain", py::to_array_values<std::int64_t>, domain)
           .bind("controls_dict", to_domain_controls, controls)
           .bind("scale", to_opt_f64_values, scale)
           .bind("additive", to_flag, additive)
           .run())
    return nullptr;
  return hand_back(calibration::calibrate_by_domain(wgt.view, x.view, domain.values, controls, span_of(scale), additive));
}

}  // namespace qel::weighting::api
