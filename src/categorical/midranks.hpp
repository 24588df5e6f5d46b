// Weighted mid-ranks of the rows of a value column, for the rank tests.
#pragma once

#include <span>
#include <vector>

namespace qel::categorical {

// Mid-ranks of the rows in row order. In ascending order of value (ties in row order), with s the
// running weight sum, a row's provisional mid-rank is s - w/2; the rows of equal value and non-zero
// weight share the plain mean of their provisional mid-ranks; a row of weight 0 belongs to no tie
// and keeps its provisional mid-rank.
std::vector<double> compute_midranks(std::span<const double> values, std::span<const double> weights);

// The same mid-ranks written to out[0 .. n), n = the shorter of values and weights (out at least
// that long).
void midranks_into(std::span<const double> values, std::span<const double> weights, std::span<double> out);

}  // namespace qel::categorical
