// Python entries of weight trimming, for one vector (with its counts and sizes) and for every
// column of a matrix.

#include "python/args.hpp"
#include "weighting/api/arrays_api.hpp"
#include "weighting/api/weighting_api.hpp"
#include "weighting/trimming.hpp"

namespace qel::weighting::api {
namespace {

using py::ArgConverter;

// The options after the weights, shared by both functions.
constexpr auto kOptions = py::params(py::optional("upper"), py::optional("lower"), py::optional("redistribute", "True"),
                                     py::optional("max_iter", "10"), py::optional("tol", "1e-6"));
constexpr auto kVectorParams = py::params(py::required("weights"), kOptions);
constexpr py::FunctionSpec kVectorSpec{"trim_weights", kVectorParams};
constexpr py::FunctionSpec kMatrixSpec{"trim_weights_matrix", kVectorParams};

// The options, bound after the weights in signature order.
ArgConverter& bind_options(ArgConverter& conv, TrimOptions& o) {
  return conv.bind("upper", py::to_opt_float, o.upper)
      .bind("lower", py::to_opt_float, o.lower)
      .bind("redistribute", to_flag, o.redistribute)
      .bind("max_iter", to_count, o.max_iter)
      .bind("tol", to_float, o.tol);
}

// (weights, n_trimmed_upper, n_trimmed_lower, sum_before, sum_after, ess_before, ess_after,
// iterations, converged).
PyObject* result_tuple(TrimResult&& r) {
  py::Ref weights = py::Ref::steal(py::f64_array(std::move(r.weights)));
  if (!weights) return nullptr;
  return Py_BuildValue("(NKKddddKN)", weights.release(), static_cast<unsigned long long>(r.n_trimmed_upper),
                       static_cast<unsigned long long>(r.n_trimmed_lower), r.sum_before, r.sum_after, r.ess_before,
                       r.ess_after, static_cast<unsigned long long>(r.iterations), PyBool_FromLong(r.converged));
}

}  // namespace

QEL_FUNCTION(trim_weights, kVectorSpec) {
  BorrowedVector weights;
  TrimOptions o;
  ArgConverter conv(kVectorSpec, a);
  conv.bind("weights", to_vector, weights);
  if (!bind_options(conv, o).run()) return nullptr;
  Result<TrimResult> r = trim_impl(weights.view, o);
  if (!r) return raise_weighting(r.error());
  return result_tuple(std::move(*r));
}

QEL_FUNCTION(trim_weights_matrix, kMatrixSpec) {
  BorrowedMatrix weights;
  TrimOptions o;
  ArgConverter conv(kMatrixSpec, a);
  conv.bind("weights", to_matrix, weights);
  if (!bind_options(conv, o).run()) return nullptr;
  return hand_back(trim_matrix_impl(weights.view, o));
}

}  // namespace qel::weighting::api
