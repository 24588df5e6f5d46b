// The binding machinery every Python function shares: owned references, converters, exception
// mapping, the lock guard and the Polars and NumPy bridges (the matcher: signature.hpp).
// Only this folder and the *_api.cpp entry files include Python.h.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "estimation/estimate_frame.hpp"
#include "frame/error.hpp"
#include "frame/frame.hpp"
#include "parallel/memory.hpp"

namespace qel::py {

// An owned (strong) reference.
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* p) noexcept { Ref r; r.p_ = p; return r; }
  static Ref borrow(PyObject* p) noexcept { Py_XINCREF(p); return steal(p); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept { if (this != &o) { Py_XDECREF(p_); p_ = std::exchange(o.p_, nullptr); } return *this; }
  ~Ref() { Py_XDECREF(p_); }
  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// The method flags of every module function: METH_FASTCALL | METH_KEYWORDS | METH_STATIC.
inline constexpr int kFunctionFlags = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;
static_assert(kFunctionFlags == 0xa2);

// ---- converters ----------------------------------------------------------------------------
// Each returns false with a Python exception set; the exception carries the note
// "while processing '{name}'". A nullptr object means the argument is absent.

bool to_text(PyObject* o, const char* name, std::string& out);                  // required str
bool to_opt_text(PyObject* o, const char* name, std::optional<std::string>& out);
bool to_text_list(PyObject* o, const char* name, std::vector<std::string>& out);  // sequence of str, bare str refused
bool to_opt_text_list(PyObject* o, const char* name, std::optional<std::vector<std::string>>& out);
bool to_float_list(PyObject* o, const char* name, std::vector<double>& out);
bool to_opt_float(PyObject* o, const char* name, std::optional<double>& out);   // float, int, __float__
bool to_opt_flag(PyObject* o, const char* name, std::optional<bool>& out);      // bool or numpy.bool_
bool to_u64(PyObject* o, const char* name, std::uint64_t& out);                 // OverflowError out of range
bool to_opt_u64(PyObject* o, const char* name, std::optional<std::uint64_t>& out);
bool to_opt_u32(PyObject* o, const char* name, std::optional<std::uint32_t>& out);  // OverflowError out of range
// Polars DataFrame to a lazy frame of the column engine: every column's name, the first column
// imported (zero copy: chunks borrow Polars' buffers), the others imported by `load_columns`.
bool to_frame(PyObject* o, const char* name, frame::Frame& out);
// Imports the named columns of a frame made by `to_frame`; names the frame does not have are
// skipped (the computation's lookup reports them). A failure raises with the note naming the
// frame's parameter `frame_param`.
bool load_columns(frame::Frame& f, const std::vector<std::string>& names, const char* frame_param);

// numpy.<name> when NumPy is already imported; nullptr without an exception otherwise (nothing
// can be of that type then). Kept in `cache` once found: NumPy is never imported by us.
PyObject* numpy_attr_if_loaded(const char* name, PyObject*& cache);

// Attach "while processing '{name}'" to the pending exception.
void add_note_processing(const char* name);
// add_note_processing(name), then false: `return noted(name);` after a failed conversion.
bool noted(const char* name);
// TypeError "'{type}' object is not an instance of '{expected}'" (nullptr reads as NoneType);
// returns false.
bool refuse_type(PyObject* o, const char* expected);

// ---- results and errors --------------------------------------------------------------------

// Set `type` with the message; returns nullptr for `return raise(...)`.
PyObject* raise(PyObject* type, std::string_view message);
// The frame error's display text as RuntimeError / ValueError; an internal error (a broken
// invariant) as the internal-failure exception.
PyObject* raise_runtime(const frame::Error& e);
PyObject* raise_value(const frame::Error& e);
// The internal-failure exception (derived from BaseException), created once per process.
PyObject* internal_failure_type();
PyObject* raise_internal(std::string_view message);

// New references, nullptr with an exception set on failure.
PyObject* frame_to_polars(frame::Frame&& f);
PyObject* floats_to_list(std::span<const double> values);
PyObject* ints_to_list(std::span<const std::int64_t> values);
PyObject* bools_to_list(const std::vector<bool>& values);

// A computation's result handed to Python: its error as RuntimeError; a frame as a DataFrame,
// or as (DataFrame, None) for the functions that return a pair; a frame with the covariance of
// its rows as (DataFrame, list of float).
enum class Shape { Frame, FrameAndNone };
PyObject* hand_back(frame::Result<frame::Frame>&& r, Shape shape = Shape::Frame);
PyObject* hand_back(frame::Result<estimation::FrameWithCovariance>&& r);

// ---- NumPy arrays through the buffer protocol (numpy_bridge.cpp) ---------------------------

enum class NpDType { Float64, Int64 };

// A read-only borrow of a NumPy array of one or two dimensions. The element (i) or (i, j) is
// read through the strides (negative and zero strides included; no alignment assumed). The
// borrow is released when the object is destroyed, which must happen with the lock held;
// reading the elements needs no lock.
class NpArray {
 public:
  NpArray() = default;
  NpArray(NpArray&&) noexcept = default;
  NpArray& operator=(NpArray&&) noexcept = default;
  ~NpArray();

  int ndim() const noexcept { return ndim_; }
  std::int64_t rows() const noexcept { return shape_[0]; }
  std::int64_t cols() const noexcept { return ndim_ == 2 ? shape_[1] : 1; }
  std::int64_t size() const noexcept { return rows() * cols(); }

  double f64(std::int64_t i) const noexcept { return load<double>(i * strides_[0]); }
  double f64(std::int64_t i, std::int64_t j) const noexcept { return load<double>(i * strides_[0] + j * strides_[1]); }
  std::int64_t i64(std::int64_t i) const noexcept { return load<std::int64_t>(i * strides_[0]); }
  std::int64_t i64(std::int64_t i, std::int64_t j) const noexcept {
    return load<std::int64_t>(i * strides_[0] + j * strides_[1]);
  }

  // The element (0) or (0, 0), and the byte step between elements along dimension d.
  const unsigned char* data() const noexcept { return base_; }
  std::int64_t stride(int d) const noexcept { return strides_[d]; }

  // An empty array, or a non-empty one that is aligned and C- or Fortran-contiguous.
  bool contiguous() const noexcept;
  // The elements of a one-dimensional float64 (int64) array that is `contiguous()`, in place.
  std::span<const double> f64_span() const noexcept;
  std::span<const std::int64_t> i64_span() const noexcept;

 private:
  template <class T>
  T load(std::int64_t byte_offset) const noexcept {
    T v;
    std::memcpy(&v, base_ + byte_offset, sizeof(T));
    return v;
  }
  struct Release {
    void operator()(Py_buffer* b) const noexcept;
  };
  std::unique_ptr<Py_buffer, Release> view_;
  const unsigned char* base_ = nullptr;
  int ndim_ = 0;
  std::int64_t shape_[2] = {0, 0};
  std::int64_t strides_[2] = {0, 0};
  friend bool to_ndarray(PyObject*, const char*, NpDType, int, NpArray&);
};

// A numpy.ndarray (or subclass) of exactly this dtype (float64: format d; int64: l or q; native
// byte order, itemsize 8) and exactly `ndim` dimensions (1 or 2). Anything else, None included,
// raises TypeError with the note naming the argument.
bool to_ndarray(PyObject* o, const char* name, NpDType dtype, int ndim, NpArray& out);
// TypeError "The given array is not contiguous or is misaligned." unless `contiguous()`.
bool require_contiguous(const NpArray& a);

// The elements of a one-dimensional float64 or int64 array: in place when the array is
// `contiguous()`, else copied in index order. Destroyed with the lock held, like the array.
template <class T>
struct ArrayValues {
  NpArray array;
  std::vector<T> copy;
  std::span<const T> values;
};
template <class T>
bool to_array_values(PyObject* o, const char* name, ArrayValues<T>& out);
extern template bool to_array_values<double>(PyObject*, const char*, ArrayValues<double>&);
extern template bool to_array_values<std::int64_t>(PyObject*, const char*, ArrayValues<std::int64_t>&);
// None (absent) or such an array.
template <class T>
bool to_opt_array_values(PyObject* o, const char* name, std::optional<ArrayValues<T>>& out) {
  if (o == nullptr) {
    out.reset();
    return true;
  }
  return to_array_values<T>(o, name, out.emplace());
}

// Whether a buffer's struct-module format is one native 8-byte element of this dtype.
bool buffer_format_is(const char* format, Py_ssize_t itemsize, NpDType dtype);

// New float64 arrays that take over the vector without a copy: (n,) from n values, and
// (rows, cols) from rows * cols values stored row by row (C order) or column by column
// (Fortran order). A new reference, nullptr with an exception set.
PyObject* f64_array(std::vector<double>&& values);
PyObject* f64_array(parallel::UninitVector<double>&& values);
PyObject* f64_matrix(std::vector<double>&& values, std::int64_t rows, std::int64_t cols, bool column_major);
PyObject* f64_matrix(parallel::UninitVector<double>&& values, std::int64_t rows, std::int64_t cols, bool column_major);
// A new (rows, cols) float64 array in C or Fortran order that `fill` writes in place: NumPy
// allocates it uninitialised, so `fill` must write every one of the rows * cols values, given
// in storage order. A new reference, nullptr with an exception set.
PyObject* f64_matrix_filled(std::int64_t rows, std::int64_t cols, bool column_major,
                            const std::function<void(std::span<double>)>& fill);

// ---- the interpreter lock ------------------------------------------------------------------

// Releases the interpreter lock for its scope. Nothing inside may touch a Python object.
class GilRelease {
 public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// `compute()` with the interpreter lock released, its result handed back once the lock is held
// again. The computation touches no Python object, and nothing it returns is released before.
template <class F>
std::invoke_result_t<F&> run_unlocked(F&& compute) {
  std::optional<std::invoke_result_t<F&>> result;
  {
    GilRelease unlocked;
    result.emplace(compute());
  }
  return std::move(*result);
}

// The same where a function releases the lock only in some calls: `release` false runs
// `compute()` with the lock held.
template <class F>
std::invoke_result_t<F&> run_unlocked_if(bool release, F&& compute) {
  if (!release) return compute();
  return run_unlocked(compute);
}

// Run `body` (which returns PyObject*) and turn every escaping C++ exception into a Python
// exception: MemoryError for allocation failure, the internal-failure exception otherwise.
template <class F>
PyObject* guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return raise_internal(e.what());
  } catch (...) {
    return raise_internal("unknown internal failure");
  }
}

}  // namespace qel::py
