/*
 * Computes design-based covariance or correlation estimates for column pairs, either over the
 * whole sample or within each group of a by-column, and returns a frame with one row per (group,
 * pair). taylor_assoc_compute turns the kind name into an AssocKind and checks the pair lists.
 * compute_assoc then reads the design and value columns, builds the Taylor design, and derives
 * each group's domain mask, row count and degrees of freedom. Finally it maps every work item from
 * collect_group_pairs through association::assoc_parts and the design variance. Items are
 * group-major, so result t lines up with items[t], which recovers the label, the pair names and
 * the group's df.
 */
#include "estimation/taylor_api/assoc.hpp"

#include <cstdint>

#include "estimation/basics.hpp"
#include "estimation/strings.hpp"
#include "estimation/taylor/degrees_of_freedom.hpp"
#include "estimation/taylor/design.hpp"
#include "estimation/taylor/variance.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::taylor_api {
namespace {

using association::AssocKind;
using frame::Column;
using frame::Error;
using frame::Float64View;
using frame::Result;

// Holds one work item's result until the output columns are assembled. n is copied from the
// group's count; df is not stored here because it depends only on the group and is read from dfs
// later.
struct ItemResult {
  double est = 0.0, se = 0.0, var = 0.0, deff = 0.0;
  std::uint32_t n = 0;
};

}  // namespace

// Lists every (group, pair) index pair, group-major: 2 groups and 3 pairs give
// (0,0),(0,1),(0,2),(1,0),(1,1),(1,2). Zero groups or zero pairs give an empty list rather than an
// error.
Result<std::vector<std::pair<std::size_t, std::size_t>>> collect_group_pairs(std::size_t n_groups,
                                                                             std::size_t n_pairs) {
  std::vector<std::pair<std::size_t, std::size_t>> items;
  if (n_groups == 0 || n_pairs == 0) return items;
  // Compares against max_size by division, so the product passed to reserve cannot overflow
  // size_t.
  if (n_groups > items.max_size() / n_pairs)
    return frame::fail(Error::compute(std::to_string(n_groups) + " groups x " + std::to_string(n_pairs) +
                                      " pairs is too many work items"));
  items.reserve(n_groups * n_pairs);
  for (std::size_t g = 0; g < n_groups; ++g)
    for (std::size_t p = 0; p < n_pairs; ++p) items.emplace_back(g, p);
  return items;
}

Result<frame::Frame> compute_assoc(const frame::Frame& frame, const std::vector<std::string>& y_cols,
                                   const std::vector<std::string>& x_cols, AssocKind kind, const DesignArgs& design,
                                   const std::optional<std::string>& by_col, const taylor::SrsReference& ref) {
  // Repeated here because ys[p] and xs[p] are indexed together below, and compute_assoc may be
  // called directly.
  if (y_cols.size() != x_cols.size())
    return frame::fail(Error::compute("pair columns must be equal length, got " + std::to_string(y_cols.size()) +
                                      " and " + std::to_string(x_cols.size())));
  // Design columns in the order weight, strata, psu, ssu, fpc, fpc_ssu; then the pairs.
  QEL_ASSIGN_OR_RETURN(const DesignColumns dc, read_design_columns(frame, design));
  const Float64View& w = *dc.weight;
  QEL_ASSIGN_OR_RETURN(const std::vector<Float64View> ys, collect_f64_columns(frame, y_cols));
  QEL_ASSIGN_OR_RETURN(const std::vector<Float64View> xs, collect_f64_columns(frame, x_cols));

  // Without groups the first pair's estimate is computed beside the design build; the design's
  // error still comes first.
  std::optional<Result<taylor::TaylorDesign>> built;
  // Set only when there is no by-column and at least one pair. In that case item 0 is group 0,
  // pair 0, so the work map below consumes this value instead of recomputing it.
  std::optional<Result<association::AssocParts>> first;
  const auto build = [&] { built.emplace(build_design_from(dc, design)); };
  // With no pairs there is no first estimate to overlap with the design build.
  if (!by_col && !ys.empty()) {
    parallel::fork_join(build, [&] { first.emplace(association::assoc_parts(kind, ys[0], xs[0], w, nullptr, ref)); });
  } else {
    build();
  }
  // The design's error wins even if the overlapped assoc_parts also failed. That error surfaces
  // only when item 0 is evaluated.
  if (!*built) return frame::fail(std::move(*built).error());
  const taylor::TaylorDesign d = std::move(**built);

  // Uses the first y column's length, or the weight column's length when there are no pairs.
  // Counts and n are stored as UInt32, so larger heights are rejected here.
  const std::int64_t height = ys.empty() ? w.length() : ys[0].length();
  QEL_TRY(rows_as_u32(height));

  // Groups: the present by-values in order of first appearance, each with its domain mask
  // (true where the by-value equals the group's value, missing where the by-value is missing).
  std::vector<std::string> labels;
  std::vector<Column> masks;
  std::vector<frame::BoolView> mask_views;
  if (by_col) {
    QEL_ASSIGN_OR_RETURN(const frame::StringView by, column_as_str(frame, *by_col));
    QEL_ASSIGN_OR_RETURN(const Column* by_column, frame.column(*by_col));
    QEL_ASSIGN_OR_RETURN(const Column uniq, frame::unique(*by_column));
    QEL_ASSIGN_OR_RETURN(const frame::StringView uniq_view, uniq.str());
    // Null by-values are dropped from the labels, so rows with a missing by-value fall in no
    // group.
    labels = collect_non_null_strings(uniq_view);
    masks = parallel::ordered_map<Column>(labels.size(),
                                          [&](std::size_t g) { return frame::equal_mask(by, labels[g]); });
    mask_views.reserve(masks.size());
    for (const auto& m : masks) {
      QEL_ASSIGN_OR_RETURN(frame::BoolView v, m.boolean());
      mask_views.push_back(std::move(v));
    }
  }
  // Without a by-column there is one whole-sample group with index 0, and every mask pointer below
  // is null.
  const std::size_t n_groups = by_col ? labels.size() : 1;
  // n: the rows whose by-value equals the group's value; the whole sample counts every row.
  const std::vector<std::uint32_t> counts = parallel::ordered_map<std::uint32_t>(n_groups, [&](std::size_t g) {
    // A grouped n counts the true entries of the group's mask. The ungrouped n is the full height,
    // including rows with zero weight.
    return by_col ? static_cast<std::uint32_t>(count_true(mask_views[g])) : static_cast<std::uint32_t>(height);
  });

  // Degrees of freedom per group over its rows with a positive weight. The design's strata and
  // PSU codes are those that coding the strata and psu columns afresh gives.
  const std::vector<std::uint32_t> dfs = parallel::ordered_map<std::uint32_t>(n_groups, [&](std::size_t g) {
    // A null mask asks for the degrees of freedom of the whole sample.
    return taylor::degrees_of_freedom_from_design(w, d, by_col ? &mask_views[g] : nullptr);
  });

  // A by-column with no non-null values gives zero groups, an empty item list and a result frame
  // with zero rows.
  QEL_ASSIGN_OR_RETURN(const auto items, collect_group_pairs(n_groups, ys.size()));
  QEL_ASSIGN_OR_RETURN(
      const std::vector<ItemResult> res,
      (parallel::try_ordered_map<ItemResult, Error>(items.size(), [&](std::size_t t) -> Result<ItemResult> {
        const auto [g, p] = items[t];
        const frame::BoolView* mask = by_col ? &mask_views[g] : nullptr;
        // Only item 0 can take the precomputed parts, and only when they exist. They are moved
        // because this item is evaluated once.
        QEL_ASSIGN_OR_RETURN(association::AssocParts parts,
                             t == 0 && first ? std::move(*first)
                                             : association::assoc_parts(kind, ys[p], xs[p], w, mask, ref));
        ItemResult r;
        r.est = parts.est;
        // The design is applied to the item's scores. The se and deff both follow from this
        // variance, with deff compared against the SRS variance returned in parts.srs.
        r.var = taylor::taylor_variance_apply(parts.scores, d);
        r.se = linearization_se(r.var);
        r.deff = design_effect(r.var, parts.srs);
        r.n = counts[g];
        return r;
      })));

  const std::size_t rows = items.size();
  std::vector<std::string> y_names, x_names;
  y_names.reserve(rows);
  x_names.reserve(rows);
  EstimateColumns est;
  est.reserve(rows);
  for (std::size_t t = 0; t < rows; ++t) {
    const auto [g, p] = items[t];
    y_names.push_back(y_cols[p]);
    x_names.push_back(x_cols[p]);
    // dfs is indexed by group, because every pair in a group shares that group's degrees of
    // freedom.
    est.add(res[t].est, res[t].se, res[t].var, dfs[g], res[t].n, res[t].deff);
  }
  std::vector<Column> cols;
  if (by_col) {
    std::vector<std::string> group_of_row;
    group_of_row.reserve(rows);
    for (const auto& [g, p] : items) group_of_row.push_back(labels[g]);
    // The group column comes first and carries the by-column's own name.
    cols.push_back(frame::string_column(*by_col, group_of_row));
  }
  cols.push_back(frame::string_column("y", y_names));
  cols.push_back(frame::string_column("x", x_names));
  // The kind's name is repeated on every row, since one call uses a single kind.
  cols.push_back(frame::string_column_repeat("kind", association::assoc_kind_name(kind), rows));
  std::move(est).append_to(cols);
  return frame::Frame::make(std::move(cols));
}

Result<frame::Frame> taylor_assoc_compute(const frame::Frame& frame, const std::vector<std::string>& y_cols,
                                          const std::vector<std::string>& x_cols, std::string_view kind,
                                          const DesignArgs& design, const std::optional<std::string>& by_col,
                                          const taylor::SrsReference& ref) {
  // An unknown kind name fails here, before any column is read.
  QEL_ASSIGN_OR_RETURN(const AssocKind k, association::assoc_kind_from_name(kind));
  if (y_cols.size() != x_cols.size())
    return frame::fail(Error::compute("pair columns must be equal length, got " + std::to_string(y_cols.size()) +
                                      " and " + std::to_string(x_cols.size())));
  // Empty pair lists are rejected here, although compute_assoc alone would return an empty frame
  // for them.
  if (y_cols.empty()) return frame::fail(Error::compute("at least one column pair is required"));
  return compute_assoc(frame, y_cols, x_cols, k, design, by_col, ref);
}

}  // namespace qel::estimation::taylor_api
