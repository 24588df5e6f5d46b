// The fast paths of the linearization core against their definitions: design codes of integer
// columns read in place, PSU totals summed by runs, score blocks, shared sums and the SRS sums
// over blocks of terms, each on inputs large enough to cross the fixed blocks.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <span>

#include <gtest/gtest.h>

#include "estimation/taylor/design.hpp"
#include "estimation/taylor/point_estimates.hpp"
#include "estimation/taylor/scores.hpp"
#include "estimation/taylor/srs.hpp"
#include "estimation/taylor/variance.hpp"
#include "taylor_util.hpp"

namespace qel::estimation::taylor {
namespace {

using frame::TypeId;
using test::OptB;
using test::OptD;
constexpr std::uint32_t N = NULL_CODE;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TaylorDesign build(const frame::Column* s, const frame::Column* p, const frame::Column* u, const frame::Column* fpc,
                   const frame::Column* fpc2, std::optional<std::string> single = std::nullopt) {
  std::optional<frame::Float64View> f1, f2;
  if (fpc) f1 = test::fview(*fpc);
  if (fpc2) f2 = test::fview(*fpc2);
  auto r = build_taylor_design(s, p, u, f1 ? &*f1 : nullptr, f2 ? &*f2 : nullptr, single);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return r ? std::move(*r) : TaylorDesign{};
}

// The design record of integer strata and PSU columns, against one sequential pass: strata
// coded by first appearance, PSUs as (stratum, PSU) pairs coded by first appearance over the
// rows with both values, the stratum of every pair code, and each stratum's fpc from its first
// row. Large inputs cross the coders' fixed blocks; the cases take every route: rows in runs
// (coded run by run, also with a few missing values and in several chunks), both columns read
// straight as value offsets (unsorted, or with many missing values), a UInt64 PSU beyond the
// Int64 range (a PSU of its own), PSU values too spread for a table, and more (stratum, PSU) pairs
// than a table holds.
TEST(FastPaths, IntegerDesignsMatchSequentialCoding) {
  struct Case {
    const char* name;
    TypeId st, pt;
    double psu_scale;          // PSU value = j * psu_scale (+ 1e19 for a few rows when UInt64)
    std::size_t n_strata, n_psu;
    bool sorted, nulls, chunks, huge;
    bool few_nulls = false;  // rows in runs, a missing value now and then
  };
  const std::vector<Case> cases{
      {"sorted Int32 x Int64", TypeId::Int32, TypeId::Int64, 1, 50, 20, true, false, false, false},
      {"with missing values", TypeId::Int32, TypeId::Int64, 1, 50, 20, true, true, false, false},
      {"several chunks", TypeId::Int32, TypeId::Int64, 1, 50, 20, true, true, true, false},
      {"unsorted Int8 x UInt16", TypeId::Int8, TypeId::UInt16, 1, 90, 300, false, false, false, false},
      {"UInt64 beyond Int64", TypeId::Int16, TypeId::UInt64, 1, 30, 40, true, false, false, true},
      {"spread PSU values", TypeId::Int64, TypeId::Int64, 1e7, 40, 25, true, true, false, false},
      {"too many pairs for a table", TypeId::UInt32, TypeId::Int32, 1, 3000, 1000, false, true, true, false},
      {"runs with a few missing values", TypeId::Int32, TypeId::Int64, 1, 50, 20, true, false, false, false, true},
      {"runs in several chunks", TypeId::Int16, TypeId::UInt32, 1, 60, 30, true, false, true, false, true},
  };
  const std::size_t n = 150'007;
  for (const auto& c : cases) {
    std::mt19937_64 rng(3);
    std::vector<OptD> sv(n), pv(n), fv(n);
    std::vector<std::optional<std::int64_t>> s_ref(n);
    std::vector<std::optional<std::uint64_t>> p_ref(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t h = c.sorted ? i * c.n_strata / n : rng() % c.n_strata;
      const std::size_t j = c.sorted ? (i * c.n_strata * c.n_psu / n) % c.n_psu : rng() % c.n_psu;
      const auto sval = static_cast<std::int64_t>(h) - (c.st == TypeId::Int8 ? 45 : 0);
      const double pval = static_cast<double>(j + 1) * c.psu_scale;
      fv[i] = 0.5 + 0.001 * static_cast<double>(i % 97);
      if (!(c.nulls && i % 23 == 4) && !(c.few_nulls && i % 5003 == 4)) {
        sv[i] = static_cast<double>(sval);
        s_ref[i] = sval;
      }
      if (c.huge && i % 1001 == 7) {
        pv[i] = 1e19;  // fits UInt64, not Int64
        p_ref[i] = 10'000'000'000'000'000'000u;
      } else if (!(c.nulls && i % 19 == 11) && !(c.few_nulls && i % 4001 == 11)) {
        pv[i] = pval;
        p_ref[i] = static_cast<std::uint64_t>(pval);
      }
    }
    auto column = [&](const char* name, const std::vector<OptD>& v, TypeId t) {
      if (!c.chunks) return test::ints(name, v, t);
      const std::vector<OptD> a(v.begin(), v.begin() + 70'001), b(v.begin() + 70'001, v.end());
      return test::chunked({test::ints(name, a, t), test::ints(name, b, t)});
    };
    const auto strata = column("s", sv, c.st);
    const auto psu = column("p", pv, c.pt);
    const auto fpc = test::f64("f", fv);
    const auto d = build(&strata, &psu, nullptr, &fpc, nullptr);

    std::map<std::int64_t, std::uint32_t> sm;
    std::map<std::pair<std::uint32_t, std::uint64_t>, std::uint32_t> pm;
    std::vector<std::uint32_t> want_s(n, N), want_p(n, N), want_owner;
    std::vector<double> want_fpc;
    for (std::size_t i = 0; i < n; ++i) {
      if (!s_ref[i]) continue;
      auto [it, fresh] = sm.try_emplace(*s_ref[i], static_cast<std::uint32_t>(sm.size()));
      if (fresh) want_fpc.push_back(*fv[i]);
      want_s[i] = it->second;
      if (!p_ref[i]) continue;
      auto [pt, pfresh] = pm.try_emplace({it->second, *p_ref[i]}, static_cast<std::uint32_t>(pm.size()));
      if (pfresh) want_owner.push_back(it->second);
      want_p[i] = pt->second;
    }
    EXPECT_EQ(*d.strata_codes, want_s) << c.name;
    EXPECT_EQ(d.n_strata, sm.size()) << c.name;
    EXPECT_EQ(*d.psu_codes, want_p) << c.name;
    EXPECT_EQ(*d.psu_stratum, want_owner) << c.name;
    EXPECT_TRUE(test::same_bits(*d.stratum_fpc, want_fpc)) << c.name;
    EXPECT_EQ(design_pair_codes(strata, psu)->codes, want_p) << c.name;
    EXPECT_EQ(design_col_codes(strata)->codes, want_s) << c.name;
  }
}

// Scores handed out block by block, copied from a vector.
ScoreBlocks blocks_of(const std::vector<double>& z) {
  return ScoreBlocks{z.size(), [&z](std::size_t lo, std::size_t hi, double* out) {
                       std::copy(z.begin() + static_cast<std::ptrdiff_t>(lo), z.begin() + static_cast<std::ptrdiff_t>(hi), out);
                     }};
}

// PSU totals are summed side by side when the PSU codes come in runs (sorted files), row by row
// otherwise; both are the same sums in row order. A sorted sample and the same sample with a row
// of no PSU after every row (no runs left) therefore give the same variance, to the bit, for
// score vectors, score blocks and the covariance alike; so do the designs that take the scores
// as one vector (second stage, sweep).
TEST(FastPaths, PsuTotalsByRunsAndRowByRowAgree) {
  const std::size_t n = 140'003;
  std::mt19937_64 rng(21);
  std::normal_distribution<double> g;
  std::vector<OptD> s1, p1, u1, f1, s2, p2, u2, f2;
  std::vector<double> z1, z2;
  for (std::size_t i = 0; i < n; ++i) {
    const double h = static_cast<double>(i * 40 / n), j = static_cast<double>((i * 1000 / n) % 25 + 1);
    const double f = 0.6 + 0.01 * h, u = static_cast<double>(i % 3);
    const double z = g(rng);
    s1.push_back(h), p1.push_back(j), u1.push_back(u), f1.push_back(f), z1.push_back(z);
    s2.push_back(h), p2.push_back(j), u2.push_back(u), f2.push_back(f), z2.push_back(z);
    s2.push_back(h), p2.push_back(std::nullopt), u2.push_back(u), f2.push_back(f), z2.push_back(g(rng));
  }
  struct C {
    const char* name;
    bool strata, ssu, calib;
    std::optional<std::string> single;
  };
  const std::vector<C> cases{{"stratified", true, false, false, std::nullopt},
                             {"stratified adjust", true, false, false, "adjust"},
                             {"unstratified", false, false, false, std::nullopt},
                             {"two stage", true, true, false, std::nullopt},
                             {"swept", false, false, true, std::nullopt}};
  for (const auto& c : cases) {
    auto make = [&](const std::vector<OptD>& s, const std::vector<OptD>& p, const std::vector<OptD>& u,
                    const std::vector<OptD>& f) {
      const auto sc = test::ints("s", s, TypeId::Int32), pc = test::ints("p", p, TypeId::Int64);
      const auto uc = test::ints("u", u, TypeId::Int64);
      const auto fc = test::f64("f", f);
      const auto fv = test::fview(fc);
      auto d = build_taylor_design(c.strata ? &sc : nullptr, &pc, c.ssu ? &uc : nullptr, &fv, c.ssu ? &fv : nullptr,
                                   c.single);
      EXPECT_TRUE(d.has_value());
      if (c.calib) {
        CalibSweep sw;
        sw.kind = CalibKind::PostStratification;
        sw.cell_codes = {std::vector<std::uint32_t>(s.size())};
        for (std::size_t i = 0; i < s.size(); ++i) sw.cell_codes[0][i] = static_cast<std::uint32_t>(i % 2);
        sw.n_levels = {2};
        sw.prev_wgt = sw.new_wgt = std::vector<double>(s.size(), 1.0);
        d = std::move(*d).with_calib(sw);
      }
      return std::move(*d);
    };
    const TaylorDesign d1 = make(s1, p1, u1, f1), d2 = make(s2, p2, u2, f2);
    const double want = taylor_variance_apply(z1, d1);
    EXPECT_TRUE(std::isfinite(want) && want > 0) << c.name;
    EXPECT_TRUE(test::same_bits(taylor_variance_apply(blocks_of(z1), d1), want)) << c.name;
    if (!c.calib) {
      // (a sweep over the longer rows would differ: only the first design is swept)
      EXPECT_TRUE(test::same_bits(taylor_variance_apply(z2, d2), want)) << c.name;
      EXPECT_TRUE(test::same_bits(taylor_variance_apply(blocks_of(z2), d2), want)) << c.name;
      EXPECT_TRUE(test::same_bits(taylor_covariance_apply({z2, z2}, d2)[0][1], want)) << c.name;
    }
    EXPECT_TRUE(test::same_bits(taylor_covariance_apply({z1, z1}, d1)[1][0], want)) << c.name;
  }
}


// Score blocks filled in uneven blocks, last block first.
std::vector<double> filled(const ScoreBlocks& b) {
  std::vector<double> out(b.n, -777.0);
  std::vector<std::size_t> cuts{0};
  for (std::size_t at = 0; at < b.n;) cuts.push_back(at = std::min(b.n, at + 1 + at % 37));
  for (std::size_t k = cuts.size(); k-- > 1;) b.fill(cuts[k - 1], cuts[k], out.data() + cuts[k - 1]);
  return out;
}

// Scores written into fresh storage by an `_into` form (nothing on failure).
template <class F>
std::vector<double> into(F&& f, std::size_t n) {
  std::vector<double> out(n, -777.0);
  return f(std::span<double>(out)) ? out : std::vector<double>{};
}

template <class R>
std::vector<double> value_or_marker(const R& r) {
  return r ? std::vector<double>{*r} : std::vector<double>{-999.0};
}

struct Views {
  const frame::Float64View& y;
  const frame::Float64View& x;
  const frame::Float64View& w;
  const frame::BoolView& m;
};

// The forms that share the sums and hand scores out, next to the forms they must match.
std::vector<std::pair<const char*, std::function<std::vector<double>(const Views&)>>> shared_ops() {
  const SrsReference wr = SrsWithReplacement{}, wor = SrsWithoutReplacement{1e6};
  return {
      {"pe_mean_sums", [](const Views& v) { return value_or_marker(point_estimate_mean(linear_sums_mean(v.y, v.w))); }},
      {"pe_ratio_sums", [](const Views& v) { return value_or_marker(point_estimate_ratio(linear_sums_ratio(v.y, v.x, v.w))); }},
      {"pe_mean_domain_sums", [](const Views& v) { return value_or_marker(point_estimate_mean_domain(linear_sums_mean_domain(v.y, v.w, v.m))); }},
      {"pe_ratio_domain_sums", [](const Views& v) { return value_or_marker(point_estimate_ratio_domain(linear_sums_ratio_domain(v.y, v.x, v.w, v.m))); }},
      {"scores_mean_domain_sums", [](const Views& v) { return scores_mean_domain_arr(v.y, v.w, v.m, linear_sums_mean_domain(v.y, v.w, v.m)); }},
      {"scores_ratio_domain_sums", [](const Views& v) { return scores_ratio_domain_arr(v.y, v.x, v.w, v.m, linear_sums_ratio_domain(v.y, v.x, v.w, v.m)); }},
      {"scores_mean_into", [](const Views& v) { return into([&](std::span<double> o) { return scores_mean_into(o, v.y, v.w, linear_sums_mean(v.y, v.w)); }, score_rows(v.y, nullptr, v.w)); }},
      {"scores_ratio_into", [](const Views& v) { return into([&](std::span<double> o) { return scores_ratio_into(o, v.y, v.x, v.w, linear_sums_ratio(v.y, v.x, v.w)); }, score_rows(v.y, &v.x, v.w)); }},
      {"scores_total_into", [](const Views& v) { return into([&](std::span<double> o) { return scores_total_into(o, v.y, v.w); }, score_rows(v.y, nullptr, v.w)); }},
      {"scores_mean_blocks", [](const Views& v) { auto b = scores_mean_blocks(v.y, v.w, linear_sums_mean(v.y, v.w)); return b ? filled(*b) : std::vector<double>{}; }},
      {"scores_ratio_blocks", [](const Views& v) { auto b = scores_ratio_blocks(v.y, v.x, v.w, linear_sums_ratio(v.y, v.x, v.w)); return b ? filled(*b) : std::vector<double>{}; }},
      {"scores_total_blocks", [](const Views& v) { return filled(scores_total_blocks(v.y, v.w)); }},
      {"scores_mean_arr", [](const Views& v) { auto r = scores_mean_arr(v.y, v.w); return r ? *r : std::vector<double>{}; }},
      {"scores_ratio_arr", [](const Views& v) { auto r = scores_ratio_arr(v.y, v.x, v.w); return r ? *r : std::vector<double>{}; }},
      {"scores_total_arr", [](const Views& v) { return scores_total_arr(v.y, v.w); }},
      {"pe_mean", [](const Views& v) { return value_or_marker(point_estimate_mean(v.y, v.w)); }},
      {"pe_total_domain", [](const Views& v) { return std::vector<double>{point_estimate_total_domain(v.y, v.w, v.m)}; }},
      {"srs_mean", [wor](const Views& v) { return std::vector<double>{srs_variance_mean(v.y, v.w, wor)}; }},
      {"srs_total", [wr](const Views& v) { return std::vector<double>{srs_variance_total(v.y, v.w, wr)}; }},
      {"srs_ratio", [wor](const Views& v) { return std::vector<double>{srs_variance_ratio(v.y, v.x, v.w, wor)}; }},
      {"srs_mean_domain", [wr](const Views& v) { return std::vector<double>{srs_variance_mean_domain(v.y, v.w, v.m, wr)}; }},
      {"srs_ratio_domain", [wor](const Views& v) { return std::vector<double>{srs_variance_ratio_domain(v.y, v.x, v.w, v.m, wor)}; }},
  };
}

// Values in one chunk without missing values (buffers read in place: parallel fills over fixed
// blocks, SRS sums over blocks of terms) and the same values in three chunks (read row by row)
// give bit-identical results; the shared-sum forms equal the forms that form their own sums.
// Weights that are 0, negative, -0.0 or NaN leave rows out of the SRS variances.
TEST(FastPaths, EstimatesInPlaceAndChunkedAreBitIdentical) {
  for (const std::size_t n : {std::size_t{101}, std::size_t{200'003}}) {
    std::mt19937_64 rng(4);
    std::normal_distribution<double> g;
    std::uniform_real_distribution<double> u(0.1, 3.0);
    std::vector<OptD> y, x, w;
    std::vector<OptB> m;
    for (std::size_t i = 0; i < n; ++i) {
      y.push_back(g(rng) * 10 + 3);
      x.push_back(u(rng));
      w.push_back(i % 13 == 5 ? 0.0 : (i % 17 == 3 ? -0.5 : (i % 1009 == 8 ? (i % 2 ? -0.0 : kNaN) : u(rng))));
      m.push_back(i % 7 == 2 ? std::nullopt : OptB(rng() % 3 != 0));
    }
    const std::vector<std::size_t> cut{n / 3, 1, n - n / 3 - 1};
    const auto yc = test::f64("y", y), xc = test::f64("x", x), wc = test::f64("w", w);
    const auto ys = test::split_f64("y", y, cut), xs = test::split_f64("x", x, cut), ws = test::split_f64("w", w, cut);
    const auto mc = test::bools("m", m);
    const auto mv = test::bview(mc);
    const Views fast{test::fview(yc), test::fview(xc), test::fview(wc), mv};
    const Views general{test::fview(ys), test::fview(xs), test::fview(ws), mv};
    std::map<std::string, std::vector<double>> got;
    for (const auto& [name, op] : shared_ops()) {
      got[name] = op(fast);
      EXPECT_FALSE(got[name].empty()) << name << " " << n;
      EXPECT_TRUE(test::same_bits(got[name], op(general))) << name << " " << n;
    }
    for (const char* kind : {"mean", "ratio", "total"}) {
      const std::string arr = std::string("scores_") + kind + "_arr";
      EXPECT_TRUE(test::same_bits(got[std::string("scores_") + kind + "_into"], got[arr])) << kind;
      EXPECT_TRUE(test::same_bits(got[std::string("scores_") + kind + "_blocks"], got[arr])) << kind;
    }
    EXPECT_TRUE(test::same_bits(got["pe_mean_sums"], got["pe_mean"]));
    EXPECT_TRUE(test::same_bits(got["scores_mean_domain_sums"], scores_mean_domain_arr(fast.y, fast.w, mv)));
    EXPECT_TRUE(std::isfinite(got["srs_mean"][0]) && std::isfinite(got["srs_ratio_domain"][0]));
  }
}

}  // namespace
}  // namespace qel::estimation::taylor
