// Replicate-weight builders: the delete-one-PSU and paired jackknife, balanced repeated
// replication with Fay's coefficient, successive difference replication, the rescaled
// bootstrap of PSUs and the Poisson bootstrap of units.
//
// Each builder first checks its inputs and works out everything but the values (the `plan_*`
// functions): every error is reported before anything is written. The plan then writes the
// n x R matrix column by column, replicates in parallel, into storage the caller provides, so
// that a caller handing the matrix on need not zero it first. `create_*` do both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qel::weighting::replication {

class ReplicationError {
 public:
  enum class Kind { DimensionMismatch, InvalidInput, BrrStratumSize, PairedJkStratumSize, InsufficientPsus };

  static ReplicationError dimension_mismatch(std::uint64_t expected, std::uint64_t got) {
    return ReplicationError(Kind::DimensionMismatch, 0, expected, got, {});
  }
  static ReplicationError invalid_input(std::string message) {
    return ReplicationError(Kind::InvalidInput, 0, 0, 0, std::move(message));
  }
  static ReplicationError brr_stratum_size(std::int64_t stratum, std::uint64_t psus) {
    return ReplicationError(Kind::BrrStratumSize, stratum, psus, 0, {});
  }
  static ReplicationError paired_jk_stratum_size(std::int64_t stratum, std::uint64_t psus) {
    return ReplicationError(Kind::PairedJkStratumSize, stratum, psus, 0, {});
  }
  static ReplicationError insufficient_psus(std::uint64_t required, std::uint64_t got) {
    return ReplicationError(Kind::InsufficientPsus, 0, required, got, {});
  }

  Kind kind() const noexcept { return kind_; }
  std::string display() const;

 private:
  ReplicationError(Kind k, std::int64_t code, std::uint64_t a, std::uint64_t b, std::string message)
      : kind_(k), code_(code), a_(a), b_(b), message_(std::move(message)) {}
  Kind kind_;
  std::int64_t code_;
  std::uint64_t a_;
  std::uint64_t b_;
  std::string message_;
};

template <class T>
using Built = std::expected<T, ReplicationError>;

// The n x R weights, column r (replicate r) at weights[r * rows ..], with the degrees of
// freedom and, for the jackknife only, one coefficient per replicate.
struct ReplicateWeights {
  std::vector<double> weights;
  std::size_t rows = 0;
  std::size_t reps = 0;
  double rep_df = 0.0;
  std::vector<double> rep_coefs;
};

// A checked build. It borrows the builder's input arrays, which must outlive `fill`.
struct ReplicatePlan {
  std::size_t rows = 0;
  std::size_t reps = 0;
  double rep_df = 0.0;
  std::vector<double> rep_coefs;
  // Writes every one of the rows * reps values, column r at out[r * rows ..].
  std::move_only_function<void(std::span<double>) const> fill;
};

// The Hadamard order balanced repeated replication uses for n_strata strata: the first
// constructible order from n_strata + 1 on, found without building the matrix.
Built<std::uint64_t> brr_hadamard_order(std::uint64_t n_strata);

// The weights of a plan in a new vector, or the plan's error.
Built<ReplicateWeights> materialise(Built<ReplicatePlan>&& plan);

// Jackknife: one replicate per PSU (strata ascending, PSUs ascending within), the PSU's rows
// set to 0 and the rest of its stratum scaled by n_h / (n_h - 1); or, `paired`, one replicate
// per stratum dropping one PSU drawn from the generator seeded with `seed`.
Built<ReplicatePlan> plan_jk_weights(std::span<const double> w, std::optional<std::span<const std::int64_t>> stratum,
                                     std::span<const std::int64_t> psu, bool paired, std::uint64_t seed);

// Balanced repeated replication: every stratum has exactly two PSUs; replicate r weights one
// by 2 - fay and the other by fay as row k + 1 of a Hadamard matrix of order P > H says. A
// seed shuffles each stratum's pair; n_reps, when given, must not exceed P.
Built<ReplicatePlan> plan_brr_weights(std::span<const double> w, std::span<const std::int64_t> stratum,
                                      std::span<const std::int64_t> psu, std::optional<std::uint64_t> n_reps,
                                      std::optional<std::uint64_t> seed, double fay);

// Successive difference replication within strata in `order` (or row) order: a whole Hadamard
// order P >= n_reps of replicates.
Built<ReplicatePlan> plan_sdr_weights(std::span<const double> w, std::optional<std::span<const std::int64_t>> stratum,
                                      std::optional<std::span<const std::int64_t>> order, std::uint64_t n_reps);

// The rescaled bootstrap: n_h - 1 PSUs drawn with replacement per stratum, replicate b from the
// generator seeded with seed + b.
Built<ReplicatePlan> plan_bootstrap_weights(std::span<const double> w,
                                            std::optional<std::span<const std::int64_t>> stratum,
                                            std::span<const std::int64_t> psu, std::uint64_t n_reps,
                                            std::uint64_t seed);

// The Poisson bootstrap: w - delta or w + delta, delta = w sqrt((w - 1) / w), from one bit per
// unit of replicate b's generator seeded with seed + b.
Built<ReplicatePlan> plan_poisson_bootstrap_weights(std::span<const double> w, std::uint64_t n_reps,
                                                    std::uint64_t seed);

Built<ReplicateWeights> create_jk_weights(std::span<const double> w,
                                          std::optional<std::span<const std::int64_t>> stratum,
                                          std::span<const std::int64_t> psu, bool paired, std::uint64_t seed);
Built<ReplicateWeights> create_brr_weights(std::span<const double> w, std::span<const std::int64_t> stratum,
                                           std::span<const std::int64_t> psu, std::optional<std::uint64_t> n_reps,
                                           std::optional<std::uint64_t> seed, double fay);
Built<ReplicateWeights> create_sdr_weights(std::span<const double> w,
                                           std::optional<std::span<const std::int64_t>> stratum,
                                           std::optional<std::span<const std::int64_t>> order, std::uint64_t n_reps);
Built<ReplicateWeights> create_bootstrap_weights(std::span<const double> w,
                                                 std::optional<std::span<const std::int64_t>> stratum,
                                                 std::span<const std::int64_t> psu, std::uint64_t n_reps,
                                                 std::uint64_t seed);
Built<ReplicateWeights> create_poisson_bootstrap_weights(std::span<const double> w, std::uint64_t n_reps,
                                                         std::uint64_t seed);

}  // namespace qel::weighting::replication
