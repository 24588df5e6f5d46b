// The stratified drivers of simple random and PPS selection and the per-stratum PPS step.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <variant>

#include "sampling/pps_frame.hpp"
#include "sampling/selection.hpp"

namespace qel::sampling {

// The sample-size request: one size for the whole frame or for every stratum, or a size per
// stratum label (a label the map lacks has size 0; keys that are no label are ignored).
using SrsN = std::variant<std::uint64_t, std::map<std::int64_t, std::uint64_t>>;

// Stratum i (labels ascending) draws with seed + i * STRATUM_SEED_STEP, modulo 2^64.
inline constexpr std::uint64_t STRATUM_SEED_STEP = 0x9E3779B97F4A7C15ull;
// Fewer jobs than this run one after another on the calling thread.
inline constexpr std::size_t PARALLEL_MIN_STRATA = 4;

// Without strata one selection over the whole frame; with strata one per label whose size is
// not 0, concatenated in ascending label order. The first failed stratum in label order is the
// call's error.
Selected<SrsSelection> select_srs(std::span<const std::int64_t> frame, const SrsN& n,
                                  std::optional<std::span<const std::int64_t>> stratum, bool with_replacement,
                                  std::optional<std::uint64_t> seed);

Selected<PpsSelection> select_pps(std::span<const std::int64_t> frame, const SrsN& n, std::span<const double> mos,
                                  std::optional<std::span<const std::int64_t>> stratum, PpsMethod method,
                                  double certainty_threshold, std::optional<std::uint64_t> seed);

// One set of units: checks and normalises its sizes, then runs the method. Nothing is drawn
// for N = 0 or n = 0; every unit is taken when n >= N without replacement.
Selected<PpsSelection> pps_indexed(std::span<const std::int64_t> frame, Positions positions,
                                   std::span<const double> mos, std::uint64_t n, PpsMethod method,
                                   double certainty_threshold, std::optional<std::uint64_t> seed);

}  // namespace qel::sampling
