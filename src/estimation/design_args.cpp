/*
 * Turns a call's optional calibration arguments into a CalibSpec and builds its sweep from the
 * frame.
 */
#include "estimation/design_args.hpp"

namespace qel::estimation {

std::optional<CalibSweep> make_calib(const frame::Frame& frame, const std::string& weight_col,
                                     const CalibArgs& calib) {
  if (!calib.kind || !calib.prev_wgt) return std::nullopt;
  CalibSpec spec;
  spec.kind = *calib.kind;
  spec.cells = calib.cells.value_or(std::vector<std::string>{});
  spec.aux = calib.aux.value_or(std::vector<std::string>{});
  spec.prev_wgt = *calib.prev_wgt;
  spec.new_wgt = calib.new_wgt.value_or(weight_col);
  spec.pins_total = calib.pins_total.value_or(true);
  // A column that cannot be read also yields no sweep here.
  return build_calib_sweep(frame, spec);
}

}  // namespace qel::estimation
