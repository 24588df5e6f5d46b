// Calibration request and calibration sweep: removes from score vectors the part explained by
// the calibration (post-stratification, raking, linear calibration) of the weights.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "estimation/null_code.hpp"
#include "frame/column.hpp"
#include "frame/error.hpp"
#include "frame/frame.hpp"

namespace qel::estimation {

enum class CalibKind : std::uint8_t { PostStratification = 0, Raking = 1, Calibration = 2 };

struct CalibSpec {
  std::string kind{};
  std::vector<std::string> cells{};
  std::vector<std::string> aux{};
  std::string prev_wgt{};
  std::string new_wgt{};
  bool pins_total = true;
};

struct CalibSweep {
  std::vector<std::vector<std::uint32_t>> cell_codes;  // dense level codes, NULL_CODE for none
  std::vector<std::size_t> n_levels;
  std::vector<std::vector<double>> aux;
  std::vector<double> prev_wgt;
  std::vector<double> new_wgt;
  bool pins_total = true;
  CalibKind kind = CalibKind::PostStratification;

  std::size_t n_rows() const noexcept { return new_wgt.size(); }
  // Residualise the scores in place (nothing happens when their length differs from n_rows()).
  void apply(std::span<double> scores) const;
  void wls_residual(std::span<double> scores, const std::vector<std::vector<double>>& regressors) const;
};

frame::Result<std::vector<double>> floats_from(const frame::Frame& frame, std::string_view name);
std::optional<CalibSweep> build_calib_sweep(const frame::Frame& frame, const CalibSpec& spec);
frame::Column sweep_scores(const frame::Float64View& scores, const std::optional<CalibSweep>& sweep);

}  // namespace qel::estimation
