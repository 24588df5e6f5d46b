// Python entries of simple random and PPS selection. Both compute with the interpreter lock
// held; strata may still run on the worker pool.

#include <optional>
#include <string>
#include <vector>

#include "estimation/taylor_api/args_api.hpp"
#include "sampling/api/sampling_api.hpp"
#include "sampling/api/sequence_api.hpp"
#include "sampling/select.hpp"
#include "text/format.hpp"

namespace qel::sampling::api {
namespace {

constexpr const char* kSrsParams[] = {"frame", "n_scalar", "n_map", "stratum", "wr", "seed"};
constexpr const char* kSrsNoNone[] = {"wr"};
constexpr py::Signature kSrsSig{"select_srs_rs", kSrsParams, 1, kSrsNoNone};

constexpr const char* kPpsParams[] = {"frame",   "mos",    "n_scalar",            "n_map",
                                      "stratum", "method", "certainty_threshold", "seed"};
constexpr const char* kPpsNoNone[] = {"method", "certainty_threshold"};
constexpr py::Signature kPpsSig{"select_pps_rs", kPpsParams, 2, kPpsNoNone};

using SizeMap = std::map<std::int64_t, std::uint64_t>;

// The request from n_scalar and n_map; nullopt with ValueError set when both or neither.
std::optional<SrsN> size_request(const std::optional<std::uint64_t>& scalar, std::optional<SizeMap>& map) {
  if (scalar && map) {
    py::raise(PyExc_ValueError, "Provide either n_scalar or n_map, not both");
    return std::nullopt;
  }
  if (!scalar && !map) {
    py::raise(PyExc_ValueError, "Provide either n_scalar or n_map");
    return std::nullopt;
  }
  if (scalar) return SrsN(*scalar);
  return SrsN(std::move(*map));
}

template <class T>
bool append_items(PyObject* list, const std::vector<T>& values, PyObject* (*make)(T)) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = make(values[i]);
    if (item == nullptr || PyList_SetItem(list, static_cast<Py_ssize_t>(i), item) < 0) return false;
  }
  return true;
}

py::Ref int_list(const std::vector<std::int64_t>& v) {
  py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (list && !append_items<std::int64_t>(list.get(), v, [](std::int64_t x) { return PyLong_FromLongLong(x); }))
    return {};
  return list;
}

py::Ref float_list(const std::vector<double>& v) { return py::Ref::steal(py::floats_to_list(v)); }

py::Ref bool_list(const std::vector<bool>& v) {
  py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!list) return {};
  for (std::size_t i = 0; i < v.size(); ++i)
    if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), PyBool_FromLong(v[i] ? 1 : 0)) < 0) return {};
  return list;
}

std::optional<std::span<const std::int64_t>> span_of(const std::optional<Values<std::int64_t>>& v) {
  if (!v) return std::nullopt;
  return v->span();
}

}  // namespace

QEL_FASTCALL(select_srs_rs, kSrsSig) {
  Values<std::int64_t> frame;
  std::optional<std::uint64_t> n_scalar, seed;
  std::optional<SizeMap> n_map;
  std::optional<Values<std::int64_t>> stratum;
  std::optional<bool> wr;
  estimation::taylor_api::ArgConverter conv(kSrsSig, a);
  conv.bind("frame", to_values<std::int64_t>, frame)
      .bind("n_scalar", py::to_opt_u64, n_scalar)
      .bind("n_map", to_opt_size_map, n_map)
      .bind("stratum", to_opt_i64_values, stratum)
      .bind("wr", py::to_opt_flag, wr)
      .bind("seed", py::to_opt_u64, seed);
  if (!conv.run()) return nullptr;
  const std::optional<SrsN> n = size_request(n_scalar, n_map);
  if (!n) return nullptr;
  auto r = select_srs(frame.span(), *n, span_of(stratum), wr.value_or(false), seed);
  if (!r) return py::raise(PyExc_ValueError, r.error().display());
  py::Ref selected = int_list(r->selected), hits = int_list(r->hits), probs = float_list(r->probs);
  if (!selected || !hits || !probs) return nullptr;
  return PyTuple_Pack(3, selected.get(), hits.get(), probs.get());
}

QEL_FASTCALL(select_pps_rs, kPpsSig) {
  Values<std::int64_t> frame;
  Values<double> mos;
  std::optional<std::uint64_t> n_scalar, seed;
  std::optional<SizeMap> n_map;
  std::optional<Values<std::int64_t>> stratum;
  std::optional<std::string> method;
  std::optional<double> threshold;
  estimation::taylor_api::ArgConverter conv(kPpsSig, a);
  conv.bind("frame", to_values<std::int64_t>, frame)
      .bind("mos", to_values<double>, mos)
      .bind("n_scalar", py::to_opt_u64, n_scalar)
      .bind("n_map", to_opt_size_map, n_map)
      .bind("stratum", to_opt_i64_values, stratum)
      .bind("method", py::to_opt_text, method)
      .bind("certainty_threshold", py::to_opt_float, threshold)
      .bind("seed", py::to_opt_u64, seed);
  if (!conv.run()) return nullptr;
  const std::string method_text = method.value_or("sys");
  const std::optional<PpsMethod> parsed = pps_method_from_str(method_text);
  if (!parsed)
    return py::raise(PyExc_ValueError,
                     "Unknown PPS method " + text::quoted(method_text) + ". Use: sys, wr, brewer, murphy, rs");
  const std::optional<SrsN> n = size_request(n_scalar, n_map);
  if (!n) return nullptr;
  auto r = select_pps(frame.span(), *n, mos.span(), span_of(stratum), *parsed, threshold.value_or(1.0), seed);
  if (!r) return py::raise(PyExc_ValueError, r.error().display());
  py::Ref selected = int_list(r->selected), hits = int_list(r->hits), probs = float_list(r->probs),
          certainty = bool_list(r->certainty);
  if (!selected || !hits || !probs || !certainty) return nullptr;
  return PyTuple_Pack(4, selected.get(), hits.get(), probs.get(), certainty.get());
}

QEL_METHOD(select_srs_rs,
           "select_srs_rs(frame, n_scalar=None, n_map=None, stratum=None, wr=False, seed=None)\n--\n\n"
           "Simple Random Sampling.\n"
           "\n"
           "Parameters\n"
           "----------\n"
           "frame    : row index values (qel_row_index column as i64 array)\n"
           "n_scalar : sample size when unstratified or scalar broadcast\n"
           "n_map    : per-stratum {stratum_label: n} \u2014 mutually exclusive with n_scalar\n"
           "stratum  : stratum label per row (None for unstratified)\n"
           "wr       : sampling with replacement\n"
           "seed     : RNG seed (None \u2192 0)\n"
           "\n"
           "Returns\n"
           "-------\n"
           "(selected_indices, hits, probs) as Python lists");

QEL_METHOD(select_pps_rs,
           "select_pps_rs(frame, mos, n_scalar=None, n_map=None, stratum=None, method=\"sys\", "
           "certainty_threshold=1.0, seed=None)\n--\n\n"
           "Probability Proportional to Size sampling.\n"
           "\n"
           "Parameters\n"
           "----------\n"
           "frame               : row index values (i64)\n"
           "mos                 : measure of size per row (f64)\n"
           "n_scalar            : sample size (scalar or broadcast)\n"
           "n_map               : per-stratum {stratum_label: n}\n"
           "stratum             : stratum label per row (None for unstratified)\n"
           "method              : \"sys\" | \"wr\" | \"brewer\" | \"murphy\" | \"rs\"\n"
           "certainty_threshold : units with pi >= threshold selected with certainty\n"
           "seed                : RNG seed\n"
           "\n"
           "Returns\n"
           "-------\n"
           "(selected_indices, hits, probs, certainty_flags)");

}  // namespace qel::sampling::api
