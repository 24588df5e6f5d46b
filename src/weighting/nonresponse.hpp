// Weighting-class adjustment for nonresponse: within each class the weight of nonrespondents
// (status 1) and of units of undetermined eligibility (status 3) moves onto the respondents
// (status 0) and, optionally, the ineligible units (status 2).
#pragma once

#include <cstdint>
#include <span>

#include "weighting/utils.hpp"

namespace qel::weighting {

// Status codes of `resp_status`; any other value gets weight 0 and enters no sum.
enum ResponseStatus : std::int64_t { kRespondent = 0, kNonrespondent = 1, kIneligible = 2, kUnknown = 3 };

Result<WeightMatrix> adjust_nr_impl(const MatrixView& w, std::span<const std::int64_t> classes,
                                    std::span<const std::int64_t> status, bool unknown_to_inelig);

}  // namespace qel::weighting
