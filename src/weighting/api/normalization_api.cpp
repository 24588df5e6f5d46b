// Python entries of normalization and post-stratification.

#include "estimation/taylor_api/args_api.hpp"
#include "weighting/api/arrays_api.hpp"
#include "weighting/api/weighting_api.hpp"
#include "weighting/normalization.hpp"

namespace qel::weighting::api {
namespace {

using estimation::taylor_api::ArgConverter;

constexpr const char* kParams[] = {"wgt", "by_arr", "control"};
constexpr py::Signature kNormalizeSig{"normalize", kParams, 1};
constexpr py::Signature kPoststratifySig{"poststratify", kParams, 3};

struct Call {
  BorrowedMatrix wgt;
  std::optional<std::vector<std::int64_t>> by;
  std::optional<std::vector<double>> control;
};

// `by_arr` and `control` may be None for normalize; poststratify refuses None (a required array).
bool convert(const py::Signature& sig, const std::vector<PyObject*>& a, bool required, Call& c) {
  ArgConverter conv(sig, a);
  conv.bind("wgt", to_matrix, c.wgt);
  if (required) {
    conv.bind("by_arr", to_i64_values, c.by.emplace()).bind("control", to_f64_values, c.control.emplace());
  } else {
    conv.bind("by_arr", to_opt_i64_values, c.by).bind("control", to_opt_f64_values, c.control);
  }
  return conv.run();
}

template <class T>
std::optional<std::span<const T>> span_of(const std::optional<std::vector<T>>& v) {
  if (!v) return std::nullopt;
  return std::span<const T>(*v);
}

}  // namespace

QEL_FASTCALL(normalize, kNormalizeSig) {
  Call c;
  if (!convert(kNormalizeSig, a, false, c)) return nullptr;
  return hand_back(normalize_impl(c.wgt.view, span_of(c.by), span_of(c.control)));
}

QEL_FASTCALL(poststratify, kPoststratifySig) {
  Call c;
  if (!convert(kPoststratifySig, a, true, c)) return nullptr;
  return hand_back(poststratify_impl(c.wgt.view, *c.by, *c.control));
}

QEL_METHOD(normalize, "normalize(wgt, by_arr=None, control=None)\n--\n\n");
QEL_METHOD(poststratify, "poststratify(wgt, by_arr, control)\n--\n\n");

}  // namespace qel::weighting::api
