#include "estimation/taylor_api/prop.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <ranges>
#include <string_view>
#include <utility>

#include <tsl/robin_map.h>

#include "estimation/basics.hpp"
#include "estimation/null_code.hpp"
#include "estimation/strings.hpp"
#include "estimation/taylor/batch.hpp"
#include "estimation/taylor/degrees_of_freedom.hpp"
#include "estimation/taylor/design.hpp"
#include "estimation/taylor/point_estimates.hpp"
#include "estimation/taylor/psu_totals.hpp"
#include "estimation/taylor/scores.hpp"
#include "estimation/taylor/variance.hpp"
#include "estimation/taylor_api/multi.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::taylor_api {
namespace {

using frame::Column;
using frame::Error;
using frame::Float64View;
using frame::Result;

// The rows of a result frame, appended in row order.
struct Rows {
  std::vector<std::string> group, y, level;
  EstimateColumns est;

  void reserve(std::size_t r) {
    y.reserve(r);
    level.reserve(r);
    est.reserve(r);
  }
  void add(const std::string& name, const std::string& lvl, double e, double s, double v, std::uint32_t d,
           std::uint32_t count, double de) {
    y.push_back(name);
    level.push_back(lvl);
    est.add(e, s, v, d, count, de);
  }
  // Columns [group], y, level, est, se, var, df, n, deff.
  Result<frame::Frame> finish(const std::string* group_col) && {
    std::vector<Column> cols;
    if (group_col != nullptr) cols.push_back(frame::string_column(*group_col, group));
    cols.push_back(frame::string_column("y", y));
    cols.push_back(frame::string_column("level", level));
    std::move(est).append_to(cols);
    return frame::Frame::make(std::move(cols));
  }
};

// r estimates over n rows keep r score vectors of n values and an r x r covariance: sizes that
// cannot be held are refused before anything is allocated.
frame::Status check_covariance_size(std::size_t r, std::int64_t n) {
  constexpr std::size_t kMaxDoubles = std::numeric_limits<std::size_t>::max() / sizeof(double);
  std::size_t rr = 0, rn = 0;
  if (__builtin_mul_overflow(r, r, &rr) || __builtin_mul_overflow(r, static_cast<std::size_t>(n), &rn) ||
      rr > kMaxDoubles || rn > kMaxDoubles)
    return frame::fail(Error::compute("the covariance of " + std::to_string(r) + " estimates over " +
                                      std::to_string(n) + " rows is too large"));
  return {};
}

std::vector<double> flatten(const std::vector<std::vector<double>>& m) {
  std::vector<double> flat;
  flat.reserve(m.size() * m.size());
  for (const auto& row : m) flat.insert(flat.end(), row.begin(), row.end());
  return flat;
}

bool has_missing(const std::vector<std::uint32_t>& codes) {
  return std::find(codes.begin(), codes.end(), NULL_CODE) != codes.end();
}

// The levels of one category column with one indicator column per level, in level order.
struct Indicators {
  std::vector<std::string> levels;
  std::vector<Column> columns;
  std::vector<Float64View> views;
};

Result<Indicators> level_indicators(const CodedCategory& coded) {
  Indicators out;
  out.levels = coded.levels;
  if (out.levels.empty()) return out;
  const std::vector<std::uint32_t>& codes = coded.codes;
  const bool missing = has_missing(codes);
  const std::size_t k = out.levels.size();
  out.columns = parallel::ordered_map<Column>(
      k, [&](std::size_t l) { return level_indicator(codes, static_cast<std::uint32_t>(l), missing); });
  out.views.reserve(k);
  for (const Column& c : out.columns) {
    QEL_ASSIGN_OR_RETURN(Float64View v, c.f64());
    out.views.push_back(std::move(v));
  }
  return out;
}

// One level of one group: the domain mean of the level's indicator.
struct DomainLevel {
  double est = 0.0, se = 0.0, var = 0.0, deff = 0.0;
  std::vector<double> scores;
};

Result<DomainLevel> domain_level(const Float64View& indicator, const Float64View& w, const frame::BoolView& mask,
                                 const taylor::TaylorDesign& design, const taylor::SrsReference& ref) {
  DomainLevel d;
  QEL_ASSIGN_OR_RETURN(d.est, taylor::point_estimate_mean_domain(indicator, w, mask));
  d.scores = taylor::scores_mean_domain_arr(indicator, w, mask);
  d.var = taylor::taylor_variance_apply(d.scores, design);
  const double srs = taylor::srs_variance_mean_domain(indicator, w, mask, ref);
  d.se = linearization_se(d.var);
  d.deff = design_effect(d.var, srs);
  return d;
}

// The whole-sample estimate of every level, in level order. The levels are independent
// estimates (every one of them fails alike, on the weight sum), so they run side by side.
Result<std::vector<VariableEstimate>> whole_sample_levels(const std::vector<std::uint32_t>& codes, std::size_t k,
                                                          bool missing, const Float64View& w,
                                                          const taylor::TaylorDesign& d,
                                                          const taylor::SrsReference& ref, bool keep_scores) {
  return parallel::try_ordered_map<VariableEstimate, Error>(k, [&](std::size_t l) -> Result<VariableEstimate> {
    const Column ind = level_indicator(codes, static_cast<std::uint32_t>(l), missing);
    QEL_ASSIGN_OR_RETURN(const Float64View iv, ind.f64());
    return estimate_whole_sample(Estimator::Mean, iv, nullptr, w, d, ref, keep_scores);
  });
}

// The estimates of every level from the level codes, formed together (level_mean_batch) and
// their variances from the PSU score totals, when the weight is read in place and the design's
// variance goes by PSU totals alone; nullopt otherwise. `weights`, when given, are the batch
// weights of the codes. With `cov`, also the levels' design covariance, row-major.
struct LevelEstimates {
  std::vector<VariableEstimate> levels;
  std::vector<double> cov;
};

std::optional<Result<LevelEstimates>> batched_levels(const std::vector<std::uint32_t>& codes, std::size_t k,
                                                     const Float64View& w, const taylor::TaylorDesign& d,
                                                     const taylor::SrsReference& ref,
                                                     const taylor::BatchWeights* weights, bool cov) {
  const auto w_in = w.contiguous();
  if (k == 0 || k > taylor::kMaxBatchLevels || !w_in || w_in->size() != codes.size()) return std::nullopt;
  const auto layout = taylor::psu_totals_layout(d, codes.size(), true);
  if (!layout || layout->codes.size() != codes.size()) return std::nullopt;
  std::optional<taylor::BatchWeights> own;
  if (weights == nullptr) weights = &own.emplace(taylor::batch_weights(*w_in, codes));
  auto batch = taylor::level_mean_batch(codes, k, *w_in, *weights, ref, *layout);
  if (!batch) return Result<LevelEstimates>(frame::fail(std::move(batch).error()));
  LevelEstimates out;
  out.levels.resize(k);
  const std::span<const double> totals = batch->totals;
  for (std::size_t l = 0; l < k; ++l) {
    VariableEstimate& v = out.levels[l];
    v.est = batch->est[l];
    v.var = taylor::variance_from_psu_totals(d, *layout, totals.subspan(l * layout->size, layout->size));
    v.se = linearization_se(v.var);
    v.deff = design_effect(v.var, batch->srs[l]);
  }
  if (cov) out.cov = flatten(taylor::covariance_from_psu_totals(d, *layout, totals, k));
  return Result<LevelEstimates>(std::move(out));
}

// The domain estimates of every (group, level), item g * k + l, and their design covariance, from
// the level codes restricted to each group's rows (level_mean_batch in the domain), when the
// weight is read in place and the design's variance goes by PSU totals alone; nullopt otherwise.
std::optional<Result<LevelEstimates>> batched_groups(const std::vector<std::uint32_t>& codes, std::size_t k,
                                                     const std::vector<frame::BoolView>& masks, const Float64View& w,
                                                     const taylor::TaylorDesign& d,
                                                     const taylor::SrsReference& ref) {
  const auto w_in = w.contiguous();
  const std::size_t n = codes.size();
  if (k == 0 || k > taylor::kMaxBatchLevels || !w_in || w_in->size() != n) return std::nullopt;
  for (const frame::BoolView& m : masks)
    if (m.chunks().size() != 1 || static_cast<std::size_t>(m.length()) != n) return std::nullopt;
  const auto layout = taylor::psu_totals_layout(d, n, true);
  if (!layout || layout->codes.size() != n) return std::nullopt;
  const std::size_t g_count = masks.size();
  const std::size_t size = layout->size;
  LevelEstimates out;
  out.levels.resize(g_count * k);
  std::vector<double> totals(g_count * k * size);
  std::vector<std::optional<Error>> failed(g_count);
  // Groups side by side; a row outside the group (or with its by-value missing) is out of every
  // level of the group, as a missing category is.
  parallel::for_fixed_blocks(g_count, 1, [&](std::size_t g, std::size_t, std::size_t) {
    const frame::BoolChunk& mc = masks[g].chunks()[0];
    std::vector<std::uint32_t> in_group(n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto row = static_cast<std::int64_t>(i);
      in_group[i] = mc.validity.valid(row) && mc.value(row) ? codes[i] : NULL_CODE;
    }
    const taylor::BatchWeights weights = taylor::batch_weights(*w_in, in_group);
    auto batch = taylor::level_mean_batch(in_group, k, *w_in, weights, ref, *layout, true);
    if (!batch) {
      failed[g] = std::move(batch).error();
      return;
    }
    std::copy(batch->totals.begin(), batch->totals.end(), totals.begin() + static_cast<std::ptrdiff_t>(g * k * size));
    for (std::size_t l = 0; l < k; ++l) {
      VariableEstimate& v = out.levels[g * k + l];
      v.est = batch->est[l];
      v.var = taylor::variance_from_psu_totals(d, *layout, std::span<const double>(batch->totals).subspan(l * size, size));
      v.se = linearization_se(v.var);
      v.deff = design_effect(v.var, batch->srs[l]);
    }
  });
  for (auto& e : failed)
    if (e) return Result<LevelEstimates>(frame::fail(std::move(*e)));
  out.cov = flatten(taylor::covariance_from_psu_totals(d, *layout, totals, g_count * k));
  return Result<LevelEstimates>(std::move(out));
}

}  // namespace

Result<Column> category_as_text(const frame::Frame& frame, const std::string& name) {
  QEL_ASSIGN_OR_RETURN(const Column* col, frame.column(name));
  return frame::cast(*col, frame::DType::of(frame::TypeId::String));
}

namespace {

constexpr std::size_t kCodeBlock = std::size_t{1} << 15;

// Texts of up to 16 bytes are hashed and compared from two words read inside the text (its first
// and last 8 bytes, or 4, overlapping when the length is not twice the word), without a library
// call: with equal lengths, equal words mean equal texts. Longer texts go the usual way.
std::pair<std::uint64_t, std::uint64_t> text_words(std::string_view t) {
  const std::size_t n = t.size();
  const char* p = t.data();
  if (n >= 8) {
    std::uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
    return {a, b};
  }
  if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return {a, b};
  }
  std::uint64_t a = 0;
  for (std::size_t i = 0; i < n; ++i) a |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return {a, 0};
}

struct TextHash {
  std::size_t operator()(std::string_view t) const noexcept {
    if (t.size() > 16) return std::hash<std::string_view>{}(t);
    const auto [a, b] = text_words(t);
    // The 64-bit finaliser of MurmurHash3 over the words and the length.
    std::uint64_t h = a ^ (b * 0x9e3779b97f4a7c15ull) ^ (t.size() * 0xc2b2ae3d27d4eb4full);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
  }
};

struct TextEq {
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    if (a.size() != b.size()) return false;
    if (a.size() > 16) return a == b;
    return text_words(a) == text_words(b);
  }
};

using TextIndex = tsl::robin_map<std::string_view, std::uint32_t, TextHash, TextEq>;

// The distinct present texts in sorted byte order and, with `with_codes`, each row's position
// among them, in one parallel pass over the rows: every block of rows numbers the texts it meets
// in its own order of first appearance and codes its rows by those numbers; the blocks' texts are
// then merged and sorted, and the rows' numbers mapped to the sorted positions. The levels are a
// set, so the cut of the rows into blocks does not matter.
CodedCategory discover_levels(const frame::StringView& text, bool with_codes) {
  struct Block {
    const frame::StrChunk* chunk;
    std::size_t lo, hi, start;
    std::vector<std::string_view> texts;
    std::vector<std::uint32_t> rank;  // block number -> sorted position
  };
  std::vector<Block> blocks;
  std::size_t start = 0;
  for (const frame::StrChunk& c : text.chunks()) {
    const auto len = static_cast<std::size_t>(c.length);
    for (std::size_t lo = 0; lo < len; lo += kCodeBlock)
      blocks.push_back(Block{&c, lo, std::min(len, lo + kCodeBlock), start + lo, {}, {}});
    start += len;
  }
  CodedCategory out;
  if (with_codes) out.codes.resize(start);
  std::uint32_t* codes = out.codes.data();
  parallel::for_fixed_blocks(blocks.size(), 1, [&](std::size_t b, std::size_t, std::size_t) {
    Block& blk = blocks[b];
    const frame::StrChunk& c = *blk.chunk;
    TextIndex seen;
    const TextEq same;
    // Neighbouring rows often share a text (sorted or clustered data): compare first.
    std::string_view last;
    std::uint32_t last_code = NULL_CODE;
    for (std::size_t i = blk.lo; i < blk.hi; ++i) {
      const auto row = static_cast<std::int64_t>(i);
      std::uint32_t code = NULL_CODE;
      if (c.validity.valid(row)) {
        const std::string_view t = c.value(row);
        if (last_code == NULL_CODE || !same(t, last)) {
          const auto [it, added] = seen.try_emplace(t, static_cast<std::uint32_t>(blk.texts.size()));
          if (added) blk.texts.push_back(t);
          last_code = it->second;
          last = t;
        }
        code = last_code;
      }
      if (codes) codes[blk.start + (i - blk.lo)] = code;
    }
  });
  TextIndex index;
  std::vector<std::string_view> all;
  for (Block& blk : blocks) {
    blk.rank.resize(blk.texts.size());
    for (std::size_t j = 0; j < blk.texts.size(); ++j) {
      const auto [it, added] = index.try_emplace(blk.texts[j], static_cast<std::uint32_t>(all.size()));
      if (added) all.push_back(blk.texts[j]);
      blk.rank[j] = it->second;
    }
  }
  // string_view compares as unsigned bytes, the byte-wise order of the texts.
  std::vector<std::uint32_t> order(all.size());
  for (std::size_t j = 0; j < order.size(); ++j) order[j] = static_cast<std::uint32_t>(j);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return all[a] < all[b]; });
  std::vector<std::uint32_t> position(all.size());
  out.levels.reserve(all.size());
  for (std::size_t p = 0; p < order.size(); ++p) {
    position[order[p]] = static_cast<std::uint32_t>(p);
    out.levels.emplace_back(all[order[p]]);
  }
  if (!with_codes) return out;
  parallel::for_fixed_blocks(blocks.size(), 1, [&](std::size_t b, std::size_t, std::size_t) {
    Block& blk = blocks[b];
    for (auto& r : blk.rank) r = position[r];
    for (std::size_t i = blk.start; i < blk.start + (blk.hi - blk.lo); ++i)
      if (codes[i] != NULL_CODE) codes[i] = blk.rank[codes[i]];
  });
  return out;
}

}  // namespace

Result<std::vector<std::string>> category_levels(const Column& text) {
  QEL_ASSIGN_OR_RETURN(const frame::StringView view, text.str());
  return discover_levels(view, false).levels;
}

CodedCategory code_category(const frame::StringView& text) { return discover_levels(text, true); }

Column level_indicator(const std::vector<std::uint32_t>& codes, std::uint32_t level, bool has_missing) {
  if (!has_missing) {
    // Built from the codes in one pass, without zeroing the storage first.
    const auto values = codes | std::views::transform([level](std::uint32_t c) { return c == level ? 1.0 : 0.0; });
    return frame::f64_column("indicator", std::vector<double>(values.begin(), values.end()));
  }
  frame::Float64Builder b(codes.size());
  for (const std::uint32_t c : codes) {
    if (c == NULL_CODE)
      b.append_null();
    else
      b.append(c == level ? 1.0 : 0.0);
  }
  return std::move(b).finish("indicator");
}

Result<FrameWithCovariance> compute_prop_ungrouped(const frame::Frame& frame, const std::string& value_col,
                                             const DesignArgs& design, const taylor::SrsReference& ref,
                                             const std::optional<CalibSweep>& sweep) {
  QEL_ASSIGN_OR_RETURN(const DesignColumns dc, read_design_columns(frame, design));
  QEL_ASSIGN_OR_RETURN(const Column text, category_as_text(frame, value_col));
  QEL_ASSIGN_OR_RETURN(const frame::StringView view, text.str());
  const Float64View& w = *dc.weight;
  // The levels and the rows' level codes are found beside the design build; the levels'
  // failure comes first. Without a missing category the proportions' weight sums are those of
  // every row, formed meanwhile too.
  const auto w_in = w.contiguous();
  const bool every_row = w_in && text.null_count() == 0 && w.length() == text.length();
  CodedCategory coded;
  std::optional<Result<taylor::TaylorDesign>> built;
  std::optional<taylor::BatchWeights> weights;
  parallel::fork_join(
      [&] { coded = code_category(view); },
      [&] {
        parallel::fork_join([&] { built.emplace(build_design_from(dc, design)); },
                            [&] {
                              if (every_row) weights = taylor::batch_weights(*w_in, {});
                            });
      });
  if (!*built) return frame::fail(std::move(*built).error());
  const std::vector<std::string> levels = std::move(coded.levels);
  const std::vector<std::uint32_t> codes = std::move(coded.codes);
  const taylor::TaylorDesign d = std::move(**built).with_calib(sweep);
  QEL_ASSIGN_OR_RETURN(const std::uint32_t n, rows_as_u32(text.length()));
  const std::size_t k = levels.size();
  QEL_TRY(check_covariance_size(k, text.length()));

  std::uint32_t df = 0;
  std::optional<Result<LevelEstimates>> batched;
  parallel::fork_join([&] { df = taylor::degrees_of_freedom_from_design(w, d, nullptr); },
                      [&] { batched = batched_levels(codes, k, w, d, ref, weights ? &*weights : nullptr, true); });
  if (batched) {
    if (!*batched) return frame::fail(std::move(*batched).error());
    Rows rows;
    rows.reserve(k);
    for (std::size_t l = 0; l < k; ++l) {
      const VariableEstimate& e = (*batched)->levels[l];
      rows.add(value_col, levels[l], e.est, e.se, e.var, df, n, e.deff);
    }
    QEL_ASSIGN_OR_RETURN(frame::Frame out, std::move(rows).finish(nullptr));
    return FrameWithCovariance{std::move(out), std::move((*batched)->cov)};
  }

  // Otherwise every level's indicator and score vector, kept for the covariance.
  const bool missing = has_missing(codes);
  QEL_ASSIGN_OR_RETURN(std::vector<VariableEstimate> est, whole_sample_levels(codes, k, missing, w, d, ref, true));
  Rows rows;
  rows.reserve(k);
  std::vector<std::vector<double>> scores;
  scores.reserve(k);
  for (std::size_t l = 0; l < k; ++l) {
    rows.add(value_col, levels[l], est[l].est, est[l].se, est[l].var, df, n, est[l].deff);
    scores.push_back(std::move(est[l].scores));
  }
  est.clear();
  std::vector<double> cov = k == 0 ? std::vector<double>{} : flatten(taylor::taylor_covariance_apply(scores, d));
  scores.clear();
  QEL_ASSIGN_OR_RETURN(frame::Frame out, std::move(rows).finish(nullptr));
  return FrameWithCovariance{std::move(out), std::move(cov)};
}

Result<FrameWithCovariance> compute_prop_grouped(const frame::Frame& frame, const std::string& value_col,
                                           const DesignArgs& design, const std::string& by_col,
                                           const taylor::SrsReference& ref, const std::optional<CalibSweep>& sweep) {
  QEL_ASSIGN_OR_RETURN(const DesignColumns dc, read_design_columns(frame, design));
  QEL_ASSIGN_OR_RETURN(const Column text, category_as_text(frame, value_col));
  QEL_ASSIGN_OR_RETURN(const Column* by_column, frame.column(by_col));
  QEL_ASSIGN_OR_RETURN(const frame::StringView by, by_column->str());
  QEL_ASSIGN_OR_RETURN(const frame::StringView view, text.str());
  // The levels with their codes and the groups are found beside the design build; their
  // failures come first, in that order.
  CodedCategory coded;
  std::optional<Result<Column>> uniq_r;
  std::optional<Result<taylor::TaylorDesign>> built;
  parallel::fork_join(
      [&] {
        parallel::fork_join([&] { coded = code_category(view); },
                            [&] { uniq_r.emplace(frame::unique(*by_column)); });
      },
      [&] { built.emplace(build_design_from(dc, design)); });
  if (!*uniq_r) return frame::fail(std::move(*uniq_r).error());
  if (!*built) return frame::fail(std::move(*built).error());
  const std::vector<std::string>& levels = coded.levels;
  // Groups in order of first appearance of the present by-values.
  const Column uniq = std::move(**uniq_r);
  QEL_ASSIGN_OR_RETURN(const frame::StringView uniq_view, uniq.str());
  const std::vector<std::string> labels = collect_non_null_strings(uniq_view);
  const taylor::TaylorDesign d = std::move(**built).with_calib(sweep);
  const Float64View& w = *dc.weight;
  QEL_TRY(rows_as_u32(by.length()));
  const std::size_t g_count = labels.size();
  const std::size_t k = levels.size();
  std::size_t r = 0;
  if (__builtin_mul_overflow(g_count, k, &r))
    return frame::fail(Error::compute("too many groups and levels: " + std::to_string(g_count) + " x " +
                                      std::to_string(k)));
  QEL_TRY(check_covariance_size(r, by.length()));

  // Domain masks: true where the by-value equals the label, missing where it is missing.
  const std::vector<Column> masks =
      parallel::ordered_map<Column>(g_count, [&](std::size_t g) { return frame::equal_mask(by, labels[g]); });
  std::vector<frame::BoolView> mask_views;
  mask_views.reserve(g_count);
  for (const auto& m : masks) {
    QEL_ASSIGN_OR_RETURN(frame::BoolView v, m.boolean());
    mask_views.push_back(std::move(v));
  }

  // Degrees of freedom per group: the design's strata and PSU codes are those that coding the
  // strata and psu columns afresh gives, so they are counted on the design directly.
  const std::vector<std::uint32_t> dfs = parallel::ordered_map<std::uint32_t>(
      g_count, [&](std::size_t g) { return taylor::degrees_of_freedom_from_design(w, d, &mask_views[g]); });

  const std::vector<std::uint32_t> counts =
      parallel::ordered_map<std::uint32_t>(g_count, [&](std::size_t g) { return static_cast<std::uint32_t>(count_true(mask_views[g])); });
  // Item g * k + l is level l of group g: row order.
  if (auto batched = batched_groups(coded.codes, k, mask_views, w, d, ref)) {
    if (!*batched) return frame::fail(std::move(*batched).error());
    Rows rows;
    rows.reserve(r);
    rows.group.reserve(r);
    for (std::size_t g = 0; g < g_count; ++g)
      for (std::size_t l = 0; l < k; ++l) {
        const VariableEstimate& e = (*batched)->levels[g * k + l];
        rows.group.push_back(labels[g]);
        rows.add(value_col, levels[l], e.est, e.se, e.var, dfs[g], counts[g], e.deff);
      }
    QEL_ASSIGN_OR_RETURN(frame::Frame out, std::move(rows).finish(&by_col));
    return FrameWithCovariance{std::move(out), std::move((*batched)->cov)};
  }

  // Otherwise every level's indicator, and every item's score vector kept for the covariance.
  // Every level of a group fails alike (on the group's weight sum), so the levels run side by
  // side too.
  QEL_ASSIGN_OR_RETURN(const Indicators ind, level_indicators(coded));
  QEL_ASSIGN_OR_RETURN(std::vector<DomainLevel> est,
                       (parallel::try_ordered_map<DomainLevel, Error>(r, [&](std::size_t item) {
                         return domain_level(ind.views[item % k], w, mask_views[item / k], d, ref);
                       })));

  Rows rows;
  rows.reserve(r);
  rows.group.reserve(r);
  std::vector<std::vector<double>> scores;
  scores.reserve(r);
  for (std::size_t g = 0; g < g_count; ++g) {
    for (std::size_t l = 0; l < k; ++l) {
      DomainLevel& e = est[g * k + l];
      rows.group.push_back(labels[g]);
      rows.add(value_col, levels[l], e.est, e.se, e.var, dfs[g], counts[g], e.deff);
      scores.push_back(std::move(e.scores));
    }
  }
  est.clear();
  std::vector<double> cov = r == 0 ? std::vector<double>{} : flatten(taylor::taylor_covariance_apply(scores, d));
  scores.clear();
  QEL_ASSIGN_OR_RETURN(frame::Frame out, std::move(rows).finish(&by_col));
  return FrameWithCovariance{std::move(out), std::move(cov)};
}

Result<frame::Frame> compute_prop_multi(const frame::Frame& frame, const std::vector<std::string>& value_cols,
                                        const DesignArgs& design, const taylor::SrsReference& ref) {
  QEL_ASSIGN_OR_RETURN(const DesignColumns dc, read_design_columns(frame, design));
  const Float64View& w = *dc.weight;
  // The weight sums of a variable without a missing category are those of every row: formed
  // once, beside the design build.
  std::optional<Result<taylor::TaylorDesign>> built;
  std::optional<taylor::BatchWeights> every_row;
  parallel::fork_join([&] { built.emplace(build_design_from(dc, design)); },
                      [&] {
                        const auto w_in = w.contiguous();
                        if (w_in && !value_cols.empty()) every_row = taylor::batch_weights(*w_in, {});
                      });
  if (!*built) return frame::fail(std::move(*built).error());
  const taylor::TaylorDesign& d = **built;
  const std::uint32_t df = taylor::degrees_of_freedom_from_design(w, d, nullptr);
  std::vector<Column> texts;
  texts.reserve(value_cols.size());
  for (const std::string& name : value_cols) {
    QEL_ASSIGN_OR_RETURN(Column t, category_as_text(frame, name));
    QEL_TRY(t.str());
    texts.push_back(std::move(t));
  }
  QEL_ASSIGN_OR_RETURN(const std::uint32_t n, rows_as_u32(frame.height()));

  struct Variable {
    std::vector<std::string> levels;
    std::vector<VariableEstimate> estimates;
  };
  QEL_ASSIGN_OR_RETURN(
      std::vector<Variable> vars,
      (parallel::try_ordered_map<Variable, Error>(texts.size(), [&](std::size_t i) -> Result<Variable> {
        Variable v;
        QEL_ASSIGN_OR_RETURN(const frame::StringView view, texts[i].str());
        CodedCategory coded = code_category(view);
        v.levels = std::move(coded.levels);
        if (v.levels.empty()) return v;
        const std::vector<std::uint32_t>& codes = coded.codes;
        const bool full = texts[i].null_count() == 0 && texts[i].length() == w.length();
        if (auto batched = batched_levels(codes, v.levels.size(), w, d, ref,
                                          full && every_row ? &*every_row : nullptr, false)) {
          if (!*batched) return frame::fail(std::move(*batched).error());
          v.estimates = std::move((*batched)->levels);
          return v;
        }
        QEL_ASSIGN_OR_RETURN(v.estimates,
                             whole_sample_levels(codes, v.levels.size(), has_missing(codes), w, d, ref, false));
        return v;
      })));

  Rows rows;
  for (std::size_t i = 0; i < vars.size(); ++i)
    for (std::size_t l = 0; l < vars[i].levels.size(); ++l) {
      const VariableEstimate& e = vars[i].estimates[l];
      rows.add(value_cols[i], vars[i].levels[l], e.est, e.se, e.var, df, n, e.deff);
    }
  return std::move(rows).finish(nullptr);
}

}  // namespace qel::estimation::taylor_api
