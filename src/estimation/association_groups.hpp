// Covariances and correlations of every group of a coded by-column, formed together: the rows a
// pair counts are gathered once, group by group in row order, and the groups then run side by
// side, each over its own rows. Every sum is the sum in row order of the domain routines on the
// group's mask, so each group's numbers are bit for bit those of point_estimate_assoc,
// srs_variance_assoc_of and the design variance of scores_assoc_arr under that mask.
#pragma once

#include <cstdint>
#include <optional>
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

// Per group g: full[g] the estimate under the full-sample weights, reps[g][r] under replicate r.
struct GroupedReplicateAssoc {
  std::vector<double> full;
  std::vector<std::vector<double>> reps;
};

// One pair for every group of a coded column (`groups` empty: every row in group 0) under the
// full-sample weights and every replicate weight vector, as PairProducts::make(y, x, w, m_g)
// and PairProducts::estimate give it, m_g being the row multiplier (`multipliers`, 1.0 without)
// on the rows of g and 0.0 elsewhere. The rows of g are those whose code is g and whose y and x
// are present and multiplier is not 0.0 (a NaN counts); every other row takes no part in g's
// sums at all, so a row of another group, or left out, never reaches g through a non-finite
// weight or value. Each group is centred on its own full-sample weighted means, and every
// weight vector is then one pass over the rows into the sums of every group; the passes run
// side by side, each sum in row order. `weights` holds the full-sample weights (a missing one as
// 0.0); a replicate shorter than the rows is read to its end.
GroupedReplicateAssoc replicate_association_by_group(AssocKind kind, const frame::Float64View& y,
                                                     const frame::Float64View& x, std::span<const double> weights,
                                                     const std::vector<std::span<const double>>& replicates,
                                                     std::span<const std::uint32_t> groups, std::uint32_t n_groups,
                                                     std::optional<std::span<const double>> multipliers);

}  // namespace qel::estimation::association
