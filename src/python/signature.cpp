// The argument matcher and the method record, both driven by a function's `FunctionSpec`.

#include "python/signature.hpp"

#include <deque>
#include <string>

namespace qel::py {
namespace {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the interpreter lists missing arguments.
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  const std::size_t n = names.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += (n == 2) ? " and " : (i + 1 == n ? ", and " : ", ");
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

// "name(a, b, c=None)\n--\n\n" followed by the docstring: the interpreter reads the text
// signature from the first line and gives the rest as __doc__ (None when empty).
std::string doc_text(const FunctionSpec& spec) {
  std::string out = spec.name;
  out += '(';
  for (std::size_t i = 0; i < spec.params.size(); ++i) {
    const Param& p = spec.params[i];
    if (i > 0) out += ", ";
    out += p.name;
    if (p.default_text != nullptr) out.append("=").append(p.default_text);
  }
  out += ")\n--\n\n";
  out += spec.doc;
  return out;
}

}  // namespace

bool match_args(const FunctionSpec& spec, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                std::vector<PyObject*>& out) {
  // The top bit of nargsf is the interpreter's "argument offset" flag.
  const Py_ssize_t nargs = nargsf & PY_SSIZE_T_MAX;
  const std::span<const Param> params = spec.params;
  const std::size_t np = params.size();
  const std::size_t required = n_required(spec);
  out.assign(np, nullptr);
  std::vector<unsigned char> given(np, 0);
  auto take = [&](std::size_t j, PyObject* value) {
    given[j] = 1;
    out[j] = value == Py_None && !keeps_none(params[j]) ? nullptr : value;
  };

  const std::size_t n_pos = std::min<std::size_t>(static_cast<std::size_t>(nargs), np);
  for (std::size_t j = 0; j < n_pos; ++j) take(j, args[j]);

  // Keywords are matched in call order before the positional count is checked, so their
  // errors come first, as for a Python function.
  const Py_ssize_t n_kw = kwnames == nullptr ? 0 : PyTuple_Size(kwnames);
  if (n_kw < 0) return false;
  for (Py_ssize_t i = 0; i < n_kw; ++i) {
    PyObject* key = PyTuple_GetItem(kwnames, i);
    if (key == nullptr) return false;
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", spec.name);
      return false;
    }
    std::size_t j = 0;
    while (j < np && PyUnicode_CompareWithASCIIString(key, params[j].name) != 0) ++j;
    if (j == np) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", spec.name, key);
      return false;
    }
    if (given[j]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", spec.name, key);
      return false;
    }
    take(j, args[nargs + i]);
  }

  if (static_cast<std::size_t>(nargs) > np) {
    const bool has_defaults = required < np;
    const std::string range =
        has_defaults ? "from " + std::to_string(required) + " to " + std::to_string(np) : std::to_string(np);
    const bool plural = has_defaults || np != 1;
    PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zd %s given", spec.name, range.c_str(),
                 plural ? "s" : "", nargs, nargs == 1 ? "was" : "were");
    return false;
  }

  std::vector<const char*> missing;
  for (std::size_t j = 0; j < required; ++j)
    if (!given[j]) missing.push_back(params[j].name);
  if (!missing.empty()) {
    const std::string names = quoted_list(missing);
    PyErr_Format(PyExc_TypeError, "%s() missing %zd required positional argument%s: %s", spec.name,
                 static_cast<Py_ssize_t>(missing.size()), missing.size() == 1 ? "" : "s", names.c_str());
    return false;
  }
  return true;
}

PyMethodDef method_record(const FunctionSpec& spec,
                          PyObject* (*fastcall)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)) {
  // The records are static and the interpreter keeps pointing at their texts, also while it
  // shuts down: the texts are never freed (a deque never moves its elements).
  static auto* texts = new std::deque<std::string>;
  const std::string& doc = texts->emplace_back(doc_text(spec));
  return {spec.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fastcall)), kFunctionFlags,
          doc.c_str()};
}

}  // namespace qel::py
