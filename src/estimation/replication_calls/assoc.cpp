/*
 * Computes replicate-weight covariances or correlations for matched y/x column pairs, for the
 * whole sample or per group, and builds the estimate frame. Columns are read first, with the
 * replicate weights as slices that may point into locally held copies, then the optional group
 * index and domain mask. Each pair fills one Item per group through one of two routines, chosen by
 * whether groups, a mask or missing values are present. The items are finally written to the frame
 * group-major.
 */
#include "estimation/replication_calls/assoc.hpp"

#include <cstdint>
#include <limits>
#include <span>

#include "estimation/association_groups.hpp"
#include "estimation/basics.hpp"
#include "estimation/readers.hpp"
#include "estimation/replication/replication.hpp"
#include "frame/column.hpp"

namespace qel::estimation::replication_calls {
namespace {

using association::AssocKind;
using association::PairProducts;
using frame::Error;
using frame::Float64View;
using frame::Result;

// The replicate weights as R slices: the columns' own buffers when they allow it, else copies
// with a missing weight as 0.0 (kept alive in `copies`).
Result<replication::RepColumns> replicate_slices(const frame::Frame& data, const std::vector<std::string>& names,
                                                 std::vector<std::vector<double>>& copies) {
  // An empty optional means the columns cannot be read in place, so each one is copied below.
  QEL_ASSIGN_OR_RETURN(std::optional<replication::RepColumns> in_place,
                       replication::get_cont_rep_cols(data, names));
  if (in_place) return std::move(*in_place);
  copies.reserve(names.size());
  for (const std::string& name : names) {
    QEL_ASSIGN_OR_RETURN(const Float64View col, data.f64(name));
    copies.push_back(collect_f64_or_zero(col));
  }
  // The slices view the buffers held in copies, so the caller's copies must outlive the returned
  // RepColumns; compute_replicate_assoc declares copies before reps.
  replication::RepColumns slices;
  slices.reserve(copies.size());
  for (const auto& c : copies) slices.emplace_back(c);
  return slices;
}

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
  // The entry refuses unequal lists, so here the minimum equals both lengths; it also keeps p in
  // range of both lists if another caller passes unequal ones.
  const std::size_t n_pairs = std::min(y_cols.size(), x_cols.size());
  const std::size_t n_groups = groups ? groups->n_domains : 1;
  std::vector<Item> items;
  // Refuses n_groups*n_pairs beyond max_size without forming the product; zero pairs skip the
  // check and leave items empty.
  if (n_pairs != 0 && n_groups > items.max_size() / n_pairs)
    return frame::fail(Error::compute(std::to_string(n_groups) + " groups x " + std::to_string(n_pairs) +
                                      " pairs is too many work items"));
  const std::vector<double> full = collect_f64_or_zero(w);
  // The rows of each group: n counts those whose mask value is not 0.0, whatever their values.
  std::vector<std::uint32_t> counts;
  if (groups)
    counts = replication::group_row_counts(groups->row_domain, groups->n_domains,
                                           mask ? replication::OptSpan(*mask) : std::nullopt);
  else
    counts.push_back(replication::domain_rows(mask, height));
  std::optional<std::span<const double>> mult;
  if (mask) mult.emplace(*mask);

  // Work items group-major. Without groups, a mask or missing values, every row takes part: the
  // pair's products are formed once and read under every weight vector; otherwise each pair's
  // groups (or the domain) are centred together and every weight vector is one pass for all.
  items.resize(n_groups * n_pairs);
  // With zero groups the loop is skipped and items stay empty.
  for (std::size_t p = 0; p < n_pairs && n_groups > 0; ++p) {
    const auto put = [&](std::size_t g, double est, std::span<const double> rep_est) {
      Item& it = items[g * n_pairs + p];
      it.est = est;
      it.var = replication::variance_from_replicates(rep_est, req.rep_coefs, req.center, est);
      it.n = counts[g];
    };
    // The fast path needs every row to take part, so it is used only without groups, without a
    // mask and with no nulls in either column; its result fills group 0 alone.
    if (!groups && !mask && ys[p].null_count() == 0 && xs[p].null_count() == 0) {
      QEL_ASSIGN_OR_RETURN(const PairProducts products, PairProducts::make(ys[p], xs[p], w, std::nullopt));
      put(0, products.estimate(full, kind), association::replicate_association(products, reps, kind));
      continue;
    }
    // Without groups the codes are empty and n_groups is 1, so the grouped routine treats all rows
    // as one domain, with the mask passed as mult when present.
    const std::span<const std::uint32_t> codes =
        groups ? std::span<const std::uint32_t>(groups->row_domain) : std::span<const std::uint32_t>();
    const association::GroupedReplicateAssoc e = association::replicate_association_by_group(
        kind, ys[p], xs[p], full, reps, codes, static_cast<std::uint32_t>(n_groups), mult);
    for (std::size_t g = 0; g < n_groups; ++g) put(g, e.full[g], e.reps[g]);
  }

  EstimateShape shape = replicate_shape(by_col ? &*by_col : nullptr);
  shape.x = true;
  shape.kind = std::string(association::assoc_kind_name(kind));
  EstimateFrameBuilder out(std::move(shape), items.size());
  for (std::size_t t = 0; t < items.size(); ++t) {
    // This inverts the group-major index used in put: with 3 pairs, t = 7 gives group 2 and pair
    // 1. items is empty when n_pairs is 0, so the division never runs then.
    const std::size_t g = t / n_pairs, p = t % n_pairs;
    out.add({.group = groups ? std::string_view(groups->labels[g]) : std::string_view(), .y = y_cols[p],
             .x = x_cols[p]},
            items[t].est, items[t].var, req.df, items[t].n);
  }
  return std::move(out).finish();
}

}  // namespace qel::estimation::replication_calls
