// Covariances and correlations of every group of a coded by-column, formed together: the rows a
// pair counts are gathered once, group by group in row order, and the groups then run side by
// side, each over its own rows. Every sum is the sum in row order of the domain routines on the
// group's mask, so each group's numbers are bit for bit those of point_estimate_assoc,
// srs_variance_assoc_of and the design variance of scores_assoc_arr under that mask.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "estimation/association.hpp"
#include "estimation/taylor/design.hpp"
#include "estimation/taylor/psu_totals.hpp"
#include "estimation/taylor/srs.hpp"
#include "frame/column.hpp"

namespace qel::estimation::association {

// One group's estimate, the design variance of its scores and the SRS variance of its design
// effect.
struct GroupAssoc {
  double est = 0.0;
  double var = 0.0;
  double srs = 0.0;
};

// The domain of group g is the rows whose code is g (NULL_CODE or a code not below n_groups: no
// group). `layout`, when given, is the design's PSU-totals layout for score vectors of exactly
// the rows of y: a group's variance then comes from its PSU totals (the design's strata and PSU
// lists whole); without it, from the group's score vector over every row. A group without weight,
// or with a constant column for the correlation, has a NaN estimate and zero scores.
std::vector<GroupAssoc> assoc_by_group(AssocKind kind, const frame::Float64View& y, const frame::Float64View& x,
                                       const frame::Float64View& w, std::span<const std::uint32_t> groups,
                                       std::uint32_t n_groups, const taylor::TaylorDesign& design,
                                       const taylor::PsuTotalsLayout* layout, const taylor::SrsReference& ref);

}  // namespace qel::estimation::association
