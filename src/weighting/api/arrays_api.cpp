/*
 * Converts Python arguments for the weighting entries and hands their results back. Matrices and
 * vectors pass through py::to_ndarray as float64 of a fixed rank, then are either viewed in place
 * with byte strides turned into element strides or copied into a column-major buffer. Value arrays
 * are always copied element by element. The scalar converters leave their defaults when an
 * argument is absent. A result becomes a NumPy array through py::f64_matrix, and an error becomes
 * ValueError.
 */
#include "weighting/api/arrays_api.hpp"

#include <cstdint>
#include <utility>

namespace qel::weighting::api {
namespace {

// The byte size of one element, which byte strides are divided by.
constexpr std::int64_t kItem = static_cast<std::int64_t>(sizeof(double));

// Whether element strides reach every element: an aligned start and whole-element steps.
bool addressable(const py::NpArray& a) {
  // An empty array is never read, so any pointer and strides pass.
  if (a.size() == 0) return true;
  if (reinterpret_cast<std::uintptr_t>(a.data()) % alignof(double) != 0) return false;
  for (int d = 0; d < a.ndim(); ++d)
    if (a.stride(d) % kItem != 0) return false;
  return true;
}

}  // namespace

bool to_matrix(PyObject* o, const char* name, BorrowedMatrix& out) {
  if (!py::to_ndarray(o, name, py::NpDType::Float64, 2, out.array)) return false;
  const py::NpArray& a = out.array;
  const auto rows = static_cast<std::size_t>(a.rows()), cols = static_cast<std::size_t>(a.cols());
  if (addressable(a)) {
    // Byte strides become element strides: a C-ordered 3×4 array with strides (32, 8) is viewed
    // with (4, 1).
    out.view = {reinterpret_cast<const double*>(a.data()), rows, cols, static_cast<std::ptrdiff_t>(a.stride(0) / kItem),
                static_cast<std::ptrdiff_t>(a.stride(1) / kItem)};
    return true;
  }
  // The copy is column-major, with (i, j) at j·rows + i; with 3 rows, element (1, 2) lands at 7,
  // and the view's strides (1, rows) read it back.
  out.copy.resize(checked_size(rows, cols));
  for (std::size_t j = 0; j < cols; ++j)
    for (std::size_t i = 0; i < rows; ++i)
      out.copy[j * rows + i] = a.f64(static_cast<std::int64_t>(i), static_cast<std::int64_t>(j));
  out.view = {out.copy.data(), rows, cols, 1, static_cast<std::ptrdiff_t>(rows)};
  return true;
}

bool to_vector(PyObject* o, const char* name, BorrowedVector& out) {
  if (!py::to_ndarray(o, name, py::NpDType::Float64, 1, out.array)) return false;
  const py::NpArray& a = out.array;
  const auto n = static_cast<std::size_t>(a.rows());
  // The same choice as to_matrix, with one dimension.
  if (addressable(a)) {
    out.view = {reinterpret_cast<const double*>(a.data()), n, static_cast<std::ptrdiff_t>(a.stride(0) / kItem)};
    return true;
  }
  out.copy.resize(n);
  for (std::size_t i = 0; i < n; ++i) out.copy[i] = a.f64(static_cast<std::int64_t>(i));
  out.view = view_of(out.copy);
  return true;
}

// Copies whatever the layout, reading each element through f64.
bool to_f64_values(PyObject* o, const char* name, std::vector<double>& out) {
  py::NpArray a;
  if (!py::to_ndarray(o, name, py::NpDType::Float64, 1, a)) return false;
  out.resize(static_cast<std::size_t>(a.rows()));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = a.f64(static_cast<std::int64_t>(i));
  return true;
}

bool to_opt_f64_values(PyObject* o, const char* name, std::optional<std::vector<double>>& out) {
  // A null pointer means the argument was absent and yields an empty optional.
  if (o == nullptr) {
    out.reset();
    return true;
  }
  return to_f64_values(o, name, out.emplace());
}

bool to_flag(PyObject* o, const char* name, bool& out) {
  std::optional<bool> v;
  if (!py::to_opt_flag(o, name, v)) return false;
  // An absent value leaves out unchanged, so the caller's default stands.
  if (v) out = *v;
  return true;
}

bool to_float(PyObject* o, const char* name, double& out) {
  std::optional<double> v;
  if (!py::to_opt_float(o, name, v)) return false;
  if (v) out = *v;
  return true;
}

bool to_count(PyObject* o, const char* name, std::uint64_t& out) {
  std::optional<std::uint64_t> v;
  if (!py::to_opt_u64(o, name, v)) return false;
  if (v) out = *v;
  return true;
}

PyObject* raise_weighting(const WeightingError& e) { return py::raise(PyExc_ValueError, e.display()); }

PyObject* to_numpy(WeightMatrix&& m) {
  return py::f64_matrix(std::move(m.values), static_cast<std::int64_t>(m.rows), static_cast<std::int64_t>(m.cols),
                        true);
}

// Raises the error, or moves the matrix's values into a new NumPy array.
PyObject* hand_back(Result<WeightMatrix>&& r) {
  if (!r) return raise_weighting(r.error());
  return to_numpy(std::move(*r));
}

}  // namespace qel::weighting::api
