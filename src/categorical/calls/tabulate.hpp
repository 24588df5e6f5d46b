// The computation behind tabulate_rs: a one- or two-way table of proportions (or totals) with
// standard errors, coefficients of variation, design effects and degrees of freedom, and for a
// two-way table the Rao-Scott tests of independence.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "estimation/design_args.hpp"
#include "estimation/design_columns.hpp"
#include "frame/error.hpp"
#include "frame/frame.hpp"

namespace qel::categorical::calls {

struct TabulateArgs {
  std::string rowvar_col, weight_col;
  std::optional<std::string> colvar_col;
  estimation::DesignColumnNames design;
  bool compute_totals = false;
  estimation::CalibArgs calib;
  std::optional<std::string> domain_col;
};

// (table, test frame). Table: rowvar, colvar, est, se, cv, deff (Float64), df, n (UInt32), one row
// per level in level order. Test frame: stat, value, df, df2, p_value; rows "chisq" and "f" for a
// two-way table, none for a one-way table.
frame::Result<std::pair<frame::Frame, frame::Frame>> compute_tabulate(const frame::Frame& data,
                                                                      const TabulateArgs& args);

}  // namespace qel::categorical::calls
