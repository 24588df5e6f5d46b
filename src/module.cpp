// The extension module `qel_rs._internal`: multi-phase initialisation with one exec step that
// adds the module's functions, in their fixed order, and an `__all__` list of their names.

#include "categorical/api/categorical_api.hpp"
#include "estimation/replication_api/replication_api.hpp"
#include "estimation/taylor_api/taylor_api.hpp"
#include "python/binding.hpp"
#include "regression/api/regression_api.hpp"
#include "sampling/api/sampling_api.hpp"
#include "weighting/api/replication_api.hpp"
#include "weighting/api/weighting_api.hpp"

namespace {

using qel::py::Ref;
using qel::py::refuse_type;
namespace replication_api = qel::estimation::replication_api;
namespace taylor_api = qel::estimation::taylor_api;
namespace categorical_api = qel::categorical::api;
namespace regression_api = qel::regression::api;
namespace sampling_api = qel::sampling::api;
namespace weighting_api = qel::weighting::api;

// Registration order: the 43 functions in their fixed order, which is the order of the
// module's namespace and of its documentation.
PyMethodDef* const kFunctions[] = {
    &taylor_api::taylor_mean_method,
    &taylor_api::taylor_mean_multi_method,
    &taylor_api::taylor_total_method,
    &taylor_api::taylor_total_multi_method,
    &taylor_api::taylor_ratio_method,
    &taylor_api::taylor_ratio_multi_method,
    &taylor_api::taylor_assoc_method,
    &taylor_api::taylor_prop_method,
    &taylor_api::taylor_prop_multi_method,
    &taylor_api::taylor_median_method,
    &taylor_api::taylor_median_multi_method,
    &taylor_api::taylor_quantile_method,
    &taylor_api::taylor_quantile_multi_method,
    &taylor_api::weighted_quantile_at_method,
    &replication_api::replicate_mean_method,
    &replication_api::replicate_total_method,
    &replication_api::replicate_ratio_method,
    &replication_api::replicate_assoc_method,
    &replication_api::replicate_prop_method,
    &replication_api::replicate_median_method,
    &replication_api::replicate_quantile_method,
    &regression_api::fit_glm_rs_method,
    &regression_api::design_vcov_rs_method,
    &categorical_api::ttest_rs_method,
    &categorical_api::ranktest_rs_method,
    &categorical_api::tabulate_rs_method,
    &weighting_api::rake_method,
    &weighting_api::adjust_nr_method,
    &weighting_api::normalize_method,
    &weighting_api::poststratify_method,
    &weighting_api::calibrate_method,
    &weighting_api::calibrate_by_domain_method,
    &weighting_api::calibrate_parallel_method,
    &weighting_api::trim_weights_method,
    &weighting_api::trim_weights_matrix_method,
    &weighting_api::brr_hadamard_size_method,
    &weighting_api::create_brr_wgts_method,
    &weighting_api::create_jk_wgts_method,
    &weighting_api::create_bootstrap_wgts_method,
    &weighting_api::create_poisson_bootstrap_wgts_method,
    &weighting_api::create_sdr_wgts_method,
    &sampling_api::select_srs_rs_method,
    &sampling_api::select_pps_rs_method,
};

// The module's `__all__`, created empty when the module has none. A borrowed view is not
// available through the limited API, so a new reference is returned.
Ref all_list(PyObject* module) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return {};
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all) return {};
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return {};
    return all;
  }
  if (!PyList_Check(all.get())) {
    refuse_type(all.get(), "list");
    return {};
  }
  return all;
}

// One function: create it with the module's name as __module__, list its name in __all__,
// set it as the module attribute of that name. False with a Python exception set.
bool add_function(PyObject* module, PyMethodDef* def) {
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return false;
  // Module functions are static methods: the entries never look at `self`.
  Ref fn = Ref::steal(PyCMethod_New(def, nullptr, module_name.get(), nullptr));
  if (!fn) return false;
  Ref name = Ref::steal(PyObject_GetAttrString(fn.get(), "__name__"));
  if (!name) return false;
  if (!PyUnicode_Check(name.get())) return refuse_type(name.get(), "str");
  Ref all = all_list(module);
  if (!all) return false;
  if (PyList_Append(all.get(), name.get()) < 0) {
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_Fetch(&t, &v, &tb);
    Ref type = Ref::steal(t), value = Ref::steal(v), trace = Ref::steal(tb);
    Ref why = value ? Ref::steal(PyObject_Str(value.get())) : Ref();
    Py_ssize_t size = 0;
    const char* text = why ? PyUnicode_AsUTF8AndSize(why.get(), &size) : nullptr;
    PyErr_Clear();
    std::string message = "could not append __name__ to __all__";
    if (text != nullptr && size > 0) message.append(": ").append(text, static_cast<std::size_t>(size));
    qel::py::raise_internal(message);
    return false;
  }
  return PyObject_SetAttr(module, name.get(), fn.get()) == 0;
}

int exec_module(PyObject* module) noexcept {
  try {
    if (module == nullptr) {
      if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
      return -1;
    }
    if (!PyModule_Check(module)) {
      refuse_type(module, "module");
      return -1;
    }
    for (PyMethodDef* def : kFunctions)
      if (!add_function(module, def)) return -1;
    return 0;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    qel::py::raise_internal(e.what());
  } catch (...) {
    qel::py::raise_internal("unknown internal failure");
  }
  return -1;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_internal",  // m_name
    "",           // m_doc: an empty docstring, not an absent one
    0,            // m_size: no per-module state
    nullptr,      // m_methods: the exec step adds the functions
    kSlots,
    nullptr,  // m_traverse
    nullptr,  // m_clear
    nullptr,  // m_free
};

}  // namespace

PyMODINIT_FUNC PyInit__internal(void) { return PyModuleDef_Init(&kModule); }
