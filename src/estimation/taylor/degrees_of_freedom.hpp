// Design degrees of freedom: PSUs minus strata over the rows that take part in an estimate.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "estimation/taylor/design.hpp"
#include "frame/column.hpp"
#include "frame/error.hpp"

namespace qel::estimation::taylor {

// Degrees of freedom over the active rows (weight present and > 0, mask true when given).
std::uint32_t df_from_codes(const std::vector<bool>& active, const DesignCodes* strata,
                            const std::vector<std::uint32_t>* psu);
std::uint32_t degrees_of_freedom_from_design(const frame::Float64View& weights, const TaylorDesign& design,
                                             const frame::BoolView* domain);
// The same over weights without missing values read in place, no domain.
std::uint32_t degrees_of_freedom_from_design(std::span<const double> weights, const TaylorDesign& design);
frame::Result<std::uint32_t> degrees_of_freedom_in_domain(const frame::Float64View& weights,
                                                          const frame::Column* strata,
                                                          const frame::Column* psu,
                                                          const frame::BoolView* domain);

}  // namespace qel::estimation::taylor
