// Python entry of raking.

#include "python/args.hpp"
#include "weighting/api/arrays_api.hpp"
#include "weighting/api/weighting_api.hpp"
#include "weighting/raking.hpp"

namespace qel::weighting::api {
namespace {

// Parameters of rake; tol and max_iter default to the texts "1e-6" and "100", while the bounds
// have no default and stay unset.
constexpr auto kParams =
    py::params(py::required("wgt"), py::required("margin_indices"), py::required("margin_targets"),
               py::optional("ll_bound"), py::optional("up_bound"), py::optional("tol", "1e-6"),
               py::optional("max_iter", "100"));
constexpr py::FunctionSpec kSpec{"rake", kParams};

// A sequence (a bare str refused) whose items each convert with `item`, copied into `out`.
template <class T, class Item>
bool to_array_list(PyObject* o, const char* name, std::vector<T>& out, Item item) {
  // A str is itself a sequence whose items are one-character strings, so it is refused before it
  // can be walked.
  if (o == nullptr || PyUnicode_Check(o) || !PySequence_Check(o)) {
    py::refuse_type(o, "Sequence");
    return py::noted(name);
  }
  const Py_ssize_t n = PySequence_Size(o);
  // PySequence_Size returns -1 with the error already set when the length cannot be taken.
  if (n < 0) return py::noted(name);
  out.clear();
  // Reserving the full length first keeps emplace_back from regrowing the vector during the walk.
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::Ref element = py::Ref::steal(PySequence_GetItem(o, i));
    if (!element) return py::noted(name);
    // Each slot is default-constructed and then filled by `item`; on a failed item the call fails
    // with that item's own error.
    if (!item(element.get(), name, out.emplace_back())) return false;
  }
  return true;
}

// The index arrays are read in place (copied only when not contiguous).
bool to_index_arrays(PyObject* o, const char* name, std::vector<py::ArrayValues<std::int64_t>>& out) {
  // Each margin's codes become int64 array values, one entry per margin in sequence order.
  return to_array_list(o, name, out, py::to_array_values<std::int64_t>);
}
bool to_target_arrays(PyObject* o, const char* name, std::vector<std::vector<double>>& out) {
  return to_array_list(o, name, out, to_f64_values);
}

}  // namespace

QEL_FUNCTION(rake, kSpec) {
  BorrowedMatrix wgt;
  std::vector<py::ArrayValues<std::int64_t>> indices;
  std::vector<std::vector<double>> targets;
  RakeOptions o;
  if (!py::ArgConverter(kSpec, a)
           .bind("wgt", to_matrix, wgt)
           .bind("margin_indices", to_index_arrays, indices)
           .bind("margin_targets", to_target_arrays, targets)
           .bind("ll_bound", py::to_opt_float, o.lower)
           .bind("up_bound", py::to_opt_float, o.upper)
           .bind("tol", to_float, o.tol)
           .bind("max_iter", to_count, o.max_iter)
           .run())
    return nullptr;
  // The spans point into `indices`, which must stay alive until rake_impl returns; `targets` is
  // moved in instead.
  std::vector<std::span<const std::int64_t>> index_spans;
  for (const auto& idx : indices) index_spans.push_back(idx.values);
  return hand_back(rake_impl(wgt.view, index_spans, std::move(targets), o));
}

}  // namespace qel::weighting::api
