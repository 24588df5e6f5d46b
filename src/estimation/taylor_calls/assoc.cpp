/*
 * Computes design-based association estimates for pairs of Float64 columns, pairing y_cols[p] with
 * x_cols[p], over the whole sample or within each group of a String by-column.
 * taylor_assoc_compute resolves the kind name and checks the pair lists. compute_assoc then reads
 * the design columns and builds the design in parallel with either the first pair's parts or the
 * coding of the groups. It fills one ItemResult per (group, pair), holding the estimate, variance,
 * design effect and row count. collect_group_pairs fixes the group-major order that indexes both
 * these results and the output rows.
 */
#include "estimation/taylor_calls/assoc.hpp"

#include <cstdint>

#include "estimation/association_groups.hpp"
#include "estimation/basics.hpp"
#include "estimation/taylor/degrees_of_freedom.hpp"
#include "estimation/taylor/design.hpp"
#include "estimation/taylor/grouped.hpp"
#include "estimation/taylor/groups.hpp"
#include "estimation/taylor/variance.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::taylor_calls {
namespace {

using association::AssocKind;

// Holds one output row's numbers before the frame is assembled. n is the row count of the row's
// group, or of the whole sample.
struct ItemResult {
  double est = 0.0, var = 0.0, deff = 0.0;
  std::uint32_t n = 0;
};

// The present values of a String by-column, coded by first appearance.
Result<taylor::GroupIndex> index_by_column(const frame::Frame& frame, const std::string& by_col) {
  // column_as_str is checked first, so a by-column that is not String fails there, before the
  // groups are indexed.
  QEL_TRY(column_as_str(frame, by_col));
  QEL_ASSIGN_OR_RETURN(const Column* by_column, frame.column(by_col));
  return taylor::index_groups(*by_column);
}

}  // namespace

// Lists the items group-major: 2 groups with 3 pairs give (0,0), (0,1), (0,2), (1,0), (1,1),
// (1,2), so item t is res[g * n_pairs + p]. Zero groups or zero pairs give an empty list. Dividing
// max_size by n_pairs catches a product too large for the vector without overflowing.
Result<std::vector<std::pair<std::size_t, std::size_t>>> collect_group_pairs(std::size_t n_groups,
                                                                             std::size_t n_pairs) {
  std::vector<std::pair<std::size_t, std::size_t>> items;
  if (n_groups == 0 || n_pairs == 0) return items;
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
  // This check is repeated here, so compute_assoc also rejects uneven lists when it is called
  // directly.
  if (y_cols.size() != x_cols.size())
    return frame::fail(Error::compute("pair columns must be equal length, got " + std::to_string(y_cols.size()) +
                                      " and " + std::to_string(x_cols.size())));
  // Design columns in the order weight, strata, psu, ssu, fpc, fpc_ssu; then the pairs.
  QEL_ASSIGN_OR_RETURN(const DesignColumns dc, read_design_columns(frame, design));
  const Float64View& w = *dc.weight;
  QEL_ASSIGN_OR_RETURN(const std::vector<Float64View> ys, collect_f64_columns(frame, y_cols));
  QEL_ASSIGN_OR_RETURN(const std::vector<Float64View> xs, collect_f64_columns(frame, x_cols));

  // The design is built beside the first pair's estimate (without groups) or beside the coding
  // of the groups; the design's error still comes first, then the by-column's.
  std::optional<Result<taylor::TaylorDesign>> built;
  std::optional<Result<association::AssocParts>> first;
  std::optional<Result<taylor::GroupIndex>> indexed;
  const auto build = [&] { built.emplace(build_design_from(dc, design)); };
  if (by_col) {
    parallel::fork_join(build, [&] { indexed.emplace(index_by_column(frame, *by_col)); });
  } else if (!ys.empty()) {
    parallel::fork_join(build, [&] { first.emplace(association::assoc_parts(kind, ys[0], xs[0], w, nullptr, ref)); });
  } else {
    build();
  }
  // The design's error is returned before the error from the first pair or from the group coding
  // is inspected.
  if (!*built) return frame::fail(std::move(*built).error());
  const taylor::TaylorDesign d = std::move(**built);

  // The row count comes from the first y column, or from the weight column when there are no
  // pairs.
  const std::int64_t height = ys.empty() ? w.length() : ys[0].length();
  // Rows beyond UInt32 fail here, which makes the later casts of row counts to UInt32 hold.
  QEL_TRY(rows_as_u32(height));

  const std::size_t n_pairs = ys.size();
  std::optional<taylor::GroupIndex> groups;
  std::vector<std::uint32_t> counts, dfs;
  std::vector<ItemResult> res;
  if (by_col) {
    if (!*indexed) return frame::fail(std::move(*indexed).error());
    groups.emplace(std::move(**indexed));
    const std::size_t n_groups = groups->size();
    // Called only for its overflow check: once it succeeds, n_groups * n_pairs is known to fit
    // when res is resized.
    QEL_TRY(collect_group_pairs(n_groups, n_pairs));
    res.resize(n_groups * n_pairs);
    // The rows and degrees of freedom of every group (over its rows with a positive weight) beside
    // the pairs, each pair's groups formed together: a group's domain estimate never fails.
    taylor::GroupCounts c;
    parallel::fork_join([&] { c = taylor::count_groups(w, d, *groups); },
                        [&] {
                          // The PSU layout is computed once and shared by every pair; a null
                          // layout is passed when none is returned.
                          const std::optional<taylor::PsuTotalsLayout> layout =
                              taylor::layout_for_rows(d, static_cast<std::size_t>(height));
                          for (std::size_t p = 0; p < n_pairs; ++p) {
                            const std::vector<association::GroupAssoc> by_group = association::assoc_by_group(
                                kind, ys[p], xs[p], w, groups->codes, groups->size(), d, layout ? &*layout : nullptr,
                                ref);
                            for (std::size_t g = 0; g < n_groups; ++g) {
                              // The index g * n_pairs + p matches the group-major order of
                              // collect_group_pairs.
                              ItemResult& r = res[g * n_pairs + p];
                              r.est = by_group[g].est;
                              r.var = by_group[g].var;
                              r.deff = design_effect(r.var, by_group[g].srs);
                            }
                          }
                        });
    // The rows of a group fit in UInt32: the frame's do.
    for (std::size_t g = 0; g < n_groups; ++g) {
      counts.push_back(static_cast<std::uint32_t>(c.rows[g]));
      // Every pair within a group receives that group's row count.
      for (std::size_t p = 0; p < n_pairs; ++p) res[g * n_pairs + p].n = counts[g];
    }
    // One df per group, read as dfs[g] when the output rows are built.
    dfs = std::move(c.df);
  } else {
    // The whole sample counts every row.
    counts.push_back(static_cast<std::uint32_t>(height));
    // A single df for the whole sample; the output rows read it as dfs[0].
    dfs.push_back(taylor::degrees_of_freedom_from_design(w, d, nullptr));
    QEL_ASSIGN_OR_RETURN(
        res, (parallel::try_ordered_map<ItemResult, Error>(n_pairs, [&](std::size_t p) -> Result<ItemResult> {
          // Pair 0 reuses the parts already computed beside the design build, consuming them once;
          // the other pairs compute theirs here. Results stay in pair order.
          QEL_ASSIGN_OR_RETURN(association::AssocParts parts,
                               p == 0 && first ? std::move(*first)
                                               : association::assoc_parts(kind, ys[p], xs[p], w, nullptr, ref));
          ItemResult r;
          r.est = parts.est;
          // The pair's linearized scores go through the design to give its variance, and the
          // design effect compares that variance with the reference.
          r.var = taylor::taylor_variance_apply(parts.scores, d);
          r.deff = design_effect(r.var, parts.srs);
          r.n = counts[0];
          return r;
        })));
  }
  // counts holds n_groups entries, or one for the whole sample, so g is always 0 without groups
  // and indexes dfs[0].
  QEL_ASSIGN_OR_RETURN(const auto items, collect_group_pairs(counts.size(), n_pairs));

  EstimateShape shape = linearization_shape(by_col ? &*by_col : nullptr, true);
  shape.kind = std::string(association::assoc_kind_name(kind));
  EstimateFrameBuilder out(std::move(shape), items.size());
  for (std::size_t t = 0; t < items.size(); ++t) {
    const auto [g, p] = items[t];
    // Without groups the group label is an empty view.
    out.add({.group = groups ? std::string_view(groups->labels[g]) : std::string_view(), .y = y_cols[p], .x = x_cols[p]},
            res[t].est, res[t].var, dfs[g], res[t].n, res[t].deff);
  }
  return std::move(out).finish();
}

Result<frame::Frame> taylor_assoc_compute(const frame::Frame& frame, const std::vector<std::string>& y_cols,
                                          const std::vector<std::string>& x_cols, std::string_view kind,
                                          const DesignArgs& design, const std::optional<std::string>& by_col,
                                          const taylor::SrsReference& ref) {
  // An unknown kind name fails before any column is read.
  QEL_ASSIGN_OR_RETURN(const AssocKind k, association::assoc_kind_from_name(kind));
  if (y_cols.size() != x_cols.size())
    return frame::fail(Error::compute("pair columns must be equal length, got " + std::to_string(y_cols.size()) +
                                      " and " + std::to_string(x_cols.size())));
  // With no pairs there would be no output rows, so an empty pair list is rejected before
  // compute_assoc runs.
  if (y_cols.empty()) return frame::fail(Error::compute("at least one column pair is required"));
  return compute_assoc(frame, y_cols, x_cols, k, design, by_col, ref);
}

}  // namespace qel::estimation::taylor_calls
