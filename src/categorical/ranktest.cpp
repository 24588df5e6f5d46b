#include "categorical/ranktest.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "categorical/distributions.hpp"
#include "estimation/lowercase.hpp"
#include "estimation/taylor/degrees_of_freedom.hpp"
#include "estimation/taylor/variance.hpp"
#include "parallel/parallel.hpp"
#include "regression/solver.hpp"

namespace qel::categorical {
namespace {

namespace taylor = estimation::taylor;
using frame::Result;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kBlock = std::size_t{1} << 16;

// A value and its row; the order of (key, row) is a total order: ascending value with -0 equal
// to 0 and NaN after every number, equal values in row order.
struct Item {
  std::uint64_t key;
  std::uint64_t row;
  friend bool operator<(const Item& a, const Item& b) { return a.key != b.key ? a.key < b.key : a.row < b.row; }
};

std::uint64_t order_key(double v) {
  if (std::isnan(v)) return ~std::uint64_t{0};
  const auto bits = std::bit_cast<std::uint64_t>(v + 0.0);  // -0 + 0 is +0
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// The items sorted, by a sample sort: splitters from an evenly spaced sample cut the items into
// buckets (blocks of rows counted and scattered side by side), and the buckets are sorted side by
// side. The order is total, so the result does not depend on how the work is cut.
std::vector<Item> sorted_items(std::span<const double> values) {
  const std::size_t n = values.size();
  std::vector<Item> items(n);
  parallel::for_fixed_blocks(n, kBlock, [&](std::size_t, std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) items[i] = Item{order_key(values[i]), i};
  });
  if (n < 4 * kBlock) {
    std::sort(items.begin(), items.end());
    return items;
  }
  const std::size_t buckets = 256;
  const std::size_t samples = buckets * 64;
  std::vector<Item> sample(samples);
  for (std::size_t s = 0; s < samples; ++s) sample[s] = items[s * (n / samples)];
  std::sort(sample.begin(), sample.end());
  // Splitter b - 1 starts bucket b; the search below is branch-free over the 255 splitters.
  std::vector<Item> splitters(buckets - 1);
  for (std::size_t b = 1; b < buckets; ++b) splitters[b - 1] = sample[b * 64];
  const Item* split = splitters.data();
  const auto bucket_of = [split](const Item& it) {
    std::size_t lo = 0;
    for (std::size_t half = buckets / 2; half > 0; half /= 2)
      lo += it < split[lo + half - 1] ? 0 : half;  // splitters at or below the item
    return lo;
  };
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  std::vector<std::size_t> counts(blocks * buckets, 0);
  std::vector<std::uint16_t> bucket(n);
  parallel::for_fixed_blocks(n, kBlock, [&](std::size_t blk, std::size_t lo, std::size_t hi) {
    std::size_t* c = counts.data() + blk * buckets;
    for (std::size_t i = lo; i < hi; ++i) {
      const std::size_t b = bucket_of(items[i]);
      bucket[i] = static_cast<std::uint16_t>(b);
      ++c[b];
    }
  });
  // Bucket-major offsets: bucket b's items from block 0, then block 1, ...
  std::vector<std::size_t> start(buckets + 1, 0);
  std::vector<std::size_t> at(blocks * buckets);
  std::size_t pos = 0;
  for (std::size_t b = 0; b < buckets; ++b) {
    start[b] = pos;
    for (std::size_t blk = 0; blk < blocks; ++blk) {
      at[blk * buckets + b] = pos;
      pos += counts[blk * buckets + b];
    }
  }
  start[buckets] = pos;
  std::vector<Item> out(n);
  parallel::for_fixed_blocks(n, kBlock, [&](std::size_t blk, std::size_t lo, std::size_t hi) {
    std::size_t* a = at.data() + blk * buckets;
    for (std::size_t i = lo; i < hi; ++i) out[a[bucket[i]]++] = items[i];
  });
  parallel::for_fixed_blocks(buckets, 1, [&](std::size_t b, std::size_t, std::size_t) {
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(start[b]), out.begin() + static_cast<std::ptrdiff_t>(start[b + 1]));
  });
  return out;
}

// N = the weights summed in row order.
double total_weight(std::span<const double> w) {
  double s = 0.0;
  for (const double v : w) s += v;
  return s;
}

std::vector<double> rank_scores(const TwoSampleData& data, const std::optional<RankScoreMethod>& method) {
  return apply_score(compute_midranks(data.y, data.w), total_weight(data.w), method);
}

}  // namespace

std::optional<RankScoreMethod> RankScoreMethod::from_str(std::string_view text) {
  const std::string t = estimation::unicode_lowercase(text);
  if (t == "wilcoxon") return RankScoreMethod(Wilcoxon);
  if (t == "vanderwaerden" || t == "vander_waerden") return RankScoreMethod(VanderWaerden);
  if (t == "median") return RankScoreMethod(Median);
  if (t == "kruskalwallis" || t == "kruskal_wallis") return RankScoreMethod(KruskalWallis);
  return std::nullopt;
}

std::string_view method_label(const std::optional<RankScoreMethod>& method) {
  if (method && method->kind() == RankScoreMethod::VanderWaerden) return "vanderWaerden";
  if (method && method->kind() == RankScoreMethod::Median) return "median";
  return "KruskalWallis";
}

std::vector<double> compute_midranks(std::span<const double> values, std::span<const double> weights) {
  const std::size_t n = std::min(values.size(), weights.size());
  const std::vector<Item> order = sorted_items(values.first(n));
  std::vector<double> w_sorted(n), prov(n);
  parallel::for_fixed_blocks(n, kBlock, [&](std::size_t, std::size_t lo, std::size_t hi) {
    for (std::size_t p = lo; p < hi; ++p) w_sorted[p] = weights[order[p].row];
  });
  double s = 0.0;
  for (std::size_t p = 0; p < n; ++p) {
    s = s + w_sorted[p];
    prov[p] = s - w_sorted[p] / 2.0;
  }
  // Ties: the rows of non-zero weight among each run of equal keys share their mean.
  for (std::size_t p = 0; p < n;) {
    std::size_t q = p + 1;
    while (q < n && order[q].key == order[p].key) ++q;
    if (q - p > 1) {
      double sum = 0.0;
      std::size_t members = 0;
      for (std::size_t j = p; j < q; ++j)
        if (w_sorted[j] != 0) {
          sum += prov[j];
          ++members;
        }
      if (members > 1) {
        const double mean = sum / static_cast<double>(members);
        for (std::size_t j = p; j < q; ++j)
          if (w_sorted[j] != 0) prov[j] = mean;
      }
    }
    p = q;
  }
  std::vector<double> mid(n);
  parallel::for_fixed_blocks(n, kBlock, [&](std::size_t, std::size_t lo, std::size_t hi) {
    for (std::size_t p = lo; p < hi; ++p) mid[order[p].row] = prov[p];
  });
  return mid;
}

double inverse_normal_acklam(double p) {
  static constexpr double a[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                                 1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
  static constexpr double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                                 6.680131188771972e+01,  -1.328068155288572e+01};
  static constexpr double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                                 -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
  static constexpr double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                                 3.754408661907416e+00};
  constexpr double low = 0.02425, high = 1.0 - 0.02425;
  const auto tail = [&](double q) {
    return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
           ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  };
  if (p < low) return tail(std::sqrt(-2.0 * std::log(p)));
  if (p <= high) {
    const double q = p - 0.5, r = q * q;
    return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
           (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
  }
  return -tail(std::sqrt(-2.0 * std::log(1.0 - p)));
}

std::vector<double> apply_score(std::span<const double> midranks, double total_weight,
                                const std::optional<RankScoreMethod>& method) {
  const RankScoreMethod::Kind kind = method ? method->kind() : RankScoreMethod::Wilcoxon;
  std::vector<double> out(midranks.size());
  const double half = total_weight / 2.0;
  parallel::for_fixed_blocks(midranks.size(), kBlock, [&](std::size_t, std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const double r = midranks[i];
      switch (kind) {
        case RankScoreMethod::Median: out[i] = r > half ? 1.0 : 0.0; break;
        case RankScoreMethod::VanderWaerden: {
          double p = r / total_weight;
          if (p < 1e-10) p = 1e-10;
          if (p > 0.9999999999) p = 0.9999999999;
          out[i] = inverse_normal_acklam(p);
          break;
        }
        default: out[i] = r / total_weight;
      }
    }
  });
  return out;
}

Result<TTestTwoResult> ranktest_two_sample(const TwoSampleData& data, const DesignColumns& design,
                                           const std::optional<RankScoreMethod>& method) {
  const std::vector<double> scores = rank_scores(data, method);
  QEL_ASSIGN_OR_RETURN(const GroupFit fit, GroupFit::fit(scores, data.codes, data.w, 2));
  QEL_ASSIGN_OR_RETURN(const taylor::TaylorDesign d, design.build(std::nullopt));
  TTestTwoResult r;
  std::uint32_t df = 0;
  parallel::fork_join([&] { r.ses = coefficient_ses(fit, d); },
                      [&] { df = positive_weight_df(data.w, d); });
  r.labels = data.labels;
  r.diff = fit.coef()[1];
  r.se = r.ses[1];
  r.t = r.se > 0 ? r.diff / r.se : kNaN;
  r.df = t_degrees_of_freedom(df);
  r.p_value = two_sided_t_pvalue(r.t, r.df);
  r.means = {fit.coef()[0], fit.coef()[0] + fit.coef()[1]};
  r.n = static_cast<std::uint32_t>(data.n_rows);
  return r;
}

Result<RankTestKResult> ranktest_k_sample(const TwoSampleData& data, const DesignColumns& design,
                                          const std::optional<RankScoreMethod>& method) {
  const std::size_t k = data.labels.size();
  if (k < 2)
    return frame::fail(frame::Error::compute("Rank test requires at least 2 groups with positive weight, found " +
                                             std::to_string(k)));
  const std::vector<double> scores = rank_scores(data, method);
  QEL_ASSIGN_OR_RETURN(const GroupFit fit, GroupFit::fit(scores, data.codes, data.w, k));
  auto built = design.build(std::nullopt);
  if (!built) {
    // The errors in the order of their sources: the String casts of strata and PSU, the degrees
    // of freedom (strata and PSU types), then the rest of the design.
    for (const frame::Column* c : {design.strata, design.psu})
      if (c != nullptr) QEL_TRY(frame::cast(*c, frame::DType::of(frame::TypeId::String)));
    const frame::Column wc = frame::f64_column("w", data.w);
    QEL_TRY(taylor::degrees_of_freedom_in_domain(*wc.f64(), design.strata, design.psu, nullptr));
    return frame::fail(std::move(built).error());
  }
  const taylor::TaylorDesign& d = *built;
  const std::vector<std::vector<double>> v = taylor::taylor_covariance_apply(fit.influence_scores(), d);
  const std::size_t m = k - 1;
  std::vector<double> vsub(m * m), b(m);
  for (std::size_t i = 0; i < m; ++i) {
    b[i] = fit.coef()[i + 1];
    for (std::size_t j = 0; j < m; ++j) vsub[i * m + j] = v[i + 1][j + 1];
  }
  RankTestKResult r;
  const auto x = regression::solve_kxk(vsub, b, m);
  if (x) {
    double chisq = 0.0;
    for (std::size_t i = 0; i < m; ++i) chisq += b[i] * (*x)[i];
    r.chisq = chisq;
  } else {
    r.chisq = kNaN;
  }
  r.ndf = static_cast<std::uint32_t>(m);
  const double ndf = static_cast<double>(m);
  r.f_stat = r.chisq / ndf;
  r.ddf = std::max(static_cast<double>(positive_weight_df(data.w, d)) - ndf, 1.0);
  if (r.f_stat >= 0 && r.ddf > 0)
    r.p_value = r.f_stat == 0 ? 1.0 : f_upper_tail(r.f_stat, ndf, r.ddf);
  else
    r.p_value = kNaN;
  r.n = static_cast<std::uint32_t>(data.n_rows);
  return r;
}

}  // namespace qel::categorical
