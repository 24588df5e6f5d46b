/*
 * Chains bind calls for the design and calibration argument groups under fixed parameter names;
 * run then converts each signature parameter in order through the slot bound to its name.
 */
#include "estimation/taylor_api/args_api.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

namespace qel::estimation::taylor_api {

ArgConverter& ArgConverter::bind_design(DesignArgs& d) {
  return bind("weight_col", py::to_text, d.weight_col)
      .bind("strata_col", py::to_opt_text, d.strata_col)
      .bind("psu_col", py::to_opt_text, d.psu_col)
      .bind("ssu_col", py::to_opt_text, d.ssu_col)
      .bind("fpc_col", py::to_opt_text, d.fpc_col)
      .bind("fpc_ssu_col", py::to_opt_text, d.fpc_ssu_col)
      .bind("singleton_method", py::to_opt_text, d.singleton_method);
}

ArgConverter& ArgConverter::bind_calib(CalibArgs& c) {
  return bind("calib_kind", py::to_opt_text, c.kind)
      .bind("calib_cells", py::to_opt_text_list, c.cells)
      .bind("calib_aux", py::to_opt_text_list, c.aux)
      .bind("calib_prev_wgt", py::to_opt_text, c.prev_wgt)
      .bind("calib_pins_total", py::to_opt_flag, c.pins_total)
      .bind("calib_new_wgt", py::to_opt_text, c.new_wgt);
}

bool ArgConverter::run() const {
  for (std::size_t i = 0; i < sig_.params.size(); ++i) {
    const char* name = sig_.params[i];
    const Slot* slot = nullptr;
    // The loop goes on past a match, so when a name was bound twice the later binding wins.
    for (const Slot& s : slots_)
      if (std::strcmp(s.name, name) == 0) slot = &s;
    // An unbound parameter is a binding error in the caller's code, thrown as an exception rather
    // than reported as a failed conversion.
    if (slot == nullptr) throw std::logic_error(std::string(sig_.name) + ": parameter " + name + " is not bound");
    // Parameters after the first failure are left unconverted.
    if (!slot->convert(args_[i], name)) return false;
  }
  return true;
}

}  // namespace qel::estimation::taylor_api
