/*
 * Implements the parameter lookup and the run step of ArgConverter, plus the bindings of the
 * design and calibration groups by parameter name. The run step converts each matched argument in
 * the order of the function's parameter list, through the slot bound to that parameter's name.
 * After that, it loads any columns the converted texts named into the bound frame.
 */
#include "python/args.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

namespace qel::py {

ArgConverter& ArgConverter::bind_design(estimation::DesignArgs& d) {
  return bind("weight_col", to_text, d.weight_col)
      .bind("strata_col", to_opt_text, d.strata_col)
      .bind("psu_col", to_opt_text, d.psu_col)
      .bind("ssu_col", to_opt_text, d.ssu_col)
      .bind("fpc_col", to_opt_text, d.fpc_col)
      .bind("fpc_ssu_col", to_opt_text, d.fpc_ssu_col)
      .bind("singleton_method", to_opt_text, d.singleton_method);
}

ArgConverter& ArgConverter::bind_calib(estimation::CalibArgs& c) {
  return bind("calib_kind", to_opt_text, c.kind)
      .bind("calib_cells", to_opt_text_list, c.cells)
      .bind("calib_aux", to_opt_text_list, c.aux)
      .bind("calib_prev_wgt", to_opt_text, c.prev_wgt)
      .bind("calib_pins_total", to_opt_flag, c.pins_total)
      .bind("calib_new_wgt", to_opt_text, c.new_wgt);
}

const Param& ArgConverter::spec_param(const char* name) const {
  for (const Param& p : spec_.params)
    if (std::strcmp(p.name, name) == 0) return p;
  throw std::logic_error(std::string(spec_.name) + ": no parameter " + name);
}

void ArgConverter::not_column_texts(const char* name) const {
  throw std::logic_error(std::string(spec_.name) + ": parameter " + name + " names columns but is not converted to text");
}

bool ArgConverter::run() {
  for (std::size_t i = 0; i < spec_.params.size(); ++i) {
    const char* name = spec_.params[i].name;
    const Slot* slot = nullptr;
    // The scan does not stop at the first match, so a later slot bound under the same name wins.
    for (const Slot& s : slots_)
      if (std::strcmp(s.name, name) == 0) slot = &s;
    if (slot == nullptr) throw std::logic_error(std::string(spec_.name) + ": parameter " + name + " is not bound");
    // args_[i] is the argument matched to parameter i; a false return leaves the converter's
    // exception pending.
    if (!slot->convert(args_[i], name)) return false;
  }
  // Columns load only after every argument is converted, so names from all column parameters go
  // into one load; with no frame bound nothing loads.
  return frame_ == nullptr || load_columns(*frame_, names_, frame_param_);
}

}  // namespace qel::py
