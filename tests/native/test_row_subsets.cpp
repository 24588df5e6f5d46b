// Variances, covariances and degrees of freedom of score vectors that are zero outside a subset of
// the rows, formed from the subset's rows alone, against the same on the full-length vectors.
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "estimation/taylor/degrees_of_freedom.hpp"
#include "estimation/taylor/row_subsets.hpp"
#include "estimation/taylor/variance.hpp"
#include "taylor_util.hpp"

namespace qel::estimation::taylor {
namespace {

using test::OptD;

// Which design columns each case passes to build_taylor_design; a null singleton gives no
// singleton option at all.
struct DesignCase {
  const char* name;
  bool strata, psu, ssu, fpc;
  const char* singleton;
};

class RowSubsetsCase : public ::testing::TestWithParam<DesignCase> {};

TEST_P(RowSubsetsCase, SubsetsGiveTheFullVectorsBits) {
  const DesignCase& c = GetParam();
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-2.0, 3.0);
  // 6 strata of 3 PSUs (the last stratum one PSU), 2 SSUs per PSU, rows shuffled over them.
  const std::size_t n = 360;
  std::vector<OptD> strata(n), psu(n), ssu(n), fpc(n), fpc_ssu(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Since 37 leaves 1 modulo 36, cell equals i modulo 36: row 37 gives 1369 % 36 = 1, so each of
    // the 36 cells holds 10 of the 360 rows.
    const std::size_t cell = (i * 37) % 36;
    const std::size_t h = cell / 6;
    strata[i] = static_cast<double>(h);
    // Strata 0 to 4 take PSUs 1,1,2,2,3,3 from cell % 6, and stratum 5 takes PSU 1 for every row;
    // for example, cell 9 is stratum 1, PSU 1 + 3 / 2 = 2, SSU 1.
    psu[i] = h == 5 ? 1.0 : static_cast<double>(1 + (cell % 6) / 2);
    ssu[i] = static_cast<double>(cell % 2);
    // The first-stage fpc varies by stratum, from 0.6 in stratum 0 to 0.85 in stratum 5.
    fpc[i] = 0.6 + 0.05 * static_cast<double>(h);
    fpc_ssu[i] = 0.8;
  }
  const frame::Column sc = test::ints("s", strata, frame::TypeId::Int64);
  const frame::Column pc = test::ints("p", psu, frame::TypeId::Int64);
  const frame::Column uc = test::ints("u", ssu, frame::TypeId::Int64);
  const frame::Column fc = test::f64("f", fpc), f2 = test::f64("f2", fpc_ssu);
  const frame::Float64View fv = test::fview(fc), f2v = test::fview(f2);
  const std::optional<std::string> singleton = c.singleton ? std::optional<std::string>(c.singleton) : std::nullopt;
  // A null pointer leaves that part out of the design; the second-stage fpc is passed only when
  // both the SSU and fpc columns are.
  auto built = build_taylor_design(c.strata ? &sc : nullptr, c.psu ? &pc : nullptr, c.ssu ? &uc : nullptr,
                                   c.fpc ? &fv : nullptr, c.ssu && c.fpc ? &f2v : nullptr, singleton);
  ASSERT_TRUE(built.has_value()) << built.error().display();
  const TaylorDesign& d = *built;
  // Five levels that interleave across strata and PSUs, some rows in none; a counting sort of the
  // rows by level in one block.
  const std::uint32_t n_levels = 5;
  std::vector<std::uint32_t> level(n);
  // Rows 0, 13, 26 and so on get NULL_CODE and fall in no level; the rest draw a level from 0 to
  // 4.
  for (std::size_t i = 0; i < n; ++i) level[i] = i % 13 == 0 ? NULL_CODE : static_cast<std::uint32_t>(rng() % n_levels);
  // start[l + 1] first counts level l's rows; the prefix sums then make start[l] the first
  // position of level l in order, and start[n_levels] the number of rows that have a level.
  std::vector<std::size_t> start(n_levels + 1, 0);
  for (const std::uint32_t l : level)
    if (l < n_levels) ++start[l + 1];
  for (std::uint32_t l = 0; l < n_levels; ++l) start[l + 1] += start[l];
  std::vector<std::uint32_t> order(start[n_levels]);
  // Write cursors begin at each level's start; rows are visited in increasing index, so each level
  // keeps row order.
  std::vector<std::size_t> next(start.begin(), start.end() - 1);
  for (std::size_t i = 0; i < n; ++i)
    if (level[i] < n_levels) order[next[level[i]]++] = static_cast<std::uint32_t>(i);
  RowSubsets subsets(d, n);
  // Only the first n_levels starts are passed; the closing total is already given as order.size().
  subsets.lay_out(RowOrder{level.data(), n, n, n_levels, order.size(), std::span<const std::size_t>(start).first(n_levels)});
  // Ten score vectors per level, some of their values -0.0 or +0.0, and weights with zeros.
  const std::size_t k = 10;
  for (std::uint32_t l = 0; l < n_levels; ++l) {
    const RowSubset s{start[l], start[l + 1] - start[l]};
    // sub holds the subset's scores in order position, while full holds the same values at their
    // original rows and zero everywhere else.
    std::vector<std::vector<double>> sub(k, std::vector<double>(s.count)), full(k, std::vector<double>(n, 0.0));
    std::vector<double> w_sub(s.count), w_full(n, 0.0);
    for (std::size_t r = 0; r < s.count; ++r) {
      const std::size_t i = order[s.first + r];
      for (std::size_t j = 0; j < k; ++j) {
        const std::uint64_t pick = rng() % 8;
        // Picks 0 and 1 (one in eight each) put -0.0 and +0.0 among the scores, so the bit-level
        // comparisons see signed zeros.
        sub[j][r] = full[j][i] = pick == 0 ? -0.0 : pick == 1 ? 0.0 : u(rng);
      }
      // About one row in five gets weight 0.
      w_sub[r] = w_full[i] = rng() % 5 == 0 ? 0.0 : 1.0 + u(rng) * u(rng);
    }
    std::vector<ScoreBlocks> blocks(k);
    for (std::size_t j = 0; j < k; ++j)
      blocks[j] = ScoreBlocks{s.count, [&sub, j](std::size_t lo, std::size_t hi, double* out) {
                                for (std::size_t r = lo; r < hi; ++r) out[r - lo] = sub[j][r];
                              }};
    std::vector<ScoreBlocks> full_blocks(k);
    for (std::size_t j = 0; j < k; ++j)
      full_blocks[j] = ScoreBlocks{n, [&full, j](std::size_t lo, std::size_t hi, double* out) {
                                     for (std::size_t i = lo; i < hi; ++i) out[i - lo] = full[j][i];
                                   }};
    EXPECT_TRUE(test::same_bits(subsets.variances(s, blocks), taylor_variances_apply(full_blocks, d))) << c.name << l;
    const auto cov = subsets.covariance(s, blocks);
    const auto want = taylor_covariance_apply(full, d);
    ASSERT_EQ(cov.size(), k);
    for (std::size_t j = 0; j < k; ++j) EXPECT_TRUE(test::same_bits(cov[j], want[j])) << c.name << l << " row " << j;
    // Each pair alone (the stage terms of two vectors) gives the same cells as the ten together.
    const auto pair = taylor_covariance_apply({full[2], full[7]}, d);
    EXPECT_TRUE(test::same_bits(pair[0][1], cov[2][7]) && test::same_bits(pair[1][1], cov[7][7])) << c.name << l;
    // Degrees of freedom from the subset's weights must equal those from the full-length weights,
    // which are zero outside the subset.
    EXPECT_EQ(subsets.degrees_of_freedom(s, w_sub), degrees_of_freedom_from_design(w_full, d)) << c.name << l;
  }
}

// The generator names each instance after param.name, so names must be letters, digits and
// underscores as googletest requires.
INSTANTIATE_TEST_SUITE_P(
    Designs, RowSubsetsCase,
    ::testing::Values(DesignCase{"strata_psu_fpc", true, true, false, true, nullptr},
                      DesignCase{"singleton_adjust", true, true, false, true, "adjust"},
                      DesignCase{"two_stage", true, true, true, true, nullptr},
                      DesignCase{"psu_only", false, true, false, false, nullptr},
                      DesignCase{"strata_rows", true, false, false, true, nullptr},
                      DesignCase{"rows", false, false, false, false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::estimation::taylor
