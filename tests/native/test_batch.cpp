// The batched estimates (many estimates over one weight, formed together) against the routines
// that form one estimate at a time: point estimate, SRS variance, and the design variance and
// covariance of the scores, bit for bit (any NaN for a NaN), on weights and values that take every branch (weights
// at or below 0, NaN and infinite weights, a weight sum that overflows, NaN and infinite values,
// missing categories), with PSU codes in runs and shuffled, over more rows than one block.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "estimation/taylor/batch.hpp"
#include "estimation/taylor/design.hpp"
#include "estimation/taylor/point_estimates.hpp"
#include "estimation/taylor/psu_totals.hpp"
#include "estimation/taylor/scores.hpp"
#include "estimation/taylor/srs.hpp"
#include "estimation/taylor/variance.hpp"
#include "taylor_util.hpp"

namespace qel::estimation::taylor {
namespace {

using test::OptD;

// The same bits, or both NaN: which NaN an operation on two NaNs returns depends on the order of
// its operands, which the compiler may swap in a commutative operation; the sign and payload of
// a NaN result carry no meaning.
bool same_bits(double a, double b) { return (std::isnan(a) && std::isnan(b)) || test::same_bits(a, b); }
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same_bits(a[i], b[i])) return false;
  return true;
}
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

enum class Weights { Positive, Zeros, Negative, WithNaN, WithInf, Overflow };
enum class Layout { Stratified, Shuffled, Unstratified };

struct Case {
  const char* name;
  std::size_t n;
  Weights weights;
  Layout layout;
};

// Weights, values and the design columns of a case: 6 strata of 5 PSUs (PSU numbers repeat
// across strata), rows in PSU order unless shuffled.
struct Data {
  std::vector<double> w, strata, psu, fpc;
  std::vector<std::vector<double>> ys;
};

Data make_data(const Case& c, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Data d;
  std::vector<std::size_t> order(c.n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (c.layout == Layout::Shuffled) std::shuffle(order.begin(), order.end(), rng);
  for (std::size_t r = 0; r < c.n; ++r) {
    const std::size_t i = order[r];
    const std::size_t cell = i * 30 / c.n;
    d.strata.push_back(static_cast<double>(cell / 5));
    d.psu.push_back(static_cast<double>(cell % 5 + 1));
    d.fpc.push_back(1.0 - 0.05 * static_cast<double>(cell / 5 + 1));
    double w = 1.0 + 40.0 * u(rng);
    switch (c.weights) {
      case Weights::Positive: break;
      case Weights::Zeros: w = r % 7 == 3 ? 0.0 : w; break;
      case Weights::Negative: w = r % 11 == 5 ? -w : (r % 13 == 0 ? -0.0 : w); break;
      case Weights::WithNaN: w = r == c.n / 2 ? kNaN : w; break;
      case Weights::WithInf: w = r == c.n / 3 ? kInf : w; break;
      case Weights::Overflow: w = r % 97 == 0 ? 1.7e308 : w; break;
    }
    d.w.push_back(w);
  }
  for (int j = 0; j < 4; ++j) {
    std::vector<double> y;
    for (std::size_t r = 0; r < c.n; ++r) y.push_back(10.0 * j + 5.0 * u(rng) - 2.0);
    d.ys.push_back(std::move(y));
  }
  d.ys[2][c.n / 4] = kNaN;
  d.ys[3][1] = kInf;
  d.ys.push_back(std::vector<double>(c.n, 3.0));  // constant
  return d;
}

TaylorDesign design_of(const Data& d, Layout layout) {
  const auto strata = test::ints("s", std::vector<OptD>(d.strata.begin(), d.strata.end()), frame::TypeId::Int32);
  const auto psu = test::ints("p", std::vector<OptD>(d.psu.begin(), d.psu.end()), frame::TypeId::Int64);
  const auto fpc = test::f64v("f", d.fpc);
  const auto fv = test::fview(fpc);
  auto r = layout == Layout::Unstratified ? build_taylor_design(nullptr, &psu, nullptr, &fv, nullptr, std::nullopt)
                                          : build_taylor_design(&strata, &psu, nullptr, &fv, nullptr, std::nullopt);
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

const Case kCases[] = {
    {"positive weights, PSUs in runs", 900, Weights::Positive, Layout::Stratified},
    {"positive weights, more rows than a block", 70000, Weights::Positive, Layout::Stratified},
    {"positive weights, shuffled rows", 900, Weights::Positive, Layout::Shuffled},
    {"unstratified PSUs", 700, Weights::Positive, Layout::Unstratified},
    {"zero weights", 800, Weights::Zeros, Layout::Stratified},
    {"negative weights and -0", 800, Weights::Negative, Layout::Shuffled},
    {"a NaN weight", 600, Weights::WithNaN, Layout::Stratified},
    {"an infinite weight", 600, Weights::WithInf, Layout::Stratified},
    {"a weight sum that overflows", 600, Weights::Overflow, Layout::Stratified},
};

const SrsReference kRefs[] = {SrsWithoutReplacement{}, SrsWithReplacement{}, SrsWithoutReplacement{1e6}};

struct Single {
  std::optional<std::string> error;
  double est = 0.0, srs = 0.0, var = 0.0;
};

Single single(LinearKind kind, const frame::Float64View& y, const frame::Float64View& x, const frame::Float64View& w,
              const TaylorDesign& d, const SrsReference& ref) {
  Single s;
  std::vector<double> z(score_rows(y, kind == LinearKind::Ratio ? &x : nullptr, w));
  frame::Status filled;
  switch (kind) {
    case LinearKind::Mean: {
      const auto est = point_estimate_mean(y, w);
      if (!est) return {est.error().display()};
      s.est = *est;
      s.srs = srs_variance_mean(y, w, ref);
      filled = scores_mean_into(z, y, w, linear_sums_mean(y, w));
      break;
    }
    case LinearKind::Total:
      s.est = point_estimate_total(y, w);
      s.srs = srs_variance_total(y, w, ref);
      filled = scores_total_into(z, y, w);
      break;
    case LinearKind::Ratio: {
      const auto est = point_estimate_ratio(y, x, w);
      if (!est) return {est.error().display()};
      s.est = *est;
      s.srs = srs_variance_ratio(y, x, w, ref);
      filled = scores_ratio_into(z, y, x, w, linear_sums_ratio(y, x, w));
      break;
    }
  }
  EXPECT_TRUE(filled.has_value());
  s.var = taylor_variance_apply(z, d);
  return s;
}

TEST(Batches, LinearBatchMatchesOneEstimateAtATime) {
  for (const Case& c : kCases) {
    const Data data = make_data(c, c.n);
    const TaylorDesign d = design_of(data, c.layout);
    const auto wcol = test::f64v("w", data.w);
    const auto w = test::fview(wcol);
    std::vector<frame::Column> ycols;
    for (const auto& y : data.ys) ycols.push_back(test::f64v("y", y));
    // Ratios: y over the next column; the constant column as a denominator.
    std::vector<std::span<const double>> ys, xs;
    for (std::size_t j = 0; j < data.ys.size(); ++j) {
      ys.emplace_back(data.ys[j]);
      xs.emplace_back(data.ys[(j + 4) % data.ys.size()]);
    }
    const auto layout = psu_totals_layout(d, c.n, false);
    ASSERT_TRUE(layout.has_value()) << c.name;
    const BatchWeights bw = batch_weights(data.w, {});
    for (const SrsReference& ref : kRefs)
      for (const LinearKind kind : {LinearKind::Mean, LinearKind::Total, LinearKind::Ratio})
        for (const bool with_totals : {true, false}) {
          const auto batch = linear_batch(kind, ys, xs, data.w, bw, ref, with_totals ? &*layout : nullptr);
          ASSERT_EQ(batch.size(), ys.size());
          for (std::size_t j = 0; j < ys.size(); ++j) {
            SCOPED_TRACE(std::string(c.name) + ", estimate " + std::to_string(j) + ", kind " +
                         std::to_string(static_cast<int>(kind)));
            const auto y = test::fview(ycols[j]);
            const auto x = test::fview(ycols[(j + 4) % ycols.size()]);
            const Single want = single(kind, y, x, w, d, ref);
            const LinearBatchEstimate& got = batch[j];
            ASSERT_EQ(got.error.has_value(), want.error.has_value());
            if (want.error) {
              EXPECT_EQ(got.error->display(), *want.error);
              continue;
            }
            EXPECT_TRUE(same_bits(got.est, want.est)) << got.est << " vs " << want.est;
            EXPECT_TRUE(same_bits(got.srs, want.srs)) << got.srs << " vs " << want.srs;
            if (with_totals) {
              const double var = variance_from_psu_totals(d, *layout, got.totals);
              EXPECT_TRUE(same_bits(var, want.var)) << var << " vs " << want.var;
            } else {
              EXPECT_TRUE(got.totals.empty());
            }
          }
        }
  }
}

TEST(Batches, WeightsAllZeroFailAsTheMeanDoes) {
  const std::vector<double> w(50, 0.0), y(50, 1.0);
  const std::vector<std::span<const double>> ys{y};
  const auto batch = linear_batch(LinearKind::Mean, ys, {}, w, batch_weights(w, {}), SrsWithReplacement{}, nullptr);
  ASSERT_TRUE(batch[0].error.has_value());
  EXPECT_EQ(batch[0].error->display(), "Sum of weights is zero");
  const std::vector<std::uint32_t> codes(50, 0);
  const auto d = build_taylor_design(nullptr, nullptr, nullptr, nullptr, nullptr, std::nullopt);
  ASSERT_TRUE(d.has_value());
  // Without PSUs there is no PSU layout; a layout of one unstratified code stands in.
  PsuTotalsLayout l;
  l.codes = codes;
  l.limit = 1;
  l.size = 1;
  l.met = {1};
  for (const bool domain : {false, true}) {
    const auto r = level_mean_batch(codes, 1, w, batch_weights(w, codes), SrsWithReplacement{}, l, domain);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), domain ? "Sum of weights is zero in domain" : "Sum of weights is zero");
  }
}

// The proportions of coded levels against the means of their indicator columns (1.0 on the
// level's rows, 0.0 on the other present rows, missing where the category is), and their
// covariance against that of the indicators' score vectors.
TEST(Batches, LevelBatchMatchesTheMeansOfIndicators) {
  for (const Case& c : kCases) {
    for (const bool missing : {false, true}) {
      const Data data = make_data(c, c.n + 1);
      const TaylorDesign d = design_of(data, c.layout);
      const std::size_t k = 4;
      std::mt19937_64 rng(c.n);
      std::vector<std::uint32_t> codes(c.n);
      for (std::size_t i = 0; i < c.n; ++i)
        codes[i] = missing && i % 9 == 2 ? NULL_CODE : static_cast<std::uint32_t>(rng() % (k - 1));
      // Level k - 1 has no rows.
      const auto wcol = test::f64v("w", data.w);
      const auto w = test::fview(wcol);
      const auto layout = psu_totals_layout(d, c.n, true);
      ASSERT_TRUE(layout.has_value());
      for (const SrsReference& ref : kRefs) {
        SCOPED_TRACE(std::string(c.name) + (missing ? ", missing categories" : ""));
        const auto got = level_mean_batch(codes, k, data.w, batch_weights(data.w, codes), ref, *layout);
        std::vector<std::vector<double>> scores;
        for (std::size_t l = 0; l < k; ++l) {
          std::vector<OptD> ind(c.n);
          for (std::size_t i = 0; i < c.n; ++i)
            if (codes[i] != NULL_CODE) ind[i] = codes[i] == l ? 1.0 : 0.0;
          const auto icol = test::f64("indicator", ind);
          const auto y = test::fview(icol);
          const auto est = point_estimate_mean(y, w);
          ASSERT_EQ(got.has_value(), est.has_value());
          if (!est) {
            EXPECT_EQ(got.error().display(), est.error().display());
            break;
          }
          EXPECT_TRUE(same_bits(got->est[l], *est)) << l;
          EXPECT_TRUE(same_bits(got->srs[l], srs_variance_mean(y, w, ref))) << l;
          const auto z = scores_mean_arr(y, w);
          ASSERT_TRUE(z.has_value());
          const auto totals = std::span<const double>(got->totals).subspan(l * layout->size, layout->size);
          EXPECT_TRUE(same_bits(variance_from_psu_totals(d, *layout, totals), taylor_variance_apply(*z, d))) << l;
          scores.push_back(*z);
        }
        if (!got) continue;
        const auto want = taylor_covariance_apply(scores, d);
        const auto cov = covariance_from_psu_totals(d, *layout, got->totals, k);
        for (std::size_t a = 0; a < k; ++a) EXPECT_TRUE(same_bits(cov[a], want[a])) << a;
      }
    }
  }
}

}  // namespace
}  // namespace qel::estimation::taylor
