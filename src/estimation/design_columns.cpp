/*
 * Looks up a call's design columns in a frame and builds the Taylor design from them.
 * read_design_columns fills DesignColumns from the names, and build hands those columns to
 * build_taylor_design, then attaches the calibration sweep to the result.
 */
#include "estimation/design_columns.hpp"

namespace qel::estimation {
namespace {

frame::Result<const frame::Column*> lookup(const frame::Frame& frame, const std::optional<std::string>& name) {
  // An absent name gives a null column, not an error; a name that is not in the frame fails.
  if (!name) return nullptr;
  return frame.column(*name);
}

frame::Result<std::optional<frame::Float64View>> lookup_f64(const frame::Frame& frame,
                                                            const std::optional<std::string>& name) {
  // An absent name gives an empty view, while a present one must read as Float64.
  if (!name) return std::optional<frame::Float64View>();
  QEL_ASSIGN_OR_RETURN(frame::Float64View v, frame.f64(*name));
  return std::optional<frame::Float64View>(std::move(v));
}

}  // namespace

DesignColumnNames design_column_names(const DesignArgs& design) {
  return {design.strata_col, design.psu_col, design.ssu_col, design.fpc_col, design.fpc_ssu_col,
          design.singleton_method};
}

frame::Result<taylor::TaylorDesign> DesignColumns::build(
    const std::optional<CalibSweep>& sweep) const {
  // The optional FPC views are passed as pointers, null when absent.
  QEL_ASSIGN_OR_RETURN(taylor::TaylorDesign d,
                       taylor::build_taylor_design(strata, psu, ssu, fpc ? &*fpc : nullptr,
                                                               fpc_ssu ? &*fpc_ssu : nullptr, singleton_method));
  return std::move(d).with_calib(sweep);
}

frame::Result<DesignColumns> read_design_columns(const frame::Frame& frame, const DesignColumnNames& names) {
  DesignColumns d;
  QEL_ASSIGN_OR_RETURN(d.strata, lookup(frame, names.strata_col));
  QEL_ASSIGN_OR_RETURN(d.psu, lookup(frame, names.psu_col));
  QEL_ASSIGN_OR_RETURN(d.ssu, lookup(frame, names.ssu_col));
  QEL_ASSIGN_OR_RETURN(d.fpc, lookup_f64(frame, names.fpc_col));
  QEL_ASSIGN_OR_RETURN(d.fpc_ssu, lookup_f64(frame, names.fpc_ssu_col));
  d.singleton_method = names.singleton_method;
  return d;
}

}  // namespace qel::estimation
