// Design codes: a stratum, PSU or SSU column turned into one unsigned 32-bit code per row,
// numbered by first appearance, NULL_CODE for a missing value.
#pragma once

#include <cstdint>
#include <vector>

#include "estimation/null_code.hpp"
#include "frame/column.hpp"
#include "frame/error.hpp"

namespace qel::estimation::taylor {

using estimation::NULL_CODE;

struct DesignCodes {
  std::vector<std::uint32_t> codes;  // per row; NULL_CODE for a missing value
  std::uint32_t n_levels = 0;
};

// Integer or String column, coded by first appearance. Integers are coded by value over the
// whole range of their type, UInt64 and Int128 too.
// Other types: "design column must be String or integer, got {:?}".
frame::Result<DesignCodes> design_col_codes(const frame::Column& col);

// PSU codes of a stratified design: PSUs are nested in strata for integer and String PSU
// columns alike (a PSU is the pair (stratum, PSU)). A String PSU needs a String strata column
// (the engine's type error otherwise); other PSU types:
// "psu column must be String or integer, got {:?}". A row missing either value gets NULL_CODE.
frame::Result<DesignCodes> design_pair_codes(const frame::Column& strata, const frame::Column& psu);

// Codes renumbered 0, 1, ... by first appearance within the subset; returns the count.
std::uint32_t reindex_within_subset(std::vector<std::uint32_t>& codes);

}  // namespace qel::estimation::taylor
