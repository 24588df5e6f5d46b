#include "categorical/tabulation.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

#include <tsl/robin_map.h>

#include "estimation/estimate_frame.hpp"
#include "estimation/null_code.hpp"
#include "estimation/readers.hpp"
#include "estimation/taylor/batch.hpp"
#include "estimation/taylor/degrees_of_freedom.hpp"
#include "estimation/taylor/point_estimates.hpp"
#include "estimation/taylor/psu_totals.hpp"
#include "estimation/taylor/scores.hpp"
#include "estimation/taylor/srs.hpp"
#include "estimation/taylor/variance.hpp"
#include "estimation/taylor_calls/compute.hpp"
#include "estimation/taylor_calls/prop.hpp"
#include "parallel/memory.hpp"
#include "parallel/parallel.hpp"

namespace qel::categorical {

using estimation::linearization_se;
namespace {

namespace taylor = estimation::taylor;
using estimation::NULL_CODE;
using frame::Float64View;
using frame::Result;
using frame::Status;

constexpr std::size_t kBlock = std::size_t{1} << 16;

// ---- the numeric key of a level --------------------------------------------------------------

// Length of the Unicode White_Space character that starts (or, backwards, ends) `t`, 0 if none.
std::size_t space_at_front(std::string_view t) {
  if (t.empty()) return 0;
  const auto u = [&](std::size_t i) { return static_cast<unsigned char>(t[i]); };
  const unsigned char c = u(0);
  if ((c >= 0x09 && c <= 0x0d) || c == 0x20) return 1;
  if (c == 0xc2 && t.size() >= 2 && (u(1) == 0x85 || u(1) == 0xa0)) return 2;
  if (t.size() < 3) return 0;
  const unsigned b1 = u(1), b2 = u(2);
  if (c == 0xe1 && b1 == 0x9a && b2 == 0x80) return 3;  // U+1680
  if (c == 0xe2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8a) || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf))
    return 3;                                             // U+2000..200A, 2028, 2029, 202F
  if (c == 0xe2 && b1 == 0x81 && b2 == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  return 0;
}

std::size_t space_at_back(std::string_view t) {
  for (const std::size_t len : {std::size_t{1}, std::size_t{2}, std::size_t{3}})
    if (t.size() >= len && space_at_front(t.substr(t.size() - len)) == len) return len;
  return 0;
}

std::string_view trim_space(std::string_view t) {
  for (std::size_t s; (s = space_at_front(t)) > 0;) t.remove_prefix(s);
  for (std::size_t s; (s = space_at_back(t)) > 0;) t.remove_suffix(s);
  return t;
}

bool same_word(std::string_view t, std::string_view word) {
  if (t.size() != word.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// The value of a decimal number text, or none: [+-] then inf, infinity or nan (any case), or
// digits with at most one point (at least one digit) and an optional exponent.
std::optional<double> read_number(std::string_view t) {
  std::size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  const std::string_view body = t.substr(i);
  if (same_word(body, "inf") || same_word(body, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (same_word(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  std::size_t digits = 0, points = 0, j = i;
  for (; j < t.size() && ((t[j] >= '0' && t[j] <= '9') || t[j] == '.'); ++j) (t[j] == '.' ? points : digits) += 1;
  if (digits == 0 || points > 1) return std::nullopt;
  if (j < t.size() && (t[j] == 'e' || t[j] == 'E')) {
    std::size_t e = j + 1;
    if (e < t.size() && (t[e] == '+' || t[e] == '-')) ++e;
    const std::size_t e_digits = e;
    while (e < t.size() && t[e] >= '0' && t[e] <= '9') ++e;
    if (e == e_digits) return std::nullopt;
    j = e;
  }
  if (j != t.size()) return std::nullopt;
  // Correctly rounded by the C library; out of range gives +-inf or +-0, as the nearest double.
  const std::string text(t.substr(i));
  errno = 0;
  const double v = std::strtod(text.c_str(), nullptr);
  return negative ? -v : v;
}

// ---- level order -----------------------------------------------------------------------------

// The stable permutation that puts `texts` in level order.
std::vector<std::uint32_t> level_order(const std::vector<std::string>& texts) {
  struct Key {
    bool number;
    double value;
  };
  std::vector<Key> keys;
  keys.reserve(texts.size());
  for (const std::string& t : texts) {
    const std::optional<double> v = read_number(trim_space(t));
    keys.push_back(v ? Key{true, *v} : Key{false, 0.0});
  }
  std::vector<std::uint32_t> order(texts.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  // A total order: numbers before texts; numbers by value with NaN last (all NaNs equal, 0 and -0
  // equal); texts by their unsigned bytes (string_view compares them so).
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const Key& ka = keys[a];
    const Key& kb = keys[b];
    if (ka.number != kb.number) return ka.number;
    if (!ka.number) return std::string_view(texts[a]) < std::string_view(texts[b]);
    const bool na = std::isnan(ka.value), nb = std::isnan(kb.value);
    if (na || nb) return !na && nb;
    return ka.value < kb.value;
  });
  return order;
}

// Which of the codes 0 .. count-1 occur among `codes` (codes beyond ignored), for the rows where
// keep(i) holds, and in flag `count` whether NULL_CODE does: per block of rows side by side when
// the flags are few, merged.
template <class Keep>
std::vector<std::uint8_t> codes_present(std::span<const std::uint32_t> codes, std::size_t count, Keep&& keep) {
  const auto slot = [count](std::uint32_t c) -> std::size_t {
    return c == NULL_CODE ? count : c < count ? c : count + 1;
  };
  std::vector<std::uint8_t> seen(count + 1, 0);
  constexpr std::size_t kFewFlags = std::size_t{1} << 16;
  if (count > kFewFlags || codes.size() < 4 * kBlock) {
    for (std::size_t i = 0; i < codes.size(); ++i)
      if (slot(codes[i]) <= count && keep(i)) seen[slot(codes[i])] = 1;
    return seen;
  }
  const std::size_t blocks = (codes.size() + kBlock - 1) / kBlock;
  std::vector<std::vector<std::uint8_t>> local(blocks);
  parallel::for_fixed_blocks(codes.size(), kBlock, [&](std::size_t b, std::size_t lo, std::size_t hi) {
    std::vector<std::uint8_t>& mine = local[b];
    mine.assign(count + 1, 0);
    for (std::size_t i = lo; i < hi; ++i)
      if (slot(codes[i]) <= count && keep(i)) mine[slot(codes[i])] = 1;
  });
  for (const auto& mine : local)
    for (std::size_t c = 0; c <= count; ++c) seen[c] |= mine[c];
  return seen;
}

// The levels that some coded row uses, in level order, and the rows renumbered to them.
CodedLevels keep_used_sorted(std::vector<std::string> texts, std::vector<std::uint32_t> codes) {
  const std::vector<std::uint8_t> used = codes_present(codes, texts.size(), [](std::size_t) { return true; });
  std::vector<std::string> kept;
  std::vector<std::uint32_t> origin;
  for (std::size_t l = 0; l < texts.size(); ++l)
    if (used[l]) {
      origin.push_back(static_cast<std::uint32_t>(l));
      kept.push_back(std::move(texts[l]));
    }
  const std::vector<std::uint32_t> order = level_order(kept);
  CodedLevels out;
  out.levels.reserve(kept.size());
  std::vector<std::uint32_t> position(texts.size(), NULL_CODE);
  for (std::size_t p = 0; p < order.size(); ++p) {
    position[origin[order[p]]] = static_cast<std::uint32_t>(p);
    out.levels.push_back(std::move(kept[order[p]]));
  }
  parallel::for_fixed_blocks(codes.size(), kBlock, [&](std::size_t, std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i)
      if (codes[i] != NULL_CODE) codes[i] = position[codes[i]];
  });
  out.codes = std::move(codes);
  return out;
}

constexpr std::string_view kCellSep = "__by__";

// The scores of level l's total, w_i [code_i = l], 0 where the code is NULL_CODE.
std::vector<double> level_scores_total(std::span<const std::uint32_t> codes, std::uint32_t l, std::span<const double> w) {
  std::vector<double> z(codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i) z[i] = codes[i] == NULL_CODE ? 0.0 : w[i] * (codes[i] == l ? 1.0 : 0.0);
  return z;
}

std::vector<std::uint32_t> as_vector(std::span<const std::uint32_t> codes) {
  return std::vector<std::uint32_t>(codes.begin(), codes.end());
}

// The layout of the PSU totals of the batch: where the weights are one chunk of the codes' length
// and the design's variance goes by PSU totals alone.
std::optional<taylor::PsuTotalsLayout> batch_layout(const CellProportions& p, std::span<const std::uint32_t> codes,
                                                    const taylor::TaylorDesign& d) {
  if (!p.weights || p.est.empty()) return std::nullopt;
  auto layout = taylor::psu_totals_layout(d, codes.size(), true);
  if (!layout || layout->codes.size() != codes.size()) return std::nullopt;
  return layout;
}

// Levels per block of score totals whose levels are not all chosen: about 2^21 totals, at least
// 64 levels (a block's levels go side by side).
std::size_t totals_block(std::size_t size) { return std::max<std::size_t>(64, (std::size_t{1} << 21) / std::max<std::size_t>(size, 1)); }

// Every level's variance and design effect from the PSU score totals, formed a block of levels
// at a time beside the SRS variances, and the covariance of the chosen levels from theirs.
void estimates_from_totals(const CellProportions& p, std::span<const std::uint32_t> codes, std::span<const double> w,
                           const taylor::TaylorDesign& d, const taylor::PsuTotalsLayout& layout,
                           std::span<const std::uint32_t> chosen, std::vector<double>& var, LevelEstimates& out) {
  const std::size_t k = p.est.size(), size = layout.size;
  std::vector<std::size_t> slot(k, chosen.size());
  for (std::size_t a = 0; a < chosen.size(); ++a) slot[chosen[a]] = a;
  std::vector<double> kept(chosen.size() * size);
  std::vector<double> srs;
  var.assign(k, 0.0);
  parallel::fork_join([&] { srs = taylor::level_srs(codes, w, *p.weights, p.means, taylor::SrsWithoutReplacement{}); },
                      [&] {
                        const std::size_t block = totals_block(size);
                        for (std::size_t lo = 0; lo < k; lo += block) {
                          const std::size_t hi = std::min(k, lo + block);
                          const std::vector<double> t =
                              taylor::level_score_totals(codes, w, *p.weights, p.means, lo, hi, layout);
                          const std::span<const double> ts = t;
                          for (std::size_t l = lo; l < hi; ++l) {
                            const auto mine = ts.subspan((l - lo) * size, size);
                            var[l] = taylor::variance_from_psu_totals(d, layout, mine);
                            if (slot[l] < chosen.size()) std::copy(mine.begin(), mine.end(), kept.begin() + slot[l] * size);
                          }
                        }
                      });
  for (std::size_t l = 0; l < k; ++l) out.deff.push_back(estimation::taylor_calls::design_effect(var[l], srs[l]));
  out.cov = taylor::covariance_from_psu_totals(d, layout, kept, chosen.size());
}

constexpr std::size_t kHeldScores = std::size_t{1} << 24;

// The same through every level's indicator and score vector, formed again for the covariance of
// the chosen levels, which takes them one at a time.
Status estimates_from_scores(const CellProportions& p, std::span<const std::uint32_t> codes, const Float64View& w,
                             const taylor::TaylorDesign& d, std::span<const std::uint32_t> chosen,
                             std::vector<double>& var, LevelEstimates& out) {
  const std::size_t k = p.est.size();
  const std::vector<std::uint32_t> owned = as_vector(codes);
  const bool missing = std::find(owned.begin(), owned.end(), NULL_CODE) != owned.end();
  const auto scores = [&](std::size_t l) -> Result<std::pair<frame::Column, std::vector<double>>> {
    frame::Column ind = estimation::taylor_calls::level_indicator(owned, static_cast<std::uint32_t>(l), missing);
    QEL_ASSIGN_OR_RETURN(const Float64View iv, ind.f64());
    QEL_ASSIGN_OR_RETURN(std::vector<double> z, taylor::scores_mean_arr(iv, w));
    return std::pair<frame::Column, std::vector<double>>(std::move(ind), std::move(z));
  };
  struct Level {
    double var, srs;
  };
  QEL_ASSIGN_OR_RETURN(std::vector<Level> per,
                       (parallel::try_ordered_map<Level, frame::Error>(k, [&](std::size_t l) -> Result<Level> {
                         QEL_ASSIGN_OR_RETURN(const auto level, scores(l));
                         QEL_ASSIGN_OR_RETURN(const Float64View iv, level.first.f64());
                         return Level{taylor::taylor_variance_apply(level.second, d),
                                      taylor::srs_variance_mean(iv, w, taylor::SrsWithoutReplacement{})};
                       })));
  var.resize(k);
  for (std::size_t l = 0; l < k; ++l) {
    var[l] = per[l].var;
    out.deff.push_back(estimation::taylor_calls::design_effect(per[l].var, per[l].srs));
  }
  if (chosen.empty()) return {};
  // With rows as the units of the first stage the scores are the units' totals. Beyond
  // kHeldScores values in all they are formed where the stage reads them, from the proportions
  // and the batch's weight sum, and never held; below, held, since reading them is faster.
  const std::size_t rows = std::min(static_cast<std::size_t>(w.length()), codes.size());
  if (const auto w_in = w.contiguous(); p.weights && w_in && chosen.size() * rows > kHeldScores) {
    std::vector<double> est(chosen.size());
    for (std::size_t a = 0; a < chosen.size(); ++a) est[a] = p.est[chosen[a]];
    if (auto cov = taylor::level_score_covariance(codes, *w_in, p.weights->den, chosen, est, d)) {
      out.cov = std::move(*cov);
      return {};
    }
  }
  // The score vectors' length: the indicator's and the weights' (rows_of).
  const std::size_t n = std::min(static_cast<std::size_t>(w.length()), codes.size());
  QEL_ASSIGN_OR_RETURN(
      out.cov, taylor::taylor_covariance_formed(chosen.size(), n,
                                                [&](std::size_t a, std::span<double> z) -> Status {
                                                  QEL_ASSIGN_OR_RETURN(const auto level, scores(chosen[a]));
                                                  if (level.second.size() != z.size())
                                                    return frame::fail(frame::Error::compute(
                                                        "a score vector of " + std::to_string(level.second.size()) +
                                                        " rows where " + std::to_string(z.size()) + " were formed"));
                                                  std::copy(level.second.begin(), level.second.end(), z.begin());
                                                  return {};
                                                },
                                                d));
  return {};
}

}  // namespace

bool in_domain(const DomainFlags* mask, std::size_t row) { return mask == nullptr || (*mask)[row] != 0; }

void sort_levels(std::vector<std::string>& levels) {
  const std::vector<std::uint32_t> order = level_order(levels);
  std::vector<std::string> sorted;
  sorted.reserve(levels.size());
  for (const std::uint32_t i : order) sorted.push_back(std::move(levels[i]));
  levels = std::move(sorted);
}

CodedLevels code_domain_levels(const frame::StringView& text, const DomainFlags* mask) {
  estimation::taylor_calls::CodedCategory all = estimation::taylor_calls::code_category(text);
  if (mask != nullptr) {
    std::vector<std::uint32_t>& codes = all.codes;
    parallel::for_fixed_blocks(codes.size(), kBlock, [&](std::size_t, std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i)
        if (!(*mask)[i]) codes[i] = NULL_CODE;
    });
  }
  return keep_used_sorted(std::move(all.levels), std::move(all.codes));
}

std::vector<std::string> domain_levels(const frame::StringView& text, const DomainFlags* mask) {
  return code_domain_levels(text, mask).levels;
}

CodedLevels code_cells(const CodedLevels& rows, const CodedLevels& cols) {
  const std::size_t n = std::min(rows.codes.size(), cols.codes.size());
  const std::uint64_t nc = cols.levels.size();
  const std::uint64_t pairs = rows.levels.size() * nc;
  // Cells numbered in order of first appearance of their (row, column) pair; pairs with the same
  // label share a cell. The pair -> cell table is dense unless the product of the level counts is
  // large.
  std::vector<std::string> labels;
  tsl::robin_map<std::string, std::uint32_t> label_cell;
  const auto new_cell = [&](std::uint32_t r, std::uint32_t c) {
    std::string label = rows.levels[r];
    label.append(kCellSep).append(cols.levels[c]);
    const auto [at, added] = label_cell.try_emplace(label, static_cast<std::uint32_t>(labels.size()));
    if (added) labels.push_back(std::move(label));
    return at->second;
  };
  constexpr std::uint64_t kFewPairs = std::uint64_t{1} << 16, kDense = std::uint64_t{1} << 22;
  // Every row's code is written when the pairs are few; the other ways start from NULL_CODE.
  std::vector<std::uint32_t> codes = parallel::prefaulted_vector<std::uint32_t>(n);
  if (pairs > kFewPairs) std::fill(codes.begin(), codes.end(), NULL_CODE);
  if (pairs <= kFewPairs) {
    // Side by side: each row's pair, the pairs that occur, then each row's cell. Cells are then
    // numbered in pair order, which the sort below makes irrelevant.
    parallel::for_fixed_blocks(n, kBlock, [&](std::size_t, std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        const std::uint32_t r = rows.codes[i], c = cols.codes[i];
        codes[i] = r == NULL_CODE || c == NULL_CODE ? NULL_CODE : static_cast<std::uint32_t>(r * nc + c);
      }
    });
    const std::vector<std::uint8_t> present = codes_present(codes, pairs, [](std::size_t) { return true; });
    std::vector<std::uint32_t> cell(pairs, NULL_CODE);
    for (std::uint64_t pr = 0; pr < pairs; ++pr)
      if (present[pr]) cell[pr] = new_cell(static_cast<std::uint32_t>(pr / nc), static_cast<std::uint32_t>(pr % nc));
    parallel::for_fixed_blocks(n, kBlock, [&](std::size_t, std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i)
        if (codes[i] != NULL_CODE) codes[i] = cell[codes[i]];
    });
  } else if (pairs <= kDense) {
    std::vector<std::uint32_t> cell(pairs, NULL_CODE);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t r = rows.codes[i], c = cols.codes[i];
      if (r == NULL_CODE || c == NULL_CODE) continue;
      std::uint32_t& slot = cell[r * nc + c];
      if (slot == NULL_CODE) slot = new_cell(r, c);
      codes[i] = slot;
    }
  } else {
    tsl::robin_map<std::uint64_t, std::uint32_t> cell;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t r = rows.codes[i], c = cols.codes[i];
      if (r == NULL_CODE || c == NULL_CODE) continue;
      auto it = cell.find(r * nc + c);
      if (it == cell.end()) it = cell.emplace(r * nc + c, new_cell(r, c)).first;
      codes[i] = it->second;
    }
  }
  return keep_used_sorted(std::move(labels), std::move(codes));
}

Result<CellProportions> cell_proportions(std::size_t k, std::span<const std::uint32_t> codes, const Float64View& w,
                                         const taylor::TaylorDesign& design) {
  CellProportions out;
  if (k == 0) return out;
  const auto w_in = w.contiguous();
  if (w_in && w_in->size() == codes.size()) {
    out.weights = taylor::batch_weights(*w_in, codes);
    QEL_ASSIGN_OR_RETURN(out.means, taylor::level_means(codes, k, *w_in, *out.weights));
    out.est = out.means.est;
    return out;
  }
  // Weights in chunks or with missing values: every level's indicator.
  const std::vector<std::uint32_t> owned = as_vector(codes);
  const bool missing = std::find(owned.begin(), owned.end(), NULL_CODE) != owned.end();
  QEL_ASSIGN_OR_RETURN(out.est, (parallel::try_ordered_map<double, frame::Error>(k, [&](std::size_t l) -> Result<double> {
                         const frame::Column ind =
                             estimation::taylor_calls::level_indicator(owned, static_cast<std::uint32_t>(l), missing);
                         QEL_ASSIGN_OR_RETURN(const Float64View iv, ind.f64());
                         return taylor::point_estimate_mean(iv, w);
                       })));
  return out;
}

Result<LevelEstimates> cell_estimates(const CellProportions& proportions, const std::vector<std::string>& levels,
                                      std::span<const std::uint32_t> codes, const Float64View& w,
                                      const taylor::TaylorDesign& design, std::span<const std::uint32_t> chosen) {
  const std::size_t k = proportions.est.size();
  const std::uint32_t df = taylor::degrees_of_freedom_from_design(w, design, nullptr);
  LevelEstimates out;
  std::vector<double> var;
  if (k > 0) {
    if (const auto layout = batch_layout(proportions, codes, design))
      estimates_from_totals(proportions, codes, *w.contiguous(), design, *layout, chosen, var, out);
    else
      QEL_TRY(estimates_from_scores(proportions, codes, w, design, chosen, var, out));
    for (std::size_t a = 0; a < chosen.size(); ++a) out.cov[a][a] = var[chosen[a]];
  }
  out.est = proportions.est;
  out.levels = levels;
  out.df = df;
  out.se.reserve(k);
  for (std::size_t l = 0; l < k; ++l) out.se.push_back(linearization_se(var[l]));
  return out;
}

Result<LevelEstimates> estimate_proportions(const std::vector<std::string>& levels,
                                            std::span<const std::uint32_t> codes, const Float64View& w,
                                            const taylor::TaylorDesign& design) {
  QEL_ASSIGN_OR_RETURN(const CellProportions p, cell_proportions(levels.size(), codes, w, design));
  std::vector<std::uint32_t> every(levels.size());
  for (std::size_t l = 0; l < every.size(); ++l) every[l] = static_cast<std::uint32_t>(l);
  return cell_estimates(p, levels, codes, w, design, every);
}

std::pair<std::vector<double>, std::vector<double>> estimate_totals(std::size_t k,
                                                                    std::span<const std::uint32_t> codes,
                                                                    const Float64View& w,
                                                                    const taylor::TaylorDesign& design) {
  const std::vector<double> wv = estimation::collect_f64_or_zero(w);
  struct Total {
    double total, se;
  };
  const std::vector<Total> per = parallel::ordered_map<Total>(k, [&](std::size_t l) {
    const std::vector<double> z = level_scores_total(codes, static_cast<std::uint32_t>(l), wv);
    double total = 0.0;
    for (std::size_t i = 0; i < z.size(); ++i)
      if (codes[i] == l) total += z[i];
    return Total{total, linearization_se(taylor::taylor_variance_apply(z, design))};
  });
  std::pair<std::vector<double>, std::vector<double>> out;
  for (const Total& t : per) {
    out.first.push_back(t.total);
    out.second.push_back(t.se);
  }
  return out;
}

std::pair<std::uint64_t, std::uint64_t> count_strata_psus(const taylor::TaylorDesign& design, std::uint64_t n_rows,
                                                          const DomainFlags* mask) {
  const auto in = [mask](std::size_t i) { return in_domain(mask, i); };
  // The distinct codes (all below `count`) among the domain rows, and whether a domain row has none.
  const auto distinct = [&](const std::vector<std::uint32_t>& codes, std::size_t count, bool& missing) {
    const std::vector<std::uint8_t> seen = codes_present(codes, count, in);
    missing = seen[count] != 0;
    return static_cast<std::uint64_t>(std::count(seen.begin(), seen.end() - 1, std::uint8_t{1}));
  };
  std::uint64_t n_strata = 1, n_psu = n_rows;
  bool missing = false;
  if (design.strata_codes) n_strata = distinct(*design.strata_codes, design.n_strata, missing) + (missing ? 1 : 0);
  if (design.psu_codes) {
    // (stratum, PSU) pairs count where both are present; a lone PSU column counts its missing value.
    const std::size_t count = design.strata_codes ? (design.psu_stratum ? design.psu_stratum->size() : 0) : design.n_psu;
    n_psu = distinct(*design.psu_codes, count, missing);
    if (!design.strata_codes && missing) ++n_psu;
  }
  return {n_strata, n_psu};
}

}  // namespace qel::categorical
