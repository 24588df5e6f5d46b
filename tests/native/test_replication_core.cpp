// The machinery every replicate-weight estimator shares: the centre words, the degrees of
// freedom, the two forms of the replicate weights, the domain multipliers, the replicate
// variance and covariance, and the numbering of groups.

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "estimation/null_code.hpp"
#include "estimation/replication/replication.hpp"
#include "taylor_util.hpp"

namespace qel::estimation::replication {
namespace {

using test::OptD;
using test::OptS;

// Quiet NaN, used both as an input and as an expected value that the variance test accepts as any
// NaN, whatever its payload or sign.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- centre words ------------------------------------------------------------------------------

struct CenterCase {
  // The word handed to both parsers, exactly as the user would type it.
  const char* word;
  // The centre the word selects, or nullopt when both parsers must refuse it.
  std::optional<VarianceCenter> expected;
};

class CenterWords : public ::testing::TestWithParam<CenterCase> {};

// Both entry points are held to the same verdict: the optional-returning form gives nullopt where
// the expected-returning form gives an error. The error quotes the word unchanged, spaces
// included, between a fixed prefix and the list of the two canonical names.
TEST_P(CenterWords, SelectTheirVariantOrAreRefusedVerbatim) {
  const auto& p = GetParam();
  EXPECT_EQ(variance_center_from_str(p.word), p.expected);
  const auto parsed = parse_variance_center(p.word);
  if (p.expected) {
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, *p.expected);
  } else {
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().display(),
              std::string("Unknown center: ") + p.word + ". Use 'replicate_mean' or 'full_sample'");
  }
}

// Matching ignores letter case and accepts several synonyms per centre, with or without the
// underscore ("fullsample", "repmean"). A leading or trailing space, an inner space ("full
// sample"), the bare "replicate" and the empty word are all refused.
INSTANTIATE_TEST_SUITE_P(
    Replication, CenterWords,
    ::testing::Values(CenterCase{"FULL_SAMPLE", VarianceCenter::FullSample}, CenterCase{"Full", VarianceCenter::FullSample},
                      CenterCase{"MSE", VarianceCenter::FullSample}, CenterCase{"estimate", VarianceCenter::FullSample},
                      CenterCase{"fullsample", VarianceCenter::FullSample},
                      CenterCase{"Rep_Mean", VarianceCenter::RepMean}, CenterCase{"AVERAGE", VarianceCenter::RepMean},
                      CenterCase{"replicate_mean", VarianceCenter::RepMean},
                      CenterCase{"Replicates", VarianceCenter::RepMean}, CenterCase{"repmean", VarianceCenter::RepMean},
                      CenterCase{"mean", VarianceCenter::RepMean}, CenterCase{" rep_mean", std::nullopt},
                      CenterCase{"rep_mean ", std::nullopt}, CenterCase{"replicate", std::nullopt},
                      CenterCase{"", std::nullopt}, CenterCase{"full sample", std::nullopt}));

// A given value is returned as is, even 0 or the largest 32-bit value. Without one the result is R
// - 1, floored at zero: 80 replicates give 79, while 1 and 0 both give 0 rather than wrapping
// round.
TEST(ReplicateDf, GivenElseRMinusOneElseZero) {
  EXPECT_EQ(replicate_df(std::nullopt, 80), 79u);
  EXPECT_EQ(replicate_df(std::nullopt, 1), 0u);
  EXPECT_EQ(replicate_df(std::nullopt, 0), 0u);
  EXPECT_EQ(replicate_df(0u, 80), 0u);
  EXPECT_EQ(replicate_df(4294967295u, 3), 4294967295u);
}

// ---- variance ----------------------------------------------------------------------------------

struct VarCase {
  // Shown as the generated test name, so each row of the table is reported by this label.
  const char* name;
  std::vector<double> reps, coefs;
  VarianceCenter center;
  // full is the full-sample estimate, read only under the full-sample centre; expected NaN means
  // any NaN passes.
  double full, expected;
};

class Variance : public ::testing::TestWithParam<VarCase> {};

// Bits are compared rather than values, so +0.0 and -0.0 count as different results.
TEST_P(Variance, MatchesTheDefinitionBitForBit) {
  const auto& p = GetParam();
  const double v = variance_from_replicates(p.reps, p.coefs, p.center, p.full);
  if (std::isnan(p.expected))
    EXPECT_TRUE(std::isnan(v)) << v;
  else
    EXPECT_TRUE(test::same_bits(v, p.expected)) << v << " vs " << p.expected;
}

// Short aliases keep the table rows and the loops below on one line each.
constexpr auto RM = VarianceCenter::RepMean;
constexpr auto FS = VarianceCenter::FullSample;

// Worked rows: for reps 1, 2, 3 the replicate mean is 2, the deviations are -1, 0, 1, and 0.5 x (1
// + 0 + 1) gives 1.0. Centred on full = 1 the deviations are 0, 1, 2, giving 0.5 x 5 = 2.5. One
// replicate 4 around 1 with coefficient 3 gives 3 x 9 = 27. With coefficients -1 and 0 around a
// mean of 2 the result is -1, because a negative coefficient is not clamped.
INSTANTIATE_TEST_SUITE_P(
    Replication, Variance,
    ::testing::Values(
        // No replicates: +0.0 whatever the centre, the coefficients and a NaN full value.
        VarCase{"no_replicates_rep_mean", {}, {0.5}, RM, 3.0, 0.0},
        VarCase{"no_replicates_full_nan", {}, {}, FS, kNaN, 0.0},
        // Replicates without coefficients: the empty sum, which is -0.0.
        VarCase{"no_coefficients", {1.0, 2.0}, {}, FS, 0.0, -0.0},
        VarCase{"one_replicate_rep_mean", {4.0}, {3.0}, RM, 1.0, 0.0},
        VarCase{"one_replicate_full", {4.0}, {3.0}, FS, 1.0, 27.0},
        VarCase{"three_rep_mean", {1.0, 2.0, 3.0}, {0.5, 0.5, 0.5}, RM, 100.0, 1.0},
        VarCase{"three_full", {1.0, 2.0, 3.0}, {0.5, 0.5, 0.5}, FS, 1.0, 2.5},
        // Extra coefficients are ignored; missing ones drop their replicates (the centre still
        // takes every replicate: 2.0).
        VarCase{"extra_coefficients", {1.0, 2.0, 3.0}, {0.5, 0.5, 0.5, 100.0}, RM, 0.0, 1.0},
        VarCase{"fewer_coefficients", {1.0, 2.0, 3.0}, {0.5, 0.5}, RM, 0.0, 0.5},
        VarCase{"negative_coefficient", {1.0, 3.0}, {-1.0, 0.0}, RM, 0.0, -1.0},
        VarCase{"nan_replicate", {1.0, kNaN}, {1.0, 1.0}, FS, 0.0, kNaN},
        VarCase{"nan_full_only_under_full", {1.0, 3.0}, {1.0, 1.0}, RM, kNaN, 2.0},
        VarCase{"nan_full", {1.0, 3.0}, {1.0, 1.0}, FS, kNaN, kNaN}),
    [](const auto& info) { return std::string(info.param.name); });

// The result must equal this hand-built sum exactly, so the kernel may not reassociate the product
// or reorder the terms.
TEST(Variance, TermsAreDTimesCoefTimesDInReplicateOrder) {
  // d (c d) added left to right from -0.0: rebuild it and demand the same bits.
  const std::vector<double> reps{0.1, 0.7, 0.3, 1e-17, 2.9};
  const std::vector<double> coefs{0.3, 1.0 / 3.0, 0.7, 11.0, 0.01};
  for (const auto center : {RM, FS}) {
    // Under the full-sample centre the centre is the full value passed to the kernel below, so
    // both must be 0.123.
    double c = 0.123;
    if (center == RM) {
      c = 0.0;
      for (double r : reps) c += r;
      // The replicate-mean centre is the left-to-right sum divided by the replicate count. The
      // division by the count, not by the coefficient count, is what the kernel must match.
      c /= 5.0;
    }
    // Starting from -0.0 keeps an empty sum at -0.0, the same as the no_coefficients row in the
    // table.
    double want = -0.0;
    for (std::size_t r = 0; r < reps.size(); ++r) {
      const double d = reps[r] - c;
      // The coefficient is applied to one copy of the deviation before the other copy multiplies
      // in, which is the association the kernel must share.
      want += d * (coefs[r] * d);
    }
    EXPECT_TRUE(test::same_bits(variance_from_replicates(reps, coefs, center, 0.123), want));
  }
}

// ---- covariance --------------------------------------------------------------------------------

TEST(Covariance, SymmetricAndDiagonalEqualsVarianceBitForBit) {
  const std::vector<double> full{0.3, -1.7, 2.2};
  // Three estimates, each with four replicates. A row is one estimate's replicates and is paired
  // with the four coefficients.
  const std::vector<std::vector<double>> reps{{0.31, 0.27, 0.35, 0.29}, {-1.69, -1.8, -1.65, -1.72}, {2.3, 2.1, 2.25, 2.19}};
  const std::vector<double> coefs{0.75, 0.75, 1.0 / 3.0, 0.1};
  for (const auto center : {RM, FS}) {
    const auto cov = covariance_from_replicates(full, reps, coefs, center);
    // Both shapes are asked for: a nested matrix and a flat row-major vector of side x side
    // values.
    const auto flat = flat_covariance(full, reps, coefs, center);
    ASSERT_EQ(cov.size(), 3u);
    ASSERT_EQ(flat.size(), 9u);
    for (std::size_t a = 0; a < 3; ++a) {
      ASSERT_EQ(cov[a].size(), 3u);
      // Each diagonal entry must equal the single-estimate variance of the same replicates, to the
      // bit.
      EXPECT_TRUE(test::same_bits(cov[a][a], variance_from_replicates(reps[a], coefs, center, full[a])));
      for (std::size_t b = 0; b < 3; ++b) {
        EXPECT_TRUE(test::same_bits(cov[a][b], cov[b][a]));
        // The flat form is the nested matrix read row by row, so entry (a, b) sits at a * 3 + b.
        EXPECT_TRUE(test::same_bits(flat[a * 3 + b], cov[a][b]));
      }
    }
  }
}

TEST(Covariance, EmptyAndNoReplicates) {
  EXPECT_TRUE(covariance_from_replicates({}, {}, {}, RM).empty());
  EXPECT_TRUE(flat_covariance({}, {}, {}, FS).empty());
  // Two estimates with no replicates give a 2 x 2 block of +0.0, which agrees with the variance of
  // no replicates.
  const auto zero = flat_covariance(std::vector<double>{1.0, 2.0}, {{}, {}}, {}, FS);
  ASSERT_EQ(zero.size(), 4u);
  for (double v : zero) EXPECT_TRUE(test::same_bits(v, 0.0));
}

// A NaN in one replicate of estimate 1 spreads to every entry that pairs with estimate 1, the
// diagonal included.
TEST(Covariance, NanEstimateFillsItsRowAndColumn) {
  const std::vector<std::vector<double>> reps{{1.0, 2.0}, {kNaN, 1.0}, {3.0, 5.0}};
  const auto cov = covariance_from_replicates(std::vector<double>{1.0, 1.0, 4.0}, reps, std::vector<double>{1.0, 1.0}, RM);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_TRUE(std::isnan(cov[1][k]));
    EXPECT_TRUE(std::isnan(cov[k][1]));
  }
  EXPECT_EQ(cov[0][2], 1.0);  // (-0.5)(-1) + (0.5)(1)
  // A NaN full-sample value matters under the full-sample centre only.
  const std::vector<std::vector<double>> two{{1.0, 3.0}, {2.0, 4.0}};
  // Under the replicate-mean centre the NaN full value is never read. Estimate 0 has replicates 1
  // and 3 around their mean 2, giving 1 + 1 = 2.
  const auto rm = covariance_from_replicates(std::vector<double>{kNaN, 0.0}, two, std::vector<double>{1.0, 1.0}, RM);
  EXPECT_EQ(rm[0][0], 2.0);
  // Under the full-sample centre, estimate 0's deviations from NaN are NaN, which poisons every
  // pair with estimate 0. Estimate 1 around 0 stays finite: 2 x 2 + 4 x 4 = 20.
  const auto fs = covariance_from_replicates(std::vector<double>{kNaN, 0.0}, two, std::vector<double>{1.0, 1.0}, FS);
  EXPECT_TRUE(std::isnan(fs[0][1]));
  EXPECT_EQ(fs[1][1], 20.0);
}

// Each throwing call holds a replicate row whose length differs from the coefficient count.
// variance_from_replicates tolerates that mismatch, but the covariance treats it as a logic_error.
TEST(Covariance, ShortInputsAreAnInternalFailure) {
  EXPECT_THROW(covariance_from_replicates(std::vector<double>{0.0, 0.0}, {{1.0, 2.0}, {1.0}}, std::vector<double>{1.0, 1.0}, RM),
               std::logic_error);
  EXPECT_THROW(covariance_from_replicates(std::vector<double>{0.0}, {{1.0, 2.0}}, std::vector<double>{1.0}, RM),
               std::logic_error);
}

// ---- groups ------------------------------------------------------------------------------------

TEST(IndexDomains, FirstAppearanceOrderAndMissingInNoGroup) {
  // b, a, null | b, c in two chunks.
  const auto col = test::chunked({test::strs("g", {"b", "a", std::nullopt}), test::strs("g", {"b", "c"})});
  // Codes are handed out in first-appearance order across chunk boundaries, so the second chunk's
  // "c" continues the numbering at 2.
  const auto idx = *index_domains(*col.str());
  // A missing value takes NULL_CODE and uses up no number.
  EXPECT_EQ(idx.row_domain, (std::vector<std::uint32_t>{0, 1, NULL_CODE, 0, 2}));
  EXPECT_EQ(idx.labels, (std::vector<std::string>{"b", "a", "c"}));
  // n_domains counts distinct labels only; missing rows add nothing to it.
  EXPECT_EQ(idx.n_domains, 3u);
}

TEST(IndexDomains, AllMissingEmptyAndEmptyText) {
  // A column of nothing but missing values yields no groups, yet still has one NULL_CODE per row.
  const auto missing = *index_domains(*test::strs("g", {std::nullopt, std::nullopt}).str());
  EXPECT_EQ(missing.row_domain, (std::vector<std::uint32_t>{NULL_CODE, NULL_CODE}));
  EXPECT_TRUE(missing.labels.empty());
  EXPECT_EQ(missing.n_domains, 0u);
  const auto empty = *index_domains(*test::strs("g", {}).str());
  EXPECT_TRUE(empty.row_domain.empty());
  EXPECT_EQ(empty.n_domains, 0u);
  // The empty text is a group; a long text (outside the inline view) keys by value.
  const auto texts = *index_domains(*test::strs("g", {"", "a rather long group label", "", "a rather long group label"}).str());
  EXPECT_EQ(texts.row_domain, (std::vector<std::uint32_t>{0, 1, 0, 1}));
  EXPECT_EQ(texts.labels, (std::vector<std::string>{"", "a rather long group label"}));
}

// Labels first met in later blocks of rows, and in a later chunk, are numbered as a sequential
// first-appearance pass numbers them.
TEST(IndexDomains, ManyBlocksNumberAsOneSequentialPass) {
  // The fixed seed makes the 150,000 rows the same on every run.
  std::mt19937_64 rng(3);
  std::vector<test::OptS> a, b;
  // Rows 0 to 99,999 go to the first chunk and the rest to the second. top is 2 at the start and
  // grows by one every 9,000 rows, reaching 18 by the last row, so some labels can first appear
  // only in the second chunk. About one row in 23 is missing.
  for (std::size_t i = 0; i < 150'000; ++i) {
    // Few labels, new ones appearing ever later; some missing.
    const std::size_t top = 2 + i / 9'000;
    (i < 100'000 ? a : b).push_back(rng() % 23 == 0 ? test::OptS() : test::OptS("g" + std::to_string(rng() % top)));
  }
  const auto col = test::chunked({test::strs("g", a), test::strs("g", b)});
  const auto idx = *index_domains(*col.str());
  // A plain sequential reference: try_emplace gives a label the next free number only on its first
  // sighting and returns the existing number afterwards.
  std::map<std::string, std::uint32_t> seen;
  std::vector<std::string> labels;
  std::size_t row = 0;
  bool same = true;
  for (const auto* part : {&a, &b})
    for (const auto& v : *part) {
      std::uint32_t want = NULL_CODE;
      if (v) {
        const auto [it, fresh] = seen.try_emplace(*v, static_cast<std::uint32_t>(labels.size()));
        if (fresh) labels.push_back(*v);
        want = it->second;
      }
      // Folding every row into one flag reports a mismatch once instead of once for each of
      // 150,000 rows.
      same = same && idx.row_domain[row++] == want;
    }
  EXPECT_TRUE(same);
  EXPECT_EQ(idx.labels, labels);
}

// ---- replicate weights -------------------------------------------------------------------------

std::vector<double> series(std::size_t n, double scale, double shift) {
  // For example, series(3, 2.0, 0.5) yields 0.5, 2.5, 4.5.
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = scale * static_cast<double>(i) + shift;
  return v;
}

// Wraps every value as present, so single entries can then be set to missing.
std::vector<OptD> opt(const std::vector<double>& v) { return {v.begin(), v.end()}; }

TEST(RepWeights, ContiguousColumnsAreBorrowedInPlace) {
  const auto f = test::make_frame({test::f64v("r1", {1.0, 2.0}), test::f64v("r2", {3.0, 4.0})});
  // The result comes back in the order the names were asked for, not frame order, so index 0 is
  // r2.
  const auto cols = get_cont_rep_cols(f, {"r2", "r1"});
  ASSERT_TRUE(cols.has_value());
  ASSERT_TRUE(cols->has_value());
  ASSERT_EQ((*cols)->size(), 2u);
  // The span points at the frame's own chunk buffer, which shows the column is viewed rather than
  // copied.
  EXPECT_EQ((**cols)[0].data(), f.f64("r2")->chunks()[0].values);
  EXPECT_EQ((**cols)[1].size(), 2u);
  EXPECT_EQ((**cols)[1][1], 2.0);
  // No names gives a present but empty list, not a refusal.
  const auto none = get_cont_rep_cols(f, {});
  ASSERT_TRUE(none.has_value() && none->has_value());
  EXPECT_TRUE((*none)->empty());
}

// The matrix is row-major with n_reps columns: entry (i, r) sits at i * n_reps + r. The spot check
// reads index 902, which is c[300] = -300 + 1000 = 700.
TEST(RepWeights, SixHundredRowsFillThreeBlocksRowMajor) {
  const std::size_t n = 600;
  const auto a = series(n, 1.0, 0.0), b = series(n, 2.0, 0.5), c = series(n, -1.0, 1000.0);
  const auto f = test::make_frame({test::f64v("a", a), test::f64v("b", b), test::f64v("c", c)});
  const auto m = extract_rep_weights_matrix(f, {"a", "b", "c"});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->n_rows, n);
  EXPECT_EQ(m->n_reps, 3u);
  ASSERT_EQ(m->values.size(), n * 3);
  EXPECT_EQ(m->values[300 * 3 + 2], c[300]);
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(m->at(i, 0), a[i]) << i;
    ASSERT_EQ(m->at(i, 1), b[i]) << i;
    ASSERT_EQ(m->at(i, 2), c[i]) << i;
  }
  // The same values chunked (and one missing): filled column by column, the gap as 0.0 in
  // that replicate only.
  auto bm = opt(b);
  bm[3] = std::nullopt;
  // Column a is split into chunks of 256 and 344 rows, which sum to the 600 rows. Column b carries
  // the gap, and column c stays in one piece.
  const auto g = test::make_frame({test::split_f64("a", opt(a), {256, 344}), test::f64("b", bm), test::f64v("c", c)});
  const auto m2 = extract_rep_weights_matrix(g, {"a", "b", "c"});
  ASSERT_TRUE(m2.has_value());
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(m2->at(i, 0), a[i]);
    // same_bits demands +0.0 for the gap, not merely a value that compares equal to zero.
    ASSERT_TRUE(test::same_bits(m2->at(i, 1), i == 3 ? 0.0 : b[i]));
    ASSERT_EQ(m2->at(i, 2), c[i]);
  }
}

TEST(RepWeights, ChunkedFirstColumnDeclinesThenTheMatrixReportsTheMissingName) {
  // r1 arrives in two chunks, so the column form declines before "nope" is ever looked up. Its
  // result is present but empty rather than an error.
  const auto f = test::make_frame({test::split_f64("r1", {1.0, 2.0, 3.0}, {1, 2}), test::f64v("w", {1.0, 1.0, 1.0})});
  const auto cols = get_cont_rep_cols(f, {"r1", "nope"});
  ASSERT_TRUE(cols.has_value());
  EXPECT_FALSE(cols->has_value());
  // The matrix form does look every name up, so it reports the missing one.
  const auto m = extract_rep_weights_matrix(f, {"r1", "nope"});
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().display(), "not found: \"nope\" not found");
  // A missing value declines the column form too.
  const auto g = test::make_frame({test::f64("r1", {1.0, std::nullopt})});
  // A single missing value is enough to decline the column form, even in one chunk.
  EXPECT_FALSE(get_cont_rep_cols(g, {"r1"})->has_value());
}

TEST(RepWeights, WrongTypeIsTheAccessorError) {
  // Column s holds text while r holds doubles.
  const auto f = test::make_frame({test::strs("s", {"a"}), test::f64v("r", {1.0})});
  const auto cols = get_cont_rep_cols(f, {"s", "r"});
  ASSERT_FALSE(cols.has_value());
  EXPECT_EQ(cols.error().display(), "invalid series dtype: expected `Float64`, got `str` for series with name `s`");
  // Here the bad column comes second and is still reported, after r has been read.
  const auto m = extract_rep_weights_matrix(f, {"r", "s"});
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().display(), "invalid series dtype: expected `Float64`, got `str` for series with name `s`");
}

// With zero rows, no name is looked up: both absent names pass. n_reps still counts the names, and
// values stays empty.
TEST(RepWeights, NoRowsOrNoNamesLookNothingUp) {
  const auto f = test::make_frame({test::f64v("w", {})});
  const auto m = extract_rep_weights_matrix(f, {"absent", "also_absent"});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->n_rows, 0u);
  EXPECT_EQ(m->n_reps, 2u);
  EXPECT_TRUE(m->values.empty());
  const auto g = test::make_frame({test::f64v("w", {1.0, 2.0})});
  // With no names, n_rows is still taken from the frame (2) while values stays empty.
  const auto none = extract_rep_weights_matrix(g, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->n_rows, 2u);
  EXPECT_TRUE(none->values.empty());
}

// ---- domain multipliers ------------------------------------------------------------------------

TEST(DomainMask, Float64OnlyMissingReadsZero) {
  const auto f = test::make_frame({test::f64("m", {1.0, std::nullopt, 0.5}),
                                   test::ints("i", {1.0, 0.0, 1.0}, frame::TypeId::Int64),
                                   test::bools("b", {true, false, true})});
  // No column name gives a present, empty optional, meaning no mask at all.
  EXPECT_FALSE(get_domain_mask(f, std::nullopt)->has_value());
  const auto m = get_domain_mask(f, std::string("m"));
  ASSERT_TRUE(m.has_value() && m->has_value());
  // The missing entry reads as 0.0 and the other values pass through unchanged.
  EXPECT_EQ(**m, (std::vector<double>{1.0, 0.0, 0.5}));
  // Only Float64 is accepted; an Int64 or bool column is rejected with the accessor's dtype error
  // rather than converted.
  EXPECT_EQ(get_domain_mask(f, std::string("i")).error().display(),
            "invalid series dtype: expected `Float64`, got `i64` for series with name `i`");
  EXPECT_EQ(get_domain_mask(f, std::string("b")).error().display(),
            "invalid series dtype: expected `Float64`, got `bool` for series with name `b`");
  EXPECT_EQ(get_domain_mask(f, std::string("zz")).error().display(), "not found: \"zz\" not found");
}

TEST(RowMultipliers, MaskAndMissingInputsMeetInOneVector) {
  // y is in two chunks with a gap at row 1; x has a gap at row 3.
  const auto y = test::split_f64("y", {1.0, std::nullopt, 3.0, 4.0}, {2, 2});
  const auto x = test::f64("x", {1.0, 2.0, 3.0, std::nullopt});
  const auto full = test::f64v("f", {1.0, 2.0, 3.0, 4.0});
  // A single column without gaps, which needs no zeroing.
  const frame::Column* complete[] = {&full};
  const frame::Column* both[] = {&y, &x};
  const std::optional<std::vector<double>> no_mask;
  // A mask value of NaN at row 2 is passed through, not treated as missing.
  const std::optional<std::vector<double>> mask = std::vector<double>{0.5, 1.0, kNaN, 2.0};
  // Nothing: the fast path.
  EXPECT_FALSE(row_multipliers(no_mask, complete, 4).has_value());
  const auto m_only = row_multipliers(mask, complete, 4);
  ASSERT_TRUE(m_only.has_value());
  EXPECT_EQ((*m_only)[0], 0.5);
  EXPECT_TRUE(std::isnan((*m_only)[2]));
  // With no mask, each row reads 1.0, or 0.0 when any input is missing there: row 1 through y and
  // row 3 through x.
  EXPECT_EQ(row_multipliers(no_mask, both, 4), (std::vector<double>{1.0, 0.0, 1.0, 0.0}));
  // With a mask, a missing input overrides the mask value with 0.0: row 3 loses its 2.0, while the
  // NaN at row 2 survives.
  const auto m_both = row_multipliers(mask, both, 4);
  ASSERT_TRUE(m_both.has_value());
  EXPECT_EQ((*m_both)[0], 0.5);
  EXPECT_EQ((*m_both)[1], 0.0);
  EXPECT_TRUE(std::isnan((*m_both)[2]));
  EXPECT_EQ((*m_both)[3], 0.0);
}

TEST(DomainRows, NonZeroMaskValuesNaNIncluded) {
  // Without a mask the count is just the row count passed in.
  EXPECT_EQ(domain_rows(std::nullopt, 7), 7u);
  EXPECT_EQ(domain_rows(std::nullopt, 0), 0u);
  // Both zeros are left out, while NaN counts as non-zero: 1.0, NaN and 0.25 make 3.
  EXPECT_EQ(domain_rows(std::vector<double>{0.0, -0.0, 1.0, kNaN, 0.25}, 5), 3u);
}

}  // namespace
}  // namespace qel::estimation::replication
