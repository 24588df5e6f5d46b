// NumPy arrays in and out through the buffer protocol, without NumPy's headers.
//
// In: the object must be a numpy.ndarray; its buffer is requested read-only with strides and
// format, and the dtype is recognised from the format and item size. Out: the values are moved
// into a small object that exposes them as a writable buffer, and numpy.ndarray(shape,
// float64, buffer=obj) wraps it; the array keeps the object (and so the values) alive. Or
// numpy.empty allocates the array and the values are written into its buffer.

#include <bit>
#include <string>
#include <type_traits>

#include "python/binding.hpp"

namespace qel::py {
namespace {

// Names the wanted dtype in error messages; any value other than Float64 is reported as int64.
const char* dtype_name(NpDType t) { return t == NpDType::Float64 ? "float64" : "int64"; }

// str(o.dtype), or "unknown".
std::string dtype_text(PyObject* o) {
  // Each step can fail (no dtype attribute, str raising, text not encodable). A failure leaves an
  // exception pending, which is cleared below so that the caller can set its own TypeError.
  Ref dt = Ref::steal(PyObject_GetAttrString(o, "dtype"));
  Ref s = dt ? Ref::steal(PyObject_Str(dt.get())) : Ref();
  Py_ssize_t size = 0;
  const char* text = s ? PyUnicode_AsUTF8AndSize(s.get(), &size) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return "unknown";
  }
  // The explicit size keeps any embedded NUL characters in the text.
  return std::string(text, static_cast<std::size_t>(size));
}

bool refuse_dtype(PyObject* o, NpDType want, const char* name) {
  // The dtype text is read before the TypeError is set, because dtype_text clears pending
  // exceptions and would wipe it out.
  const std::string got = dtype_text(o);
  PyErr_Format(PyExc_TypeError, "expected an array of dtype %s, got %s", dtype_name(want), got.c_str());
  return noted(name);
}

// ---- the buffer object behind arrays handed to NumPy ------------------------------------------

struct BufferObject {
  PyObject_HEAD
  void* owner;  // the vector that holds the values
  // Deletes owner through its real vector type; buffer_of sets this for each Vector type.
  void (*drop)(void*);
  // Points into the owner's storage; size counts doubles, not bytes.
  double* data;
  std::size_t size;
};

// Gives a zero-length buffer a non-null, double-aligned address.
alignas(8) const double kNoValues[1] = {0.0};

// Exposes the values as a flat, writable byte buffer (readonly 0): 3 values give len 24. FillInfo
// records self in the view, so the object stays alive while a view is held.
int buffer_get(PyObject* self, Py_buffer* view, int flags) {
  auto* b = reinterpret_cast<BufferObject*>(self);
  void* data = b->size == 0 ? const_cast<double*>(kNoValues) : static_cast<void*>(b->data);
  const auto len = static_cast<Py_ssize_t>(b->size * sizeof(double));
  return PyBuffer_FillInfo(view, self, data, len, 0, flags);
}

// The type is read before self is freed, and released last because each instance of a heap type
// holds a reference to it.
void buffer_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  auto* b = reinterpret_cast<BufferObject*>(self);
  b->drop(b->owner);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(reinterpret_cast<PyObject*>(tp));
}

// The type is built once and cached; if PyType_FromSpec fails, nullptr is returned with an
// exception set, and a later call tries again.
PyTypeObject* buffer_type() {
  static PyTypeObject* type = nullptr;
  if (type != nullptr) return type;
  static PyType_Slot slots[] = {
      {Py_bf_getbuffer, reinterpret_cast<void*>(&buffer_get)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&buffer_dealloc)},
      {0, nullptr},
  };
  static PyType_Spec spec = {"qel_rs._internal.Float64Buffer", static_cast<int>(sizeof(BufferObject)), 0,
                             Py_TPFLAGS_DEFAULT, slots};
  type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  return type;
}

// The values as a new buffer object; nullptr with an exception set.
template <class Vector>
Ref buffer_of(Vector&& values) {
  PyTypeObject* tp = buffer_type();
  if (tp == nullptr) return {};
  // A heap vector keeps data() at a fixed address for the object's life; until release below,
  // unique_ptr frees the values if allocation fails.
  auto owned = std::make_unique<Vector>(std::move(values));
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* obj = alloc(tp, 0);
  if (obj == nullptr) return {};
  auto* b = reinterpret_cast<BufferObject*>(obj);
  b->data = owned->data();
  b->size = owned->size();
  // A captureless lambda converts to a plain function pointer, one per Vector type.
  b->drop = [](void* p) { delete static_cast<Vector*>(p); };
  // Ownership passes to the object only after every field is set, so dealloc finds drop, owner and
  // data filled in.
  b->owner = owned.release();
  return Ref::steal(obj);
}

// Calls numpy.ndarray(shape, dtype="float64", buffer=obj, order=...). The array holds the buffer
// object, which keeps the vector alive. With order "F", the flat values [a,b,c,d,e,f] for a 2x3
// shape fill column 0 with a,b.
template <class Vector>
PyObject* wrap(Vector&& values, Ref shape, bool column_major) {
  // A null shape means the caller's Py_BuildValue failed; its exception is still pending.
  if (!shape) return nullptr;
  Ref buffer = buffer_of(std::move(values));
  if (!buffer) return nullptr;
  Ref np = Ref::steal(PyImport_ImportModule("numpy"));
  if (!np) return nullptr;
  Ref ndarray = Ref::steal(PyObject_GetAttrString(np.get(), "ndarray"));
  if (!ndarray) return nullptr;
  Ref args = Ref::steal(PyTuple_Pack(1, shape.get()));
  Ref kwargs = Ref::steal(PyDict_New());
  if (!args || !kwargs) return nullptr;
  Ref dtype = Ref::steal(PyUnicode_FromString("float64"));
  Ref order = Ref::steal(PyUnicode_FromString(column_major ? "F" : "C"));
  if (!dtype || !order) return nullptr;
  if (PyDict_SetItemString(kwargs.get(), "dtype", dtype.get()) < 0 ||
      PyDict_SetItemString(kwargs.get(), "buffer", buffer.get()) < 0 ||
      PyDict_SetItemString(kwargs.get(), "order", order.get()) < 0)
    return nullptr;
  return PyObject_Call(ndarray.get(), args.get(), kwargs.get());
}

}  // namespace

// A struct-module format of one native 8-byte element: float64 "d", int64 "l" or "q", with an
// optional prefix for native order ('@', '=') or the explicit native byte order.
bool buffer_format_is(const char* format, Py_ssize_t itemsize, NpDType dtype) {
  // Examples: "<d" passes on a little-endian host, ">d" fails there, and "dd" fails the length
  // check. 'l' passes only where a long is 8 bytes, because itemsize must be 8.
  if (format == nullptr || itemsize != 8) return false;
  std::string_view f(format);
  constexpr char kNativeOrder = std::endian::native == std::endian::little ? '<' : '>';
  if (!f.empty() && (f[0] == '@' || f[0] == '=' || f[0] == kNativeOrder)) f.remove_prefix(1);
  if (f.size() != 1) return false;
  return dtype == NpDType::Float64 ? f[0] == 'd' : (f[0] == 'l' || f[0] == 'q');
}

// Runs only for views that PyObject_GetBuffer filled, so release always matches a successful
// request.
void NpArray::Release::operator()(Py_buffer* b) const noexcept {
  PyBuffer_Release(b);
  delete b;
}

NpArray::~NpArray() = default;

bool to_ndarray(PyObject* o, const char* name, NpDType dtype, int ndim, NpArray& out) {
  static PyObject* ndarray_cache = nullptr;
  PyObject* nd = o == nullptr ? nullptr : numpy_attr_if_loaded("ndarray", ndarray_cache);
  // PyObject_IsInstance returns -1 with an exception set; a null nd counts as not an array.
  const int is_array = nd == nullptr ? 0 : PyObject_IsInstance(o, nd);
  if (is_array < 0) return noted(name);
  if (is_array == 0) {
    refuse_type(o, "ndarray");
    return noted(name);
  }
  auto view = std::unique_ptr<Py_buffer, NpArray::Release>(new Py_buffer{});
  if (PyObject_GetBuffer(o, view.get(), PyBUF_STRIDES | PyBUF_FORMAT) < 0) {
    // Dtypes that have no buffer format (datetimes, for one) are wrong dtypes here.
    delete view.release();  // never filled: nothing to release
    PyErr_Clear();
    return refuse_dtype(o, dtype, name);
  }
  // On this and later early returns, the unique_ptr releases the buffer view.
  if (!buffer_format_is(view->format, view->itemsize, dtype)) return refuse_dtype(o, dtype, name);
  if (view->ndim != ndim) {
    PyErr_Format(PyExc_TypeError, "expected an array of %d dimension%s, got %d", ndim, ndim == 1 ? "" : "s",
                 view->ndim);
    return noted(name);
  }
  // out is written only after every check passes, so a failed call leaves it unchanged.
  out.base_ = static_cast<const unsigned char*>(view->buf);
  out.ndim_ = ndim;
  for (int d = 0; d < ndim; ++d) {
    out.shape_[d] = static_cast<std::int64_t>(view->shape[d]);
    out.strides_[d] = static_cast<std::int64_t>(view->strides[d]);
  }
  // A 1-D array is treated as a single column: extent 1, stride 0.
  if (ndim == 1) {
    out.shape_[1] = 1;
    out.strides_[1] = 0;
  }
  // Holding the view keeps base_ valid for as long as the NpArray lives.
  out.view_ = std::move(view);
  return true;
}

// An empty array counts as contiguous.
bool NpArray::contiguous() const noexcept {
  if (size() == 0) return true;
  if (reinterpret_cast<std::uintptr_t>(base_) % alignof(double) != 0) return false;
  // Walks the axes from fastest to slowest, checking each stride against the packed size so far;
  // axes of extent 1 may have any stride. A C-order 3x4 array has strides (32,8): axis 1 needs 8,
  // then axis 0 needs 32. An F-order array has strides (8,24) and passes packed(false).
  auto packed = [&](bool c_order) {
    std::int64_t expected = 8;
    for (int k = 0; k < ndim_; ++k) {
      const int d = c_order ? ndim_ - 1 - k : k;
      if (shape_[d] != 1 && strides_[d] != expected) return false;
      expected *= shape_[d];
    }
    return true;
  };
  return packed(true) || packed(false);
}

// Reads size() consecutive values from base_, so the span matches the array only when contiguous()
// holds, as to_array_values checks first.
std::span<const double> NpArray::f64_span() const noexcept {
  if (size() == 0) return {};
  return {reinterpret_cast<const double*>(base_), static_cast<std::size_t>(size())};
}

std::span<const std::int64_t> NpArray::i64_span() const noexcept {
  if (size() == 0) return {};
  return {reinterpret_cast<const std::int64_t*>(base_), static_cast<std::size_t>(size())};
}

template <class T>
bool to_array_values(PyObject* o, const char* name, ArrayValues<T>& out) {
  constexpr bool is_f64 = std::is_same_v<T, double>;
  if (!to_ndarray(o, name, is_f64 ? NpDType::Float64 : NpDType::Int64, 1, out.array)) return false;
  // Contiguous data is viewed in place; out.array keeps NumPy's buffer alive behind the span.
  if (out.array.contiguous()) {
    if constexpr (is_f64) out.values = out.array.f64_span();
    else out.values = out.array.i64_span();
    return true;
  }
  // A strided array, such as a[::2], is copied element by element, and values then points at
  // out.copy.
  const NpArray& a = out.array;
  out.copy.resize(static_cast<std::size_t>(a.rows()));
  for (std::int64_t i = 0; i < a.rows(); ++i) {
    if constexpr (is_f64) out.copy[static_cast<std::size_t>(i)] = a.f64(i);
    else out.copy[static_cast<std::size_t>(i)] = a.i64(i);
  }
  out.values = out.copy;
  return true;
}

// Explicit instantiations let the template body stay in this file.
template bool to_array_values<double>(PyObject*, const char*, ArrayValues<double>&);
template bool to_array_values<std::int64_t>(PyObject*, const char*, ArrayValues<std::int64_t>&);

bool require_contiguous(const NpArray& a) {
  if (a.contiguous()) return true;
  PyErr_SetString(PyExc_TypeError, "The given array is not contiguous or is misaligned.");
  return false;
}

namespace {

template <class Vector>
PyObject* array_of(Vector&& values) {
  // The shape tuple is (n,); a null result is caught inside wrap.
  const auto n = static_cast<long long>(values.size());
  return wrap(std::move(values), Ref::steal(Py_BuildValue("(L)", n)), false);
}

template <class Vector>
PyObject* matrix_of(Vector&& values, std::int64_t rows, std::int64_t cols, bool column_major) {
  std::int64_t n = 0;
  // rows*cols must equal the number of values without overflow: 2x3 with 6 values passes, while
  // 2x3 with 5 values raises.
  if (rows < 0 || cols < 0 || __builtin_mul_overflow(rows, cols, &n) || static_cast<std::uint64_t>(n) != values.size())
    return raise_internal("matrix shape does not match its values");
  return wrap(std::move(values), Ref::steal(Py_BuildValue("(LL)", static_cast<long long>(rows), static_cast<long long>(cols))),
              column_major);
}

}  // namespace

PyObject* f64_array(std::vector<double>&& values) { return array_of(std::move(values)); }
PyObject* f64_array(parallel::UninitVector<double>&& values) { return array_of(std::move(values)); }
PyObject* f64_matrix(std::vector<double>&& values, std::int64_t rows, std::int64_t cols, bool column_major) {
  return matrix_of(std::move(values), rows, cols, column_major);
}
PyObject* f64_matrix(parallel::UninitVector<double>&& values, std::int64_t rows, std::int64_t cols, bool column_major) {
  return matrix_of(std::move(values), rows, cols, column_major);
}

// NumPy allocates the array, and fill writes rows*cols doubles straight into its buffer in the
// requested order.
PyObject* f64_matrix_filled(std::int64_t rows, std::int64_t cols, bool column_major,
                            const std::function<void(std::span<double>)>& fill) {
  std::int64_t n = 0;
  if (rows < 0 || cols < 0 || __builtin_mul_overflow(rows, cols, &n)) return raise_internal("invalid matrix shape");
  Ref np = Ref::steal(PyImport_ImportModule("numpy"));
  if (!np) return nullptr;
  Ref array = Ref::steal(PyObject_CallMethod(np.get(), "empty", "((nn)ss)", static_cast<Py_ssize_t>(rows),
                                             static_cast<Py_ssize_t>(cols), "float64", column_major ? "F" : "C"));
  if (!array) return nullptr;
  struct View {
    Py_buffer b{};
    bool held = false;
    // Releases the buffer only after a successful request, on every return path, including when
    // fill throws.
    ~View() {
      if (held) PyBuffer_Release(&b);
    }
  } view;
  const int order = column_major ? PyBUF_F_CONTIGUOUS : PyBUF_C_CONTIGUOUS;
  // Requesting the matching contiguity ensures the span covers the array's memory in the order
  // fill expects.
  if (PyObject_GetBuffer(array.get(), &view.b, PyBUF_WRITABLE | order) < 0) return nullptr;
  view.held = true;
  // For a zero-sized matrix, fill receives an empty span.
  fill(std::span<double>(static_cast<double*>(view.b.buf), static_cast<std::size_t>(n)));
  // The buffer view is released by View's destructor; the caller receives ownership of the array.
  return array.release();
}

}  // namespace qel::py
