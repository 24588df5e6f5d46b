// Covariances and correlations of all groups formed together against the one-pair routines run
// group by group: the masked routines of the linearization (estimate, design variance of the
// scores, SRS variance) and PairProducts under each group's multipliers, bit for bit.
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include <gtest/gtest.h>

#include "estimation/association.hpp"
#include "estimation/association_groups.hpp"
#include "estimation/readers.hpp"
#include "estimation/replication/replication.hpp"
#include "estimation/taylor/design.hpp"
#include "estimation/taylor/grouped.hpp"
#include "estimation/taylor/groups.hpp"
#include "estimation/taylor/variance.hpp"
#include "taylor_util.hpp"

namespace qel::estimation::association {
namespace {

using frame::TypeId;
using test::OptD;
using test::OptS;

// Six strata of 1-4 PSUs (the last a singleton) of 2-3 SSUs; missing values in y, x, w and the
// by-column, zero weights, a constant column k; group "z" of zero weights and group "o" of one
// row. Rows in design order or shuffled (groups and PSUs interleaved); with `cut` the value and
// weight columns in three chunks; with `odd` a NaN and an infinite weight.
frame::Frame survey(bool shuffled, bool cut, bool odd) {
  std::mt19937_64 rng(29);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<OptD> y, x, w, k, s, p, ss, f, f2, dm;
  std::vector<OptS> g;
  const char* labels[] = {"b", "a", "d", "c"};
  for (int h = 0; h < 6; ++h) {
    const int n_psu = h == 5 ? 1 : 2 + h % 3;
    for (int j = 1; j <= n_psu; ++j)
      for (int r = 0; r < 12 + 5 * j; ++r) {
        s.push_back(h);
        p.push_back(j);
        ss.push_back(1 + r % 3);
        f.push_back(1.0 - 0.05 * (h + 1));
        f2.push_back(1.0 - 0.1 * j);
        const double yy = 40 + 8 * u(rng) + 2 * j;
        y.push_back(u(rng) < 0.06 ? OptD() : OptD(yy));
        x.push_back(u(rng) < 0.04 ? OptD() : OptD(1 + 4 * u(rng) + yy / 30));
        k.push_back(4.0);
        const double r2 = u(rng);
        g.push_back(r2 < 0.05 ? OptS() : r2 < 0.08 ? OptS("z") : OptS(labels[rng() % 4]));
        w.push_back(g.back() == OptS("z") ? OptD(0.0) : u(rng) < 0.03 ? OptD() : u(rng) < 0.05 ? OptD(0.0)
                                                                                               : OptD(1 + 20 * u(rng)));
        dm.push_back(u(rng) < 0.2 ? 0.0 : u(rng) < 0.5 ? 0.5 : 1.0);
      }
  }
  g[7] = "o";
  if (odd) {
    w[3] = std::numeric_limits<double>::quiet_NaN();
    w[40] = std::numeric_limits<double>::infinity();
  }
  const std::size_t n = y.size();
  const test::PlacedRows placed(n, shuffled, cut, rng);
  auto pick = [&](const auto& v) { return placed.pick(v); };
  auto num = [&](const std::string& name, const std::vector<OptD>& v) { return placed.num(name, v); };
  auto in = [&](const std::string& name, const std::vector<OptD>& v) { return placed.in(name, v); };
  std::vector<frame::Column> cols = {num("y", y),  num("x", x),  num("k", k),   num("w", w),
                                     in("s", s),   in("p", p),   in("u", ss),   num("f", f),
                                     num("f2", f2), num("dm", dm), test::strs("g", pick(g))};
  // Replicate weights: the full-sample weights scaled, a few of them missing.
  for (int r = 0; r < 4; ++r) {
    std::vector<OptD> rw;
    for (std::size_t i = 0; i < n; ++i) rw.push_back(i % 11 == static_cast<std::size_t>(r) ? OptD() : OptD(0.5 + u(rng)));
    for (std::size_t i = 0; i < n; ++i)
      if (rw[i] && w[i]) rw[i] = *rw[i] * *w[i];
    cols.push_back(num("r" + std::to_string(r), rw));
  }
  return test::make_frame(std::move(cols));
}

struct Design {
  const char* name;
  const char *strata, *psu, *ssu, *fpc, *fpc_ssu;
  bool adjust;
};

const std::vector<Design> kDesigns = {
    {"none", nullptr, nullptr, nullptr, nullptr, nullptr, false},
    {"strata", "s", nullptr, nullptr, "f", nullptr, false},
    {"psu", nullptr, "p", nullptr, "f", nullptr, false},
    {"strata and psu", "s", "p", nullptr, nullptr, nullptr, false},
    {"singleton adjusted", "s", "p", nullptr, "f", nullptr, true},
    {"two stages", "s", "p", "u", "f", "f2", false},
};

taylor::TaylorDesign design_of(const frame::Frame& f, const Design& c) {
  auto col = [&](const char* name) { return name ? *f.column(name) : nullptr; };
  std::optional<frame::Float64View> fpc, fpc2;
  if (c.fpc) fpc = *f.f64(c.fpc);
  if (c.fpc_ssu) fpc2 = *f.f64(c.fpc_ssu);
  return *taylor::build_taylor_design(col(c.strata), col(c.psu), col(c.ssu), fpc ? &*fpc : nullptr,
                                      fpc2 ? &*fpc2 : nullptr, c.adjust ? std::optional<std::string>("adjust")
                                                                        : std::nullopt);
}

TEST(AssocByGroup, MatchesTheMaskedRoutinesOnEveryDesign) {
  const taylor::SrsReference refs[] = {taylor::SrsWithoutReplacement{}, taylor::SrsWithoutReplacement{5000.0},
                                       taylor::SrsWithReplacement{}};
  for (const bool shuffled : {false, true})
    for (const bool cut : {false, true})
      for (const bool odd : {false, true}) {
        const frame::Frame f = survey(shuffled, cut, odd);
        const auto y = *f.f64("y");
        const auto w = *f.f64("w");
        const auto groups = *taylor::index_groups(**f.column("g"));
        for (const Design& c : kDesigns) {
          const taylor::TaylorDesign d = design_of(f, c);
          const auto layout = taylor::layout_for_rows(d, static_cast<std::size_t>(f.height()));
          for (const char* xname : {"x", "k"})
            for (const AssocKind kind : {AssocKind::Cov, AssocKind::Corr})
              for (const taylor::SrsReference& ref : refs)
                // By PSU totals where the design allows it, and from score vectors over every row.
                for (const bool by_totals : {true, false}) {
                  SCOPED_TRACE(std::string(c.name) + (shuffled ? " shuffled" : "") + (cut ? " chunked" : "") +
                               (odd ? " odd" : "") + " x=" + xname + (kind == AssocKind::Cov ? " cov" : " corr") +
                               (by_totals ? " by totals" : " by vectors"));
                  if (by_totals && !layout) continue;
                  const auto x = *f.f64(xname);
                  const auto got = assoc_by_group(kind, y, x, w, groups.codes, groups.size(), d,
                                                  by_totals ? &*layout : nullptr, ref);
                  ASSERT_EQ(got.size(), groups.size());
                  for (std::uint32_t g = 0; g < groups.size(); ++g) {
                    const frame::Column mc = taylor::group_mask(groups.codes, g);
                    const auto mask = *mc.boolean();
                    const double est = *point_estimate_assoc(kind, y, x, w, &mask);
                    const double var = taylor::taylor_variance_apply(*scores_assoc_arr(kind, y, x, w, &mask), d);
                    const double srs = *srs_variance_assoc_of(kind, y, x, w, &mask, ref);
                    EXPECT_TRUE(test::same_bits(got[g].est, est)) << groups.labels[g];
                    EXPECT_TRUE(test::same_bits(got[g].var, var)) << groups.labels[g];
                    EXPECT_TRUE(test::same_bits(got[g].srs, srs)) << groups.labels[g];
                  }
                }
        }
      }
}

// With finite inputs, every group equals PairProducts under its multipliers (the mask, or 1.0, on
// the group's rows with y and x present, 0.0 elsewhere), under the full-sample weights and every
// replicate; without a group column the domain of the mask is the one group.
TEST(ReplicateAssociationByGroup, MatchesPairProductsUnderEachGroupsMultipliers) {
  for (const bool shuffled : {false, true})
    for (const bool cut : {false, true}) {
      const frame::Frame f = survey(shuffled, cut, false);
      const auto y = *f.f64("y");
      const auto x = *f.f64("x");
      const auto w = *f.f64("w");
      const std::vector<double> full = collect_f64_or_zero(w);
      const std::vector<double> dm = collect_f64_or_zero(*f.f64("dm"));
      std::vector<std::vector<double>> copies;
      std::vector<std::span<const double>> reps;
      for (int r = 0; r < 4; ++r) copies.push_back(collect_f64_or_zero(*f.f64("r" + std::to_string(r))));
      for (const auto& c : copies) reps.emplace_back(c);
      const auto groups = *taylor::index_groups(**f.column("g"));
      const frame::Column* inputs[] = {*f.column("y"), *f.column("x")};
      for (const bool by : {true, false})
        for (const bool masked : {false, true}) {
          if (!by && !masked) continue;  // the whole sample without multipliers is PairProducts itself
          for (const AssocKind kind : {AssocKind::Cov, AssocKind::Corr}) {
            SCOPED_TRACE(std::string(shuffled ? "shuffled" : "") + (cut ? " chunked" : "") + (by ? " by" : "") +
                         (masked ? " masked" : "") + (kind == AssocKind::Cov ? " cov" : " corr"));
            const std::uint32_t n_groups = by ? groups.size() : 1;
            std::optional<std::span<const double>> mult;
            if (masked) mult.emplace(dm);
            const auto got = replicate_association_by_group(
                kind, y, x, full, reps, by ? std::span<const std::uint32_t>(groups.codes) : std::span<const std::uint32_t>(),
                n_groups, mult);
            ASSERT_EQ(got.full.size(), n_groups);
            for (std::uint32_t g = 0; g < n_groups; ++g) {
              std::vector<double> domain(full.size(), 0.0);
              for (std::size_t i = 0; i < domain.size(); ++i)
                if (!by || groups.codes[i] == g) domain[i] = masked ? dm[i] : 1.0;
              const auto m = replication::row_multipliers(domain, inputs, f.height());
              const PairProducts pp = *PairProducts::make(y, x, w, std::span<const double>(*m));
              EXPECT_TRUE(test::same_bits(got.full[g], pp.estimate(full, kind))) << g;
              EXPECT_TRUE(test::same_bits(got.reps[g], replicate_association(pp, reps, kind))) << g;
            }
          }
        }
    }
}

}  // namespace
}  // namespace qel::estimation::association
