#include "estimation/replication/quantile.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "estimation/basics.hpp"
#include "estimation/taylor/weighted_sort.hpp"

namespace qel::estimation::replication {
namespace {

// Sorted entries ahead of the gather whose matrix rows are prefetched.
constexpr std::size_t kPrefetch = 16;
// Replicates whose weights one pass over the matrix rows gathers (a cache line of doubles).
constexpr std::size_t kRepBlock = 8;

// a * b, refusing a product that does not fit (the drivers check their sizes first).
std::size_t checked_mul(std::size_t a, std::size_t b) {
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a)
    throw std::length_error("replicate quantile result size overflows");
  return a * b;
}

// Strict weak order: numbers ascending, every NaN after every number, -0 and 0 equivalent (so a
// stable sort keeps them in row order). The kept rows are finite; the order is total anyway.
template <class T>
bool value_before(const T& a, const T& b) noexcept {
  return a.value < b.value || (std::isnan(b.value) && !std::isnan(a.value));
}

// The kept weights of a sorted sample, in sorted order, become their cumulative shares: running
// sums from the first, each divided by the total (the last running sum, i.e. the sorted weights
// added one by one). Then the rule at every probability, written to out[0 .. probs.size()).
void quantiles_from_sorted(std::span<const double> values, std::span<double> weights, std::span<const double> probs,
                           taylor::QelQuantileMethod rule, double* out) {
  if (values.empty()) {
    std::fill(out, out + probs.size(), kNaN);
    return;
  }
  double running = 0.0;
  for (double& w : weights) {
    running += w;
    w = running;
  }
  const double total = running;
  if (!(total > 0.0)) {
    std::fill(out, out + probs.size(), kNaN);
    return;
  }
  for (double& w : weights) w /= total;
  for (std::size_t j = 0; j < probs.size(); ++j) out[j] = taylor::weighted_quantile(values, weights, rule, probs[j]);
}

// A row with a finite value: its value and its row.
struct Ranked {
  double value;
  std::size_t row;
};

// Per group, its rows with a finite value stably sorted by value, once (one flat list cut by
// `start_`), and its row count. The kept rows of any weight vector are that sorted list without
// the rows whose weight is not positive: exactly the stable sort of the kept rows taken in row
// order, since both order by (value, row). Weights are read in that sorted order.
class SortedGroups {
 public:
  // Every row 0 .. n_rows - 1 in one group.
  SortedGroups(std::span<const double> values, std::size_t n_rows) : start_{0, 0}, counts_{n_rows} {
    for (std::size_t i = 0; i < n_rows; ++i)
      if (std::isfinite(values[i])) ranked_.push_back({values[i], i});
    start_[1] = ranked_.size();
    sort_groups();
  }
  // Row i in group row_domain[i] when that is below n_domains, else in none.
  SortedGroups(std::span<const double> values, std::span<const std::uint32_t> row_domain, std::uint32_t n_domains,
               std::size_t n_rows)
      : start_(static_cast<std::size_t>(n_domains) + 1, 0), counts_(n_domains, 0) {
    for (std::size_t i = 0; i < n_rows; ++i) {
      const std::uint32_t d = row_domain[i];
      if (d >= n_domains) continue;
      ++counts_[d];
      if (std::isfinite(values[i])) ++start_[d + 1];
    }
    for (std::size_t g = 0; g < n_domains; ++g) start_[g + 1] += start_[g];
    ranked_.resize(start_[n_domains]);
    std::vector<std::size_t> next(start_.begin(), start_.end() - 1);
    for (std::size_t i = 0; i < n_rows; ++i) {
      const std::uint32_t d = row_domain[i];
      if (d < n_domains && std::isfinite(values[i])) ranked_[next[d]++] = {values[i], i};
    }
    sort_groups();
  }

  std::size_t groups() const noexcept { return counts_.size(); }
  std::size_t rows(std::size_t g) const noexcept { return counts_[g]; }
  std::size_t ranked() const noexcept { return ranked_.size(); }
  std::size_t widest() const noexcept {
    std::size_t m = 0;
    for (std::size_t g = 0; g < groups(); ++g) m = std::max(m, start_[g + 1] - start_[g]);
    return m;
  }

  // sorted_w[k] = w[row of sorted entry k], every group at once.
  void gather(std::span<const double> w, std::vector<double>& sorted_w) const {
    sorted_w.resize(ranked_.size());
    for (std::size_t k = 0; k < ranked_.size(); ++k) sorted_w[k] = w[ranked_[k].row];
  }

  // sorted_w[b * ranked() + k] = the weight of replicate r0 + b at the row of sorted entry k, for
  // b < block: one pass reads the block's neighbouring entries of each matrix row (one or two
  // cache lines) for all of its replicates. The rows come in value order, so they are asked for
  // ahead.
  void gather_block(const RepWeightMatrix& matrix, std::size_t r0, std::size_t block,
                    std::vector<double>& sorted_w) const {
    const std::size_t n = ranked_.size();
    sorted_w.resize(block * n);
    const std::size_t stride = matrix.n_reps;
    const double* m = matrix.values.data() + r0;
    double* out = sorted_w.data();
    for (std::size_t k = 0; k < n; ++k) {
      if (k + kPrefetch < n) __builtin_prefetch(m + ranked_[k + kPrefetch].row * stride);
      const double* row = m + ranked_[k].row * stride;
      for (std::size_t b = 0; b < block; ++b) out[b * n + k] = row[b];
    }
  }

  // Group g's quantiles under the weights in sorted order; `values` and `shares` are the reused
  // buffers of the kept sample.
  void estimate(std::size_t g, std::span<const double> sorted_w, std::span<const double> probs,
                taylor::QelQuantileMethod rule, std::vector<double>& values, std::vector<double>& shares,
                double* out) const {
    values.clear();
    shares.clear();
    for (std::size_t k = start_[g]; k < start_[g + 1]; ++k) {
      const double wk = sorted_w[k];
      if (wk > 0.0) {
        values.push_back(ranked_[k].value);
        shares.push_back(wk);
      }
    }
    quantiles_from_sorted(values, shares, probs, rule, out);
  }

 private:
  void sort_groups() {
    for (std::size_t g = 0; g + 1 < start_.size(); ++g)
      std::stable_sort(ranked_.begin() + static_cast<std::ptrdiff_t>(start_[g]),
                       ranked_.begin() + static_cast<std::ptrdiff_t>(start_[g + 1]), value_before<Ranked>);
  }

  std::vector<std::size_t> start_;   // group g's sorted rows at [start_[g], start_[g + 1]) of ranked_
  std::vector<std::size_t> counts_;  // group g's rows, whatever their values
  std::vector<Ranked> ranked_;
};

// Rows usable in every input, and replicates the matrix holds.
std::size_t usable_rows(std::span<const double> values, std::span<const double> full_weights,
                        const RepWeightMatrix& matrix, std::size_t n_rows, std::size_t n_reps) {
  std::size_t n = std::min({n_rows, values.size(), full_weights.size()});
  if (n_reps > 0) n = std::min({n, matrix.n_rows, matrix.values.size() / matrix.n_reps});
  return n;
}

// Full-sample estimates into full[g * P ...], then replicate r of group g, probability j into
// reps[(g * P + j) * R + r]: replicates in order (outer), groups in order (inner).
void estimate_all(const SortedGroups& groups, std::span<const double> full_weights, const RepWeightMatrix& matrix,
                  std::size_t n_reps, std::span<const double> probs, taylor::QelQuantileMethod rule,
                  std::vector<double>& full, std::vector<double>& reps) {
  const std::size_t n_groups = groups.groups();
  const std::size_t n_probs = probs.size();
  full.assign(checked_mul(n_groups, n_probs), kNaN);
  reps.assign(checked_mul(full.size(), n_reps), kNaN);
  if (n_probs == 0) return;

  std::vector<double> sorted_w, values, shares, out(n_probs);
  values.reserve(groups.widest());
  shares.reserve(groups.widest());

  groups.gather(full_weights, sorted_w);
  for (std::size_t g = 0; g < n_groups; ++g)
    groups.estimate(g, sorted_w, probs, rule, values, shares, full.data() + g * n_probs);

  const std::size_t n = groups.ranked();
  for (std::size_t r0 = 0; r0 < n_reps; r0 += kRepBlock) {
    const std::size_t block = std::min(kRepBlock, n_reps - r0);
    groups.gather_block(matrix, r0, block, sorted_w);
    for (std::size_t b = 0; b < block; ++b) {
      const std::size_t r = r0 + b;
      const std::span<const double> w = std::span<const double>(sorted_w).subspan(b * n, n);
      for (std::size_t g = 0; g < n_groups; ++g) {
        groups.estimate(g, w, probs, rule, values, shares, out.data());
        for (std::size_t j = 0; j < n_probs; ++j) reps[(g * n_probs + j) * n_reps + r] = out[j];
      }
    }
  }
}

}  // namespace

std::vector<double> weighted_quantiles_vec(std::span<const double> values, std::span<const double> weights,
                                           std::size_t n, std::span<const double> probs,
                                           taylor::QelQuantileMethod rule) {
  n = std::min({n, values.size(), weights.size()});
  std::vector<taylor::ValueWeight> kept;
  for (std::size_t i = 0; i < n; ++i)
    if (std::isfinite(values[i]) && weights[i] > 0.0) kept.push_back({values[i], weights[i]});
  std::stable_sort(kept.begin(), kept.end(), value_before<taylor::ValueWeight>);
  std::vector<double> sorted(kept.size()), shares(kept.size());
  for (std::size_t k = 0; k < kept.size(); ++k) {
    sorted[k] = kept[k].value;
    shares[k] = kept[k].weight;
  }
  std::vector<double> out(probs.size());
  quantiles_from_sorted(sorted, shares, probs, rule, out.data());
  return out;
}

QuantileEstimates matrix_quantile_estimates(std::span<const double> values, std::span<const double> full_weights,
                                            const RepWeightMatrix& matrix, std::size_t n_rows, std::size_t n_reps,
                                            std::span<const double> probs, taylor::QelQuantileMethod rule) {
  n_reps = std::min(n_reps, matrix.n_reps);
  const std::size_t n = usable_rows(values, full_weights, matrix, n_rows, n_reps);
  QuantileEstimates e;
  e.n_reps = n_reps;
  const SortedGroups groups(values, n);
  estimate_all(groups, full_weights, matrix, n_reps, probs, rule, e.full, e.reps);
  return e;
}

DomainQuantileEstimates matrix_quantile_by_domain(std::span<const double> values, std::span<const double> full_weights,
                                                  const RepWeightMatrix& matrix, std::span<const std::uint32_t> row_domain,
                                                  std::uint32_t n_domains, std::size_t n_rows, std::size_t n_reps,
                                                  std::span<const double> probs, taylor::QelQuantileMethod rule) {
  n_reps = std::min(n_reps, matrix.n_reps);
  const std::size_t n = std::min(usable_rows(values, full_weights, matrix, n_rows, n_reps), row_domain.size());
  DomainQuantileEstimates e;
  e.n_domains = n_domains;
  e.n_probs = probs.size();
  e.n_reps = n_reps;
  const SortedGroups groups(values, row_domain, n_domains, n);
  e.counts.resize(n_domains);
  for (std::uint32_t g = 0; g < n_domains; ++g) e.counts[g] = static_cast<std::uint32_t>(groups.rows(g));
  estimate_all(groups, full_weights, matrix, n_reps, probs, rule, e.full, e.reps);
  return e;
}

}  // namespace qel::estimation::replication
