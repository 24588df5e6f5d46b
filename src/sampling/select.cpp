/*
 * Draws simple random or PPS samples from a frame of identifiers, either over the whole frame or
 * stratum by stratum. For strata, group_strata sorts the row indices into one contiguous run per
 * label, in ascending label order. stratified_run then makes each run with a non-zero requested
 * size into a job with its own seed, runs the jobs, and joins their outputs in label order through
 * the append overloads. select_srs and select_pps check the lengths and the form of n, then pass
 * each run, or the whole frame through Positions::all, to srs_unstratified_indexed or pps_indexed.
 * Each job's positions are spans into the Strata rows, so that object must outlive every job.
 */
#include "sampling/select.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <tsl/robin_map.h>

#include "parallel/parallel.hpp"
#include "sampling/pps.hpp"
#include "sampling/srs.hpp"

namespace qel::sampling {
namespace {

SamplingError invalid(std::string message) { return SamplingError::invalid_input(std::move(message)); }

// Builds, for example, "mos length (3) must match frame length (5)" from what="mos", got=3,
// frame=5.
std::string length_mismatch(const char* what, std::size_t got, std::size_t frame) {
  return std::string(what) + " length (" + std::to_string(got) + ") must match frame length (" +
         std::to_string(frame) + ")";
}

// Returned when n is a per-label map but no stratum array was given, since there are then no
// labels to look the sizes up by.
constexpr const char* kMapNeedsStrata = "per-stratum n requires stratum array";

// The rows of every stratum, in row order, strata in ascending label order.
struct Strata {
  std::vector<std::int64_t> labels;
  std::vector<std::size_t> offsets;  // stratum s holds rows[offsets[s] .. offsets[s + 1])
  std::vector<std::size_t> rows;

  // Requires s < labels.size(); offsets holds one more entry than labels, so offsets[s + 1] always
  // exists.
  std::span<const std::size_t> of(std::size_t s) const {
    return std::span<const std::size_t>(rows).subspan(offsets[s], offsets[s + 1] - offsets[s]);
  }
};

// A counting sort in three passes: codes by first appearance, strata sorted by label, then rows
// scattered into their runs. Example: labels [7, 3, 7, 5] give codes 7→0, 3→1, 5→2 and counts [2,
// 1, 1]; sorted labels [3, 5, 7], offsets [0, 1, 2, 4]; rows [1, 3, 0, 2], so label 7 holds rows 0
// and 2.
Strata group_strata(std::span<const std::int64_t> labels) {
  tsl::robin_map<std::int64_t, std::size_t> index;  // label -> order of first appearance
  std::vector<std::int64_t> seen;
  std::vector<std::size_t> count;
  std::vector<std::size_t> code(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // Inserts only when the label is new, giving it the next code; otherwise it returns the code
    // given at the label's first appearance.
    auto [it, fresh] = index.try_emplace(labels[i], seen.size());
    if (fresh) {
      seen.push_back(labels[i]);
      count.push_back(0);
    }
    code[i] = it->second;
    ++count[it->second];
  }
  std::vector<std::size_t> order(seen.size());
  for (std::size_t s = 0; s < order.size(); ++s) order[s] = s;
  // Only the distinct labels are sorted, not the rows; they are unique, so the unstable sort still
  // yields a single order.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return seen[a] < seen[b]; });
  Strata out;
  out.labels.reserve(seen.size());
  out.offsets.assign(seen.size() + 1, 0);
  // rank maps a first-appearance code to the label's place in ascending order.
  std::vector<std::size_t> rank(seen.size());
  for (std::size_t s = 0; s < order.size(); ++s) {
    rank[order[s]] = s;
    out.labels.push_back(seen[order[s]]);
    out.offsets[s + 1] = out.offsets[s] + count[order[s]];
  }
  // next[s] is the next free slot in stratum s's run, starting at its offset.
  std::vector<std::size_t> next(out.offsets.begin(), out.offsets.end() - 1);
  out.rows.resize(labels.size());
  // Because i ascends, the rows inside each stratum stay in ascending row order.
  for (std::size_t i = 0; i < labels.size(); ++i) out.rows[next[rank[code[i]]]++] = i;
  return out;
}

// Adds the part's columns after those already in out, keeping the order in which the parts are
// appended.
void append(SrsSelection& out, SrsSelection&& part) {
  out.selected.insert(out.selected.end(), part.selected.begin(), part.selected.end());
  out.hits.insert(out.hits.end(), part.hits.begin(), part.hits.end());
  out.probs.insert(out.probs.end(), part.probs.begin(), part.probs.end());
}

void append(PpsSelection& out, PpsSelection&& part) {
  out.selected.insert(out.selected.end(), part.selected.begin(), part.selected.end());
  out.hits.insert(out.hits.end(), part.hits.begin(), part.hits.end());
  out.probs.insert(out.probs.end(), part.probs.begin(), part.probs.end());
  out.certainty.insert(out.certainty.end(), part.certainty.begin(), part.certainty.end());
}

void reserve(SrsSelection& out, std::size_t n) {
  out.selected.reserve(n);
  out.hits.reserve(n);
  out.probs.reserve(n);
}

void reserve(PpsSelection& out, std::size_t n) {
  out.selected.reserve(n);
  out.hits.reserve(n);
  out.probs.reserve(n);
  out.certainty.reserve(n);
}

// positions points into Strata::rows; n is the size requested for this stratum and seed is the one
// derived for it.
struct StratumJob {
  std::span<const std::size_t> positions;
  std::uint64_t n;
  std::uint64_t seed;
};

// Every stratum with a size other than 0 becomes a job; `run(job)` selects in it. All jobs run
// to their end (in parallel from PARALLEL_MIN_STRATA jobs on) and the first failure in label
// order is the result.
template <class T, class Run>
Selected<T> stratified_run(std::span<const std::int64_t> labels, const SrsN& n, std::optional<std::uint64_t> seed,
                           Run&& run) {
  const Strata strata = group_strata(labels);
  const std::uint64_t base = seed.value_or(0);
  std::vector<StratumJob> jobs;
  for (std::size_t s = 0; s < strata.labels.size(); ++s) {
    std::uint64_t n_h = 0;
    // A scalar n applies to every stratum; a map gives each label its own size, and a missing
    // label gets 0.
    if (const auto* scalar = std::get_if<std::uint64_t>(&n)) {
      n_h = *scalar;
    } else {
      const auto& map = std::get<1>(n);
      const auto it = map.find(strata.labels[s]);
      if (it != map.end()) n_h = it->second;
    }
    if (n_h == 0) continue;  // skipped, but its index still counts towards the seeds
    // Since s is the label's rank among all labels, adding or removing a label below another
    // changes that label's seed, while changing only the sizes does not.
    jobs.push_back({strata.of(s), n_h, base + static_cast<std::uint64_t>(s) * STRATUM_SEED_STEP});
  }
  auto one = [&](std::size_t j) { return run(jobs[j]); };
  std::vector<Selected<T>> results;
  if (jobs.size() >= PARALLEL_MIN_STRATA) {
    results = parallel::ordered_map_all<T, SamplingError>(jobs.size(), one);
  } else {
    results.reserve(jobs.size());
    // Runs the jobs in label order on the calling thread, without stopping at a failure.
    for (std::size_t j = 0; j < jobs.size(); ++j) results.push_back(one(j));
  }
  // Sized from the results, which never exceed their strata, whatever size was requested.
  std::size_t total = 0;
  for (const auto& r : results) {
    // Returns the first error in job order, which is label order, and discards every selection
    // already made.
    if (!r) return std::unexpected(r.error());
    total += r->selected.size();
  }
  T out;
  reserve(out, total);
  // Each part is moved in once the total has been reserved, so the output grows without
  // reallocating.
  for (auto& r : results) append(out, std::move(*r));
  return out;
}

}  // namespace

// The order of checks matters: n = 0 or N = 0 returns an empty sample before any method check, so
// Murphy with n = 0 succeeds. A take-all request returns before the sizes are examined. Example: N
// = 3, n = 5, Systematic gives all three units with hits 1, probability 1 and certainty set.
Selected<PpsSelection> pps_indexed(std::span<const std::int64_t> frame, Positions positions,
                                   std::span<const double> mos, std::uint64_t n, PpsMethod method,
                                   double certainty_threshold, std::optional<std::uint64_t> seed) {
  const std::size_t big_n = positions.size();
  // An empty result rather than an error, unlike srs_unstratified_indexed, which fails on an empty
  // set.
  if (big_n == 0 || n == 0) return PpsSelection{};
  if (method == PpsMethod::WithReplacement)
    if (auto e = check_draws_with_replacement(n)) return std::unexpected(std::move(*e));
  if (method == PpsMethod::Murphy && n != 2)
    return std::unexpected(invalid("Murphy PPS selects exactly 2 units; got n=" + std::to_string(n) +
                                   ". Use method='wr' or 'rs' for other sample sizes."));
  // With replacement this branch is skipped, so draws continue even when n >= N.
  if (n >= big_n && method != PpsMethod::WithReplacement) {
    PpsSelection all;
    reserve(all, big_n);
    for (std::size_t k = 0; k < big_n; ++k) {
      all.selected.push_back(frame[positions[k]]);
      all.hits.push_back(1);
      all.probs.push_back(1.0);
      all.certainty.push_back(true);
    }
    return all;
  }
  // Reads the sizes only at the given positions; the error text below requires each to be finite
  // and non-negative.
  const SizeSummary sizes = summarise_sizes(mos, positions);
  if (!sizes.valid) return std::unexpected(invalid("All MOS values must be finite and non-negative"));
  const double total = sizes.total;
  // Refuses all-zero sizes; the negated test also refuses a NaN total.
  if (!(total > 0.0)) return std::unexpected(invalid("sum(MOS) must be > 0"));
  const Shares p(mos, positions, total, sizes.largest);
  const std::uint64_t s = seed.value_or(0);
  switch (method) {
    case PpsMethod::Systematic:
      return pps_sys(frame, positions, p, n, certainty_threshold, s);
    case PpsMethod::WithReplacement:
      return pps_wr(frame, positions, p, n, s);
    case PpsMethod::Brewer:
      return pps_brewer(frame, positions, p, n, certainty_threshold, s);
    case PpsMethod::Murphy:
      return pps_murphy(frame, positions, p, s);
    case PpsMethod::RaoSampford:
      // Leaves the switch so that the call after it handles this method, and the function returns
      // on every path.
      break;
  }
  return pps_rs(frame, positions, p, n, certainty_threshold, s);
}

// The threshold is checked first, before any length, so it is refused even for an empty frame: 0
// fails, 1.0 passes.
Selected<PpsSelection> select_pps(std::span<const std::int64_t> frame, const SrsN& n, std::span<const double> mos,
                                  std::optional<std::span<const std::int64_t>> stratum, PpsMethod method,
                                  double certainty_threshold, std::optional<std::uint64_t> seed) {
  if (!(certainty_threshold > 0.0 && certainty_threshold <= 1.0))
    return std::unexpected(invalid("certainty_threshold must be in (0, 1]"));
  // mos is indexed by frame row on both paths, so it must be as long as the frame.
  if (mos.size() != frame.size()) return std::unexpected(invalid(length_mismatch("mos", mos.size(), frame.size())));
  if (!stratum) {
    const auto* scalar = std::get_if<std::uint64_t>(&n);
    if (scalar == nullptr) return std::unexpected(invalid(kMapNeedsStrata));
    // seed.value_or(0) matches the stratum-0 seed, base + 0 * STRATUM_SEED_STEP, so an
    // unstratified call and a stratified call whose first label covers every row start from the
    // same seed.
    return pps_indexed(frame, Positions::all(frame.size()), mos, *scalar, method, certainty_threshold, seed.value_or(0));
  }
  if (stratum->size() != frame.size())
    return std::unexpected(invalid(length_mismatch("stratum", stratum->size(), frame.size())));
  // The lambda captures frame, mos and the options by reference and only reads them.
  return stratified_run<PpsSelection>(*stratum, n, seed, [&](const StratumJob& job) {
    return pps_indexed(frame, Positions::of(job.positions), mos, job.n, method, certainty_threshold, job.seed);
  });
}

// With strata, only the stratum length is checked here; the per-stratum checks happen in
// srs_unstratified_indexed.
Selected<SrsSelection> select_srs(std::span<const std::int64_t> frame, const SrsN& n,
                                  std::optional<std::span<const std::int64_t>> stratum, bool with_replacement,
                                  std::optional<std::uint64_t> seed) {
  if (stratum) {
    if (stratum->size() != frame.size())
      return std::unexpected(invalid(length_mismatch("stratum", stratum->size(), frame.size())));
    return stratified_run<SrsSelection>(*stratum, n, seed, [&](const StratumJob& job) {
      return srs_unstratified_indexed(frame, Positions::of(job.positions), job.n, with_replacement, job.seed);
    });
  }
  const auto* scalar = std::get_if<std::uint64_t>(&n);
  // A per-label map is refused without strata, because it has no labels to be looked up by.
  if (scalar == nullptr) return std::unexpected(invalid(kMapNeedsStrata));
  return srs_unstratified_indexed(frame, Positions::all(frame.size()), *scalar, with_replacement, seed.value_or(0));
}

}  // namespace qel::sampling
