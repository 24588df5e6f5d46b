// Python entries of simple random and PPS selection. Both compute with the interpreter lock
// held; strata may still run on the worker pool.

#include <optional>
#include <string>
#include <vector>

#include "python/args.hpp"
#include "sampling/api/sampling_api.hpp"
#include "sampling/api/sequence_api.hpp"
#include "sampling/select.hpp"
#include "text/format.hpp"

namespace qel::sampling::api {
namespace {

// wr, method and certainty_threshold also get their defaults through value_or in the functions
// below when they are absent.
constexpr auto kSrsParams = py::params(py::required("frame"), py::optional("n_scalar"), py::optional("n_map"),
                                       py::optional("stratum"), py::optional("wr", "False"), py::optional("seed"));
// The docstring says a seed of None means 0; here an absent seed is passed on to select_srs as an
// empty optional.
constexpr py::FunctionSpec kSrsSpec{"select_srs_rs", kSrsParams,
                                    "Simple Random Sampling.\n"
                                    "\n"
                                    "Parameters\n"
                                    "----------\n"
                                    "frame    : row index values (qel_row_index column as i64 array)\n"
                                    "n_scalar : sample size when unstratified or scalar broadcast\n"
                                    "n_map    : per-stratum {stratum_label: n} \u2014 "
                                    "mutually exclusive with n_scalar\n"
                                    "stratum  : stratum label per row (None for unstratified)\n"
                                    "wr       : sampling with replacement\n"
                                    "seed     : RNG seed (None \u2192 0)\n"
                                    "\n"
                                    "Returns\n"
                                    "-------\n"
                                    "(selected_indices, hits, probs) as Python lists"};

constexpr auto kPpsParams =
    py::params(py::required("frame"), py::required("mos"), py::optional("n_scalar"), py::optional("n_map"),
               py::optional("stratum"), py::optional("method", "\"sys\""), py::optional("certainty_threshold", "1.0"),
               py::optional("seed"));
// The method names listed here are repeated in the unknown-method error of select_pps_rs, so both
// texts have to stay in step with pps_method_from_str.
constexpr py::FunctionSpec kPpsSpec{"select_pps_rs", kPpsParams,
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
                                    "(selected_indices, hits, probs, certainty_flags)"};

using SizeMap = std::map<std::int64_t, std::uint64_t>;

// The request from n_scalar and n_map; nullopt with ValueError set when both or neither.
std::optional<SrsN> size_request(const std::optional<std::uint64_t>& scalar, std::optional<SizeMap>& map) {
  // Exactly one of the two must be given. Both or neither raise ValueError and return nullopt, so
  // the caller can return nullptr with the exception set.
  if (scalar && map) {
    py::raise(PyExc_ValueError, "Provide either n_scalar or n_map, not both");
    return std::nullopt;
  }
  if (!scalar && !map) {
    py::raise(PyExc_ValueError, "Provide either n_scalar or n_map");
    return std::nullopt;
  }
  // The map is moved out of the caller's optional, which stays engaged but holds a moved-from map;
  // neither caller reads it afterwards.
  if (scalar) return SrsN(*scalar);
  return SrsN(std::move(*map));
}

// An absent stratum argument becomes an absent span, the unstratified case. A present one yields a
// view that is valid while the Values object lives, which here is the whole call.
std::optional<std::span<const std::int64_t>> span_of(const std::optional<Values<std::int64_t>>& v) {
  if (!v) return std::nullopt;
  return v->span();
}

// The tuple of the selection's lists, the certainty flags last when given.
PyObject* hand_back(const std::vector<std::int64_t>& selected, const std::vector<std::int64_t>& hits,
                    const std::vector<double>& probs, const std::vector<bool>* certainty = nullptr) {
  // Each list is owned by a Ref as soon as it is made. A failure part way returns nullptr with the
  // conversion's exception, and the lists already built are released when items goes out of scope.
  py::Ref items[4];
  if (!(items[0] = py::Ref::steal(py::ints_to_list(selected)))) return nullptr;
  if (!(items[1] = py::Ref::steal(py::ints_to_list(hits)))) return nullptr;
  if (!(items[2] = py::Ref::steal(py::floats_to_list(probs)))) return nullptr;
  // PyTuple_Pack takes its own reference to each item, so the Refs still drop theirs on return.
  // The tuple has three items for SRS and four for PPS.
  if (certainty == nullptr) return PyTuple_Pack(3, items[0].get(), items[1].get(), items[2].get());
  if (!(items[3] = py::Ref::steal(py::bools_to_list(*certainty)))) return nullptr;
  return PyTuple_Pack(4, items[0].get(), items[1].get(), items[2].get(), items[3].get());
}

}  // namespace

// Converts every argument first, then checks the size request, then selects. Each failure returns
// nullptr with a Python exception set, and an error from the selection itself becomes ValueError
// carrying the error's display text.
QEL_FUNCTION(select_srs_rs, kSrsSpec) {
  Values<std::int64_t> frame;
  std::optional<std::uint64_t> n_scalar, seed;
  std::optional<SizeMap> n_map;
  std::optional<Values<std::int64_t>> stratum;
  std::optional<bool> wr;
  py::ArgConverter conv(kSrsSpec, a);
  conv.bind("frame", to_values<std::int64_t>, frame)
      .bind("n_scalar", py::to_opt_u64, n_scalar)
      .bind("n_map", to_opt_size_map, n_map)
      .bind("stratum", to_opt_i64_values, stratum)
      .bind("wr", py::to_opt_flag, wr)
      .bind("seed", py::to_opt_u64, seed);
  // On failure, nullptr is returned and the exception raised while converting the offending
  // argument is left in place.
  if (!conv.run()) return nullptr;
  const std::optional<SrsN> n = size_request(n_scalar, n_map);
  if (!n) return nullptr;
  // wr defaults to false when absent. The frame and stratum spans point into their Values objects,
  // which live until the function returns.
  auto r = select_srs(frame.span(), *n, span_of(stratum), wr.value_or(false), seed);
  if (!r) return py::raise(PyExc_ValueError, r.error().display());
  return hand_back(r->selected, r->hits, r->probs);
}

QEL_FUNCTION(select_pps_rs, kPpsSpec) {
  Values<std::int64_t> frame;
  Values<double> mos;
  std::optional<std::uint64_t> n_scalar, seed;
  std::optional<SizeMap> n_map;
  std::optional<Values<std::int64_t>> stratum;
  std::optional<std::string> method;
  std::optional<double> threshold;
  py::ArgConverter conv(kPpsSpec, a);
  conv.bind("frame", to_values<std::int64_t>, frame)
      .bind("mos", to_values<double>, mos)
      .bind("n_scalar", py::to_opt_u64, n_scalar)
      .bind("n_map", to_opt_size_map, n_map)
      .bind("stratum", to_opt_i64_values, stratum)
      .bind("method", py::to_opt_text, method)
      .bind("certainty_threshold", py::to_opt_float, threshold)
      .bind("seed", py::to_opt_u64, seed);
  if (!conv.run()) return nullptr;
  // An absent method is "sys". An unknown name is reported before the size arguments are checked,
  // so with both wrong only the method error is seen.
  const std::string method_text = method.value_or("sys");
  const std::optional<PpsMethod> parsed = pps_method_from_str(method_text);
  if (!parsed)
    return py::raise(PyExc_ValueError,
                     "Unknown PPS method " + text::quoted(method_text) + ". Use: sys, wr, brewer, murphy, rs");
  const std::optional<SrsN> n = size_request(n_scalar, n_map);
  if (!n) return nullptr;
  // A certainty_threshold that is left out becomes 1.0. r->certainty is handed back as the fourth
  // list of the tuple.
  auto r = select_pps(frame.span(), *n, mos.span(), span_of(stratum), *parsed, threshold.value_or(1.0), seed);
  if (!r) return py::raise(PyExc_ValueError, r.error().display());
  return hand_back(r->selected, r->hits, r->probs, &r->certainty);
}

}  // namespace qel::sampling::api
