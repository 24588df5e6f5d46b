// Python entries of linear calibration, overall and by domain.

#include "estimation/taylor_api/args_api.hpp"
#include "weighting/api/arrays_api.hpp"
#include "weighting/api/weighting_api.hpp"
#include "weighting/calibration.hpp"

namespace qel::weighting::api {
namespace {

using estimation::taylor_api::ArgConverter;

constexpr const char* kParams[] = {"wgt", "x_matrix", "totals", "scale", "additive"};
constexpr const char* kParallelParams[] = {"wgt", "x_matrix", "totals", "scale"};
constexpr const char* kDomainParams[] = {"wgt", "x_matrix", "domain", "controls_dict", "scale", "additive"};
constexpr const char* kNoneRefused[] = {"additive"};
constexpr py::Signature kSig{"calibrate", kParams, 3, kNoneRefused};
constexpr py::Signature kParallelSig{"calibrate_parallel", kParallelParams, 3};
constexpr py::Signature kDomainSig{"calibrate_by_domain", kDomainParams, 4, kNoneRefused};

std::optional<std::span<const double>> span_of(const std::optional<std::vector<double>>& v) {
  if (!v) return std::nullopt;
  return std::span<const double>(*v);
}

// A dict (or subclass) of integer codes to sequences of floats. The items are listed first, so
// converting a value cannot change the dict under the walk.
bool to_domain_controls(PyObject* o, const char* name, calibration::DomainControls& out) {
  if (o == nullptr || !PyDict_Check(o)) {
    py::Ref tn = py::Ref::steal(PyType_GetName(Py_TYPE(o == nullptr ? Py_None : o)));
    if (tn) PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of 'dict'", tn.get());
    py::add_note_processing(name);
    return false;
  }
  py::Ref items = py::Ref::steal(PyDict_Items(o));
  if (!items) {
    py::add_note_processing(name);
    return false;
  }
  const Py_ssize_t n = PyList_Size(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GetItem(items.get(), i);  // borrowed (key, value) tuple
    py::Ref key = py::Ref::steal(PyNumber_Index(PyTuple_GetItem(item, 0)));
    const long long code = key ? PyLong_AsLongLong(key.get()) : -1;
    if (!key || (code == -1 && PyErr_Occurred())) {
      py::add_note_processing(name);
      return false;
    }
    std::vector<double> totals;
    if (!py::to_float_list(PyTuple_GetItem(item, 1), name, totals)) return false;
    out.insert_or_assign(static_cast<std::int64_t>(code), std::move(totals));
  }
  return true;
}

PyObject* calibrate_with(const py::Signature& sig, std::vector<PyObject*>& a, bool with_additive) {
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
  if (!conv.run()) return nullptr;
  return hand_back(calibration::calibrate_linear(wgt.view, x.view, totals, span_of(scale), additive));
}

}  // namespace

QEL_FASTCALL(calibrate, kSig) { return calibrate_with(kSig, a, true); }
QEL_FASTCALL(calibrate_parallel, kParallelSig) { return calibrate_with(kParallelSig, a, false); }

QEL_FASTCALL(calibrate_by_domain, kDomainSig) {
  BorrowedMatrix wgt, x;
  std::vector<std::int64_t> domain;
  calibration::DomainControls controls;
  std::optional<std::vector<double>> scale;
  bool additive = false;
  if (!ArgConverter(kDomainSig, a)
           .bind("wgt", to_matrix, wgt)
           .bind("x_matrix", to_matrix, x)
           .bind("domain", to_i64_values, domain)
           .bind("controls_dict", to_domain_controls, controls)
           .bind("scale", to_opt_f64_values, scale)
           .bind("additive", to_flag, additive)
           .run())
    return nullptr;
  return hand_back(calibration::calibrate_by_domain(wgt.view, x.view, domain, controls, span_of(scale), additive));
}

QEL_METHOD(calibrate, "calibrate(wgt, x_matrix, totals, scale=None, additive=False)\n--\n\n");
QEL_METHOD(calibrate_parallel, "calibrate_parallel(wgt, x_matrix, totals, scale=None)\n--\n\n");
QEL_METHOD(calibrate_by_domain,
           "calibrate_by_domain(wgt, x_matrix, domain, controls_dict, scale=None, additive=False)\n--\n\n");

}  // namespace qel::weighting::api
