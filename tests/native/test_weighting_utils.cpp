/*
 * Tests the weighting helpers: the error texts, per-group column sums over a strided matrix view,
 * numbering of int64 group codes, and checks of after/before weight ratios against optional
 * bounds. Inputs come in as a MatrixView (data pointer, rows, cols, row stride, column stride).
 * Results come back as a WeightMatrix read with (row, col).
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "weighting/utils.hpp"

namespace qel::weighting {
namespace {

// Row stride cols and column stride 1 put element (i, j) at v[i * cols + j]. The view is built
// from v.data(), so v must outlive it.
MatrixView row_major(const std::vector<double>& v, std::size_t rows, std::size_t cols) {
  return {v.data(), rows, cols, static_cast<std::ptrdiff_t>(cols), 1};
}

TEST(WeightingError, DisplayTexts) {
  EXPECT_EQ(WeightingError::dimension_mismatch(5, 4).display(), "Dimension mismatch: expected 5, got 4");
  EXPECT_EQ(WeightingError::invalid_input("M").display(), "Invalid input: M");
  EXPECT_EQ(WeightingError::zero_group_total(2).display(), "All weights are zero in group 2");
  EXPECT_EQ(WeightingError::invalid_input("M").kind(), WeightingError::Kind::InvalidInput);
}

TEST(SumByGroup2d, SumsInRowOrderPerGroupAndColumn) {
  const std::vector<double> w{1, 2, 3, 4, 5, 6};
  const std::vector<std::size_t> idx{1, 0, 1};
  // idx sends rows 0, 1, 2 to groups 1, 0, 1. Group 0 gets row 1 = (3, 4), group 1 gets rows 0 and
  // 2 = (1+5, 2+6) = (6, 8), and group 2 has no rows and stays zero.
  const WeightMatrix s = sum_by_group_2d(row_major(w, 3, 2), idx, 3);
  ASSERT_EQ(s.rows, 3u);
  ASSERT_EQ(s.cols, 2u);
  const double want[3][2] = {{3, 4}, {6, 8}, {0, 0}};
  for (std::size_t g = 0; g < 3; ++g)
    for (std::size_t j = 0; j < 2; ++j) EXPECT_EQ(s(g, j), want[g][j]);
  // The same values stored column by column give the same sums.
  const std::vector<double> cm{1, 3, 5, 2, 4, 6};
  // Row stride 1 and column stride 3 put (i, j) at cm[i + 3j], which is the same logical matrix as
  // w.
  const WeightMatrix c = sum_by_group_2d({cm.data(), 3, 2, 1, 3}, idx, 3);
  EXPECT_EQ(c.values, s.values);
  // Empty shapes.
  EXPECT_EQ(sum_by_group_2d({w.data(), 3, 0, 0, 1}, idx, 3).values.size(), 0u);
  EXPECT_EQ(sum_by_group_2d({w.data(), 0, 2, 2, 1}, {}, 0).values.size(), 0u);
}

// In row order, not pairwise: 1e16 + 1 + 1 stays 1e16, whatever the layout.
TEST(SumByGroup2d, AdditionOrderIsRowOrder) {
  const std::vector<double> w{1e16, 1, 1, -1e16};
  const std::vector<std::size_t> idx{0, 0, 0, 0};
  // The exact sum is 2. Expecting 0.0 pins the sequential rounding, where each +1 is absorbed into
  // 1e16.
  EXPECT_EQ(sum_by_group_2d(row_major(w, 4, 1), idx, 1)(0, 0), 0.0);
}

TEST(SumByGroup2d, BrokenInvariantsAreInternalFailures) {
  const std::vector<double> w{1, 2};
  // idx is shorter than the row count. Like the group index 1 with only one group on the next
  // line, this is a thrown logic_error and not a returned WeightingError.
  EXPECT_THROW(sum_by_group_2d(row_major(w, 2, 1), std::vector<std::size_t>{0}, 1), std::logic_error);
  EXPECT_THROW(sum_by_group_2d(row_major(w, 2, 1), std::vector<std::size_t>{0, 1}, 1), std::logic_error);
}

TEST(CreateGroupMapping, AscendingSignedOrderDenseAndSparse) {
  struct Case {
    std::vector<std::int64_t> codes;
    std::vector<std::int64_t> groups;
    std::vector<std::size_t> positions;
  };
  const std::int64_t big = std::numeric_limits<std::int64_t>::max(), small = std::numeric_limits<std::int64_t>::min();
  // Each position is the index of its code in the ascending group list. In the second case big
  // maps to 2, small to 0 and 0 to 1.
  const std::vector<Case> cases{
      {{-3, 7, 2, 7}, {-3, 2, 7}, {0, 2, 1, 2}},
      // Codes far apart take the sparse route; the numbering is the same rule.
      {{big, small, 0, big}, {small, 0, big}, {2, 0, 1, 2}},
      {{5000000000, -1, 5000000000}, {-1, 5000000000}, {1, 0, 1}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    const GroupMapping m = create_group_mapping(c.codes);
    EXPECT_EQ(m.groups, c.groups);
    // positions is copied into a vector<size_t> so it can be compared with the expected list.
    EXPECT_EQ(std::vector<std::size_t>(m.positions.begin(), m.positions.end()), c.positions);
  }
}

TEST(CheckBounds, RatiosOverPositiveInitialWeights) {
  // Initial weights 0, 1e-11 and NaN are paired below with an after value of 100. Since bounds [1,
  // 2] still pass, none of those rows count: 100 / 1e-11 = 1e13 would break the upper bound.
  const std::vector<double> before{1, 2, 0, 1e-11, std::nan("")};
  WeightMatrix after = WeightMatrix::filled(5, 1, 0.0);
  const double values[] = {2, 2, 100, 100, 100};
  for (std::size_t i = 0; i < 5; ++i) after(i, 0) = values[i];
  const MatrixView b = row_major(before, 5, 1);
  EXPECT_TRUE(check_bounds(after, b, std::nullopt, std::nullopt));
  EXPECT_TRUE(check_bounds(after, b, 1.0, 2.0));  // a ratio on a bound is within
  // Row 0 has ratio 2 / 1 = 2 > 1.5. On the next line, row 1 has ratio 2 / 2 = 1 < 1.5.
  EXPECT_FALSE(check_bounds(after, b, std::nullopt, 1.5));
  EXPECT_FALSE(check_bounds(after, b, 1.5, std::nullopt));
  // A NaN ratio violates nothing.
  after(0, 0) = std::nan("");
  // Row 1 still has ratio 1, which lies on both bounds.
  EXPECT_TRUE(check_bounds(after, b, 1.0, 1.0));
}

// Every cell of a matrix of many row blocks is tested: one cell out of bounds, wherever it
// sits, is found.
TEST(CheckBounds, OneCellAnywhereInALargeMatrix) {
  const std::size_t rows = 40000, cols = 3;
  const std::vector<double> before(rows * cols, 2.0);
  const MatrixView b = row_major(before, rows, cols);
  // The first cell, the last cell, and cells on either side of row 16384.
  for (const auto& [i, j] : {std::pair<std::size_t, std::size_t>{0, 0}, {16383, 1}, {16384, 2}, {rows - 1, cols - 1}}) {
    // Rebuilt on each pass so that exactly one cell differs from 3.0.
    WeightMatrix after = WeightMatrix::filled(rows, cols, 3.0);
    // 3 / 2 = 1.5 equals both bounds, so the uniform matrix passes.
    EXPECT_TRUE(check_bounds(after, b, 1.5, 1.5));
    // 3.01 / 2 = 1.505 breaks the upper bound, and 2.99 / 2 = 1.495 below breaks the lower one.
    after(i, j) = 3.01;
    EXPECT_FALSE(check_bounds(after, b, std::nullopt, 1.5)) << i << ", " << j;
    after(i, j) = 2.99;
    EXPECT_FALSE(check_bounds(after, b, 1.5, std::nullopt)) << i << ", " << j;
  }
}

}  // namespace
}  // namespace qel::weighting
