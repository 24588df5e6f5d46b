#include "estimation/taylor/grouped.hpp"

#include <algorithm>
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
// gathered group by group in row order: their inputs and, per row, `key` (its PSU code where the
// variance goes by PSU totals, else its row number).
struct Gathered {
  std::vector<std::size_t> start;  // group g: [start[g], start[g + 1])
  parallel::UninitVector<double> y, x, w;
  parallel::UninitVector<std::uint32_t> key;
};

Gathered gather(const GroupedInputs& in, const FlatValues& y, const FlatValues* x, const FlatValues& w,
                std::size_t n, const std::uint32_t* key_codes) {
  const bool ratio = x != nullptr;
  Gathered out;
  auto taken = [&](std::size_t i) { return y.present(i) && w.present(i) && (!ratio || x->present(i)); };
  out.start = detail::scatter_by_group(
      n, in.groups.data(), in.n_groups, taken,
      [&](std::size_t total) {
        detail::size_for_scatter(out.y, total);
        detail::size_for_scatter(out.w, total);
        if (ratio) detail::size_for_scatter(out.x, total);
        detail::size_for_scatter(out.key, total);
      },
      [&](std::size_t p, std::size_t i) {
        out.y[p] = y.values()[i];
        out.w[p] = w.values()[i];
        if (ratio) out.x[p] = x->values()[i];
        out.key[p] = key_codes ? key_codes[i] : static_cast<std::uint32_t>(i);
      });
  return out;
}

// One group's numbers from its gathered rows [lo, hi), each sum in row order.
template <LinearKind K>
struct GroupTask {
  const Gathered& rows;
  const SrsReference& ref;
  const PsuTotalsLayout* layout;
  std::size_t n;  // the length of a score vector

  static constexpr bool Ratio = K == LinearKind::Ratio;
  double x_at(std::size_t j) const { return Ratio ? rows.x[j] : 0.0; }

  // The estimate's sums, and the count and sum of the weights above 0 (the SRS rows).
  void sums(std::size_t lo, std::size_t hi, LinearSums& s, std::uint64_t& used, std::uint64_t& n_pos,
            double& w_pos) const {
    for (std::size_t j = lo; j < hi; ++j) {
      const double y = rows.y[j], w = rows.w[j];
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
        if (rows.w[j] > 0) f(rows.y[j], x_at(j), rows.w[j]);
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
      const double y = rows.y[j], w = rows.w[j];
      double z;
      if constexpr (K == LinearKind::Total)
        z = y * w;
      else if constexpr (Ratio)
        z = (w / den) * (y - c * x_at(j));
      else
        z = (w / den) * (y - c);
      f(rows.key[j], z);
    }
  }
};

template <LinearKind K>
void run_groups(Gathered& rows, std::uint32_t G, std::size_t n, const SrsReference& ref,
                const PsuTotalsLayout* layout, GroupedLinear& out) {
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
    out.rows = std::move(rows.key);
  }
}

}  // namespace

std::optional<PsuTotalsLayout> layout_for_rows(const TaylorDesign& design, std::size_t rows) {
  auto layout = psu_totals_layout(design, rows, false);
  if (layout && layout->codes.size() != rows) layout.reset();
  return layout;
}

GroupedLinear linear_by_group(const GroupedInputs& in, const SrsReference& ref, const PsuTotalsLayout* layout) {
  const FlatValues y(*in.y), w(*in.w);
  std::optional<FlatValues> x;
  std::size_t n = std::min({y.size(), w.size(), in.groups.size()});
  if (in.kind == LinearKind::Ratio) {
    x.emplace(*in.x);
    n = std::min(n, x->size());
  }
  Gathered rows = gather(in, y, x ? &*x : nullptr, w, n, layout ? layout->codes.data() : nullptr);
  GroupedLinear out;
  switch (in.kind) {
    case LinearKind::Mean: run_groups<LinearKind::Mean>(rows, in.n_groups, n, ref, layout, out); break;
    case LinearKind::Total: run_groups<LinearKind::Total>(rows, in.n_groups, n, ref, layout, out); break;
    case LinearKind::Ratio: run_groups<LinearKind::Ratio>(rows, in.n_groups, n, ref, layout, out); break;
  }
  return out;
}

}  // namespace qel::estimation::taylor
