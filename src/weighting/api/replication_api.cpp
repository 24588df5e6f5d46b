// Python entries of the replicate-weight builders and of brr_hadamard_size. They hold the
// interpreter lock for the whole call; the replicates are still built on the worker pool.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "python/args.hpp"
#include "weighting/api/replication_api.hpp"
#include "weighting/replication/replication.hpp"

namespace qel::weighting::api {
namespace {

namespace rep = weighting::replication;
using F64Values = py::ArrayValues<double>;
using Codes = py::ArrayValues<std::int64_t>;

// Shared parameter records; `seed` is optional in every builder that takes one.
constexpr py::Param kWgt = py::required("wgt");
constexpr py::Param kSeed = py::optional("seed");

constexpr auto kJkParams = py::params(kWgt, py::required("psu"), py::optional("stratum"),
                                      py::optional("paired", "False"), kSeed);
constexpr py::FunctionSpec kJkSpec{"create_jk_wgts", kJkParams};

// `n_reps` is optional for BRR and `fay_coef` defaults to the text "0.0".
constexpr auto kBrrParams = py::params(kWgt, py::required("stratum"), py::required("psu"), py::optional("n_reps"),
                                       py::optional("fay_coef", "0.0"), kSeed);
constexpr py::FunctionSpec kBrrSpec{"create_brr_wgts", kBrrParams};

// SDR requires `n_reps` and takes no seed.
constexpr auto kSdrParams =
    py::params(kWgt, py::required("n_reps"), py::optional("stratum"), py::optional("order"));
constexpr py::FunctionSpec kSdrSpec{"create_sdr_wgts", kSdrParams};

constexpr auto kBootParams =
    py::params(kWgt, py::required("psu"), py::required("n_reps"), py::optional("stratum"), kSeed);
constexpr py::FunctionSpec kBootSpec{"create_bootstrap_wgts", kBootParams};

constexpr auto kPoissonParams = py::params(kWgt, py::required("n_reps"), kSeed);
constexpr py::FunctionSpec kPoissonSpec{"create_poisson_bootstrap_wgts", kPoissonParams};

constexpr auto kSizeParams = py::params(py::required("n_strata"));
// The third field is the docstring the module exposes for brr_hadamard_size.
constexpr py::FunctionSpec kSizeSpec{
    "brr_hadamard_size", kSizeParams,
    "The Hadamard matrix order that create_brr_wgts uses for a sample with `n_strata` distinct strata, which is "
    "also the largest number of distinct replicates it can build. The Python layer checks a requested `n_reps` "
    "against it, and raises its own error, before it builds the weights."};

// A missing stratum or order becomes std::nullopt; otherwise the span borrows the converted codes,
// which live until the builder returns.
std::optional<std::span<const std::int64_t>> span_of(const std::optional<Codes>& v) {
  if (!v) return std::nullopt;
  return v->values;
}

// The default seed of the bootstraps: nanoseconds since the Unix epoch, whole seconds times
// 10^9 plus the nanoseconds of the second, wrapping modulo 2^64; 42 before the epoch.
std::uint64_t clock_seed() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  // A negative count means a clock set before the epoch, which the fixed seed covers.
  if (since.count() < 0) return 42;
  const auto secs = duration_cast<seconds>(since);
  // Subtracting the whole seconds leaves the sub-second part, in [0, 10^9) for a nonnegative time.
  const auto nanos = duration_cast<nanoseconds>(since - secs);
  // E.g. 3 seconds and 250 nanoseconds give 3000000250; the unsigned multiply and add wrap modulo
  // 2^64 instead of overflowing.
  return static_cast<std::uint64_t>(secs.count()) * 1000000000ull + static_cast<std::uint64_t>(nanos.count());
}

// (matrix, rep_df) or, with the coefficients, (matrix, rep_df, rep_coefs); ValueError with the
// error's text on failure. The matrix is a new Fortran-ordered (n, R) float64 array that the
// plan writes in place, column by column.
PyObject* hand_back(rep::Built<rep::ReplicatePlan>&& plan, bool with_coefs) {
  // A failed plan becomes a ValueError carrying the error's display text, and no matrix is
  // allocated.
  if (!plan) return py::raise(PyExc_ValueError, plan.error().display());
  py::Ref matrix = py::Ref::steal(py::f64_matrix_filled(static_cast<std::int64_t>(plan->rows),
                                                        static_cast<std::int64_t>(plan->reps), true,
                                                        [&](std::span<double> out) { plan->fill(out); }));
  // A null matrix means allocation or filling failed with the Python error set, so nullptr
  // propagates it.
  if (!matrix) return nullptr;
  py::Ref df = py::Ref::steal(PyFloat_FromDouble(plan->rep_df));
  if (!df) return nullptr;
  // PyTuple_Pack takes its own references, so the Refs still drop theirs on return and the tuple
  // owns the only ones.
  if (!with_coefs) return PyTuple_Pack(2, matrix.get(), df.get());
  py::Ref coefs = py::Ref::steal(py::floats_to_list(plan->rep_coefs));
  if (!coefs) return nullptr;
  return PyTuple_Pack(3, matrix.get(), df.get(), coefs.get());
}

}  // namespace

QEL_FUNCTION(create_jk_wgts, kJkSpec) {
  F64Values w;
  Codes psu;
  std::optional<Codes> stratum;
  std::optional<bool> paired;
  std::optional<std::uint64_t> seed;
  py::ArgConverter conv(kJkSpec, a);
  conv.bind("wgt", py::to_array_values<double>, w)
      .bind("psu", py::to_array_values<std::int64_t>, psu)
      .bind("stratum", py::to_opt_array_values<std::int64_t>, stratum)
      .bind("paired", py::to_opt_flag, paired)
      .bind("seed", py::to_opt_u64, seed);
  if (!conv.run()) return nullptr;
  // Only the jackknife hands back the coefficients; a missing `paired` means false and a missing
  // seed means 0, a fixed default unlike the clock seed of the bootstraps.
  return hand_back(
      rep::plan_jk_weights(w.values, span_of(stratum), psu.values, paired.value_or(false), seed.value_or(0)), true);
}

QEL_FUNCTION(create_brr_wgts, kBrrSpec) {
  F64Values w;
  Codes stratum, psu;
  std::optional<std::uint64_t> n_reps, seed;
  std::optional<double> fay;
  py::ArgConverter conv(kBrrSpec, a);
  conv.bind("wgt", py::to_array_values<double>, w)
      .bind("stratum", py::to_array_values<std::int64_t>, stratum)
      .bind("psu", py::to_array_values<std::int64_t>, psu)
      .bind("n_reps", py::to_opt_u64, n_reps)
      .bind("fay_coef", py::to_opt_float, fay)
      .bind("seed", py::to_opt_u64, seed);
  if (!conv.run()) return nullptr;
  // `n_reps` and `seed` stay optional so plan_brr_weights chooses its own defaults; a missing
  // `fay_coef` means 0.0.
  return hand_back(rep::plan_brr_weights(w.values, stratum.values, psu.values, n_reps, seed, fay.value_or(0.0)),
                   false);
}

QEL_FUNCTION(create_sdr_wgts, kSdrSpec) {
  F64Values w;
  // Required, so to_u64 always writes it on a successful run.
  std::uint64_t n_reps = 0;
  std::optional<Codes> stratum, order;
  py::ArgConverter conv(kSdrSpec, a);
  conv.bind("wgt", py::to_array_values<double>, w)
      .bind("n_reps", py::to_u64, n_reps)
      .bind("stratum", py::to_opt_array_values<std::int64_t>, stratum)
      .bind("order", py::to_opt_array_values<std::int64_t>, order);
  if (!conv.run()) return nullptr;
  // Both stratum and order may be absent; the builder receives std::nullopt for each.
  return hand_back(rep::plan_sdr_weights(w.values, span_of(stratum), span_of(order), n_reps), false);
}

QEL_FUNCTION(create_bootstrap_wgts, kBootSpec) {
  F64Values w;
  Codes psu;
  std::uint64_t n_reps = 0;
  std::optional<Codes> stratum;
  std::optional<std::uint64_t> seed;
  py::ArgConverter conv(kBootSpec, a);
  conv.bind("wgt", py::to_array_values<double>, w)
      .bind("psu", py::to_array_values<std::int64_t>, psu)
      .bind("n_reps", py::to_u64, n_reps)
      .bind("stratum", py::to_opt_array_values<std::int64_t>, stratum)
      .bind("seed", py::to_opt_u64, seed);
  if (!conv.run()) return nullptr;
  // Only a missing seed falls back to the clock; an explicit 0 is kept as given.
  const std::uint64_t s = seed ? *seed : clock_seed();
  return hand_back(rep::plan_bootstrap_weights(w.values, span_of(stratum), psu.values, n_reps, s), false);
}

QEL_FUNCTION(create_poisson_bootstrap_wgts, kPoissonSpec) {
  F64Values w;
  std::uint64_t n_reps = 0;
  std::optional<std::uint64_t> seed;
  py::ArgConverter conv(kPoissonSpec, a);
  conv.bind("wgt", py::to_array_values<double>, w)
      .bind("n_reps", py::to_u64, n_reps)
      .bind("seed", py::to_opt_u64, seed);
  if (!conv.run()) return nullptr;
  // Same seed rule as the stratified bootstrap: the clock only when no seed is given.
  const std::uint64_t s = seed ? *seed : clock_seed();
  return hand_back(rep::plan_poisson_bootstrap_weights(w.values, n_reps, s), false);
}

QEL_FUNCTION(brr_hadamard_size, kSizeSpec) {
  std::uint64_t n_strata = 0;
  py::ArgConverter conv(kSizeSpec, a);
  conv.bind("n_strata", py::to_u64, n_strata);
  if (!conv.run()) return nullptr;
  // An n_strata the order cannot be formed for becomes a ValueError with the error's text;
  // otherwise the order is returned as a Python int.
  const rep::Built<std::uint64_t> order = rep::brr_hadamard_order(n_strata);
  if (!order) return py::raise(PyExc_ValueError, order.error().display());
  return PyLong_FromUnsignedLongLong(*order);
}

}  // namespace qel::weighting::api
