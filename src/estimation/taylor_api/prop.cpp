#include "estimation/taylor_api/prop.hpp"

#include <algorithm>
#include <limits>
#include <ranges>
#include <string_view>
#include <utility>

#include <tsl/robin_map.h>

#include "estimation/null_code.hpp"
#include "estimation/taylor/design.hpp"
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
  std::vector<double> est, se, var, deff;
  std::vector<std::uint32_t> df, n;

  void reserve(std::size_t r) {
    y.reserve(r);
    level.reserve(r);
    est.reserve(r);
    se.reserve(r);
    var.reserve(r);
    deff.reserve(r);
    df.reserve(r);
    n.reserve(r);
  }
  void add(const std::string& name, const std::string& lvl, double e, double s, double v, std::uint32_t d,
           std::uint32_t count, double de) {
    y.push_back(name);
    level.push_back(lvl);
    est.push_back(e);
    se.push_back(s);
    var.push_back(v);
    df.push_back(d);
    n.push_back(count);
    deff.push_back(de);
  }
  // Columns [group], y, level, est, se, var, df, n, deff.
  Result<frame::Frame> finish(const std::string* group_col) && {
    std::vector<Column> cols;
    if (group_col != nullptr) cols.push_back(frame::string_column(*group_col, group));
    cols.push_back(frame::string_column("y", y));
    cols.push_back(frame::string_column("level", level));
    cols.push_back(frame::f64_column("est", std::move(est)));
    cols.push_back(frame::f64_column("se", std::move(se)));
    cols.push_back(frame::f64_column("var", std::move(var)));
    cols.push_back(frame::u32_column("df", std::move(df)));
    cols.push_back(frame::u32_column("n", std::move(n)));
    cols.push_back(frame::f64_column("deff", std::move(deff)));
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

// Number of true entries of a mask (missing entries do not count).
std::uint32_t count_true(const frame::BoolView& mask) {
  std::uint32_t n = 0;
  for (const auto& c : mask.chunks())
    for (std::int64_t i = 0; i < c.length; ++i) n += (c.validity.valid(i) && c.value(i)) ? 1 : 0;
  return n;
}

// The levels of one category column with one indicator column per level, in level order.
struct Indicators {
  std::vector<std::string> levels;
  std::vector<Column> columns;
  std::vector<Float64View> views;
};

Result<Indicators> level_indicators(const Column& text) {
  Indicators out;
  QEL_ASSIGN_OR_RETURN(out.levels, category_levels(text));
  if (out.levels.empty()) return out;
  QEL_ASSIGN_OR_RETURN(const frame::StringView view, text.str());
  const std::vector<std::uint32_t> codes = level_codes(view, out.levels);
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

}  // namespace

Result<Column> category_as_text(const frame::Frame& frame, const std::string& name) {
  QEL_ASSIGN_OR_RETURN(const Column* col, frame.column(name));
  return frame::cast(*col, frame::DType::of(frame::TypeId::String));
}

Result<std::vector<std::string>> category_levels(const Column& text) {
  QEL_ASSIGN_OR_RETURN(const Column uniq, frame::unique(text));
  QEL_ASSIGN_OR_RETURN(const frame::StringView view, uniq.str());
  std::vector<std::string> levels = collect_non_null_strings(view);
  // std::string compares as unsigned bytes, which is the byte-wise order of the texts.
  std::stable_sort(levels.begin(), levels.end());
  return levels;
}

std::vector<std::uint32_t> level_codes(const frame::StringView& text, const std::vector<std::string>& levels) {
  tsl::robin_map<std::string_view, std::uint32_t> index;
  index.reserve(levels.size());
  for (std::size_t l = 0; l < levels.size(); ++l) index.emplace(levels[l], static_cast<std::uint32_t>(l));
  std::vector<std::uint32_t> codes(static_cast<std::size_t>(text.length()), NULL_CODE);
  std::size_t start = 0;
  for (const frame::StrChunk& c : text.chunks()) {
    const std::size_t len = static_cast<std::size_t>(c.length);
    // Each row's code depends on its text alone: blocks of rows are coded independently.
    parallel::for_blocks(len, std::size_t{1} << 15, [&](std::size_t lo, std::size_t hi) {
      // Neighbouring rows often share a text (sorted or clustered data): compare first.
      std::string_view last;
      std::uint32_t last_code = NULL_CODE;
      for (std::size_t i = lo; i < hi; ++i) {
        const auto row = static_cast<std::int64_t>(i);
        if (!c.validity.valid(row)) continue;
        const std::string_view t = c.value(row);
        if (last_code == NULL_CODE || t != last) {
          const auto it = index.find(t);
          last_code = it == index.end() ? NULL_CODE : it->second;
          last = t;
        }
        codes[start + i] = last_code;
      }
    });
    start += len;
  }
  return codes;
}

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

Result<GroupedResult> compute_prop_ungrouped(const frame::Frame& frame, const std::string& value_col,
                                             const DesignArgs& design, const taylor::SrsReference& ref,
                                             const std::optional<CalibSweep>& sweep) {
  QEL_ASSIGN_OR_RETURN(const DesignColumns dc, read_design_columns(frame, design));
  QEL_ASSIGN_OR_RETURN(const Column text, category_as_text(frame, value_col));
  QEL_ASSIGN_OR_RETURN(const frame::StringView view, text.str());
  // The levels and the rows' level codes are found beside the design build; the levels'
  // failure comes first.
  std::optional<Result<std::vector<std::string>>> found;
  std::vector<std::uint32_t> codes;
  std::optional<Result<taylor::TaylorDesign>> built;
  parallel::fork_join(
      [&] {
        found.emplace(category_levels(text));
        if (*found && !(*found)->empty()) codes = level_codes(view, **found);
      },
      [&] { built.emplace(build_design_from(dc, design)); });
  if (!*found) return frame::fail(std::move(*found).error());
  if (!*built) return frame::fail(std::move(*built).error());
  const std::vector<std::string> levels = std::move(**found);
  const taylor::TaylorDesign d = std::move(**built).with_calib(sweep);
  const Float64View& w = *dc.weight;
  const std::uint32_t df = taylor::degrees_of_freedom_from_design(w, d, nullptr);
  QEL_ASSIGN_OR_RETURN(const std::uint32_t n, rows_as_u32(text.length()));
  const std::size_t k = levels.size();
  QEL_TRY(check_covariance_size(k, text.length()));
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
  return GroupedResult{std::move(out), std::move(cov)};
}

Result<GroupedResult> compute_prop_grouped(const frame::Frame& frame, const std::string& value_col,
                                           const DesignArgs& design, const std::string& by_col,
                                           const taylor::SrsReference& ref, const std::optional<CalibSweep>& sweep) {
  QEL_ASSIGN_OR_RETURN(const DesignColumns dc, read_design_columns(frame, design));
  QEL_ASSIGN_OR_RETURN(const Column text, category_as_text(frame, value_col));
  QEL_ASSIGN_OR_RETURN(const Column* by_column, frame.column(by_col));
  QEL_ASSIGN_OR_RETURN(const frame::StringView by, by_column->str());
  // The levels with their indicators and the groups are found beside the design build; their
  // failures come first, in that order.
  std::optional<Result<Indicators>> found;
  std::optional<Result<Column>> uniq_r;
  std::optional<Result<taylor::TaylorDesign>> built;
  parallel::fork_join(
      [&] {
        parallel::fork_join([&] { found.emplace(level_indicators(text)); },
                            [&] { uniq_r.emplace(frame::unique(*by_column)); });
      },
      [&] { built.emplace(build_design_from(dc, design)); });
  if (!*found) return frame::fail(std::move(*found).error());
  if (!*uniq_r) return frame::fail(std::move(*uniq_r).error());
  if (!*built) return frame::fail(std::move(*built).error());
  const Indicators ind = std::move(**found);
  // Groups in order of first appearance of the present by-values.
  const Column uniq = std::move(**uniq_r);
  QEL_ASSIGN_OR_RETURN(const frame::StringView uniq_view, uniq.str());
  const std::vector<std::string> labels = collect_non_null_strings(uniq_view);
  const taylor::TaylorDesign d = std::move(**built).with_calib(sweep);
  const Float64View& w = *dc.weight;
  QEL_TRY(rows_as_u32(by.length()));
  const std::size_t g_count = labels.size();
  const std::size_t k = ind.levels.size();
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
      parallel::ordered_map<std::uint32_t>(g_count, [&](std::size_t g) { return count_true(mask_views[g]); });
  // Item g * k + l is level l of group g: row order. Every level of a group fails alike (on the
  // group's weight sum), so the levels run side by side too.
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
      rows.add(value_col, ind.levels[l], e.est, e.se, e.var, dfs[g], counts[g], e.deff);
      scores.push_back(std::move(e.scores));
    }
  }
  est.clear();
  std::vector<double> cov = r == 0 ? std::vector<double>{} : flatten(taylor::taylor_covariance_apply(scores, d));
  scores.clear();
  QEL_ASSIGN_OR_RETURN(frame::Frame out, std::move(rows).finish(&by_col));
  return GroupedResult{std::move(out), std::move(cov)};
}

Result<frame::Frame> compute_prop_multi(const frame::Frame& frame, const std::vector<std::string>& value_cols,
                                        const DesignArgs& design, const taylor::SrsReference& ref) {
  QEL_ASSIGN_OR_RETURN(const DesignColumns dc, read_design_columns(frame, design));
  QEL_ASSIGN_OR_RETURN(const taylor::TaylorDesign d, build_design_from(dc, design));
  const Float64View& w = *dc.weight;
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
  QEL_ASSIGN_OR_RETURN(std::vector<Variable> vars,
                       (parallel::try_ordered_map<Variable, Error>(
                           texts.size(), [&](std::size_t i) -> Result<Variable> {
                             Variable v;
                             QEL_ASSIGN_OR_RETURN(v.levels, category_levels(texts[i]));
                             if (v.levels.empty()) return v;
                             QEL_ASSIGN_OR_RETURN(const frame::StringView view, texts[i].str());
                             const std::vector<std::uint32_t> codes = level_codes(view, v.levels);
                             QEL_ASSIGN_OR_RETURN(v.estimates, whole_sample_levels(codes, v.levels.size(),
                                                                                   has_missing(codes), w, d, ref,
                                                                                   false));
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
