// Totals of score vectors by PSU code, in row order, the rows of each code found as runs where
// the codes come sorted. Internal to the design variance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "estimation/taylor/design.hpp"
#include "estimation/taylor/scores.hpp"

namespace qel::estimation::taylor::detail {

// Rows per block of the parallel passes over the PSU codes.
inline constexpr std::size_t kRunBlock = std::size_t{1} << 16;
// Scores handed out block by block are taken this many rows at a time.
inline constexpr std::size_t kScoreSub = 512;

// Totals of k vectors by code: t[j * size + c] = Σ v_j over the rows with code c < `limit`, each a
// plain sum in row order; `size` is `fixed` when given, else the largest such code present + 1;
// met[c] says whether some row has code c. With codes in runs (sorted files) every (vector, code)
// total follows the code's runs and the totals are formed side by side; otherwise each vector is
// one pass over the rows (the vectors side by side).
struct CodeTotals {
  std::vector<double> t;
  std::size_t size = 0;
  std::vector<char> met;
};
CodeTotals totals_by_code(const std::vector<std::span<const double>>& v, const std::uint32_t* codes,
                          std::size_t rows, std::uint32_t limit, std::optional<std::size_t> fixed);

// Whether the first stage sums PSU totals, and over which codes: an unstratified design's codes
// below n_psu (totals sized n_psu), a stratified design's every code (sized by the largest
// present code + 1). nullopt when the stage is empty (no rows, at most one PSU, no strata) or
// does not go by PSU.
struct PsuStage {
  std::uint32_t limit;
  std::optional<std::size_t> fixed;
};
std::optional<PsuStage> psu_stage_of(const TaylorDesign& d, std::size_t n);

// The totals of k vectors of scores handed out block by block (all of one length), each row's
// score taken once, when the design's PSU codes come in runs; nullopt otherwise.
std::optional<CodeTotals> block_totals_by_runs(const TaylorDesign& d, std::span<const ScoreBlocks> scores,
                                               const PsuStage& stage);

// The rows of every code as runs of consecutive rows, in row order (a counting sort of the runs
// of equal codes); codes at or above `limit` and NULL_CODE are left out. nullopt when the codes do
// not come in runs (some fixed block of rows holds more runs than a sixteenth of its rows): the
// runs would then cost more than they save.
struct CodeRuns {
  std::size_t n_codes = 0;                                // the largest code present + 1
  std::vector<std::size_t> first;                         // code c: runs[first[c] .. first[c + 1])
  std::vector<std::pair<std::size_t, std::size_t>> runs;  // row ranges [lo, hi)
};

std::optional<CodeRuns> code_runs(const std::uint32_t* codes, std::size_t rows, std::uint32_t limit);

}  // namespace qel::estimation::taylor::detail
