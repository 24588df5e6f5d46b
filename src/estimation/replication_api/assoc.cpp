/*
 * Computes replicate-weight association estimates for pairs of y and x columns, optionally within
 * groups of a String column and a domain mask. It reads the full weights, the pair columns and the
 * replicate weights (borrowed when possible, otherwise copied), then for each group builds row
 * multipliers, narrows them per pair to rows where both members are present, and forms
 * PairProducts. From these come the full-sample estimate and one estimate per replicate, whose
 * spread gives the variance. Results are stored group-major and become one output row per group
 * and pair.
 */
#include "estimation/replication_api/assoc.hpp"

#include <cstdint>
#include <limits>
#include <span>

#include "estimation/basics.hpp"
#include "estimation/readers.hpp"
#include "estimation/replication/replication.hpp"
#include "frame/column.hpp"

namespace qel::estimation::replication_api {
namespace {

using association::AssocKind;
using association::PairProducts;
using frame::Column;
using frame::Error;
using frame::Float64View;
using frame::Result;

// The replicate weights as R slices: the columns' own buffers when they allow it, else copies
// with a missing weight as 0.0 (kept alive in `copies`).
Result<replication::RepColumns> replicate_slices(const frame::Frame& data, const std::vector<std::string>& names,
                                                 std::vector<std::vector<double>>& copies) {
  // Borrowing is tried first; on fallback, `copies` owns the buffers the returned spans point
  // into, so the caller must keep it alive while the spans are used.
  QEL_ASSIGN_OR_RETURN(std::optional<replication::RepColumns> in_place,
                       replication::get_cont_rep_cols(data, names));
  if (in_place) return std::move(*in_place);
  copies.reserve(names.size());
  for (const std::string& name : names) {
    QEL_ASSIGN_OR_RETURN(const Float64View col, data.f64(name));
    copies.push_back(collect_f64_or_zero(col));
  }
  replication::RepColumns slices;
  slices.reserve(copies.size());
  for (const auto& c : copies) slices.emplace_back(c);
  return slices;
}

// One output row: the full-sample estimate, its replicate variance and the domain row count.
struct Item {
  double est = 0.0, var = 0.0;
  std::uint32_t n = 0;
};

}  // namespace

Result<frame::Frame> compute_replicate_assoc(const frame::Frame& data, const std::vector<std::string>& y_cols,
                                             const std::vector<std::string>& x_cols, AssocKind kind,
                                             const ReplicateRequest& req, const std::optional<std::string>& by_col,
                                             const std::optional<std::string>& domain_mask_col) {
  QEL_ASSIGN_OR_RETURN(const Float64View w, data.f64(req.weight_col));
  QEL_ASSIGN_OR_RETURN(const std::vector<Float64View> ys, association::collect_f64_columns(data, y_cols));
  QEL_ASSIGN_OR_RETURN(const std::vector<Float64View> xs, association::collect_f64_columns(data, x_cols));
  std::vector<std::vector<double>> copies;
  QEL_ASSIGN_OR_RETURN(const replication::RepColumns reps, replicate_slices(data, req.rep_weight_cols, copies));
  std::optional<replication::DomainIndex> groups;
  if (by_col) {
    QEL_ASSIGN_OR_RETURN(const frame::StringView by, data.str(*by_col));
    QEL_ASSIGN_OR_RETURN(replication::DomainIndex idx, replication::index_domains(by));
    groups.emplace(std::move(idx));
  }
  QEL_ASSIGN_OR_RETURN(const std::optional<std::vector<double>> mask,
                       replication::get_domain_mask(data, domain_mask_col));

  const std::int64_t height = w.length();
  QEL_TRY(rows_as_u32(height));
  // Names are paired by position; extra names in the longer list are ignored, so 3 y and 2 x
  // columns give 2 pairs.
  const std::size_t n_pairs = std::min(y_cols.size(), x_cols.size());
  const std::size_t n_groups = groups ? groups->n_domains : 1;
  std::vector<Item> items;
  // Guards the group-times-pair product reserved below against overflow.
  if (n_pairs != 0 && n_groups > items.max_size() / n_pairs)
    return frame::fail(Error::compute(std::to_string(n_groups) + " groups x " + std::to_string(n_pairs) +
                                      " pairs is too many work items"));
  // The pair columns, to find the rows where y or x is missing.
  std::vector<std::pair<const Column*, const Column*>> pair_cols;
  pair_cols.reserve(n_pairs);
  for (std::size_t p = 0; p < n_pairs; ++p) {
    QEL_ASSIGN_OR_RETURN(const Column* yc, data.column(y_cols[p]));
    QEL_ASSIGN_OR_RETURN(const Column* xc, data.column(x_cols[p]));
    pair_cols.emplace_back(yc, xc);
  }
  // The full-sample weights, a missing weight as 0.0.
  const std::vector<double> full = collect_f64_or_zero(w);

  // Work items group-major; each group's multipliers are built when its items come and dropped
  // after them: m_i where the row is in the group (the mask value, 1.0 without a mask), 0.0
  // elsewhere. The whole sample's multipliers are the mask, or none.
  items.reserve(n_groups * n_pairs);
  const auto n_rows = static_cast<std::size_t>(height);
  // With no pairs the loop never runs and the output has no rows.
  for (std::size_t g = 0; g < n_groups && n_pairs > 0; ++g) {
    std::optional<std::vector<double>> domain;
    if (groups) {
      std::vector<double> m(n_rows, 0.0);
      const std::size_t k = std::min(n_rows, groups->row_domain.size());
      for (std::size_t i = 0; i < k; ++i)
        if (groups->row_domain[i] == g) m[i] = mask && i < mask->size() ? (*mask)[i] : 1.0;
      domain.emplace(std::move(m));
    } else {
      domain = mask;
    }
    // n counts the group's domain rows before any pair's missing values are left out.
    const std::uint32_t n = replication::domain_rows(domain, height);
    for (std::size_t p = 0; p < n_pairs; ++p) {
      // A row whose y or x is missing is left out of every evaluation of the pair.
      const Column* inputs[2] = {pair_cols[p].first, pair_cols[p].second};
      // Built per pair, since each pair misses values in different rows.
      const std::optional<std::vector<double>> mult = replication::row_multipliers(domain, inputs, height);
      std::optional<std::span<const double>> mult_span;
      if (mult) mult_span.emplace(*mult);
      QEL_ASSIGN_OR_RETURN(const PairProducts products, PairProducts::make(ys[p], xs[p], w, mult_span));
      Item it;
      it.est = products.estimate(full, kind);
      const std::vector<double> rep_est = association::replicate_association(products, reps, kind);
      // The full-sample estimate is passed as the centre the FullSample setting uses.
      it.var = replication::variance_from_replicates(rep_est, req.rep_coefs, req.center, it.est);
      it.n = n;
      items.push_back(it);
    }
  }

  EstimateShape shape = replicate_shape(by_col ? &*by_col : nullptr);
  shape.x = true;
  shape.kind = std::string(association::assoc_kind_name(kind));
  EstimateFrameBuilder out(std::move(shape), items.size());
  for (std::size_t t = 0; t < items.size(); ++t) {
    // Inverts the group-major push order: with 3 pairs, t = 7 is group 2, pair 1; n_pairs is
    // non-zero whenever there are items.
    const std::size_t g = t / n_pairs, p = t % n_pairs;
    // Without a by column the group label is empty.
    out.add({.group = groups ? std::string_view(groups->labels[g]) : std::string_view(), .y = y_cols[p],
             .x = x_cols[p]},
            items[t].est, items[t].var, req.df, items[t].n);
  }
  return std::move(out).finish();
}

}  // namespace qel::estimation::replication_api
