// The design part of the sandwich covariance: the design of all rows of a frame, per-stratum
// scale factors, the design covariance of the totals of score columns, and the design degrees of
// freedom of a fit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "frame/column.hpp"
#include "frame/error.hpp"

namespace qel::regression::glm {

// One code per row, 0 .. n_levels - 1; a missing value (NULL_CODE of the coding routines) is
// the extra level n_levels - 1.
struct Codes {
  std::vector<std::uint32_t> codes;
  std::uint32_t n_levels = 0;
};

// Neither column: row i has code i (n levels); one of them: that column's codes; both: the PSU
// codes nested in strata. The coding routines' errors are returned.
frame::Result<Codes> design_codes(const frame::Column* strata, const frame::Column* psu, std::size_t n);

// The design of all n rows, domain or not. A unit is a PSU within its stratum: the PSUs of a
// stratum are the distinct PSU codes among its rows (the extra level of missing PSU values is one
// unit in each stratum where it occurs). Without a PSU column every row is a unit.
struct FitDesign {
  std::size_t n = 0;
  bool has_strata = false, has_psu = false;
  std::vector<std::uint32_t> strata;  // per row; empty without a strata column (all in stratum 0)
  std::uint32_t n_strata = 1;
  std::vector<std::uint32_t> units;   // per row; empty without a PSU column
  std::uint32_t n_units = 0;
  // The units of stratum h, in order of first appearance: stratum_units[unit_start[h] ..
  // unit_start[h + 1]).
  std::vector<std::size_t> unit_start;
  std::vector<std::uint32_t> stratum_units;
  std::vector<std::uint32_t> m;  // units per stratum (rows, without a PSU column)
  std::vector<double> f;         // scale factor per stratum

  std::uint32_t stratum(std::size_t i) const { return strata.empty() ? 0 : strata[i]; }
};

// Stratum codes, PSU codes and units, the stratum scales (FPC cast to Float64, its error
// returned).
frame::Result<FitDesign> build_fit_design(const frame::Column* strata, const frame::Column* psu,
                                          const frame::Column* fpc, std::size_t n);

// f_h = 0 when m_h < 2, else (fpc_h * m_h) / (m_h - 1), fpc_h the FPC factor of the stratum's
// first row (m_h / (m_h - 1) without FPC).
std::vector<double> stratum_scales(std::span<const std::uint32_t> m, const std::vector<double>* fpc_first);

// Score columns z_ic: with a row factor r, r_i x_ic (0 without reading x where r_i = 0); else
// x_ic itself.
struct ScoreColumns {
  std::vector<const double*> cols;
  const double* factor = nullptr;
  double at(std::size_t i, std::size_t c) const {
    if (factor == nullptr) return cols[c][i];
    const double r = factor[i];
    return r == 0.0 ? 0.0 : r * cols[c][i];
  }
};

// The p x p design covariance (row-major, symmetric) of the totals of the score columns:
// - with PSUs: per stratum the unit totals t_hc, centred on their mean, M += f_h sum_c d d';
// - rows as units: per stratum sum_i f_h (z_i - zbar_h)(z_i - zbar_h)', the stratum mean formed
//   first, so that scores large against their spread keep their digits.
// Empty for p = 0. Never fails.
std::vector<double> design_vcov_of_totals(const ScoreColumns& z, const FitDesign& design);

// A subset of the design's rows laid one after the other in row order: its row t is row
// frame_rows[t] of the frame, in stratum strata[t] and unit units[t] of the design (strata empty
// without a strata column, units without a PSU column). Empty frame_rows: every row of the frame.
struct DesignRows {
  std::span<const std::uint32_t> frame_rows, strata, units;
  std::uint32_t stratum(std::size_t t) const { return strata.empty() ? 0 : strata[t]; }
};

// design_vcov_of_totals of the score columns of a subset of the design's rows (row t of z that of
// the subset's row t), the frame's other rows scoring 0: per-stratum unit counts and scales stay
// those of all rows, as a domain estimate needs. The same bits as design_vcov_of_totals of the
// zero-filled columns of every row; with PSUs it reads the subset's rows and the units only.
std::vector<double> design_vcov_of_subset(const ScoreColumns& z, const FitDesign& design, const DesignRows& rows);

// Design degrees of freedom over the counted rows (flags, one per row): strata and PSUs:
// sum_h c_h - #{h : c_h > 0} with c_h the distinct PSUs among the counted rows of h; PSUs only:
// c - 1; strata only: counted rows - distinct strata among them; neither: counted rows - 1. A
// result below 2 gives 1.
double design_df(const FitDesign& design, std::span<const std::uint8_t> counted);
// The same with the flags of a subset of the rows, flag t that of its row t (the others not
// counted).
double design_df(const FitDesign& design, std::span<const std::uint8_t> counted, const DesignRows& rows);

}  // namespace qel::regression::glm
