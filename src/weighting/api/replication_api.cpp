// Python entries of the replicate-weight builders and of brr_hadamard_size. They hold the
// interpreter lock for the whole call; the replicates are still built on the worker pool.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "estimation/taylor_api/args_api.hpp"
#include "weighting/api/replication_api.hpp"
#include "weighting/replication/replication.hpp"

namespace qel::weighting::api {
namespace {

namespace rep = weighting::replication;
using estimation::taylor_api::ArgConverter;

// A 1-D float64 array: read in place when contiguous, else copied by logical index.
struct F64Arg {
  py::NpArray array;
  std::vector<double> copy;
  std::span<const double> values;
};

bool to_f64_arg(PyObject* o, const char* name, F64Arg& out) {
  if (!py::to_ndarray(o, name, py::NpDType::Float64, 1, out.array)) return false;
  if (out.array.contiguous()) {
    out.values = out.array.f64_span();
    return true;
  }
  out.copy.resize(static_cast<std::size_t>(out.array.rows()));
  for (std::int64_t i = 0; i < out.array.rows(); ++i) out.copy[static_cast<std::size_t>(i)] = out.array.f64(i);
  out.values = out.copy;
  return true;
}

// A 1-D int64 array, copied by logical index.
bool to_codes(PyObject* o, const char* name, std::vector<std::int64_t>& out) {
  py::NpArray a;
  if (!py::to_ndarray(o, name, py::NpDType::Int64, 1, a)) return false;
  out.resize(static_cast<std::size_t>(a.rows()));
  for (std::int64_t i = 0; i < a.rows(); ++i) out[static_cast<std::size_t>(i)] = a.i64(i);
  return true;
}

bool to_opt_codes(PyObject* o, const char* name, std::optional<std::vector<std::int64_t>>& out) {
  if (o == nullptr) {
    out.reset();
    return true;
  }
  out.emplace();
  return to_codes(o, name, *out);
}

std::optional<std::span<const std::int64_t>> span_of(const std::optional<std::vector<std::int64_t>>& v) {
  if (!v) return std::nullopt;
  return std::span<const std::int64_t>(*v);
}

// The default seed of the bootstraps: nanoseconds since the Unix epoch, whole seconds times
// 10^9 plus the nanoseconds of the second, wrapping modulo 2^64; 42 before the epoch.
std::uint64_t clock_seed() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  if (since.count() < 0) return 42;
  const auto secs = duration_cast<seconds>(since);
  const auto nanos = duration_cast<nanoseconds>(since - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000000000ull + static_cast<std::uint64_t>(nanos.count());
}

// The weights of a plan in a new Fortran-ordered (n, R) float64 array, filled in place: NumPy
// allocates it uninitialised and the plan writes every value, column by column.
py::Ref weights_array(const rep::ReplicatePlan& plan) {
  py::Ref np = py::Ref::steal(PyImport_ImportModule("numpy"));
  if (!np) return {};
  py::Ref array = py::Ref::steal(PyObject_CallMethod(np.get(), "empty", "((nn)ss)", static_cast<Py_ssize_t>(plan.rows),
                                                     static_cast<Py_ssize_t>(plan.reps), "float64", "F"));
  if (!array) return {};
  Py_buffer view;
  if (PyObject_GetBuffer(array.get(), &view, PyBUF_WRITABLE | PyBUF_F_CONTIGUOUS) < 0) return {};
  plan.fill(std::span<double>(static_cast<double*>(view.buf), plan.rows * plan.reps));
  PyBuffer_Release(&view);
  return array;
}

// (matrix, rep_df) or, with the coefficients, (matrix, rep_df, rep_coefs); ValueError with the
// error's text on failure.
PyObject* hand_back(rep::Built<rep::ReplicatePlan>&& plan, bool with_coefs) {
  if (!plan) return py::raise(PyExc_ValueError, plan.error().display());
  py::Ref matrix = weights_array(*plan);
  if (!matrix) return nullptr;
  py::Ref df = py::Ref::steal(PyFloat_FromDouble(plan->rep_df));
  if (!df) return nullptr;
  if (!with_coefs) return PyTuple_Pack(2, matrix.get(), df.get());
  py::Ref coefs = py::Ref::steal(py::floats_to_list(plan->rep_coefs));
  if (!coefs) return nullptr;
  return PyTuple_Pack(3, matrix.get(), df.get(), coefs.get());
}

constexpr const char* kJkParams[] = {"wgt", "psu", "stratum", "paired", "seed"};
constexpr const char* kJkNoNone[] = {"paired"};
constexpr py::Signature kJkSig{"create_jk_wgts", kJkParams, 2, kJkNoNone};

constexpr const char* kBrrParams[] = {"wgt", "stratum", "psu", "n_reps", "fay_coef", "seed"};
constexpr const char* kBrrNoNone[] = {"fay_coef"};
constexpr py::Signature kBrrSig{"create_brr_wgts", kBrrParams, 3, kBrrNoNone};

constexpr const char* kSdrParams[] = {"wgt", "n_reps", "stratum", "order"};
constexpr py::Signature kSdrSig{"create_sdr_wgts", kSdrParams, 2};

constexpr const char* kBootParams[] = {"wgt", "psu", "n_reps", "stratum", "seed"};
constexpr py::Signature kBootSig{"create_bootstrap_wgts", kBootParams, 3};

constexpr const char* kPoissonParams[] = {"wgt", "n_reps", "seed"};
constexpr py::Signature kPoissonSig{"create_poisson_bootstrap_wgts", kPoissonParams, 2};

constexpr const char* kSizeParams[] = {"n_strata"};
constexpr py::Signature kSizeSig{"brr_hadamard_size", kSizeParams, 1};

}  // namespace

QEL_FASTCALL(create_jk_wgts, kJkSig) {
  F64Arg w;
  std::vector<std::int64_t> psu;
  std::optional<std::vector<std::int64_t>> stratum;
  std::optional<bool> paired;
  std::optional<std::uint64_t> seed;
  ArgConverter conv(kJkSig, a);
  conv.bind("wgt", to_f64_arg, w)
      .bind("psu", to_codes, psu)
      .bind("stratum", to_opt_codes, stratum)
      .bind("paired", py::to_opt_flag, paired)
      .bind("seed", py::to_opt_u64, seed);
  if (!conv.run()) return nullptr;
  return hand_back(rep::plan_jk_weights(w.values, span_of(stratum), psu, paired.value_or(false), seed.value_or(0)),
                   true);
}

QEL_FASTCALL(create_brr_wgts, kBrrSig) {
  F64Arg w;
  std::vector<std::int64_t> stratum, psu;
  std::optional<std::uint64_t> n_reps, seed;
  std::optional<double> fay;
  ArgConverter conv(kBrrSig, a);
  conv.bind("wgt", to_f64_arg, w)
      .bind("stratum", to_codes, stratum)
      .bind("psu", to_codes, psu)
      .bind("n_reps", py::to_opt_u64, n_reps)
      .bind("fay_coef", py::to_opt_float, fay)
      .bind("seed", py::to_opt_u64, seed);
  if (!conv.run()) return nullptr;
  return hand_back(rep::plan_brr_weights(w.values, stratum, psu, n_reps, seed, fay.value_or(0.0)), false);
}

QEL_FASTCALL(create_sdr_wgts, kSdrSig) {
  F64Arg w;
  std::uint64_t n_reps = 0;
  std::optional<std::vector<std::int64_t>> stratum, order;
  ArgConverter conv(kSdrSig, a);
  conv.bind("wgt", to_f64_arg, w)
      .bind("n_reps", py::to_u64, n_reps)
      .bind("stratum", to_opt_codes, stratum)
      .bind("order", to_opt_codes, order);
  if (!conv.run()) return nullptr;
  return hand_back(rep::plan_sdr_weights(w.values, span_of(stratum), span_of(order), n_reps), false);
}

QEL_FASTCALL(create_bootstrap_wgts, kBootSig) {
  F64Arg w;
  std::vector<std::int64_t> psu;
  std::uint64_t n_reps = 0;
  std::optional<std::vector<std::int64_t>> stratum;
  std::optional<std::uint64_t> seed;
  ArgConverter conv(kBootSig, a);
  conv.bind("wgt", to_f64_arg, w)
      .bind("psu", to_codes, psu)
      .bind("n_reps", py::to_u64, n_reps)
      .bind("stratum", to_opt_codes, stratum)
      .bind("seed", py::to_opt_u64, seed);
  if (!conv.run()) return nullptr;
  const std::uint64_t s = seed ? *seed : clock_seed();
  return hand_back(rep::plan_bootstrap_weights(w.values, span_of(stratum), psu, n_reps, s), false);
}

QEL_FASTCALL(create_poisson_bootstrap_wgts, kPoissonSig) {
  F64Arg w;
  std::uint64_t n_reps = 0;
  std::optional<std::uint64_t> seed;
  ArgConverter conv(kPoissonSig, a);
  conv.bind("wgt", to_f64_arg, w).bind("n_reps", py::to_u64, n_reps).bind("seed", py::to_opt_u64, seed);
  if (!conv.run()) return nullptr;
  const std::uint64_t s = seed ? *seed : clock_seed();
  return hand_back(rep::plan_poisson_bootstrap_weights(w.values, n_reps, s), false);
}

QEL_FASTCALL(brr_hadamard_size, kSizeSig) {
  std::uint64_t n_strata = 0;
  ArgConverter conv(kSizeSig, a);
  conv.bind("n_strata", py::to_u64, n_strata);
  if (!conv.run()) return nullptr;
  const rep::Built<std::uint64_t> order = rep::brr_hadamard_order(n_strata);
  if (!order) return py::raise(PyExc_ValueError, order.error().display());
  return PyLong_FromUnsignedLongLong(*order);
}

QEL_METHOD(brr_hadamard_size,
           "brr_hadamard_size(n_strata)\n--\n\n"
           "The Hadamard matrix order that create_brr_wgts uses for a sample with `n_strata` distinct "
           "strata, which is also the largest number of distinct replicates it can build. The Python layer "
           "checks a requested `n_reps` against it, and raises its own error, before it builds the weights.");
QEL_METHOD(create_brr_wgts, "create_brr_wgts(wgt, stratum, psu, n_reps=None, fay_coef=0.0, seed=None)\n--\n\n");
QEL_METHOD(create_jk_wgts, "create_jk_wgts(wgt, psu, stratum=None, paired=False, seed=None)\n--\n\n");
QEL_METHOD(create_bootstrap_wgts, "create_bootstrap_wgts(wgt, psu, n_reps, stratum=None, seed=None)\n--\n\n");
QEL_METHOD(create_poisson_bootstrap_wgts, "create_poisson_bootstrap_wgts(wgt, n_reps, seed=None)\n--\n\n");
QEL_METHOD(create_sdr_wgts, "create_sdr_wgts(wgt, n_reps, stratum=None, order=None)\n--\n\n");

}  // namespace qel::weighting::api
