// Converters and exception mapping shared by every module function.

#include "python/binding.hpp"

#include <cstring>
#include <limits>
#include <string>

namespace qel::py {
namespace {

// A str refused where a list is expected; a non-sequence refused likewise.
bool check_list_like(PyObject* o, const char* element) {
  // A str is itself a sequence of characters, so it is refused before the sequence check;
  // otherwise "ab" would read as the list ["a", "b"].
  if (PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "a str is not accepted as a list of %s", element);
    return false;
  }
  // Objects without the sequence protocol get the standard TypeError naming Sequence as the
  // expected type.
  if (!PySequence_Check(o)) return refuse_type(o, "Sequence");
  return true;
}

// A list of element into out, each item by put(item) (false with an exception set refuses it):
// an absent argument, a str or a non-sequence refused, the items read in order.
template <class T, class Put>
bool to_list(PyObject* o, const char* name, const char* element, std::vector<T>& out, Put&& put) {
  // An absent argument reaches refuse_type as nullptr, which reports it as NoneType, then gets the
  // note naming the parameter.
  if (o == nullptr) {
    refuse_type(o, "Sequence");
    return noted(name);
  }
  if (!check_list_like(o, element)) return noted(name);
  // A negative size means PySequence_Size raised; that exception is already pending, so only the
  // note is added.
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return noted(name);
  // out is cleared only once the argument has passed the type checks; for a sequence of 3 items,
  // room for 3 is reserved up front.
  out.clear();
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // PySequence_GetItem returns a new reference, stolen into a Ref and released at the end of
    // each pass; a null item means the lookup raised.
    Ref item = Ref::steal(PySequence_GetItem(o, i));
    // put sets its own exception; noted only adds the parameter name, so a bad item keeps its own
    // TypeError.
    if (!item || !put(item.get())) return noted(name);
  }
  return true;
}

}  // namespace

// ---- converters ----------------------------------------------------------------------------

bool refuse_type(PyObject* o, const char* expected) {
  // nullptr stands for an absent argument and is reported with the type name NoneType, so absent
  // and None read alike.
  if (o == nullptr) {
    PyErr_Format(PyExc_TypeError, "'NoneType' object is not an instance of '%s'", expected);
    return false;
  }
  // PyType_GetName returns a new reference; if it fails, its own exception stays pending and false
  // is still returned.
  Ref tn = Ref::steal(PyType_GetName(Py_TYPE(o)));
  // %U formats the str object directly, so the type name needs no UTF-8 conversion here.
  if (tn) PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", tn.get(), expected);
  return false;
}

bool noted(const char* name) {
  add_note_processing(name);
  return false;
}

void add_note_processing(const char* name) {
  // The pending exception is taken out so that the add_note call below runs with no exception set.
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // With nothing pending there is nothing to annotate and nothing to restore.
  if (type == nullptr) return;
  // Normalising turns a lazily set exception, such as a type with a message string, into an
  // instance that has add_note.
  PyErr_NormalizeException(&type, &value, &tb);
  // PyErr_Fetch keeps the traceback apart from the instance; attaching it here keeps it on the
  // instance that is restored.
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  if (value != nullptr) {
    Ref note = Ref::steal(PyUnicode_FromFormat("while processing '%s'", name));
    Ref r;
    // If the note text cannot be built, r stays empty and the failure falls through to the clear
    // below.
    if (note) r = Ref::steal(PyObject_CallMethod(value, "add_note", "O", note.get()));
    // A note that cannot be attached leaves the conversion's own exception as it was.
    if (!r) PyErr_Clear();
  }
  // The restore takes over the references PyErr_Fetch handed out, so none of type, value or
  // traceback is released here.
  PyErr_Restore(type, value, tb);
}

bool to_text(PyObject* o, const char* name, std::string& out) {
  // Only str and its subclasses pass; bytes, other types and an absent argument are refused with a
  // TypeError.
  if (o == nullptr || !PyUnicode_Check(o)) {
    refuse_type(o, "str");
    return noted(name);
  }
  Py_ssize_t size = 0;
  // The UTF-8 buffer belongs to the str object; copying it with its explicit size keeps embedded
  // NUL characters. A null return means the str could not be encoded, for example with a lone
  // surrogate.
  const char* s = PyUnicode_AsUTF8AndSize(o, &size);
  if (s == nullptr) return noted(name);
  out.assign(s, static_cast<std::size_t>(size));
  return true;
}

// Absent resets out; anything present goes through to_text, and out changes only once that
// succeeds.
bool to_opt_text(PyObject* o, const char* name, std::optional<std::string>& out) {
  if (o == nullptr) {
    out.reset();
    return true;
  }
  std::string s;
  if (!to_text(o, name, s)) return false;
  out = std::move(s);
  return true;
}

bool to_text_list(PyObject* o, const char* name, std::vector<std::string>& out) {
  return to_list(o, name, "str", out, [&out](PyObject* item) {
    // Each item must be a str; an int item gives the TypeError naming str, and to_list adds the
    // parameter note.
    if (!PyUnicode_Check(item)) return refuse_type(item, "str");
    Py_ssize_t size = 0;
    // Items are appended straight into out, which to_list cleared, so out keeps the sequence
    // order.
    const char* s = PyUnicode_AsUTF8AndSize(item, &size);
    if (s == nullptr) return false;
    out.emplace_back(s, static_cast<std::size_t>(size));
    return true;
  });
}

// The list is built in a local vector, so a failed conversion leaves out as it was.
bool to_opt_text_list(PyObject* o, const char* name, std::optional<std::vector<std::string>>& out) {
  if (o == nullptr) {
    out.reset();
    return true;
  }
  std::vector<std::string> v;
  if (!to_text_list(o, name, v)) return false;
  out = std::move(v);
  return true;
}

bool to_float_list(PyObject* o, const char* name, std::vector<double>& out) {
  return to_list(o, name, "float", out, [&out](PyObject* item) {
    // PyFloat_AsDouble accepts a float or an object with __float__ or __index__, so [1, 2.5] gives
    // [1.0, 2.5]; since -1.0 is a valid value, only a pending exception marks failure.
    const double v = PyFloat_AsDouble(item);
    if (v == -1.0 && PyErr_Occurred()) return false;
    out.push_back(v);
    return true;
  });
}

bool to_opt_float(PyObject* o, const char* name, std::optional<double>& out) {
  if (o == nullptr) {
    out.reset();
    return true;
  }
  // float itself, then __float__, then __index__ (ints), as float() does for numbers.
  const double v = PyFloat_AsDouble(o);
  // -1.0 is a valid result, so the pending exception decides; a str such as 'x' raises TypeError,
  // which gets the parameter note.
  if (v == -1.0 && PyErr_Occurred()) return noted(name);
  out = v;
  return true;
}

bool to_opt_flag(PyObject* o, const char* name, std::optional<bool>& out) {
  if (o == nullptr) {
    out.reset();
    return true;
  }
  // True and False are the only bool instances, so identity with Py_True gives the value.
  if (PyBool_Check(o)) {
    out = (o == Py_True);
    return true;
  }
  // numpy.bool_ is not a subclass of bool, so it is checked on its own; its type is looked up only
  // once NumPy is imported, then kept in this static.
  static PyObject* np_bool_cache = nullptr;
  PyObject* np_bool = numpy_attr_if_loaded("bool_", np_bool_cache);
  // Only the exact type matches; an int such as 1 falls through to the refusal below.
  if (np_bool != nullptr && reinterpret_cast<PyObject*>(Py_TYPE(o)) == np_bool) {
    // PyObject_IsTrue returns -1 on error and 0 or 1 otherwise.
    const int t = PyObject_IsTrue(o);
    if (t < 0) return noted(name);
    out = (t == 1);
    return true;
  }
  refuse_type(o, "bool");
  return noted(name);
}

bool to_u64(PyObject* o, const char* name, std::uint64_t& out) {
  if (o == nullptr) {
    refuse_type(o, "int");
    return noted(name);
  }
  // Through __index__ first: integer scalars of NumPy are not ints themselves.
  Ref index = Ref::steal(PyNumber_Index(o));
  // A float such as 2.0 has no __index__ and is refused with TypeError here.
  if (!index) return noted(name);
  // Negative ints raise OverflowError, as do values of 2**64 and above.
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The all-ones result is also the valid value 2**64 - 1, so only a pending exception marks
  // failure.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return noted(name);
  out = static_cast<std::uint64_t>(v);
  return true;
}

bool to_opt_u64(PyObject* o, const char* name, std::optional<std::uint64_t>& out) {
  if (o == nullptr) {
    out.reset();
    return true;
  }
  std::uint64_t v = 0;
  if (!to_u64(o, name, v)) return false;
  out = v;
  return true;
}

bool to_opt_u32(PyObject* o, const char* name, std::optional<std::uint32_t>& out) {
  std::optional<std::uint64_t> wide;
  if (!to_opt_u64(o, name, wide)) return false;
  // The value is read as 64 bits, then range-checked: 4294967296 (2**32) raises OverflowError,
  // while 4294967295 passes.
  if (wide && *wide > 0xFFFFFFFFull) {
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C unsigned int");
    return noted(name);
  }
  // An absent argument leaves wide empty and resets out.
  if (wide) out = static_cast<std::uint32_t>(*wide); else out.reset();
  return true;
}

// ---- results and errors --------------------------------------------------------------------

PyObject* raise(PyObject* type, std::string_view message) {
  // Invalid UTF-8 bytes in the message are replaced, so a malformed message still gives readable
  // text; if decoding itself fails, its exception is the one left set.
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) return nullptr;
  // PyErr_SetObject takes its own reference to text, so the Ref can release it on return.
  PyErr_SetObject(type, text.get());
  return nullptr;
}

// A broken invariant is never the caller's error: it raises the internal-failure exception.
PyObject* raise_runtime(const frame::Error& e) {
  // An internal error is raised with its bare message; other kinds use the display text.
  if (e.kind() == frame::ErrorKind::Internal) return raise_internal(e.message());
  return raise(PyExc_RuntimeError, e.display());
}

PyObject* raise_value(const frame::Error& e) {
  if (e.kind() == frame::ErrorKind::Internal) return raise_internal(e.message());
  return raise(PyExc_ValueError, e.display());
}

PyObject* internal_failure_type() {
  // One type per process, derived from BaseException so that `except Exception` does not
  // swallow a broken invariant; it is not an attribute of the module.
  static PyObject* type = nullptr;
  // Created at the first call and never released, so the static holds the one reference for the
  // process; if creation fails, the static stays null and the next call tries again.
  if (type == nullptr)
    type = PyErr_NewException("qel_rs._internal.InternalFailure", PyExc_BaseException, nullptr);
  return type;
}

PyObject* raise_internal(std::string_view message) {
  PyObject* type = internal_failure_type();
  // A failed type creation has already set its exception, and nullptr passes that on.
  if (type == nullptr) return nullptr;
  return raise(type, message);
}

namespace {

// A new list of n items, item i made by make(i): a new reference, nullptr on failure.
template <class Make>
PyObject* list_of(std::size_t n, Make make) {
  // PyList_New gives n empty slots; if an item fails, the Ref drops the partly filled list, whose
  // deallocation releases the items already set.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* item = make(i);
    if (item == nullptr) return nullptr;
    // PyList_SetItem takes the item's reference even when it fails, so the item needs no release
    // on this path.
    if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item) < 0) return nullptr;  // steals item
  }
  return list.release();
}

}  // namespace

PyObject* floats_to_list(std::span<const double> values) {
  return list_of(values.size(), [&](std::size_t i) { return PyFloat_FromDouble(values[i]); });
}

PyObject* ints_to_list(std::span<const std::int64_t> values) {
  return list_of(values.size(), [&](std::size_t i) { return PyLong_FromLongLong(values[i]); });
}

// std::vector<bool> has no contiguous storage to view as a span, so it is taken by reference and
// read element by element.
PyObject* bools_to_list(const std::vector<bool>& values) {
  return list_of(values.size(), [&](std::size_t i) { return PyBool_FromLong(values[i] ? 1 : 0); });
}

namespace {

PyObject* pair(frame::Frame&& f, Ref second) {
  // A failed second element, such as a covariance list that could not be built, returns its
  // pending exception before the frame is converted.
  if (!second) return nullptr;
  Ref df = Ref::steal(frame_to_polars(std::move(f)));
  if (!df) return nullptr;
  // PyTuple_Pack takes its own references, so df and second release theirs on return.
  return PyTuple_Pack(2, df.get(), second.get());
}

}  // namespace

PyObject* hand_back(frame::Result<frame::Frame>&& r, Shape shape) {
  if (!r) return raise_runtime(r.error());
  if (shape == Shape::Frame) return frame_to_polars(std::move(*r));
  // Shape::FrameAndNone returns (DataFrame, None), with None borrowed into a new reference for the
  // tuple.
  return pair(std::move(*r), Ref::borrow(Py_None));
}

PyObject* hand_back(frame::Result<estimation::FrameWithCovariance>&& r) {
  if (!r) return raise_runtime(r.error());
  // The covariance list is built before the frame is converted; pair then packs both.
  return pair(std::move(r->frame), Ref::steal(floats_to_list(r->covariance)));
}

PyObject* numpy_attr_if_loaded(const char* name, PyObject*& cache) {
  // A cached attribute is returned at once and never released, so the cache keeps one reference
  // for the process.
  if (cache != nullptr) return cache;
  Ref key = Ref::steal(PyUnicode_FromString("numpy"));
  if (!key) return nullptr;
  // PyImport_GetModule looks only in sys.modules and never imports; a null result means NumPy is
  // not imported yet, so later calls look again.
  Ref np = Ref::steal(PyImport_GetModule(key.get()));
  if (!np) {
    PyErr_Clear();
    return nullptr;
  }
  // A missing attribute is cleared too, so the caller sees nullptr with no exception pending.
  Ref t = Ref::steal(PyObject_GetAttrString(np.get(), name));
  if (!t) {
    PyErr_Clear();
    return nullptr;
  }
  // Only a found attribute is cached; release moves its reference into cache.
  cache = t.release();
  return cache;
}

}  // namespace qel::py
