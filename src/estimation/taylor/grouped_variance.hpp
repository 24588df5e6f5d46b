// The design variances of the score vectors of many domain estimates, and their covariance, from
// each domain's own rows: a domain's score vector is zero outside its rows, so its PSU totals
// (and SSU totals) are sums over its rows alone, each in row order as the vector's sums run; only
// a calibration sweep, which spreads a score over every row of its cell, reaches every row: a
// post-stratification with pinned totals or a linear calibration from each domain's own sums,
// many domains side by side in one pass of the rows, any other sweep on the vectors themselves, a
// few at a time. Bit for bit the numbers of taylor_variance_apply and taylor_covariance_apply on
// the full-length vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "estimation/taylor/design.hpp"

namespace qel::estimation::taylor {

// The score vectors of the items of several groups, each vector zero outside its group's rows:
// item i belongs to group i / per_group; group g has the rows row[start[g] .. start[g + 1]), in
// ascending order; item i scores z[j * per_group + i % per_group] on row row[j]. n is the length
// of a score vector (rows at or beyond it are not read).
struct ItemScores {
  std::size_t n = 0;
  std::size_t per_group = 1;
  std::span<const std::size_t> start;
  std::span<const std::uint32_t> row;
  std::span<const double> z;
  std::size_t items() const { return start.empty() ? 0 : (start.size() - 1) * per_group; }
};

struct ItemVariances {
  std::vector<double> var;               // per item: taylor_variance_apply of its vector
  std::vector<std::vector<double>> cov;  // when asked: taylor_covariance_apply of all vectors
};

ItemVariances item_variances(const ItemScores& scores, const TaylorDesign& design, bool with_cov);

// Every row's group and its place among the group's rows (j, where row[j] is the row), for the
// rows below n; NULL_CODE and 0 for a row of no group.
struct RowPlaces {
  std::vector<std::uint32_t> group, place;
};
RowPlaces row_places(const ItemScores& s);

}  // namespace qel::estimation::taylor
