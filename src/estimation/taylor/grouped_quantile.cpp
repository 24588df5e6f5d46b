#include "estimation/taylor/grouped_quantile.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "estimation/basics.hpp"
#include "estimation/taylor/flat_values.hpp"
#include "estimation/taylor/group_rows.hpp"
#include "estimation/taylor/grouped.hpp"
#include "estimation/taylor/grouped_variance.hpp"
#include "estimation/taylor/psu_totals.hpp"
#include "estimation/taylor/variance.hpp"
#include "estimation/taylor/weighted_sort.hpp"
#include "parallel/memory.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::taylor {
namespace {

using detail::FlatValues;

// The group's pairs sorted stably by value with their running sums (as sorted_pairs forms them):
// a long sample through the parallel sample sort, a shorter one by one radix sort on this thread.
detail::SortedPairs sorted_group(const ValueWeight* pairs, std::size_t m) {
  constexpr std::size_t kParallelSort = std::size_t{1} << 17;
  if (m >= kParallelSort) return detail::sorted_pairs(m, [pairs](std::size_t j) { return pairs[j]; });
  detail::SortedPairs s;
  s.m = m;
  s.v = std::make_unique_for_overwrite<ValueWeight[]>(m);
  std::copy(pairs, pairs + m, s.v.get());
  detail::radix_sort_run(s.v.get(), m);
  s.before.resize((m + detail::kStep - 1) / detail::kStep);
  detail::add_weights(s, 0, m, s.total);
  return s;
}

// b = 1{y > q} - (1 - p); x where `keep`, else +0 (as the scores of the distribution function
// form them).
inline double score_b(double y, double q, double one_minus_p) noexcept {
  return static_cast<double>(y > q) - one_minus_p;
}
inline double keep_or_zero(bool keep, double x) noexcept {
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) & (std::uint64_t{0} - std::uint64_t{keep}));
}

// A group's quantiles from its sorted sample and, for each defined one (q not NaN), the sum
// S = Σ a b over its rows in row order (a the weight; a row of weight 0 adds +0, as it does to the
// sum over every row).
struct GroupQuantiles {
  double W = 0.0;                    // the total weight of the sorted sample
  std::vector<std::size_t> defined;  // the probabilities whose quantile is defined
  std::vector<double> q, omp, S;     // per defined probability: q, 1 - p, S
};

GroupQuantiles group_quantiles(const ValueWeight* pairs, std::size_t m, std::span<const double> probs,
                               QelQuantileMethod method) {
  GroupQuantiles out;
  if (m == 0) return out;
  {
    const detail::SortedPairs s = sorted_group(pairs, m);
    const double W = s.total;
    if (!(W > 0.0)) return out;
    out.W = W;
    auto value = [&](std::size_t i) { return s.v[i].value; };
    auto share = [&](std::size_t i) { return s.cum(i) / W; };
    for (std::size_t k = 0; k < probs.size(); ++k) {
      const double q = detail::quantile_rule(m, value, share, method, probs[k]);
      if (std::isnan(q)) continue;
      out.defined.push_back(k);
      out.q.push_back(q);
      out.omp.push_back(1.0 - probs[k]);
    }
  }
  const std::size_t D = out.defined.size();
  out.S.assign(D, 0.0);
  for (std::size_t r = 0; r < m; ++r) {
    const double a = pairs[r].weight, y = pairs[r].value;
    if (a == 0.0) continue;
    for (std::size_t j = 0; j < D; ++j) out.S[j] += a * score_b(y, out.q[j], out.omp[j]);
  }
  return out;
}

}  // namespace

struct GroupedQuantileSample::Data {
  bool paired = false;  // the columns and the codes have one length: their rows pair up
  std::size_t n = 0;    // the rows, the length of a score vector
  std::vector<double> probs;
  std::vector<std::size_t> start;  // group g: [start[g], start[g + 1]) of the gathered rows
  parallel::UninitVector<ValueWeight> pairs;
  parallel::UninitVector<std::uint32_t> row;
  std::vector<GroupQuantiles> groups;
};

GroupedQuantileSample::GroupedQuantileSample(const frame::Float64View& y, const frame::Float64View& w,
                                             std::span<const std::uint32_t> groups, std::uint32_t n_groups,
                                             std::span<const double> probs, QelQuantileMethod method)
    : data_(std::make_unique<Data>()) {
  Data& d = *data_;
  d.probs.assign(probs.begin(), probs.end());
  d.groups.resize(n_groups);
  // Columns of different lengths (or a by-column of another length) pair no rows.
  if (w.length() != y.length() || groups.size() != static_cast<std::size_t>(y.length())) return;
  d.paired = true;
  const FlatValues yv(y), wv(w);
  d.n = yv.size();
  d.start = detail::scatter_by_group(
      d.n, groups.data(), n_groups, [&](std::size_t i) { return yv.present(i) && wv.present(i); },
      [&](std::size_t total) {
        detail::size_for_scatter(d.pairs, total);
        detail::size_for_scatter(d.row, total);
      },
      [&](std::size_t p, std::size_t i) {
        d.pairs[p] = ValueWeight{yv.values()[i], wv.values()[i]};
        d.row[p] = static_cast<std::uint32_t>(i);
      });
  parallel::for_fixed_blocks(n_groups, 1, [&](std::size_t g, std::size_t, std::size_t) {
    d.groups[g] = group_quantiles(d.pairs.data() + d.start[g], d.start[g + 1] - d.start[g], d.probs, method);
  });
}

GroupedQuantileSample::GroupedQuantileSample(GroupedQuantileSample&&) noexcept = default;
GroupedQuantileSample& GroupedQuantileSample::operator=(GroupedQuantileSample&&) noexcept = default;
GroupedQuantileSample::~GroupedQuantileSample() = default;

// For each defined probability of a group, the scores z = (a / W)(b - S / W) of its rows and
// their design variance: from the group's PSU totals (each a sum in row order) where the design's
// variance goes by them alone, else on the score vector.
std::vector<std::vector<WoodruffTriple>> quantiles_woodruff_by_group(const GroupedQuantileSample& sample,
                                                                     const TaylorDesign& design) {
  const GroupedQuantileSample::Data& d = *sample.data_;
  const std::size_t P = d.probs.size();
  std::vector<std::vector<WoodruffTriple>> out(d.groups.size(),
                                               std::vector<WoodruffTriple>(P, WoodruffTriple{kNaN, kNaN, kNaN}));
  if (!d.paired) return out;
  const auto layout = layout_for_rows(design, d.n);
  // Without a layout, every group's scores at every probability on its rows (zero at a probability
  // whose quantile is undefined), their variances formed afterwards for all groups at once.
  std::vector<double> scores;
  if (!layout) scores = parallel::prefaulted_vector<double>(d.start.back() * P);
  parallel::for_fixed_blocks(d.groups.size(), 1, [&](std::size_t g, std::size_t, std::size_t) {
    const GroupQuantiles& gq = d.groups[g];
    const std::size_t D = gq.defined.size(), lo = d.start[g], m = d.start[g + 1] - lo;
    if (D == 0) return;
    const ValueWeight* pairs = d.pairs.data() + lo;
    const std::uint32_t* row = d.row.data() + lo;
    const double W = gq.W;
    std::vector<double> sw(D);
    for (std::size_t j = 0; j < D; ++j) sw[j] = gq.S[j] / W;
    auto z = [&](std::size_t r, std::size_t j) {
      const double a = pairs[r].weight;
      return keep_or_zero(a != 0.0, (a / W) * (score_b(pairs[r].value, gq.q[j], gq.omp[j]) - sw[j]));
    };
    std::vector<double> V(D, 0.0);
    if (layout) {
      // The PSU totals at every defined probability in one pass over the group's rows.
      const std::size_t size = layout->size;
      const std::size_t lim = std::min<std::size_t>(layout->limit, size);
      const std::uint32_t* codes = layout->codes.data();
      std::vector<double> t(D * size, 0.0);
      for (std::size_t r = 0; r < m; ++r) {
        const std::uint32_t c = codes[row[r]];
        if (c != NULL_CODE && c < lim)
          for (std::size_t j = 0; j < D; ++j) t[j * size + c] += z(r, j);
      }
      for (std::size_t j = 0; j < D; ++j)
        V[j] = variance_from_psu_totals(design, *layout, std::span<const double>(t).subspan(j * size, size));
    } else {
      double* at = scores.data() + lo * P;
      for (std::size_t r = 0; r < m; ++r)
        for (std::size_t j = 0; j < D; ++j) at[r * P + gq.defined[j]] = z(r, j);
      return;
    }
    for (std::size_t j = 0; j < D; ++j) out[g][gq.defined[j]] = {gq.q[j], V[j], V[j] > 0.0 ? std::sqrt(V[j]) : 0.0};
  });
  if (layout) return out;
  const ItemVariances v = item_variances(ItemScores{d.n, P, d.start, d.row, scores}, design, false);
  for (std::size_t g = 0; g < d.groups.size(); ++g) {
    const GroupQuantiles& gq = d.groups[g];
    for (std::size_t j = 0; j < gq.defined.size(); ++j) {
      const double V = v.var[g * P + gq.defined[j]];
      out[g][gq.defined[j]] = {gq.q[j], V, V > 0.0 ? std::sqrt(V) : 0.0};
    }
  }
  return out;
}

}  // namespace qel::estimation::taylor
