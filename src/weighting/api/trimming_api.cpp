// Python entries of weight trimming, for one vector (with its counts and sizes) and for every
// column of a matrix.

#include "estimation/taylor_api/args_api.hpp"
#include "weighting/api/arrays_api.hpp"
#include "weighting/api/weighting_api.hpp"
#include "weighting/trimming.hpp"

namespace qel::weighting::api {
namespace {

using estimation::taylor_api::ArgConverter;

constexpr const char* kParams[] = {"weights", "upper", "lower", "redistribute", "max_iter", "tol"};
constexpr const char* kNoneRefused[] = {"redistribute", "max_iter", "tol"};
constexpr py::Signature kVectorSig{"trim_weights", kParams, 1, kNoneRefused};
constexpr py::Signature kMatrixSig{"trim_weights_matrix", kParams, 1, kNoneRefused};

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

QEL_FASTCALL(trim_weights, kVectorSig) {
  BorrowedVector weights;
  TrimOptions o;
  ArgConverter conv(kVectorSig, a);
  conv.bind("weights", to_vector, weights);
  if (!bind_options(conv, o).run()) return nullptr;
  Result<TrimResult> r = trim_impl(weights.view, o);
  if (!r) return raise_weighting(r.error());
  return result_tuple(std::move(*r));
}

QEL_FASTCALL(trim_weights_matrix, kMatrixSig) {
  BorrowedMatrix weights;
  TrimOptions o;
  ArgConverter conv(kMatrixSig, a);
  conv.bind("weights", to_matrix, weights);
  if (!bind_options(conv, o).run()) return nullptr;
  return hand_back(trim_matrix_impl(weights.view, o));
}

QEL_METHOD(trim_weights,
           "trim_weights(weights, upper=None, lower=None, redistribute=True, max_iter=10, tol=1e-6)\n--\n\n");
QEL_METHOD(trim_weights_matrix,
           "trim_weights_matrix(weights, upper=None, lower=None, redistribute=True, max_iter=10, tol=1e-6)\n--\n\n");

}  // namespace qel::weighting::api
