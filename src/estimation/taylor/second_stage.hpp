// The layout of a design's second stage: the PSUs whose SSUs form its groups, each PSU's SSUs
// numbered by first appearance within it, and the rows of each. Internal to the design variance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "estimation/null_code.hpp"
#include "estimation/taylor/design.hpp"

namespace qel::estimation::taylor::detail {

// The first-stage factor F of PSU code p (its stratum's; 1 without one), whose 1 - F weighs the
// PSU's second stage.
double stage1_factor_of_psu(const TaylorDesign& d, std::uint32_t p);

// The rows of every present PSU code among the first n rows, each code's in row order (a counting
// sort): code p's rows are rows[start[p] .. start[p + 1]).
struct PsuRows {
  std::vector<std::size_t> start;  // per code, size n_codes + 1
  std::vector<std::size_t> rows;
};
PsuRows group_rows_by_psu(const std::vector<std::uint32_t>& psu, std::size_t n);

// The second stage of vectors of length n laid out once: its groups, every PSU with rows whose
// first-stage sampling fraction 1 - F is positive and with two SSUs or more (renumbered by first
// appearance within the PSU), in code order, with factor (1 - F) · g, g the fpc_ssu value of the
// PSU's first row; group g's units are first[g] .. first[g + 1] - 1, and entries
// row_start[g] .. row_start[g + 1] - 1 list its rows with an SSU in row order, each with its unit.
struct SecondStage {
  std::vector<std::size_t> first{0};
  std::vector<double> factors;
  std::vector<std::size_t> row_start{0};
  std::vector<std::size_t> rows;
  std::vector<std::size_t> unit;
};
SecondStage second_stage_of(std::size_t n, const TaylorDesign& d);
// The totals of one vector over the units of groups [g_lo, g_hi), unit u at t[u - first[g_lo]]
// (t zeroed before): each a plain sum in row order.
void second_stage_totals(const SecondStage& st, std::span<const double> v, std::size_t g_lo, std::size_t g_hi,
                         double* t);

// The units of the second stage for score vectors of n rows, laid out once: the PSUs that
// add_second_stage counts (a positive sampling fraction 1 - F and at least two SSUs), in
// ascending code order, each with its SSUs numbered by first appearance within it; unit[i] is
// row i's unit (NULL_CODE: none), PSU q holds the units first[q] .. first[q + 1] - 1 and has the
// factor factors[q]. Summing a vector's rows by unit, each in row order, gives the SSU totals of
// add_second_stage, which adds the UnitRanges stage term of them.
struct SecondStageUnits {
  std::vector<std::uint32_t> unit;
  std::vector<std::size_t> first;
  std::vector<double> factors;
  std::size_t size() const { return first.back(); }
};
SecondStageUnits second_stage_units(const TaylorDesign& d, std::size_t n);

}  // namespace qel::estimation::taylor::detail
