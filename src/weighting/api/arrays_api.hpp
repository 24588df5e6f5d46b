// How the weighting entries take NumPy arrays and hand results back: matrices and vectors
// borrowed read-only and viewed in place, value arrays copied (code arrays are read in place
// through py::ArrayValues), results handed to NumPy without a copy, errors raised as ValueError
// with their display text.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "python/binding.hpp"
#include "weighting/utils.hpp"

namespace qel::weighting::api {

// A float64 array of two dimensions (or one, for `BorrowedVector`) borrowed from NumPy. The
// view reads it in place; an array whose layout element strides cannot address (misaligned,
// or strides that are not whole elements) is read through a copy instead. Destroyed with the
// interpreter lock held.
struct BorrowedMatrix {
  py::NpArray array;
  std::vector<double> copy;
  MatrixView view;
};
struct BorrowedVector {
  py::NpArray array;
  std::vector<double> copy;
  VectorView view;
};

// Converters in the binding layer's style: false with the exception set, noted with the name.
bool to_matrix(PyObject* o, const char* name, BorrowedMatrix& out);
bool to_vector(PyObject* o, const char* name, BorrowedVector& out);
bool to_f64_values(PyObject* o, const char* name, std::vector<double>& out);  // 1-D float64, copied
bool to_opt_f64_values(PyObject* o, const char* name, std::optional<std::vector<double>>& out);

// An absent argument keeps `out` (its default); an explicit None is refused.
bool to_flag(PyObject* o, const char* name, bool& out);
bool to_float(PyObject* o, const char* name, double& out);
bool to_count(PyObject* o, const char* name, std::uint64_t& out);

// ValueError with the display text.
PyObject* raise_weighting(const WeightingError& e);
// A new 2-D float64 array that takes over the matrix's values.
PyObject* to_numpy(WeightMatrix&& m);
// The matrix, or the error raised.
PyObject* hand_back(Result<WeightMatrix>&& r);

}  // namespace qel::weighting::api
