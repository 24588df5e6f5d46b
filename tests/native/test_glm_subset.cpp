// Sums over a subset of a frame's rows (one level of a grouping column, its rows laid one after
// the other) give the bits of the same sums over the whole frame with zeros on the other rows.
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "regression/glm/crossprod.hpp"
#include "regression/glm/sandwich.hpp"
#include "taylor_util.hpp"

namespace qel::regression {
namespace {

using frame::TypeId;
using test::OptD;

constexpr std::size_t kRows = 3 * glm::kCrossprodChunk + 777;

// Subsets of the rows: scattered at random (most blocks hold a row or two), sparse (most blocks
// and chunks hold none), a run across a chunk boundary, a single row, every row.
std::vector<std::vector<std::uint32_t>> subsets() {
  std::mt19937_64 rng(5);
  std::vector<std::vector<std::uint32_t>> out(5);
  for (std::uint32_t i = 0; i < kRows; ++i) {
    if (rng() % 3 == 0) out[0].push_back(i);
    if (rng() % 1000 == 0) out[1].push_back(i);
    if (i >= glm::kCrossprodChunk - 300 && i < glm::kCrossprodChunk + 1000) out[2].push_back(i);
    out[4].push_back(i);
  }
  out[3] = {12345};
  return out;
}

// Values of every row of the frame: mixed magnitudes, signed zeros.
std::vector<std::vector<double>> columns(std::size_t p, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> nd(0.0, 1.0);
  std::vector<std::vector<double>> cols(p, std::vector<double>(kRows));
  for (auto& c : cols)
    for (std::size_t i = 0; i < kRows; ++i) {
      c[i] = nd(rng) * std::pow(10.0, std::floor(nd(rng) * 2));
      if (i % 97 == 0) c[i] = -0.0;
    }
  return cols;
}

std::vector<const double*> pointers(const std::vector<std::vector<double>>& cols) {
  std::vector<const double*> out;
  for (const auto& c : cols) out.push_back(c.data());
  return out;
}

std::vector<double> gather(const std::vector<double>& v, const std::vector<std::uint32_t>& rows) {
  std::vector<double> out;
  for (const std::uint32_t i : rows) out.push_back(v[i]);
  return out;
}

// The frame's values on the subset's rows, 0.0 elsewhere.
std::vector<double> zero_elsewhere(const std::vector<double>& v, const std::vector<std::uint32_t>& rows) {
  std::vector<double> out(kRows, 0.0);
  for (const std::uint32_t i : rows) out[i] = v[i];
  return out;
}

TEST(SubsetSums, CrossProductOfASubsetIsThatOfTheFrameWithZeroWeightsElsewhere) {
  const auto x = columns(3, 1);
  std::vector<double> v = columns(1, 2)[0];
  for (double& a : v) a = std::fabs(a);
  for (std::size_t i = 0; i < kRows; i += 13) v[i] = 0.0;  // zero weights inside a subset too
  for (const auto& rows : subsets()) {
    std::vector<double> want(9, 0.0), got(9, 0.0);
    glm::accumulate_weighted_crossprod(pointers(x), zero_elsewhere(v, rows), kRows, 3, want);
    std::vector<std::vector<double>> xs;
    for (const auto& c : x) xs.push_back(gather(c, rows));
    const auto rb = glm::RowBlocks::of_subset(rows);
    ASSERT_EQ(rb.rows(), rows.size());
    glm::accumulate_weighted_crossprod(pointers(xs), gather(v, rows), rb, 3, got);
    EXPECT_TRUE(test::same_bits(got, want)) << rows.size() << " rows";
  }
}

// The runs kernels of every instruction set sum each block of a subset as the scalar block sums
// its rows of v != 0, packed: every column count, each mode (cross-products, both, z alone).
TEST(SubsetSums, RunsKernelsGiveTheBlockSumsOfEverySet) {
  const auto rows = subsets()[0];
  const auto rb = glm::RowBlocks::of_subset(rows);
  const auto all = columns(glm::kTiledColumns + 1, 4);
  std::vector<double> v = gather(all.back(), rows);
  for (std::size_t t = 0; t < v.size(); ++t) v[t] = t % 11 == 0 ? 0.0 : std::fabs(v[t]);
  std::vector<std::vector<double>> xs;
  for (std::size_t c = 0; c < glm::kTiledColumns; ++c) xs.push_back(gather(all[c], rows));
  const std::vector<double> z = gather(all[0], rows);
  const std::size_t nb = rb.blocks();
  const std::vector<const double*> px = pointers(xs);
  for (std::size_t k = 1; k <= glm::kTiledColumns; ++k) {
    const std::vector<const double*> x(px.begin(), px.begin() + static_cast<std::ptrdiff_t>(k));
    for (const int mode : {0, 1, 2}) {
      const bool xtx = mode != 2, with_z = mode != 0;
      std::vector<double> want_acc(k * k, 0.5), want_zs(nb * k, 0.25);
      std::vector<double> vb, xb(k * glm::kCrossprodBlock), zb;
      for (std::size_t q = 0; q < nb; ++q) {
        vb.clear();
        zb.clear();
        std::vector<const double*> cols(k);
        for (std::size_t t = rb.block_begin(q); t < rb.block_end(q); ++t) {
          if (v[t] == 0.0) continue;
          for (std::size_t c = 0; c < k; ++c) xb[c * glm::kCrossprodBlock + vb.size()] = x[c][t];
          vb.push_back(v[t]);
          zb.push_back(z[t]);
        }
        for (std::size_t c = 0; c < k; ++c) cols[c] = xb.data() + c * glm::kCrossprodBlock;
        if (!vb.empty())
          glm::crossprod_block_scalar(vb.size(), k, vb.data(), cols.data(), with_z ? zb.data() : nullptr,
                                      want_zs.data() + q * k, want_acc.data(), xtx);
      }
      for (const glm::BlockKernels* set : glm::runnable_block_kernels()) {
        std::vector<double> acc(k * k, 0.5), zs(nb * k, 0.25);
        set->runs[k - 1][mode](rb.block_starts(), 0, nb, v.data(), x.data(), with_z ? z.data() : nullptr, zs.data(),
                               acc.data());
        EXPECT_TRUE(test::same_bits(acc, want_acc)) << "k " << k << " mode " << mode;
        EXPECT_TRUE(test::same_bits(zs, want_zs)) << "k " << k << " mode " << mode;
      }
    }
  }
}

// The design covariance of a subset's scores (the frame's other rows scoring 0) and its degrees
// of freedom, with strata and PSUs, PSUs alone, strata alone (rows as units) and neither.
TEST(SubsetSums, DesignCovarianceAndDegreesOfFreedomOfASubset) {
  std::vector<OptD> s, u;
  std::mt19937_64 rng(7);
  for (std::size_t i = 0; i < kRows; ++i) {
    s.emplace_back(static_cast<double>(rng() % 9));
    u.emplace_back(static_cast<double>(rng() % 6));
  }
  const auto strata = test::ints("s", s, TypeId::Int64), psu = test::ints("u", u, TypeId::Int64);
  const auto fpc = test::f64v("f", std::vector<double>(kRows, 0.9));
  const auto z = columns(2, 3);
  struct Case {
    const frame::Column *s, *p, *f;
  };
  for (const Case c : {Case{&strata, &psu, &fpc}, Case{nullptr, &psu, nullptr}, Case{&strata, nullptr, &fpc},
                       Case{nullptr, nullptr, nullptr}}) {
    const auto design = glm::build_fit_design(c.s, c.p, c.f, kRows).value();
    for (const auto& rows : subsets()) {
      std::vector<std::vector<double>> full, part;
      for (const auto& col : z) {
        full.push_back(zero_elsewhere(col, rows));
        part.push_back(gather(col, rows));
      }
      std::vector<std::uint32_t> sub_strata, sub_units;
      for (const std::uint32_t i : rows) {
        if (design.has_strata) sub_strata.push_back(design.strata[i]);
        if (design.has_psu) sub_units.push_back(design.units[i]);
      }
      const glm::DesignRows sub{rows, sub_strata, sub_units};
      const auto want = glm::design_vcov_of_totals(glm::ScoreColumns{pointers(full)}, design);
      EXPECT_TRUE(test::same_bits(glm::design_vcov_of_subset(glm::ScoreColumns{pointers(part)}, design, sub), want))
          << rows.size() << " rows " << (c.s != nullptr) << (c.p != nullptr);
      std::vector<std::uint8_t> counted(rows.size()), frame_counted(kRows, 0);
      for (std::size_t t = 0; t < rows.size(); ++t) counted[t] = frame_counted[rows[t]] = t % 5 != 0;
      EXPECT_EQ(glm::design_df(design, counted, sub), glm::design_df(design, frame_counted))
          << rows.size() << " rows " << (c.s != nullptr) << (c.p != nullptr);
    }
  }
}

}  // namespace
}  // namespace qel::regression
