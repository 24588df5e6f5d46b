#include "estimation/taylor/grouped.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "estimation/basics.hpp"
#include "estimation/taylor/flat_values.hpp"
#include "parallel/memory.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::taylor {
namespace {

using detail::FlatValues;

constexpr std::size_t kFillBlock = std::size_t{1} << 16;

// The rows of the inputs, read by index.
struct Rows {
  const FlatValues& y;
  const FlatValues* x;
  const FlatValues& w;
  const std::uint32_t* groups;
  std::size_t n;
  std::uint32_t n_groups;
};

// f(i, g, y, x, w) for the rows in [lo, hi) that belong to a group and have every input of the
// estimate present (value, weight, a ratio's denominator), in row order. With Plain no input has a
// missing value.
template <bool Ratio, bool Plain, class F>
void for_taken(const Rows& r, std::size_t lo, std::size_t hi, F&& f) {
  const double* y = r.y.values();
  const double* w = r.w.values();
  const double* x = Ratio ? r.x->values() : nullptr;
  for (std::size_t i = lo; i < hi; ++i) {
    const std::uint32_t g = r.groups[i];
    if (g >= r.n_groups) continue;
    if constexpr (!Plain) {
      if (!r.y.present(i) || !r.w.present(i)) continue;
      if constexpr (Ratio)
        if (!r.x->present(i)) continue;
    }
    f(i, g, y[i], Ratio ? x[i] : 0.0, w[i]);
  }
}

// A group's score on a row it takes: (w / D)(y - c) of a mean with c = Σ y w / D, (w / D)(y - c x)
// of a ratio, y w of a total; 0 for a mean or ratio whose D is 0.
template <LinearKind K>
struct ScoreOf {
  const std::vector<LinearSums>& sums;
  std::vector<double> c;
  explicit ScoreOf(const std::vector<LinearSums>& s) : sums(s), c(s.size(), 0.0) {
    for (std::size_t g = 0; g < s.size(); ++g) c[g] = s[g].den == 0 ? 0.0 : s[g].num / s[g].den;
  }
  double operator()(std::uint32_t g, double y, double x, double w) const {
    if constexpr (K == LinearKind::Total) {
      return y * w;
    } else {
      const double den = sums[g].den;
      if (den == 0) return 0.0;
      return K == LinearKind::Ratio ? (w / den) * (y - c[g] * x) : (w / den) * (y - c[g]);
    }
  }
};

// The SRS variance of every group over its rows with a weight above 0 (and every input present),
// each pass a sum in row order that needs the pass before: the weighted means Σ (w / W) y (and
// x), then for a ratio the residuals' mean Σ (y - r x)(w / W), then Σ (w / W) d² of the
// deviations d.
template <LinearKind K, bool Plain>
std::vector<double> srs_by_group(const Rows& r, const std::vector<std::uint64_t>& n_pos,
                                 const std::vector<double>& w_pos, const SrsReference& ref) {
  constexpr bool Ratio = K == LinearKind::Ratio;
  const std::uint32_t G = r.n_groups;
  std::vector<double> out(G, kNaN);
  std::vector<char> on(G, 0);
  for (std::uint32_t g = 0; g < G; ++g) on[g] = srs_defined(n_pos[g], w_pos[g]) ? 1 : 0;
  // f(g, y, x, w) over the rows of the groups still on, weight above 0, in row order.
  auto pass = [&](auto&& f) {
    for_taken<Ratio, Plain>(r, 0, r.n, [&](std::size_t, std::uint32_t g, double y, double x, double w) {
      if (on[g] && w > 0) f(g, y, x, w);
    });
  };
  std::vector<double> ybar(G, 0.0), xbar(G, 0.0), ebar(G, 0.0), rr(G, 0.0), ss(G, 0.0);
  pass([&](std::uint32_t g, double y, double x, double w) {
    ybar[g] += (w / w_pos[g]) * y;
    if constexpr (Ratio) xbar[g] += (w / w_pos[g]) * x;
  });
  if constexpr (Ratio) {
    for (std::uint32_t g = 0; g < G; ++g) {
      if (xbar[g] == 0) on[g] = 0;
      rr[g] = ybar[g] / xbar[g];
    }
    pass([&](std::uint32_t g, double y, double x, double w) { ebar[g] += (y - rr[g] * x) * (w / w_pos[g]); });
    pass([&](std::uint32_t g, double y, double x, double w) {
      const double d = (y - rr[g] * x) - ebar[g];
      ss[g] += (w / w_pos[g]) * (d * d);
    });
  } else {
    pass([&](std::uint32_t g, double y, double, double w) {
      const double d = y - ybar[g];
      ss[g] += (w / w_pos[g]) * (d * d);
    });
  }
  for (std::uint32_t g = 0; g < G; ++g)
    if (on[g]) out[g] = srs_finish(K, n_pos[g], w_pos[g], ss[g], xbar[g], ref);
  return out;
}

// The scores' totals by PSU, t[g * size + c] += z over the rows taken in row order: PSUs side by
// side when the layout has their runs, else one pass over the rows.
template <LinearKind K, bool Plain>
std::vector<double> totals_by_group(const Rows& r, const ScoreOf<K>& score, const PsuTotalsLayout& layout) {
  constexpr bool Ratio = K == LinearKind::Ratio;
  const std::size_t size = layout.size;
  std::vector<double> t = parallel::prefaulted_vector<double>(std::size_t{r.n_groups} * size);
  const std::size_t lim = std::min<std::size_t>(layout.limit, size);
  const std::size_t n = std::min(r.n, layout.codes.size());
  const std::uint32_t* codes = layout.codes.data();
  if (layout.in_runs()) {
    const std::size_t nc = std::min(layout.first.size() - 1, lim);
    parallel::for_blocks(nc, 1, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t c = lo; c < hi; ++c)
        for (std::size_t k = layout.first[c]; k < layout.first[c + 1]; ++k) {
          const auto [a, b] = layout.runs[k];
          for_taken<Ratio, Plain>(r, a, std::min(b, n), [&](std::size_t, std::uint32_t g, double y, double x, double w) {
            t[g * size + c] += score(g, y, x, w);
          });
        }
    });
    return t;
  }
  for_taken<Ratio, Plain>(r, 0, n, [&](std::size_t i, std::uint32_t g, double y, double x, double w) {
    const std::uint32_t c = codes[i];
    if (c != NULL_CODE && c < lim) t[g * size + c] += score(g, y, x, w);
  });
  return t;
}

template <LinearKind K, bool Plain>
GroupedLinear linear_rows(const Rows& r, const SrsReference& ref, const PsuTotalsLayout* layout) {
  constexpr bool Ratio = K == LinearKind::Ratio;
  const std::uint32_t G = r.n_groups;
  GroupedLinear out;
  out.sums.assign(G, LinearSums{});
  out.used.assign(G, 0);
  std::vector<std::uint64_t> n_pos(G, 0);
  std::vector<double> w_pos(G, 0.0);
  for_taken<Ratio, Plain>(r, 0, r.n, [&](std::size_t, std::uint32_t g, double y, double x, double w) {
    LinearSums& s = out.sums[g];
    s.num += y * w;
    s.den += Ratio ? x * w : w;
    ++out.used[g];
    if (w > 0) {
      ++n_pos[g];
      w_pos[g] += w;
    }
  });
  // The SRS variances beside the scores' totals: neither needs the other.
  parallel::fork_join([&] { out.srs = srs_by_group<K, Plain>(r, n_pos, w_pos, ref); },
                      [&] {
                        if (layout) out.totals = totals_by_group<K, Plain>(r, ScoreOf<K>(out.sums), *layout);
                      });
  return out;
}

template <class F>
auto with_rows(const GroupedInputs& in, F&& f) {
  const FlatValues y(*in.y), w(*in.w);
  std::optional<FlatValues> x;
  std::size_t n = std::min({y.size(), w.size(), in.groups.size()});
  if (in.kind == LinearKind::Ratio) {
    x.emplace(*in.x);
    n = std::min(n, x->size());
  }
  const Rows r{y, x ? &*x : nullptr, w, in.groups.data(), n, in.n_groups};
  const bool plain = y.all_present() && w.all_present() && (!x || x->all_present());
  return f(r, plain);
}

// f.template operator()<K, Plain>() for the inputs' kind and presence.
template <class R, class F>
R dispatch(LinearKind kind, bool plain, F&& f) {
  switch (kind) {
    case LinearKind::Mean: return plain ? f.template operator()<LinearKind::Mean, true>() : f.template operator()<LinearKind::Mean, false>();
    case LinearKind::Total: return plain ? f.template operator()<LinearKind::Total, true>() : f.template operator()<LinearKind::Total, false>();
    case LinearKind::Ratio: return plain ? f.template operator()<LinearKind::Ratio, true>() : f.template operator()<LinearKind::Ratio, false>();
  }
  return R{};
}

}  // namespace

GroupedLinear linear_by_group(const GroupedInputs& in, const SrsReference& ref, const PsuTotalsLayout* layout) {
  return with_rows(in, [&](const Rows& r, bool plain) {
    return dispatch<GroupedLinear>(in.kind, plain, [&]<LinearKind K, bool Plain>() {
      return linear_rows<K, Plain>(r, ref, layout);
    });
  });
}

std::vector<std::vector<double>> group_score_vectors(const GroupedInputs& in, const std::vector<LinearSums>& sums,
                                                     std::span<const std::uint32_t> which) {
  return with_rows(in, [&](const Rows& r, bool plain) {
    std::vector<std::uint32_t> slot(r.n_groups, NULL_CODE);
    for (std::size_t j = 0; j < which.size(); ++j) slot[which[j]] = static_cast<std::uint32_t>(j);
    std::vector<std::vector<double>> out(which.size());
    parallel::for_fixed_blocks(which.size(), 1, [&](std::size_t j, std::size_t, std::size_t) {
      out[j] = parallel::prefaulted_vector<double>(r.n);
    });
    dispatch<int>(in.kind, plain, [&]<LinearKind K, bool Plain>() {
      const ScoreOf<K> score(sums);
      parallel::for_fixed_blocks(r.n, kFillBlock, [&](std::size_t, std::size_t lo, std::size_t hi) {
        for_taken<K == LinearKind::Ratio, Plain>(r, lo, hi, [&](std::size_t i, std::uint32_t g, double y, double x, double w) {
          if (slot[g] != NULL_CODE) out[slot[g]][i] = score(g, y, x, w);
        });
      });
      return 0;
    });
    return out;
  });
}

}  // namespace qel::estimation::taylor
