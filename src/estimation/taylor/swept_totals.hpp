// The unit totals of many score vectors after a calibration sweep, without forming a swept vector
// per item. Post-stratification with pinned totals takes from a row of cell c the share
// (A_c / V_c) · w of its cell's sum A_c = Σ z v / w, linear calibration the fit (x · β) · w with
// β from the right side Σ (z / w) v x; every row outside an item's rows adds exactly ±0 to those
// sums once its weights (and v x) are finite and w is not 0, so they run over the item's own
// rows, and adding ±0 to a sum begun at +0 changes nothing. The swept score of every row is then
// formed as the sweep forms it, the items of a block side by side over one pass of the rows, and
// added to its unit totals in row order. Internal to the design variance of many vectors.
#pragma once

#include <cstddef>
#include <cstdint>

#include "estimation/calib_sweep.hpp"
#include "estimation/taylor/grouped_variance.hpp"

namespace qel::estimation::taylor::detail {

// Where a row's swept score goes: t[i * size + code[row]] of item i, for rows below `rows` whose
// code is neither NULL_CODE nor at or beyond `limit`.
struct UnitTotals {
  const std::uint32_t* code = nullptr;
  std::size_t rows = 0;
  std::size_t limit = 0;
  std::size_t size = 0;
  double* t = nullptr;
};

// Sums every item's swept scores into its totals (zero on entry), bit for bit the sums of
// calib.apply on its full-length vector added row by row from +0; false, with nothing written,
// where the sweep is of another form or the rows' weights would not give exact zeros: the caller
// then sweeps each vector.
bool add_swept_totals(const ItemScores& s, const CalibSweep& calib, const UnitTotals& first, const UnitTotals& second);

}  // namespace qel::estimation::taylor::detail
