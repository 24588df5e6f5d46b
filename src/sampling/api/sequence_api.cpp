/*
 * Converts Python arguments into the selection functions' inputs. A sequence becomes Values: it is
 * read in place when its buffer matches exactly, and copied item by item otherwise. A dict becomes
 * an ordered map of stratum labels to sizes. Each converter returns false with a Python exception
 * set, adding the argument's name through noted unless a helper already takes the name.
 */
#include "sampling/api/sequence_api.hpp"

#include <type_traits>

namespace qel::sampling::api {
namespace {

using py::noted;

// Goes through __index__, so floats are refused with TypeError. Values outside the signed 64-bit
// range raise OverflowError in PyLong_AsLongLong, which PyErr_Occurred tells apart from a genuine
// -1.
bool item_value(PyObject* item, std::int64_t& out) {
  py::Ref index = py::Ref::steal(PyNumber_Index(item));
  if (!index) return false;
  const long long v = PyLong_AsLongLong(index.get());
  if (v == -1 && PyErr_Occurred()) return false;
  out = static_cast<std::int64_t>(v);
  return true;
}

// PyFloat_AsDouble returns -1.0 both for a genuine -1.0 and on failure, so the same PyErr_Occurred
// check is needed.
bool item_value(PyObject* item, double& out) {
  const double v = PyFloat_AsDouble(item);
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

}  // namespace

template <class T>
bool to_values(PyObject* o, const char* name, Values<T>& out) {
  constexpr const char* kind = std::is_same_v<T, double> ? "float" : "int";
  constexpr py::NpDType kDType = std::is_same_v<T, double> ? py::NpDType::Float64 : py::NpDType::Int64;
  if (o == nullptr) {
    py::refuse_type(o, "Sequence");
    return noted(name);
  }
  // A str is itself a sequence, so it is refused here before the sequence path would take its
  // characters as items.
  if (PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "a str is not accepted as a sequence of %s", kind);
    return noted(name);
  }
  if (PyObject_CheckBuffer(o)) {
    auto view = std::unique_ptr<Py_buffer, typename Values<T>::Release>(new Py_buffer{});
    // An exported buffer of another type, shape or alignment is released by view's deleter and
    // then read as a sequence, so an int32 array is copied item by item.
    if (PyObject_GetBuffer(o, view.get(), PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == 0) {
      if (view->ndim == 1 && py::buffer_format_is(view->format, view->itemsize, kDType) &&
          reinterpret_cast<std::uintptr_t>(view->buf) % alignof(T) == 0) {
        out.borrowed_ = std::span<const T>(static_cast<const T*>(view->buf), static_cast<std::size_t>(view->shape[0]));
        out.view_ = std::move(view);
        return true;
      }
    } else {
      PyErr_Clear();
      delete view.release();  // never filled: nothing to release
    }
  }
  if (!PySequence_Check(o)) {
    py::refuse_type(o, "Sequence");
    return noted(name);
  }
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return noted(name);
  out.owned_.clear();
  out.owned_.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::Ref item = py::Ref::steal(PySequence_GetItem(o, i));
    T v{};
    if (!item || !item_value(item.get(), v)) return noted(name);
    out.owned_.push_back(v);
  }
  return true;
}

template bool to_values<std::int64_t>(PyObject*, const char*, Values<std::int64_t>&);
template bool to_values<double>(PyObject*, const char*, Values<double>&);

bool to_opt_i64_values(PyObject* o, const char* name, std::optional<Values<std::int64_t>>& out) {
  if (o == nullptr) {
    out.reset();
    return true;
  }
  out.emplace();
  return to_values(o, name, *out);
}

bool to_opt_size_map(PyObject* o, const char* name, std::optional<std::map<std::int64_t, std::uint64_t>>& out) {
  if (o == nullptr) {
    out.reset();
    return true;
  }
  if (!PyDict_Check(o)) {
    py::refuse_type(o, "dict");
    return noted(name);
  }
  // A snapshot of the items: converting a key may run Python code that changes the dict.
  py::Ref items = py::Ref::steal(PyDict_Items(o));
  if (!items) return noted(name);
  std::map<std::int64_t, std::uint64_t> map;
  const Py_ssize_t n = PyList_Size(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GetItem(items.get(), i);  // borrowed, kept alive by the list
    std::int64_t label = 0;
    std::uint64_t size = 0;
    if (pair == nullptr || !item_value(PyTuple_GetItem(pair, 0), label)) return noted(name);
    // to_u64 receives the argument name itself, so its failure is returned without noted. A later
    // pair whose label converts to the same integer overwrites the earlier size.
    if (!py::to_u64(PyTuple_GetItem(pair, 1), name, size)) return false;
    map[label] = size;
  }
  out = std::move(map);
  return true;
}

}  // namespace qel::sampling::api
