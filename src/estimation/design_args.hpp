// The design and calibration arguments that every design-based function takes, as the entries
// hand them to the computations, and the calibration sweep they describe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "estimation/calib_sweep.hpp"
#include "frame/frame.hpp"

namespace qel::estimation {

// `weight_col`, `strata_col`, `psu_col`, `ssu_col`, `fpc_col`, `fpc_ssu_col`, `singleton_method`.
struct DesignArgs {
  std::string weight_col{};
  std::optional<std::string> strata_col{}, psu_col{}, ssu_col{}, fpc_col{}, fpc_ssu_col{};
  std::optional<std::string> singleton_method{};
};

// `calib_kind`, `calib_cells`, `calib_aux`, `calib_prev_wgt`, `calib_pins_total`, `calib_new_wgt`.
struct CalibArgs {
  std::optional<std::string> kind{};
  std::optional<std::vector<std::string>> cells{}, aux{};
  std::optional<std::string> prev_wgt{};
  std::optional<bool> pins_total{};
  std::optional<std::string> new_wgt{};
};

// No sweep unless both kind and prev_wgt are given; defaults: empty lists, pins_total true,
// new weight = the call's weight column.
std::optional<CalibSweep> make_calib(const frame::Frame& frame, const std::string& weight_col,
                                     const CalibArgs& calib);

}  // namespace qel::estimation
