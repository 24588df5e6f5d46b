// Level order, level and cell coding, table estimates, two-sample data and mid-ranks.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "categorical/ranktest.hpp"
#include "categorical/tabulation.hpp"
#include "categorical/two_sample.hpp"
#include "estimation/null_code.hpp"
#include "numeric/special.hpp"
#include "taylor_util.hpp"

namespace qel::categorical {
namespace {

using estimation::NULL_CODE;
using test::OptD;
using test::OptS;

// Exercises the categorical helpers: ordering level strings, coding rows to levels or to
// row-by-column cells inside a domain, design-based proportion estimates by their batched and
// score-vector routes, counting strata and PSUs, preparing two-sample data, and weighted mid-ranks
// with their rank scores. Most checks compare two routes to the same answer bit for bit through
// test::same_bits rather than against fixed numbers. Large mid-rank inputs are checked against a
// reference built here from std::stable_sort. The struct holds one sort_levels case: the input
// strings and the order expected after sorting.
struct SortCase {
  std::vector<std::string> in, out;
};

class SortLevels : public ::testing::TestWithParam<SortCase> {};

// sort_levels sorts in place; strings that read as numbers, after trimming surrounding white
// space, come first in numeric order, and the rest follow in byte order, so "B" precedes "a", "."
// precedes "0x1", and a prefix precedes its extensions.
TEST_P(SortLevels, NumbersFirstThenBytes) {
  std::vector<std::string> v = GetParam().in;
  sort_levels(v);
  EXPECT_EQ(v, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SortLevels,
    ::testing::Values(
        SortCase{{"10", "9", "b", "a", "2.5", " 3"}, {"2.5", " 3", "9", "10", "a", "b"}},
        SortCase{{"a1", "inf", "1a", "-inf", "0", "-Infinity"}, {"-inf", "-Infinity", "0", "inf", "1a", "a1"}},
        SortCase{{"ab", "B", "abc", "a"}, {"B", "a", "ab", "abc"}},
        // ties keep their input order; 0 and -0 tie, so do 1 and 1.0; NaN after every number
        SortCase{{"nan", "1.0", "-0", "1", "0", "5"}, {"-0", "0", "1.0", "1", "5", "nan"}},
        // Unicode White_Space around a number (U+00A0, U+3000); no inner spaces, separators or hex
        SortCase{{"\u00a07\u3000", "1 000", "1_0", "0x1", "+.5", "5.", "1e3", "1e", "."},
                 {"+.5", "5.", "\u00a07\u3000", "1e3", ".", "0x1", "1 000", "1_0", "1e"}}));

TEST(DomainLevels, CodesRowsInsideTheDomain) {
  const frame::Column text = test::strs("c", {OptS("b"), std::nullopt, OptS("10"), OptS("2"), OptS("b"), OptS("x")});
  const DomainFlags mask = {1, 1, 1, 1, 1, 0};
  // Null rows and rows whose mask byte is 0 get NULL_CODE and add no level, so the masked "x" is
  // absent; the codes index the sorted levels, so "b" is 2, "10" is 1 and "2" is 0.
  const CodedLevels coded = code_domain_levels(*text.str(), &mask);
  EXPECT_EQ(coded.levels, (std::vector<std::string>{"2", "10", "b"}));
  EXPECT_EQ(coded.codes, (std::vector<std::uint32_t>{2, NULL_CODE, 1, 0, 2, NULL_CODE}));
  // A null mask keeps every non-null row, so "x" joins the levels at the end of byte order.
  EXPECT_EQ(domain_levels(*text.str(), nullptr), (std::vector<std::string>{"2", "10", "b", "x"}));
}

TEST(DomainLevels, CellsShareALabel) {
  // ("a__by__b", "c") and ("a", "b__by__c") read alike: one cell.
  const frame::Column r = test::strs("r", {OptS("a__by__b"), OptS("a"), OptS("a"), std::nullopt});
  const frame::Column c = test::strs("c", {OptS("c"), OptS("b__by__c"), OptS("z"), OptS("z")});
  // A cell label joins the row and column labels with "__by__"; rows 0 and 1 build the same string
  // and so share code 0, and row 3, with no row level, gets NULL_CODE.
  const CodedLevels cells = code_cells(code_domain_levels(*r.str(), nullptr), code_domain_levels(*c.str(), nullptr));
  EXPECT_EQ(cells.levels, (std::vector<std::string>{"a__by__b__by__c", "a__by__z"}));
  EXPECT_EQ(cells.codes, (std::vector<std::uint32_t>{0, 0, 1, NULL_CODE}));
}

TEST(TableEstimates, PsuTotalsAndScoreVectorsAgreeBitForBit) {
  // The batched route (weights in one chunk) and the route through score vectors (weights in two
  // chunks) give the same bits; the covariance's diagonal is the per-level variance.
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(0.5, 3.0);
  const std::size_t n = 300;
  std::vector<double> w(n);
  std::vector<std::uint32_t> codes(n);
  std::vector<OptD> strata(n), psu(n);
  for (std::size_t i = 0; i < n; ++i) {
    w[i] = u(rng);
    codes[i] = i % 11 == 0 ? NULL_CODE : static_cast<std::uint32_t>(rng() % 4);
    // i / 60 makes 5 strata of 60 rows, and (i / 6) % 10 splits each stratum into 10 PSUs of 6
    // rows, which gives 5 × 10 − 5 = 45 degrees of freedom; every 11th row has no category.
    strata[i] = static_cast<double>(i / 60);
    psu[i] = static_cast<double>((i / 6) % 10);
  }
  const frame::Column sc = test::ints("s", strata, frame::TypeId::Int64), pc = test::ints("p", psu, frame::TypeId::Int64);
  // Only the strata and PSU columns are given; the other design inputs are null and no singleton
  // rule is set.
  auto design = estimation::taylor::build_taylor_design(&sc, &pc, nullptr, nullptr, nullptr, std::nullopt);
  ASSERT_TRUE(design.has_value());
  const std::vector<std::string> levels = {"a", "b", "c", "d"};
  const frame::Column one = test::f64v("w", w);
  std::vector<OptD> wo(w.begin(), w.end());
  // The same weights split into chunks of 100 and 200 rows; the comparison below needs both
  // chunkings to give the same bits.
  const frame::Column two = test::split_f64("w", wo, {100, 200});
  const auto fast = estimate_proportions(levels, codes, test::fview(one), *design);
  const auto slow = estimate_proportions(levels, codes, test::fview(two), *design);
  ASSERT_TRUE(fast.has_value() && slow.has_value());
  EXPECT_TRUE(test::same_bits(fast->est, slow->est));
  EXPECT_TRUE(test::same_bits(fast->se, slow->se));
  EXPECT_TRUE(test::same_bits(fast->deff, slow->deff));
  // cov holds one row per level, and each row is compared whole.
  for (std::size_t k = 0; k < 4; ++k) EXPECT_TRUE(test::same_bits(fast->cov[k], slow->cov[k]));
  EXPECT_EQ(fast->df, 45u);  // 5 strata of 10 PSUs
  // no level: empty estimates and the design degrees of freedom
  const auto none = estimate_proportions({}, std::vector<std::uint32_t>(n, NULL_CODE), test::fview(one), *design);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->est.empty() && none->cov.empty());
  EXPECT_EQ(none->df, 45u);
}

TEST(TableEstimates, ManyLevelsAgreeWithScoreVectors) {
  // 300 levels (past the row-per-level lookups of the batch), rows of weight 0 and of a missing
  // category: with the weights in one chunk the proportions come from the batch and, with PSUs,
  // the variances from the PSU totals; in two chunks every level's indicator and score vector
  // is formed. Both routes give the same bits, and a chosen part of the covariance, in any
  // order, its entries. PSU codes in runs and shuffled; strata and PSUs, strata alone with the
  // singleton rule, no design.
  struct Design {
    const char* name;
    bool strata, psu, shuffled;
    std::optional<std::string> single;
  };
  const Design designs[] = {{"strata and PSUs", true, true, false, std::nullopt},
                            {"strata and PSUs, shuffled", true, true, true, std::nullopt},
                            {"strata, singleton rule", true, false, true, "adjust"},
                            {"no design", false, false, false, std::nullopt}};
  for (const Design& des : designs) {
    SCOPED_TRACE(des.name);
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(0.5, 3.0);
    // 2400 rows over 300 levels gives about 8 rows per level.
    const std::size_t n = 2400, k = 300;
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Stratum and PSU are taken from i = order[r], while weights and codes stay keyed by r, so
    // shuffling scatters the PSU codes instead of leaving them in runs; the shuffle draws from
    // rng, so those designs also get different weights.
    if (des.shuffled) std::shuffle(order.begin(), order.end(), rng);
    std::vector<double> w(n);
    std::vector<std::uint32_t> codes(n);
    std::vector<OptD> strata(n), psu(n);
    for (std::size_t r = 0; r < n; ++r) {
      const std::size_t i = order[r];
      // Rows with r % 17 == 4 have weight 0 but still carry a code.
      w[r] = r % 17 == 4 ? 0.0 : u(rng);
      // Rows below k take their own index as code, so codes reach every level up to 299; the
      // exception is where r % 13 == 0 makes the category missing.
      codes[r] = r % 13 == 0 ? NULL_CODE : static_cast<std::uint32_t>(r < k ? r : rng() % k);
      // i / 300 fills strata 0 to 7, and stratum 7 gives up row n − 1 to stratum 99.
      strata[r] = i < n - 1 ? static_cast<double>(i / 300) : 99.0;  // the last row alone in a stratum
      // Within a stratum, (i / 15) % 20 gives 20 PSUs of 15 rows.
      psu[r] = static_cast<double>((i / 15) % 20);
    }
    const frame::Column sc = test::ints("s", strata, frame::TypeId::Int64);
    const frame::Column pc = test::ints("p", psu, frame::TypeId::Int64);
    // Absent columns are passed as null; des.single carries the singleton rule, which only the
    // strata-alone design sets, and there stratum 99 holds one row.
    auto design = estimation::taylor::build_taylor_design(des.strata ? &sc : nullptr, des.psu ? &pc : nullptr, nullptr,
                                                          nullptr, nullptr, des.single);
    ASSERT_TRUE(design.has_value());
    std::vector<std::string> levels(k);
    for (std::size_t l = 0; l < k; ++l) levels[l] = std::to_string(l);
    const frame::Column one = test::f64v("w", w);
    std::vector<OptD> wo(w.begin(), w.end());
    // Chunks of 1000 and 1400 rows make up the 2400.
    const frame::Column two = test::split_f64("w", wo, {1000, 1400});
    const auto fast = estimate_proportions(levels, codes, test::fview(one), *design);
    const auto slow = estimate_proportions(levels, codes, test::fview(two), *design);
    ASSERT_TRUE(fast.has_value() && slow.has_value());
    EXPECT_TRUE(test::same_bits(fast->est, slow->est));
    EXPECT_TRUE(test::same_bits(fast->se, slow->se));
    EXPECT_TRUE(test::same_bits(fast->deff, slow->deff));
    // ASSERT stops at the first level whose covariance row differs and prints its index.
    for (std::size_t l = 0; l < k; ++l) ASSERT_TRUE(test::same_bits(fast->cov[l], slow->cov[l])) << l;
    // The chosen levels are out of order and include the first and last levels; the sub-covariance
    // must follow this order.
    const std::vector<std::uint32_t> chosen = {299, 3, 250, 17, 0};
    for (const frame::Column* wc : {&one, &two}) {
      // cell_proportions runs first and is passed to cell_estimates, once for the one-chunk
      // weights and once for the two-chunk weights.
      const auto p = cell_proportions(k, codes, test::fview(*wc), *design);
      ASSERT_TRUE(p.has_value());
      const auto part = cell_estimates(*p, levels, codes, test::fview(*wc), *design, chosen);
      ASSERT_TRUE(part.has_value());
      // se and deff still cover all 300 levels; only cov is cut down to the chosen ones.
      EXPECT_TRUE(test::same_bits(part->se, fast->se));
      EXPECT_TRUE(test::same_bits(part->deff, fast->deff));
      ASSERT_EQ(part->cov.size(), chosen.size());
      for (std::size_t a = 0; a < chosen.size(); ++a)
        for (std::size_t b = 0; b < chosen.size(); ++b)
          EXPECT_TRUE(test::same_bits(part->cov[a][b], fast->cov[chosen[a]][chosen[b]])) << a << " " << b;
      const auto none = cell_estimates(*p, levels, codes, test::fview(*wc), *design, {});
      ASSERT_TRUE(none.has_value());
      EXPECT_TRUE(none->cov.empty() && test::same_bits(none->se, fast->se));
    }
  }
}

TEST(TableEstimates, StrataAndPsuCounts) {
  const frame::Column s = test::strs("s", {OptS("a"), OptS("a"), std::nullopt, OptS("b"), OptS("b")});
  const frame::Column p = test::ints("p", {1.0, 2.0, 1.0, 1.0, std::nullopt}, frame::TypeId::Int32);
  auto both = estimation::taylor::build_taylor_design(&s, &p, nullptr, nullptr, nullptr, std::nullopt);
  auto psu_only = estimation::taylor::build_taylor_design(nullptr, &p, nullptr, nullptr, nullptr, std::nullopt);
  auto strata_only = estimation::taylor::build_taylor_design(&s, nullptr, nullptr, nullptr, nullptr, std::nullopt);
  auto none = estimation::taylor::build_taylor_design(nullptr, nullptr, nullptr, nullptr, nullptr, std::nullopt);
  ASSERT_TRUE(both && psu_only && strata_only && none);
  // a missing stratum is one more stratum but no (stratum, PSU) pair
  EXPECT_EQ(count_strata_psus(*both, 5, nullptr), (std::pair<std::uint64_t, std::uint64_t>{3, 3}));
  EXPECT_EQ(count_strata_psus(*psu_only, 5, nullptr), (std::pair<std::uint64_t, std::uint64_t>{1, 3}));
  // With strata alone, each of the 5 rows counts as its own PSU; with no design (next line), there
  // is one stratum and again one PSU per row.
  EXPECT_EQ(count_strata_psus(*strata_only, 5, nullptr), (std::pair<std::uint64_t, std::uint64_t>{3, 5}));
  EXPECT_EQ(count_strata_psus(*none, 5, nullptr), (std::pair<std::uint64_t, std::uint64_t>{1, 5}));
  const DomainFlags mask = {1, 0, 0, 1, 0};
  // Only mask rows 0 and 3 count: stratum a with PSU 1 and stratum b with PSU 1, which gives 2
  // strata and 2 PSUs.
  EXPECT_EQ(count_strata_psus(*both, 2, &mask), (std::pair<std::uint64_t, std::uint64_t>{2, 2}));
}

TEST(TwoSampleData, LabelsFromContributingRows) {
  const frame::Frame f = test::make_frame({
      test::f64("y", {1.0, 2.0, std::nullopt, 4.0, NAN, 6.0, 7.0, 8.0}),
      test::f64("w", {1.0, 1.0, 1.0, 0.0, 2.0, -1.0, std::nullopt, 3.0}),
      test::ints("g", {10.0, 9.0, 2.0, 5.0, 9.0, 10.0, 2.0, std::nullopt}, frame::TypeId::Int64),
  });
  // The last two arguments name a domain column and its value; here neither is set.
  const auto d = prepare_two_sample_data(f, "y", "w", "g", std::nullopt, std::nullopt);
  ASSERT_TRUE(d.has_value());
  // 2 labels only through a missing value row (still a label); 5 only with weight 0: no label
  EXPECT_EQ(d->labels, (std::vector<std::string>{"10", "2", "9"}));
  // Missing and NaN y values become 0.
  EXPECT_EQ(d->y, (std::vector<double>{1, 2, 0, 4, 0, 6, 7, 8}));
  // Weight becomes 0 where y is missing or NaN (rows 2 and 4), where the weight is missing (row 6)
  // and where the group is missing (row 7); row 5 keeps its negative weight.
  EXPECT_EQ(d->w, (std::vector<double>{1, 1, 0, 0, 0, -1, 0, 0}));
  // The codes index labels, which come out in byte order here ("10" before "2"); rows 2, 3, 4 and
  // 7 get code 0 whatever their group, while row 6 keeps code 1 for "2".
  EXPECT_EQ(d->codes, (std::vector<std::uint32_t>{0, 2, 0, 0, 0, 0, 1, 0}));
  const auto dom = prepare_two_sample_data(f, "y", "w", "g", std::string("g"), std::string("9"));
  ASSERT_TRUE(dom.has_value());
  // Restricted to g equal to "9", only that label remains.
  EXPECT_EQ(dom->labels, (std::vector<std::string>{"9"}));
  const auto empty = prepare_two_sample_data(test::make_frame({test::f64("y", {}), test::f64("w", {}), test::strs("g", {})}),
                                             "y", "w", "g", std::nullopt, std::nullopt);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->labels.empty() && empty->y.empty() && empty->n_rows == 0);
}

TEST(MidRanks, TiesAndScores) {
  const std::vector<double> y = {1.0, 1.0, 2.0}, w = {1.0, 1.0, 2.0};
  // Running weight in sorted order minus half the row's own weight gives provisional ranks 0.5,
  // 1.5 and 3; the tied rows 0 and 1 both take their mean, 1.
  const std::vector<double> r = compute_midranks(y, w);
  EXPECT_EQ(r, (std::vector<double>{1.0, 1.0, 3.0}));
  // Wilcoxon divides each mid-rank by the given total, 4: 1 / 4 and 3 / 4.
  EXPECT_EQ(apply_score(r, 4.0, RankScoreMethod::Wilcoxon), (std::vector<double>{0.25, 0.25, 0.75}));
  // Median scores 1 only above half of 4; on the next line a mid-rank of exactly 2 sits at half
  // and scores 0.
  EXPECT_EQ(apply_score(r, 4.0, RankScoreMethod::Median), (std::vector<double>{0.0, 0.0, 1.0}));
  EXPECT_EQ(apply_score(std::vector<double>{2.0}, 4.0, RankScoreMethod::Median), (std::vector<double>{0.0}));
  // A single row of weight 1 has mid-rank 0.5, half the total of 1, so its van der Waerden score
  // is 0.
  EXPECT_EQ(apply_score(compute_midranks(std::vector<double>{3.0}, std::vector<double>{1.0}), 1.0,
                        RankScoreMethod::VanderWaerden),
            (std::vector<double>{0.0}));
  // A row of weight 0 keeps its provisional mid-rank and moves nobody's.
  const std::vector<double> r0 = compute_midranks(std::vector<double>{1.0, 1.0, 1.0, 2.0}, std::vector<double>{1.0, 0.0, 1.0, 2.0});
  // Provisional ranks are 0.5, 1, 1.5 and 3; rows 0 and 2 average (0.5 + 1.5) / 2 = 1, while row 1
  // keeps its own 1.
  EXPECT_EQ(r0, (std::vector<double>{1.0, 1.0, 1.0, 3.0}));
  const std::vector<double> r1 = compute_midranks(std::vector<double>{1.0, 1.0, 0.0}, std::vector<double>{1.0, 1.0, 0.0});
  // The weight-0 row at y = 0 sorts first and keeps provisional rank 0; rows 0 and 1 average (0.5
  // + 1.5) / 2 = 1.
  EXPECT_EQ(r1, (std::vector<double>{1.0, 1.0, 0.0}));
}

// Values and weights of a mid-rank case.
struct RankInput {
  std::vector<double> y, w;
};

RankInput heavy_ties(std::size_t n) {
  // Enough rows for the bucketed sort; heavy ties, -0 and 0, a NaN and infinities.
  std::mt19937_64 rng(9);
  RankInput in{std::vector<double>(n), std::vector<double>(n)};
  auto& [y, w] = in;
  for (std::size_t i = 0; i < n; ++i) {
    // Multiples of 1/8 from −125 to 124.875, 2000 distinct values over n rows, so tie groups are
    // large.
    y[i] = static_cast<double>(static_cast<int>(rng() % 2000) - 1000) / 8.0;
    // About one weight in five is 0; the others run from 1 to 7.
    w[i] = (rng() % 5 == 0) ? 0.0 : 1.0 + static_cast<double>(rng() % 7);
  }
  // −0 and 0 tie in the reference order, the NaN sorts after every number and the infinities sit
  // at the two ends.
  y[3] = -0.0;
  y[4] = 0.0;
  y[5] = std::numeric_limits<double>::infinity();
  y[6] = -std::numeric_limits<double>::infinity();
  y[7] = std::numeric_limits<double>::quiet_NaN();
  return in;
}

RankInput spread(std::size_t n) {
  // Distinct values of every magnitude (the buckets' range cut by a sample, the rest past its
  // ends), a clump of near-equal values, sorted stretches, rows of weight 0 and negative weights.
  std::mt19937_64 rng(n);
  std::normal_distribution<double> nd(50.0, 10.0);
  RankInput in{std::vector<double>(n), std::vector<double>(n)};
  auto& [y, w] = in;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t k = rng() % 100;
    // Two rows in a hundred scale a normal draw by 2^−1000 up to 2^999, eight lie within 63 ×
    // 2^−50 above 7, five take their own index, and the rest are normal.
    y[i] = k < 2 ? std::ldexp(nd(rng), static_cast<int>(rng() % 2000) - 1000)
           : k < 10 ? 7.0 + std::ldexp(static_cast<double>(rng() % 64), -50)
           : k < 15 ? static_cast<double>(i)
                    : nd(rng);
    // k is 3 or 4 only in the clump branch, so the zero and negative weights fall on rows near 7.
    w[i] = k == 3 ? 0.0 : k == 4 ? -0.5 : 0.5 + static_cast<double>(rng() % 9);
  }
  // The smallest positive subnormal sits among the normal values when n > 10.
  if (n > 10) y[n / 2] = std::numeric_limits<double>::denorm_min();
  return in;
}

RankInput positive(std::size_t n) {
  // Every value a number and every weight positive, with ties.
  std::mt19937_64 rng(5);
  RankInput in{std::vector<double>(n), std::vector<double>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    // Quarters from 0 to 12499.75 over many rows give ties, and weights run from 0.25 to 12.25.
    in.y[i] = static_cast<double>(rng() % 50'000) / 4.0;
    in.w[i] = 0.25 + static_cast<double>(rng() % 13);
  }
  return in;
}

// One tie group of weight-2 rows: provisional ranks 1, 3, …, 2n − 1 average to n, so every
// mid-rank is n.
RankInput all_equal(std::size_t n) { return {std::vector<double>(n, 3.5), std::vector<double>(n, 2.0)}; }

struct RankCase {
  RankInput (*make)(std::size_t);
  std::size_t n;
};

class MidRanksLarge : public ::testing::TestWithParam<RankCase> {};

TEST_P(MidRanksLarge, MatchAStableSort) {
  const auto [y, w] = GetParam().make(GetParam().n);
  const std::size_t n = y.size();
  const std::vector<double> got = compute_midranks(y, w);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  // Reference order: NaN after every number, otherwise by <, with stable_sort keeping tied rows,
  // −0 and 0 included, in row order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (std::isnan(y[a]) != std::isnan(y[b])) return std::isnan(y[b]);
    return !std::isnan(y[a]) && y[a] < y[b];
  });
  std::vector<double> prov(n), want(n);
  double s = 0.0;
  for (std::size_t p = 0; p < n; ++p) {
    // Weights are summed in sorted order; the bit comparison only holds if the code under test
    // sums in that same order.
    s = s + w[order[p]];
    prov[p] = s - w[order[p]] / 2.0;
  }
  // Walks tie groups, where NaNs tie each other and == makes −0 equal 0; rows of nonzero weight,
  // negative included, share the mean of their provisional ranks when there are at least two, and
  // rows of weight 0 keep their own.
  for (std::size_t p = 0; p < n;) {
    std::size_t q = p;
    const auto same = [&](std::size_t a, std::size_t b) {
      return (std::isnan(y[a]) && std::isnan(y[b])) || y[a] == y[b];
    };
    while (q < n && same(order[q], order[p])) ++q;
    double sum = 0.0;
    std::size_t m = 0;
    for (std::size_t j = p; j < q; ++j)
      if (w[order[j]] != 0) sum += prov[j], ++m;
    for (std::size_t j = p; j < q; ++j) want[order[j]] = (w[order[j]] != 0 && m > 1) ? sum / static_cast<double>(m) : prov[j];
    p = q;
  }
  EXPECT_TRUE(test::same_bits(got, want));
  // The rows sorted ahead give the same mid-ranks; rows sorted for other spans are not used.
  SortedRows ahead(y, w);
  // A sorter built for the whole arrays does not answer for the first half of y.
  EXPECT_FALSE(ahead.of(std::span<const double>(y).first(n / 2), w));
  std::vector<double> again(n);
  // Passing the prebuilt sorter as the last argument must reproduce the same bits.
  midranks_into(y, w, again, {}, &ahead);
  EXPECT_TRUE(test::same_bits(again, want));
  // Sorted only when every value is not NaN and every weight positive.
  SortedRows checked(y, w, SortedRows::kOnlyComplete);
  bool whole = true;
  for (std::size_t i = 0; i < n; ++i) whole = whole && !std::isnan(y[i]) && w[i] > 0;
  // all_equal and positive inputs are complete, and heavy_ties is not, because of its NaN and zero
  // weights.
  ASSERT_EQ(checked.complete(), whole);
  EXPECT_EQ(checked.of(y, w), whole);
  if (whole) {
    std::fill(again.begin(), again.end(), 0.0);
    midranks_into(y, w, again, {}, &checked);
    EXPECT_TRUE(test::same_bits(again, want));
  }
}

// spread runs from a single row up to 900000 rows, so the same reference checks both tiny and very
// large inputs.
INSTANTIATE_TEST_SUITE_P(Inputs, MidRanksLarge,
                         ::testing::Values(RankCase{heavy_ties, 700'000}, RankCase{spread, 1}, RankCase{spread, 40},
                                           RankCase{spread, 5'000}, RankCase{spread, 20'000},
                                           RankCase{spread, 900'000}, RankCase{all_equal, 300'000},
                                           RankCase{positive, 200'000}));

TEST(RankScoreMethod, Words) {
  // from_str ignores case; "Vander_Waerden" with one underscore parses, while a doubled underscore
  // or a leading space is refused below.
  EXPECT_EQ(RankScoreMethod::from_str("WILCOXON"), RankScoreMethod(RankScoreMethod::Wilcoxon));
  EXPECT_EQ(RankScoreMethod::from_str("Vander_Waerden"), RankScoreMethod(RankScoreMethod::VanderWaerden));
  EXPECT_EQ(RankScoreMethod::from_str("KRUSKALWALLIS"), RankScoreMethod(RankScoreMethod::KruskalWallis));
  EXPECT_EQ(RankScoreMethod::from_str(" median"), std::nullopt);
  EXPECT_EQ(RankScoreMethod::from_str("kruskal__wallis"), std::nullopt);
  EXPECT_EQ(method_label(std::nullopt), "KruskalWallis");
  EXPECT_EQ(method_label(RankScoreMethod::Wilcoxon), "KruskalWallis");
  // normal_quantile is checked at 0.975, 0.01 and 1 − 1e-10, with a looser bound in the far tail.
  EXPECT_NEAR(numeric::special::normal_quantile(0.975), 1.959963984540054, 2e-9);
  EXPECT_NEAR(numeric::special::normal_quantile(0.01), -2.326347874040841, 3e-9);
  EXPECT_NEAR(numeric::special::normal_quantile(1.0 - 1e-10), 6.361340902404056, 3e-8);
}

}  // namespace
}  // namespace qel::categorical
