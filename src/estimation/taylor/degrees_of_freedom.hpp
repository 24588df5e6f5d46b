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
// The same over a subset of the rows alone, every other row of weight 0: weights[r] is the weight
// of the subset's r-th row (in row order), strata[r] and psu[r] its codes as the design holds them
// (NULL_CODE for a row beyond them). Where the design has PSU codes nested in strata (a stratum
// per PSU code) the strata codes are not read; codes the design does not have are not read.
std::uint32_t degrees_of_freedom_of_rows(std::span<const double> weights, const std::uint32_t* strata,
                                         const std::uint32_t* psu, const TaylorDesign& design);
frame::Result<std::uint32_t> degrees_of_freedom_in_domain(const frame::Float64View& weights,
                                                          const frame::Column* strata,
                                                          const frame::Column* psu,
                                                          const frame::BoolView* domain);

}  // namespace qel::estimation::taylor
