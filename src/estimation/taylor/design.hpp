// Design codes and the linearization design record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "estimation/calib_sweep.hpp"
#include "estimation/null_code.hpp"
#include "frame/column.hpp"
#include "frame/error.hpp"

namespace qel::estimation::taylor {

using estimation::NULL_CODE;

struct DesignCodes {
  std::vector<std::uint32_t> codes;  // per row; NULL_CODE for a missing value
  std::uint32_t n_levels = 0;
};

// Integer (any width, via a non-strict cast to Int64) or String column, coded by first
// appearance. Other types: "design column must be String or integer, got {:?}".
frame::Result<DesignCodes> design_col_codes(const frame::Column& col);

// PSU codes of a stratified design: PSUs are nested in strata for integer and String PSU
// columns alike (a PSU is the pair (stratum, PSU)). A String PSU needs a String strata column
// (the engine's type error otherwise); other PSU types:
// "psu column must be String or integer, got {:?}". A row missing either value gets NULL_CODE.
frame::Result<DesignCodes> design_pair_codes(const frame::Column& strata, const frame::Column& psu);

// Per stratum, the ascending distinct PSU codes and their count.
struct StratumPsuMap {
  std::vector<std::vector<std::uint32_t>> psus;
  std::vector<std::uint32_t> n_psu;
};
StratumPsuMap build_stratum_psu_map(const std::vector<std::uint32_t>& strata, std::uint32_t n_strata,
                                    const std::vector<std::uint32_t>& psu);

// Codes renumbered 0, 1, ... by first appearance within the subset; returns the count.
std::uint32_t reindex_within_subset(std::vector<std::uint32_t>& codes);

struct TaylorDesign {
  std::optional<std::vector<std::uint32_t>> strata_codes;
  std::optional<std::vector<std::uint32_t>> psu_codes;
  std::optional<std::vector<std::vector<std::uint32_t>>> stratum_psus;
  std::optional<std::vector<std::uint32_t>> stratum_n_psu;
  std::optional<std::vector<double>> stratum_fpc;
  std::optional<std::vector<std::uint32_t>> ssu_codes;
  std::optional<std::vector<double>> fpc_ssu;
  std::optional<std::vector<std::uint32_t>> psu_stratum;
  std::optional<CalibSweep> calib;
  double fpc0 = 1.0;
  std::uint32_t n_strata = 0;
  std::uint32_t n_psu = 0;
  bool singleton_adjust = false;
  bool has_ssu = false;

  TaylorDesign with_calib(std::optional<CalibSweep> sweep) &&;
};

// The first stage of a design that goes by PSU totals alone (PSU codes; no calibration sweep and
// no second stage; an unstratified design with more than one PSU, or strata with their PSU
// lists), laid out once for score vectors of one length, so that a caller can form the PSU
// totals of many vectors its own way: totals[j * size + c] is vector j summed over the rows of
// code c, a plain sum in row order starting at 0.0; rows whose code is NULL_CODE or at least
// `limit` take no part (psu_totals_layout in variance.hpp).
struct PsuTotalsLayout {
  std::span<const std::uint32_t> codes;  // the design's PSU code of each row (borrowed)
  std::uint32_t limit = 0;
  std::size_t size = 0;
  std::vector<char> met;  // met[c]: some row has code c
  // Asked for and found when the codes come in runs of equal codes (sorted files): the rows of
  // code c < first.size() - 1 are the row ranges runs[first[c]] .. runs[first[c + 1] - 1], in
  // row order; codes beyond have no rows.
  std::vector<std::size_t> first;
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  bool in_runs() const { return !first.empty(); }
};

// "adjust" or "center", exactly six ASCII letters compared without case.
bool singleton_adjust_from(const std::optional<std::string>& singleton_method);

frame::Result<TaylorDesign> build_taylor_design(const frame::Column* strata, const frame::Column* psu,
                                                const frame::Column* ssu,
                                                const frame::Float64View* fpc,
                                                const frame::Float64View* fpc_ssu,
                                                const std::optional<std::string>& singleton_method);

}  // namespace qel::estimation::taylor
