// The linearization design record of one sample, built from its design columns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "estimation/calib_sweep.hpp"
#include "estimation/taylor/design_codes.hpp"
#include "frame/column.hpp"
#include "frame/error.hpp"

namespace qel::estimation::taylor {

// Per stratum, the ascending distinct PSU codes and their count.
struct StratumPsuMap {
  // psus[h] lists stratum h's distinct PSU codes in ascending order, and n_psu[h] is that list's
  // length.
  std::vector<std::vector<std::uint32_t>> psus;
  std::vector<std::uint32_t> n_psu;
};
StratumPsuMap build_stratum_psu_map(const std::vector<std::uint32_t>& strata, std::uint32_t n_strata,
                                    const std::vector<std::uint32_t>& psu);

struct TaylorDesign {
  std::optional<std::vector<std::uint32_t>> strata_codes;
  // With strata, codes of (stratum, PSU) pairs, each lying in one stratum; without strata, plain
  // PSU codes.
  std::optional<std::vector<std::uint32_t>> psu_codes;
  // Per stratum, its pair codes in ascending order; stratum_n_psu holds each list's length.
  std::optional<std::vector<std::vector<std::uint32_t>>> stratum_psus;
  std::optional<std::vector<std::uint32_t>> stratum_n_psu;
  std::optional<std::vector<double>> stratum_fpc;
  std::optional<std::vector<std::uint32_t>> ssu_codes;
  std::optional<std::vector<double>> fpc_ssu;
  // The owning stratum of each pair code.
  std::optional<std::vector<std::uint32_t>> psu_stratum;
  std::optional<CalibSweep> calib;
  // The single fpc factor used when there are no strata.
  double fpc0 = 1.0;
  std::uint32_t n_strata = 0;
  // The PSU level count, set only without strata; it stays 0 when strata are given.
  std::uint32_t n_psu = 0;
  bool singleton_adjust = false;
  // True only when both a PSU and an SSU column were coded.
  bool has_ssu = false;

  TaylorDesign with_calib(std::optional<CalibSweep> sweep) &&;
};

// "adjust" or "center", exactly six ASCII letters compared without case.
bool singleton_adjust_from(const std::optional<std::string>& singleton_method);

frame::Result<TaylorDesign> build_taylor_design(const frame::Column* strata, const frame::Column* psu,
                                                const frame::Column* ssu,
                                                const frame::Float64View* fpc,
                                                const frame::Float64View* fpc_ssu,
                                                const std::optional<std::string>& singleton_method);

}  // namespace qel::estimation::taylor
