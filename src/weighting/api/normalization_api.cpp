// Python entries of normalization and post-stratification.

#include "python/args.hpp"
#include "weighting/api/arrays_api.hpp"
#include "weighting/api/weighting_api.hpp"
#include "weighting/normalization.hpp"

namespace qel::weighting::api {
namespace {

constexpr auto kNormalizeParams = py::params(py::required("wgt"), py::optional("by_arr"), py::optional("control"));
constexpr auto kPoststratifyParams = py::params(py::required("wgt"), py::required("by_arr"), py::required("control"));
constexpr py::FunctionSpec kNormalizeSpec{"normalize", kNormalizeParams};
constexpr py::FunctionSpec kPoststratifySpec{"poststratify", kPoststratifyParams};

// The converted arguments of normalize or poststratify; each member keeps its storage alive while
// the implementation reads spans of it.
struct Call {
  BorrowedMatrix wgt;
  std::optional<py::ArrayValues<std::int64_t>> by;  // read in place when contiguous
  std::optional<std::vector<double>> control;
};

// `by_arr` and `control` may be None for normalize; poststratify refuses None (a required array).
bool convert(const py::FunctionSpec& spec, const std::vector<PyObject*>& a, bool required, Call& c) {
  py::ArgConverter conv(spec, a);
  conv.bind("wgt", to_matrix, c.wgt);
  // emplace engages both optionals before the required converters write into them, so after a
  // successful run poststratify can dereference `c.by` and `c.control` directly.
  if (required) {
    conv.bind("by_arr", py::to_array_values<std::int64_t>, c.by.emplace()).bind("control", to_f64_values, c.control.emplace());
  } else {
    // The optional converters leave an argument that is None or omitted as an empty optional,
    // which span_of turns into std::nullopt.
    conv.bind("by_arr", py::to_opt_array_values<std::int64_t>, c.by).bind("control", to_opt_f64_values, c.control);
  }
  return conv.run();
}

std::optional<std::span<const double>> span_of(const std::optional<std::vector<double>>& v) {
  if (!v) return std::nullopt;
  return std::span<const double>(*v);
}
// The span borrows the array values held in the optional; they stay valid while the Call lives.
std::optional<std::span<const std::int64_t>> span_of(const std::optional<py::ArrayValues<std::int64_t>>& v) {
  if (!v) return std::nullopt;
  return v->values;
}

}  // namespace

QEL_FUNCTION(normalize, kNormalizeSpec) {
  Call c;
  if (!convert(kNormalizeSpec, a, false, c)) return nullptr;
  // normalize accepts any mix of missing `by_arr` and `control`, each passed as std::nullopt when
  // absent.
  return hand_back(normalize_impl(c.wgt.view, span_of(c.by), span_of(c.control)));
}

QEL_FUNCTION(poststratify, kPoststratifySpec) {
  Call c;
  if (!convert(kPoststratifySpec, a, true, c)) return nullptr;
  return hand_back(poststratify_impl(c.wgt.view, c.by->values, *c.control));
}

}  // namespace qel::weighting::api
