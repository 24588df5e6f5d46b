#include "estimation/taylor/grouped.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "estimation/basics.hpp"
#include "estimation/taylor/flat_values.hpp"
#include "estimation/taylor/group_rows.hpp"
#include "parallel/memory.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::taylor {
namespace {

using detail::FlatValues;

// The rows that a group's estimate takes (value, weight and a ratio's denominator present),
// gathered group by group in row order: their inputs and `key` (the row's PSU code where the
// variance goes by PSU totals, else its row number), a row's fields side by side so that the
// scatter writes one stream per group.
template <bool Ratio>
struct GatheredRow {
  double y, w;
  std::uint32_t key;
};
template <>
struct GatheredRow<true> {
  double y, w, x;
  std::uint32_t key;
};

template <bool Ratio>
struct Gathered {
  std::vector<std::size_t> start;  // group g: [start[g], start[g + 1])
  parallel::UninitVector<GatheredRow<Ratio>> row;
};

template <bool Ratio>
Gathered<Ratio> gather(const GroupedInputs& in, const FlatValues& y, const FlatValues* x, const FlatValues& w,
                       std::size_t n, const std::uint32_t* key_codes) {
  Gathered<Ratio> out;
  auto taken = [&](std::size_t i) { return y.present(i) && w.present(i) && (!Ratio || x->present(i)); };
  const double* yv = y.values();
  const double* wv = w.values();
  const double* xv = Ratio ? x->values() : nullptr;
  GatheredRow<Ratio>* to = nullptr;
  out.start = detail::scatter_by_group(
      n, in.groups.data(), in.n_groups, taken,
      [&](std::size_t total) {
        detail::size_for_scatter(out.row, total);
        to = out.row.data();
      },
      [&](std::size_t p, std::size_t i) {
        const std::uint32_t key = key_codes ? key_codes[i] : static_cast<std::uint32_t>(i);
        if constexpr (Ratio)
          to[p] = GatheredRow<Ratio>{yv[i], wv[i], xv[i], key};
        else
          to[p] = GatheredRow<Ratio>{yv[i], wv[i], key};
      });
  return out;
}

// One group's numbers from its gathered rows [lo, hi), each sum in row order.
template <LinearKind K>
struct GroupTask {
  static constexpr bool Ratio = K == LinearKind::Ratio;
  const Gathered<Ratio>& rows;
  const SrsReference& ref;
  const PsuTotalsLayout* layout;
  std::size_t n;  // the length of a score vector

  double x_at(std::size_t j) const {
    if constexpr (Ratio)
      return rows.row[j].x;
    else
      return 0.0;
  }

  // The estimate's sums, and the count and sum of the weights above 0 (the SRS rows).
  void sums(std::size_t lo, std::size_t hi, LinearSums& s, std::uint64_t& used, std::uint64_t& n_pos,
            double& w_pos) const {
    for (std::size_t j = lo; j < hi; ++j) {
      const double y = rows.row[j].y, w = rows.row[j].w;
      s.num += y * w;
      s.den += Ratio ? x_at(j) * w : w;
      if (w > 0) {
        ++n_pos;
        w_pos += w;
      }
    }
    used = hi - lo;
  }

  // The SRS variance over the rows with a weight above 0, each pass a sum that needs the one
  // before: the weighted means Σ (w / W) y (and x), for a ratio the residuals' mean
  // Σ (y - r x)(w / W), then Σ (w / W) d² of the deviations d.
  double srs(std::size_t lo, std::size_t hi, std::uint64_t n_pos, double W) const {
    if (!srs_defined(n_pos, W)) return kNaN;
    auto pass = [&](auto&& f) {
      for (std::size_t j = lo; j < hi; ++j)
        if (rows.row[j].w > 0) f(rows.row[j].y, x_at(j), rows.row[j].w);
    };
    double ybar = 0.0, xbar = 0.0, ss = 0.0;
    pass([&](double y, double x, double w) {
      ybar += (w / W) * y;
      if constexpr (Ratio) xbar += (w / W) * x;
    });
    if constexpr (Ratio) {
      if (xbar == 0) return kNaN;
      const double r = ybar / xbar;
      double ebar = 0.0;
      pass([&](double y, double x, double w) { ebar += (y - r * x) * (w / W); });
      pass([&](double y, double x, double w) {
        const double d = (y - r * x) - ebar;
        ss += (w / W) * (d * d);
      });
    } else {
      pass([&](double y, double, double w) {
        const double d = y - ybar;
        ss += (w / W) * (d * d);
      });
    }
    return srs_finish(K, n_pos, W, ss, xbar, ref);
  }

  // f(key, z) for the scores of the group's rows: (w / D)(y - c) of a mean with c = Σ y w / D,
  // (w / D)(y - c x) of a ratio, y w of a total; none for a mean or ratio whose D is 0 (its
  // domain scores are all 0).
  template <class F>
  void scores(std::size_t lo, std::size_t hi, const LinearSums& s, F&& f) const {
    if (K != LinearKind::Total && s.den == 0) return;
    const double den = s.den, c = K == LinearKind::Total ? 0.0 : s.num / s.den;
    for (std::size_t j = lo; j < hi; ++j) {
      const double y = rows.row[j].y, w = rows.row[j].w;
      double z;
      if constexpr (K == LinearKind::Total)
        z = y * w;
      else if constexpr (Ratio)
        z = (w / den) * (y - c * x_at(j));
      else
        z = (w / den) * (y - c);
      f(rows.row[j].key, z);
    }
  }
};

// The degrees of freedom of one group from its gathered rows (every row of the group with a
// weight), their keys the design's PSU codes: the rule of degrees_of_freedom_by_group over the
// rows with a weight above 0, PSUs less strata (PSUs - 1 without strata). `seen` holds a mark per
// PSU code and `met` one per stratum, all clear, and are left clear.
template <class Rows>
std::uint32_t group_df(const Rows& rows, std::size_t lo, std::size_t hi, const TaylorDesign& d,
                       std::vector<char>& seen, std::vector<char>& met) {
  std::vector<std::uint32_t> psus;
  const bool strata = d.strata_codes.has_value();
  const std::size_t n_keys = strata ? d.psu_stratum->size() : d.n_psu;
  for (std::size_t j = lo; j < hi; ++j) {
    const std::uint32_t p = rows.row[j].key;
    if (!(rows.row[j].w > 0) || p >= n_keys || seen[p]) continue;
    seen[p] = 1;
    psus.push_back(p);
  }
  std::uint64_t kept = 0, strata_met = 0;
  for (const std::uint32_t p : psus) {
    seen[p] = 0;
    if (!strata) {
      ++kept;
      continue;
    }
    const std::uint32_t h = (*d.psu_stratum)[p];
    if (h >= d.n_strata) continue;
    ++kept;
    strata_met += met[h] ? 0 : 1;
    met[h] = 1;
  }
  if (strata)
    for (const std::uint32_t p : psus)
      if ((*d.psu_stratum)[p] < d.n_strata) met[(*d.psu_stratum)[p]] = 0;
  const std::uint64_t df = strata ? kept - strata_met : (kept > 0 ? kept - 1 : 0);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(df, std::numeric_limits<std::uint32_t>::max()));
}

template <LinearKind K>
void run_groups(Gathered<K == LinearKind::Ratio>& rows, std::uint32_t G, std::size_t n, const SrsReference& ref,
                const PsuTotalsLayout* layout, const TaylorDesign* counted, GroupedLinear& out) {
  if (counted) {
    out.counts.rows.resize(G);
    out.counts.df.resize(G);
  }
  const GroupTask<K> task{rows, ref, layout, n};
  out.sums.assign(G, LinearSums{});
  out.used.assign(G, 0);
  out.srs.assign(G, kNaN);
  std::size_t size = 0, lim = 0;
  if (layout) {
    size = layout->size;
    lim = std::min<std::size_t>(layout->limit, size);
    out.totals = parallel::prefaulted_vector<double>(std::size_t{G} * size);
  } else {
    out.z = parallel::prefaulted_vector<double>(rows.start[G]);
  }
  parallel::for_fixed_blocks(G, 1, [&](std::size_t g, std::size_t, std::size_t) {
    const std::size_t lo = rows.start[g], hi = rows.start[g + 1];
    std::uint64_t n_pos = 0;
    double w_pos = 0.0;
    task.sums(lo, hi, out.sums[g], out.used[g], n_pos, w_pos);
    out.srs[g] = task.srs(lo, hi, n_pos, w_pos);
    if (counted) {
      std::vector<char> seen(counted->strata_codes ? counted->psu_stratum->size() : counted->n_psu, 0);
      std::vector<char> met(counted->n_strata, 0);
      out.counts.rows[g] = hi - lo;
      out.counts.df[g] = group_df(rows, lo, hi, *counted, seen, met);
    }
    if (layout) {
      double* t = out.totals.data() + g * size;
      task.scores(lo, hi, out.sums[g], [&](std::uint32_t c, double z) {
        if (c != NULL_CODE && c < lim) t[c] += z;
      });
    } else {
      double* z = out.z.data() + lo;
      task.scores(lo, hi, out.sums[g], [&z](std::uint32_t, double v) { *z++ = v; });
    }
  });
  if (!layout) {
    out.start = std::move(rows.start);
    out.rows.resize(rows.row.size());
    parallel::for_fixed_blocks(rows.row.size(), std::size_t{1} << 16, [&](std::size_t, std::size_t lo, std::size_t hi) {
      for (std::size_t j = lo; j < hi; ++j) out.rows[j] = rows.row[j].key;
    });
  }
}

}  // namespace

std::optional<PsuTotalsLayout> layout_for_rows(const TaylorDesign& design, std::size_t rows) {
  auto layout = psu_totals_layout(design, rows, false);
  if (layout && layout->codes.size() != rows) layout.reset();
  return layout;
}

bool counts_from_rows(const GroupedInputs& in, const PsuTotalsLayout* layout) {
  if (!layout || !in.design || !in.design->psu_codes) return false;
  const TaylorDesign& d = *in.design;
  const auto n = static_cast<std::int64_t>(in.groups.size());
  auto full = [n](const frame::Float64View* c) { return c == nullptr || (c->length() == n && c->null_count() == 0); };
  if (!full(in.y) || !full(in.w) || (in.kind == LinearKind::Ratio && !full(in.x))) return false;
  if (layout->codes.size() != in.groups.size() || d.psu_codes->size() != in.groups.size()) return false;
  if (d.strata_codes)
    return d.strata_codes->size() == in.groups.size() && d.psu_stratum.has_value() && d.stratum_psus.has_value();
  return true;
}

GroupedLinear linear_by_group(const GroupedInputs& in, const SrsReference& ref, const PsuTotalsLayout* layout) {
  const FlatValues y(*in.y), w(*in.w);
  std::optional<FlatValues> x;
  std::size_t n = std::min({y.size(), w.size(), in.groups.size()});
  if (in.kind == LinearKind::Ratio) {
    x.emplace(*in.x);
    n = std::min(n, x->size());
  }
  const std::uint32_t* keys = layout ? layout->codes.data() : nullptr;
  const TaylorDesign* counted = counts_from_rows(in, layout) ? in.design : nullptr;
  GroupedLinear out;
  switch (in.kind) {
    case LinearKind::Mean: {
      auto rows = gather<false>(in, y, nullptr, w, n, keys);
      run_groups<LinearKind::Mean>(rows, in.n_groups, n, ref, layout, counted, out);
      break;
    }
    case LinearKind::Total: {
      auto rows = gather<false>(in, y, nullptr, w, n, keys);
      run_groups<LinearKind::Total>(rows, in.n_groups, n, ref, layout, counted, out);
      break;
    }
    case LinearKind::Ratio: {
      auto rows = gather<true>(in, y, &*x, w, n, keys);
      run_groups<LinearKind::Ratio>(rows, in.n_groups, n, ref, layout, counted, out);
      break;
    }
  }
  return out;
}

}  // namespace qel::estimation::taylor
