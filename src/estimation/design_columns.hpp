// The design columns of a call, looked up once, and the design record built from them.
#pragma once

#include <optional>
#include <string>

#include "estimation/calib_sweep.hpp"
#include "estimation/design_args.hpp"
#include "estimation/taylor/design.hpp"
#include "frame/column.hpp"
#include "frame/error.hpp"
#include "frame/frame.hpp"

namespace qel::estimation {

struct DesignColumnNames {
  std::optional<std::string> strata_col, psu_col, ssu_col, fpc_col, fpc_ssu_col, singleton_method;
};

// The design columns of a design argument group (its weight column aside).
DesignColumnNames design_column_names(const DesignArgs& design);

// Strata, PSU and SSU columns as they are (their types are checked when the design is built), the
// FPC columns as Float64 views. The columns borrow the frame.
struct DesignColumns {
  const frame::Column* strata = nullptr;
  const frame::Column* psu = nullptr;
  const frame::Column* ssu = nullptr;
  std::optional<frame::Float64View> fpc, fpc_ssu;
  std::optional<std::string> singleton_method;

  // The design of strata, PSU, SSU, both FPC columns and the singleton rule, with the sweep.
  frame::Result<taylor::TaylorDesign> build(const std::optional<CalibSweep>& sweep) const;
};

// Looked up in the order strata, PSU, SSU (a missing column fails), then fpc and fpc_ssu, which
// must be Float64.
frame::Result<DesignColumns> read_design_columns(const frame::Frame& frame, const DesignColumnNames& names);

}  // namespace qel::estimation
