// The parameter list of a Python function (`FunctionSpec`), written once: its name, its parameters in order
// (each with its default text and whether it names frame columns) and its docstring. The
// argument matcher and the text signature of the method record are both generated from it.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <type_traits>
#include <vector>

#include "python/binding.hpp"

namespace qel::py {

// One parameter. `default_text` is the default as the text signature shows it ("None",
// "\"rep_mean\""), nullptr for a required parameter. A parameter that `names_columns` holds a
// column name or a list of them; the binding imports those columns before the computation.
struct Param {
  const char* name = nullptr;
  const char* default_text = nullptr;
  bool names_columns = false;
};

constexpr Param required(const char* name) { return {name, nullptr, false}; }
constexpr Param required_column(const char* name) { return {name, nullptr, true}; }
constexpr Param optional(const char* name, const char* default_text = "None") { return {name, default_text, false}; }
constexpr Param optional_column(const char* name) { return {name, "None", true}; }

struct FunctionSpec {
  const char* name;
  std::span<const Param> params;
  const char* doc = "";  // empty: the function has no docstring (__doc__ is None)
};

// An explicit None reaches the converter (to be refused) only for a parameter whose default is
// not None; elsewhere None means absent.
constexpr bool keeps_none(const Param& p) {
  if (p.default_text == nullptr) return false;
  const char* none = "None";
  const char* d = p.default_text;
  while (*d != '\0' && *d == *none) ++d, ++none;
  return !(*d == '\0' && *none == '\0');
}

namespace detail {

constexpr bool same_text(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}

template <class T>
inline constexpr std::size_t param_count = 1;
template <std::size_t K>
inline constexpr std::size_t param_count<std::array<Param, K>> = K;

}  // namespace detail

// The parameters and parameter groups in order, as one array:
// `params(required("data"), kWeightCol, kDesignCols, ...)`.
template <class... Parts>
constexpr auto params(const Parts&... parts) {
  std::array<Param, (detail::param_count<Parts> + ...)> out{};
  std::size_t i = 0;
  auto put = [&](const auto& part) {
    if constexpr (std::is_same_v<std::decay_t<decltype(part)>, Param>) {
      out[i++] = part;
    } else {
      for (const Param& p : part) out[i++] = p;
    }
  };
  (put(parts), ...);
  return out;
}

// Names unique, required parameters before the defaulted ones: what a Python `def` allows.
constexpr bool well_formed(const FunctionSpec& spec) {
  bool defaulted = false;
  for (std::size_t i = 0; i < spec.params.size(); ++i) {
    const Param& p = spec.params[i];
    if (p.name == nullptr) return false;
    if (p.default_text != nullptr) defaulted = true;
    else if (defaulted) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (detail::same_text(spec.params[j].name, p.name)) return false;
  }
  return true;
}

constexpr std::size_t n_required(const FunctionSpec& spec) {
  std::size_t n = 0;
  while (n < spec.params.size() && spec.params[n].default_text == nullptr) ++n;
  return n;
}

// Match fast-call arguments to the `FunctionSpec`. On success `out` holds one borrowed reference per
// parameter, nullptr where absent (an explicit None counts as absent unless `keeps_none`). On
// failure a TypeError worded as the interpreter words it for a Python function of the same
// signature is set and false returned.
bool match_args(const FunctionSpec& spec, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                std::vector<PyObject*>& out);

// The method record of the function: flags `kFunctionFlags`, doc "name(params)\n--\n\n" then the
// docstring. The doc text is built once and lives as long as the process.
PyMethodDef method_record(const FunctionSpec& spec, PyObject* (*fastcall)(PyObject*, PyObject* const*, Py_ssize_t,
                                                                         PyObject*));

}  // namespace qel::py

// Defines the Python function NAME from SPEC (a constexpr `FunctionSpec` named NAME):
// the fast-call entry `NAME_fastcall`, which matches the arguments and calls the body inside
// `guarded`, and the method record `NAME_method` for the registration table. Followed by the
// body `{ ... }`, which sees the matched arguments as `std::vector<PyObject*>& a`.
#define QEL_FUNCTION(NAME, SPEC)                                                                  \
  static_assert(::qel::py::detail::same_text((SPEC).name, #NAME), "the FunctionSpec names another function"); \
  static_assert(::qel::py::well_formed(SPEC), "parameters repeated or required after defaulted");    \
  static PyObject* NAME##_impl(std::vector<PyObject*>& a);                                        \
  extern "C" PyObject* NAME##_fastcall(PyObject*, PyObject* const* args, Py_ssize_t nargsf,       \
                                       PyObject* kwnames) {                                       \
    return ::qel::py::guarded([&]() -> PyObject* {                                                \
      std::vector<PyObject*> a;                                                                   \
      if (!::qel::py::match_args(SPEC, args, nargsf, kwnames, a)) return nullptr;                \
      return NAME##_impl(a);                                                                      \
    });                                                                                           \
  }                                                                                               \
  PyMethodDef NAME##_method = ::qel::py::method_record(SPEC, &NAME##_fastcall);                   \
  static PyObject* NAME##_impl(std::vector<PyObject*>& a)
