// The binding machinery every Python function shares: owned references, the table-driven
// argument matcher, converters, exception mapping, the lock guard and the Polars bridge.
// Only this folder and the *_api.cpp entry files include Python.h.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// ---- argument matching ---------------------------------------------------------------------

// A Python function's signature: its name and its parameters in order; the first `n_required`
// are required, the rest default to None.
struct Signature {
  const char* name;
  std::span<const char* const> params;
  std::size_t n_required;
  // Parameters whose default is not None: for these an explicit None reaches the converter as
  // Py_None (to be refused), while an absent argument stays nullptr (the default).
  std::span<const char* const> none_refused{};
};

// Match fast-call arguments to the signature. On success `out` holds one borrowed reference per
// parameter, nullptr where absent (None counts as absent). On failure a TypeError worded as the
// interpreter words it for a Python function of the same signature is set and false returned.
bool match_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                std::vector<PyObject*>& out);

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
// Polars DataFrame to a frame of the column engine (zero copy: chunks borrow Polars' buffers).
bool to_frame(PyObject* o, const char* name, frame::Frame& out);

// numpy.<name> when NumPy is already imported; nullptr without an exception otherwise (nothing
// can be of that type then). Kept in `cache` once found: NumPy is never imported by us.
PyObject* numpy_attr_if_loaded(const char* name, PyObject*& cache);

// Attach "while processing '{name}'" to the pending exception.
void add_note_processing(const char* name);

// ---- results and errors --------------------------------------------------------------------

// Set `type` with the message; returns nullptr for `return raise(...)`.
PyObject* raise(PyObject* type, std::string_view message);
// The frame error's display text as RuntimeError / ValueError.
PyObject* raise_runtime(const frame::Error& e);
PyObject* raise_value(const frame::Error& e);
// The internal-failure exception (derived from BaseException), created once per process.
PyObject* internal_failure_type();
PyObject* raise_internal(std::string_view message);

// New references, nullptr with an exception set on failure.
PyObject* frame_to_polars(frame::Frame&& f);
PyObject* floats_to_list(std::span<const double> values);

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
  // The elements of a one-dimensional float64 array that is `contiguous()`, in place.
  std::span<const double> f64_span() const noexcept;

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

// New float64 arrays that take over the vector without a copy: (n,) from n values, and
// (rows, cols) from rows * cols values stored row by row (C order) or column by column
// (Fortran order). A new reference, nullptr with an exception set.
PyObject* f64_array(std::vector<double>&& values);
PyObject* f64_array(parallel::UninitVector<double>&& values);
PyObject* f64_matrix(std::vector<double>&& values, std::int64_t rows, std::int64_t cols, bool column_major);
PyObject* f64_matrix(parallel::UninitVector<double>&& values, std::int64_t rows, std::int64_t cols, bool column_major);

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

// Defines the fast-call entry `NAME_fastcall` of a Python function: matches the arguments to
// SIG, then calls `PyObject* NAME_impl(std::vector<PyObject*>& args)` inside `guarded`.
//
// `QEL_METHOD(NAME, DOC)` then defines the method record `NAME_method` for the registration
// table; DOC starts with the text signature: "NAME(args)\n--\n\n" followed by the docstring.
#define QEL_FASTCALL(NAME, SIG)                                                                \
  static PyObject* NAME##_impl(std::vector<PyObject*>& a);                                     \
  extern "C" PyObject* NAME##_fastcall(PyObject*, PyObject* const* args, Py_ssize_t nargsf,    \
                                       PyObject* kwnames) {                                    \
    return ::qel::py::guarded([&]() -> PyObject* {                                             \
      std::vector<PyObject*> a;                                                                \
      if (!::qel::py::match_args(SIG, args, nargsf, kwnames, a)) return nullptr;              \
      return NAME##_impl(a);                                                                   \
    });                                                                                        \
  }                                                                                            \
  static PyObject* NAME##_impl(std::vector<PyObject*>& a)

#define QEL_METHOD(NAME, DOC)                                                                 \
  PyMethodDef NAME##_method = {#NAME,                                                         \
                               reinterpret_cast<PyCFunction>(                                 \
                                   reinterpret_cast<void (*)(void)>(&NAME##_fastcall)),       \
                               ::qel::py::kFunctionFlags, DOC}
