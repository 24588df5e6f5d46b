#include "weighting/trimming.hpp"

#include <cmath>
#include <optional>

#include "parallel/parallel.hpp"
#include "text/format.hpp"

namespace qel::weighting {
namespace {

// Guard of the divisions by a sum of weights.
constexpr double kTiny = 1e-300;

// The refusal of the first negative, NaN or infinite weight in index order.
enum class Refusal : unsigned char { None, Negative, NaN, Infinite };

WeightingError refusal_error(Refusal r) {
  switch (r) {
    case Refusal::Negative:
      return WeightingError::invalid_input("Negative weights found. Trimming cannot proceed.");
    case Refusal::NaN:
      return WeightingError::invalid_input("NaN weights found. Trimming cannot proceed.");
    default:
      return WeightingError::invalid_input("Infinite weights found. Trimming cannot proceed.");
  }
}

// The sums of a vector, each added in index order: sum w from -0.0 (so that no weights sum to
// -0.0), and sum w and sum w^2 from +0.0 for the effective size.
struct Sums {
  double plain = -0.0;
  double s = 0.0;
  double s2 = 0.0;
  void add(double v) {
    plain += v;
    s += v;
    s2 += v * v;
  }
  // (sum w)^2 / sum w^2; 0 when sum w^2 is below 1e-300.
  double effective_size() const { return s2 < kTiny ? 0.0 : (s * s) / s2; }
};

// The element-wise step that ends a pass, left to be applied as the next loop reads each weight:
// the spread of the excess (w += (E / S) w below the cap) or the taking of the deficit
// (w -= (D / S) w above the floor). Zeros take no part. The zero tests can be left out where a
// zero comes through unchanged anyway: a zero is never above the floor (which is above 0), and
// with a finite rate a zero below the cap gives 0 + rate 0, the same zero with its sign.
struct Pending {
  enum class Kind : unsigned char { None, Spread, SpreadFinite, Take } kind = Kind::None;
  double bound = 0.0;
  double rate = 0.0;
  static Pending spread(double upper, double rate) {
    return {std::isfinite(rate) ? Kind::SpreadFinite : Kind::Spread, upper, rate};
  }
};

template <Pending::Kind K>
[[gnu::always_inline]] inline double apply(const Pending& p, double v) {
  if constexpr (K == Pending::Kind::Spread) return v != 0.0 && v < p.bound ? v + p.rate * v : v;
  if constexpr (K == Pending::Kind::SpreadFinite) return v < p.bound ? v + p.rate * v : v;
  if constexpr (K == Pending::Kind::Take) return v > p.bound ? v - p.rate * v : v;
  return v;
}

// f.template operator()<K>() for the pending step's kind: each loop is built once per kind.
template <class F>
void with_pending(const Pending& p, F&& f) {
  switch (p.kind) {
    case Pending::Kind::Spread: return f.template operator()<Pending::Kind::Spread>();
    case Pending::Kind::SpreadFinite: return f.template operator()<Pending::Kind::SpreadFinite>();
    case Pending::Kind::Take: return f.template operator()<Pending::Kind::Take>();
    default: return f.template operator()<Pending::Kind::None>();
  }
}

// The cap step over the weights as the step before left them: weights above `u` become `u`
// (capped, their excess E summed), and S sums the non-zero weights now below `u` (zeros may be
// added too: a sum that starts at +0.0 and adds weights of at least 0 is never -0.0, so adding
// a zero leaves it as it is).
struct CapStep {
  double excess = 0.0;
  double receivers = 0.0;
  std::uint64_t capped = 0;
  [[gnu::always_inline]] double operator()(double v, double u) {
    if (v > u) {
      excess += v - u;
      ++capped;
      return u;
    }
    if (v < u) receivers += v;
    return v;
  }
};

// With `sums`, also forms the sums of the weights as the loop leaves them (they are the final
// sums when nothing else changes the weights afterwards).
void cap_loop(double* w, std::size_t n, const Pending& pending, double u, CapStep& step, Sums* sums) {
  with_pending(pending, [&]<Pending::Kind K>() {
    CapStep c = step;  // a local: the stores below cannot change it
    if (sums == nullptr) {
      for (std::size_t i = 0; i < n; ++i) w[i] = c(apply<K>(pending, w[i]), u);
    } else {
      Sums a;
      for (std::size_t i = 0; i < n; ++i) {
        const double v = c(apply<K>(pending, w[i]), u);
        w[i] = v;
        a.add(v);
      }
      *sums = a;
    }
    step = c;
  });
}

// The floor step (after the spread, when there is one): non-zero weights below `l` become `l`
// (raised, their deficit D summed), and S sums the weights now above `l`.
struct FloorStep {
  double deficit = 0.0;
  double donors = 0.0;
  std::uint64_t raised = 0;
};

void floor_loop(double* w, std::size_t n, const Pending& pending, const Pending& spread, double l, FloorStep& step) {
  with_pending(pending, [&]<Pending::Kind K>() {
    FloorStep f = step;
    const bool spreads = spread.kind != Pending::Kind::None;
    for (std::size_t i = 0; i < n; ++i) {
      double v = apply<K>(pending, w[i]);
      if (spreads) v = apply<Pending::Kind::Spread>(spread, v);  // the plain form: no loop of its own
      if (v > 0 && v < l) {
        f.deficit += l - v;
        v = l;
        ++f.raised;
      } else if (v > l) {
        f.donors += v;
      }
      w[i] = v;
    }
    step = f;
  });
}

// Copies the weights in index order, stopping at the first one refused, counts the non-zero
// ones and forms the sums of the input; with `Cap`, also makes the first pass's cap step.
template <bool Cap>
Refusal start(const VectorView& src, double* w, std::uint64_t& n_active, Sums& sums, double u, CapStep& step) {
  std::uint64_t active = 0;
  Sums s;
  CapStep c;
  for (std::size_t i = 0; i < src.size; ++i) {
    const double v = src[i];
    if (!(v >= 0) || std::isinf(v)) return v < 0 ? Refusal::Negative : std::isnan(v) ? Refusal::NaN : Refusal::Infinite;
    active += v != 0.0;
    s.add(v);
    w[i] = Cap ? c(v, u) : v;
  }
  n_active = active;
  sums = s;
  step = c;
  return Refusal::None;
}

// trim_impl's work, into n = weights.size values at `w`.
Result<TrimResult> trim_into(const VectorView& weights, double* w, const TrimOptions& o) {
  const std::size_t n = weights.size;
  TrimResult r;
  // A NaN threshold counts as above 0, yet compares false with every weight.
  const bool cap = o.upper.has_value() && !(*o.upper <= 0);
  const bool off = o.upper.has_value() && *o.upper <= 0;
  const bool floor = !off && o.lower.has_value() && !(*o.lower <= 0);
  const bool threshold_error = cap && floor && *o.lower >= *o.upper;
  const double upper = cap ? *o.upper : 0.0, lower = floor ? *o.lower : 0.0;

  // The first pass's cap step is made as the weights are copied in.
  const bool fused = cap && !threshold_error && o.max_iter > 0;
  std::uint64_t n_active = 0;
  Sums before;
  CapStep first;
  const Refusal refusal = fused ? start<true>(weights, w, n_active, before, upper, first)
                                : start<false>(weights, w, n_active, before, upper, first);
  if (refusal != Refusal::None) return fail(refusal_error(refusal));
  r.sum_before = before.plain;
  r.ess_before = before.effective_size();
  if (off) {
    r.sum_after = r.sum_before;
    r.ess_after = r.ess_before;
    r.converged = true;
    return r;
  }
  if (threshold_error)
    return fail(WeightingError::invalid_input("lower (" + text::format_fixed6(*o.lower) + ") >= upper (" +
                                              text::format_fixed6(*o.upper) +
                                              "). Check the lower and upper thresholds."));

  // Passes: the cap step, then the spread of its excess, then the floor step and the taking of
  // its deficit. Every sum runs in index order; the element-wise last step of a pass is made as
  // the next loop reads the weights. `settled` holds the sums of the weights as they stand when
  // a loop has formed them (the copy, or a cap step that ends its pass), so that no loop of its
  // own is needed for them when no step is left pending at the end.
  Pending pending;
  std::optional<Sums> settled;
  if (!fused || first.capped == 0) settled = before;  // the weights are the input's
  for (std::uint64_t pass = 0; pass < o.max_iter; ++pass) {
    CapStep c;
    if (cap) {
      if (pass == 0 && fused) {
        c = first;
      } else if (floor) {
        cap_loop(w, n, pending, upper, c, nullptr);
      } else {
        Sums s;
        cap_loop(w, n, pending, upper, c, &s);
        settled = s;
      }
      pending = {};
    }
    Pending spread;
    if (o.redistribute && c.excess > 0 && c.receivers > kTiny) spread = Pending::spread(upper, c.excess / c.receivers);
    FloorStep f;
    if (floor) {
      floor_loop(w, n, pending, spread, lower, f);
      settled.reset();
      pending = {};
      if (o.redistribute && f.deficit > 0 && f.deficit < f.donors) pending = {Pending::Kind::Take, lower, f.deficit / f.donors};
    } else {
      pending = spread;
    }
    r.n_trimmed_upper += c.capped;
    r.n_trimmed_lower += f.raised;
    r.iterations = pass + 1;
    const std::uint64_t changed = c.capped + f.raised;
    const bool done = n_active > 0 ? static_cast<double>(changed) / static_cast<double>(n_active) <= o.tol
                                   : o.tol >= 0;
    if (done) {
      r.converged = true;
      break;
    }
  }
  if (!r.converged) r.iterations = o.max_iter;
  Sums after;
  if (pending.kind == Pending::Kind::None && settled) {
    after = *settled;
  } else {
    with_pending(pending, [&]<Pending::Kind K>() {
      Sums a;
      for (std::size_t i = 0; i < n; ++i) {
        const double v = apply<K>(pending, w[i]);
        w[i] = v;
        a.add(v);
      }
      after = a;
    });
  }
  r.sum_after = after.plain;
  r.ess_after = after.effective_size();
  return r;
}

}  // namespace

Result<TrimResult> trim_impl(const VectorView& weights, const TrimOptions& o) {
  parallel::UninitVector<double> w;
  w.resize(weights.size);  // leaves the elements, and so the pages, untouched
  // The pages are mapped in parallel beside the first loop, which maps a page itself where it
  // gets there first (mapping leaves the contents as they are: the same page either way).
  const std::size_t bytes = weights.size * sizeof(double);
  std::optional<Result<TrimResult>> r;
  if (bytes >= parallel::kPrefaultBytes)
    parallel::fork_join([&] { parallel::prefault(w.data(), bytes); }, [&] { r.emplace(trim_into(weights, w.data(), o)); });
  else
    r.emplace(trim_into(weights, w.data(), o));
  if (!*r) return fail(std::move(*r).error());
  (*r)->weights = std::move(w);
  return std::move(*r);
}

Result<WeightMatrix> trim_matrix_impl(const MatrixView& weights, const TrimOptions& options) {
  WeightMatrix out = WeightMatrix::uninit(weights.rows, weights.cols);
  std::vector<std::optional<WeightingError>> errors(weights.cols);
  parallel::for_fixed_blocks(weights.cols, 1, [&](std::size_t j, std::size_t, std::size_t) {
    auto r = trim_into(column_of(weights, j), out.column(j), options);
    if (!r) errors[j].emplace(std::move(r).error());
  });
  for (auto& e : errors)
    if (e) return fail(std::move(*e));
  return out;
}

}  // namespace qel::weighting
