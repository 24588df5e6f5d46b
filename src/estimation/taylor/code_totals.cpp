/*
 * Sums per-row values into totals indexed by each row's code, such as its PSU, for one or many
 * value vectors. The fast path cuts the codes into runs of equal code in parallel blocks and sorts
 * them by code; each (vector, code) pair then sums its own runs. When runs are too short,
 * totals_by_code falls back to row-by-row passes. Both paths add each code's values in row order
 * from 0.0, so they give the same totals.
 */
#include "estimation/taylor/code_totals.hpp"

#include <algorithm>

#include "parallel/parallel.hpp"

namespace qel::estimation::taylor::detail {
namespace {

// Adds every row's value into its code's total, t[p] += v[i], in row order over the first `rows`
// rows. `open(p)` is asked where a run of rows with one present code p starts whether p takes
// part (it may grow t); a run's total is carried in a register meanwhile: the same additions in
// the same order as adding row by row into t[p].
template <class Open>
void add_by_code(const double* v, const std::uint32_t* codes, std::size_t rows, std::vector<double>& t,
                 Open&& open) {
  // open(p) is asked once per run, not once per code, so a code split into several runs is asked
  // again at each of them.
  std::size_t i = 0;
  while (i < rows) {
    const std::uint32_t p = codes[i];
    std::size_t j = i + 1;
    if (p != NULL_CODE && open(p)) {
      // Starting from t[p] continues the code's earlier runs, so the additions follow row order.
      double acc = t[p] + v[i];
      for (; j < rows && codes[j] == p; ++j) acc += v[j];
      t[p] = acc;
    } else {
      while (j < rows && codes[j] == p) ++j;
    }
    i = j;
  }
}

}  // namespace

// Gives nothing when some block holds more runs than its cap, that is, when runs are short on
// average.
std::optional<CodeRuns> code_runs(const std::uint32_t* codes, std::size_t rows, std::uint32_t limit) {
  struct Run {
    std::size_t lo, hi;
    std::uint32_t code;
  };
  // Runs never cross a kRunBlock boundary, so a run spanning two blocks is listed as two runs of
  // one code.
  const std::size_t nb = (rows + kRunBlock - 1) / kRunBlock;
  std::vector<std::vector<Run>> local(nb);
  std::vector<char> too_many(nb, 0);
  parallel::for_fixed_blocks(rows, kRunBlock, [&](std::size_t b, std::size_t lo, std::size_t hi) {
    auto& out = local[b];
    // A block may hold one run per 16 rows plus one: 64 rows allow 5 runs.
    const std::size_t cap = (hi - lo) / 16 + 1;
    for (std::size_t i = lo; i < hi;) {
      const std::uint32_t c = codes[i];
      std::size_t j = i + 1;
      while (j < hi && codes[j] == c) ++j;
      if (c != NULL_CODE && c < limit) {
        if (out.size() >= cap) {
          too_many[b] = 1;
          return;
        }
        out.push_back({i, j, c});
      }
      i = j;
    }
  });
  for (const char t : too_many)
    if (t) return std::nullopt;
  CodeRuns r;
  std::size_t total = 0;
  for (const auto& l : local)
    for (const Run& run : l) {
      // n_codes is the largest listed code plus 1; with no runs it is 0, first is {0} and runs is
      // empty.
      r.n_codes = std::max<std::size_t>(r.n_codes, std::size_t{run.code} + 1);
      ++total;
    }
  // Counting sort by code: runs of codes 2, 0, 2 give first = {0, 1, 1, 3}, so code 0 owns run 0,
  // code 1 none, and code 2 runs 1 and 2.
  r.first.assign(r.n_codes + 1, 0);
  for (const auto& l : local)
    for (const Run& run : l) ++r.first[run.code + 1];
  for (std::size_t c = 0; c < r.n_codes; ++c) r.first[c + 1] += r.first[c];
  r.runs.resize(total);
  // Blocks are visited in order, so each code's runs land in row order and its sum stays in row
  // order.
  std::vector<std::size_t> at(r.first.begin(), r.first.end() - 1);
  for (const auto& l : local)
    for (const Run& run : l) r.runs[at[run.code]++] = {run.lo, run.hi};
  return r;
}

namespace {

// A vector read in place, or scores handed out block by block (a block at a time into a small
// buffer): `sum(lo, hi, acc)` adds rows lo .. hi-1 to acc in row order.
struct SpanSource {
  const double* x;
  double sum(std::size_t lo, std::size_t hi, double acc) const {
    for (std::size_t i = lo; i < hi; ++i) acc += x[i];
    return acc;
  }
};

struct BlockSource {
  const ScoreBlocks* z;
  double sum(std::size_t lo, std::size_t hi, double acc) const {
    // fill is asked for at most kScoreSub rows at a time, the buffer's size.
    double buf[kScoreSub];
    for (std::size_t a = lo; a < hi; a += kScoreSub) {
      const std::size_t b = std::min(hi, a + kScoreSub);
      z->fill(a, b, buf);
      for (std::size_t k = 0; k < b - a; ++k) acc += buf[k];
    }
    return acc;
  }
};

template <class Source>
CodeTotals totals_from_runs(const CodeRuns& runs, const std::vector<Source>& v, std::optional<std::size_t> fixed) {
  const std::size_t k = v.size();
  const std::size_t nc = runs.n_codes;
  CodeTotals out;
  // With `fixed`, the table has that many codes; codes without runs keep total 0 and met 0.
  out.size = fixed ? *fixed : nc;
  out.t.assign(k * out.size, 0.0);
  out.met.assign(out.size, 0);
  for (std::size_t c = 0; c < nc; ++c) out.met[c] = runs.first[c + 1] > runs.first[c] ? 1 : 0;
  // One task per (vector, code) pair, each writing only its own cell.
  parallel::for_blocks(k * nc, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t q = begin; q < end; ++q) {
      const std::size_t j = q / nc, c = q % nc;
      double acc = 0.0;
      for (std::size_t r = runs.first[c]; r < runs.first[c + 1]; ++r)
        acc = v[j].sum(runs.runs[r].first, runs.runs[r].second, acc);
      out.t[j * out.size + c] = acc;
    }
  });
  return out;
}

}  // namespace

CodeTotals totals_by_code(const std::vector<std::span<const double>>& v, const std::uint32_t* codes,
                          std::size_t rows, std::uint32_t limit, std::optional<std::size_t> fixed) {
  const std::size_t k = v.size();
  CodeTotals out;
  if (const auto runs = code_runs(codes, rows, limit)) {
    std::vector<SpanSource> src;
    src.reserve(k);
    for (const auto& x : v) src.push_back({x.data()});
    return totals_from_runs(*runs, src, fixed);
  }
  // Row by row: the first vector's pass also finds the codes present; the others follow.
  if (k == 0) return out;
  // Without `fixed`, the table starts empty and grows as the first vector meets codes.
  std::vector<double> t0(fixed ? *fixed : 0, 0.0);
  out.met.assign(t0.size(), 0);
  out.size = t0.size();
  add_by_code(v[0].data(), codes, rows, t0, [&](std::uint32_t p) {
    if (p >= limit || (fixed && p >= *fixed)) return false;
    if (p >= t0.size()) {
      // Growth at least doubles: an empty table meeting code 5 grows to 6, then code 9 grows it to
      // 12, and it is later trimmed to 10.
      const std::size_t cap = std::max<std::size_t>(std::size_t{p} + 1, 2 * t0.size());
      t0.resize(cap, 0.0);
      out.met.resize(cap, 0);
    }
    out.met[p] = 1;
    out.size = std::max<std::size_t>(out.size, std::size_t{p} + 1);
    return true;
  });
  // The vectors share the codes, so the size found by the first pass fits every other vector.
  const std::size_t size = out.size;
  t0.resize(size);
  out.met.resize(size);
  out.t.assign(k * size, 0.0);
  std::copy(t0.begin(), t0.end(), out.t.begin());
  // One task per remaining vector, each into its own zeroed table, then copied to its row of
  // out.t.
  parallel::for_fixed_blocks(k - 1, 1, [&](std::size_t j1, std::size_t, std::size_t) {
    const std::size_t j = j1 + 1;
    std::vector<double> tj(size, 0.0);
    add_by_code(v[j].data(), codes, rows, tj, [limit, size](std::uint32_t p) { return p < limit && p < size; });
    std::copy(tj.begin(), tj.end(), out.t.begin() + static_cast<std::ptrdiff_t>(j * size));
  });
  return out;
}

std::optional<PsuStage> psu_stage_of(const TaylorDesign& d, std::size_t n) {
  if (!d.psu_codes || n == 0) return std::nullopt;
  // Unstratified designs need more than one PSU; the limit and the table size are both n_psu.
  if (!d.strata_codes) {
    if (d.n_psu <= 1) return std::nullopt;
    return PsuStage{d.n_psu, std::size_t{d.n_psu}};
  }
  // Stratified designs let every present code take part, and the table size follows the codes met.
  if (!d.stratum_psus || !d.stratum_n_psu || d.n_strata == 0) return std::nullopt;
  return PsuStage{NULL_CODE, std::nullopt};
}

std::optional<CodeTotals> block_totals_by_runs(const TaylorDesign& d, std::span<const ScoreBlocks> scores,
                                               const PsuStage& stage) {
  if (scores.empty()) return std::nullopt;
  const auto& pc = *d.psu_codes;
  // Only rows covered by both the first score source and the PSU codes are summed.
  const std::size_t rows = std::min(scores[0].n, pc.size());
  const auto runs = code_runs(pc.data(), rows, stage.limit);
  // Short runs make this give no totals rather than fall back to a row-by-row pass.
  if (!runs) return std::nullopt;
  std::vector<BlockSource> src;
  src.reserve(scores.size());
  for (const ScoreBlocks& z : scores) src.push_back({&z});
  return totals_from_runs(*runs, src, stage.fixed);
}

}  // namespace qel::estimation::taylor::detail
