/*
 * Tests how design columns become dense row codes. design_col_codes numbers the distinct values of
 * a String or integer column by first appearance and gives NULL_CODE to missing rows.
 * design_pair_codes numbers (stratum, PSU) pairs so that PSUs nest in strata.
 * build_stratum_psu_map, reindex_within_subset and singleton_adjust_from are tested alone.
 * build_taylor_design is then checked on the full record it assembles: codes, per-stratum PSU
 * lists, fpc vectors and the ssu and calibration parts. Large and wide-id inputs are compared
 * against a plain sequential map coder (naive_codes) or against Int64 columns of the same keys,
 * over one or several chunks.
 */
#include <limits>
#include <random>

#include <gtest/gtest.h>
#include <tsl/robin_map.h>

#include "estimation/taylor/design.hpp"
#include "column_rows.hpp"
#include "taylor_util.hpp"

namespace qel::estimation::taylor {
namespace {

using frame::TypeId;
using test::OptD;
using test::OptS;
// Every coder below writes this code for a row whose value is missing, so expected vectors spell
// it N.
constexpr std::uint32_t N = NULL_CODE;

// Reference coding: one sequential pass, codes by first appearance.
template <class K>
std::vector<std::uint32_t> naive_codes(const std::vector<std::optional<K>>& v) {
  std::map<K, std::uint32_t> m;
  std::vector<std::uint32_t> out;
  for (const auto& x : v) {
    if (!x) {
      out.push_back(N);
      continue;
    }
    // try_emplace keeps the code of a key already seen and gives a new key the next code,
    // m.size(). Example: b, a, b gives b 0, then a 1, then b 0 again.
    auto [it, ins] = m.try_emplace(*x, static_cast<std::uint32_t>(m.size()));
    out.push_back(it->second);
  }
  return out;
}

// A failure is recorded as a non-fatal expectation and an empty DesignCodes is returned, so the
// test goes on and the mismatching codes still show.
DesignCodes codes_of(const frame::Column& c) {
  auto r = design_col_codes(c);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return r ? *r : DesignCodes{};
}

TEST(DesignColCodes, StringsByFirstAppearance) {
  // Trace: "b" is seen first and gets 0, "a" gets 1, the missing row gets N, and the second "b"
  // reuses 0, which makes two levels.
  const auto d = codes_of(test::strs("s", {"b", "a", std::nullopt, "b"}));
  EXPECT_EQ(d.codes, (std::vector<std::uint32_t>{0, 1, N, 0}));
  EXPECT_EQ(d.n_levels, 2u);
}

TEST(DesignColCodes, IntegerWidthsAgreeAndUInt64IsCodedByValue) {
  const std::vector<OptD> v{5, -3, std::nullopt, 5, 7, -3};
  // Int64 codes are the reference that each narrower signed width must reproduce exactly.
  const auto want = codes_of(test::ints("s", v, TypeId::Int64)).codes;
  EXPECT_EQ(want, (std::vector<std::uint32_t>{0, 1, N, 0, 2, 1}));
  for (const auto t : {TypeId::Int8, TypeId::Int16, TypeId::Int32}) EXPECT_EQ(codes_of(test::ints("s", v, t)).codes, want);
  // 1e19 fits UInt64 but not Int64: a value of its own.
  const auto u = codes_of(test::ints("s", {1.0, 1e19, 1.0, 2.0}, TypeId::UInt64));
  // Rows 1, 1e19, 1, 2 code to 0, 1, 0, 2. The large value is kept apart from the others, so there
  // are three levels.
  EXPECT_EQ(u.codes, (std::vector<std::uint32_t>{0, 1, 0, 2}));
  EXPECT_EQ(u.n_levels, 3u);
}

TEST(DesignColCodes, OtherTypesFail) {
  // Each pair holds a column of a type the coder rejects and the type name its error message must
  // end with.
  for (const auto& [col, name] : {std::pair{test::f64("s", {1.0}), "Float64"}, std::pair{test::bools("s", {true}), "Boolean"}}) {
    const auto r = design_col_codes(col);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), std::string("design column must be String or integer, got ") + name);
  }
}

// The block-parallel coder must give exactly the codes of one sequential pass: across block
// boundaries, over several chunks, for dense and sparse integers and for text.
TEST(DesignColCodes, LargeInputsMatchSequentialFirstAppearance) {
  // The fixed seed makes every run draw the same rows.
  std::mt19937_64 rng(7);
  const std::size_t n = 300'000;
  // spread sets how far the values widen. With 40 there are few distinct values, so codes repeat
  // often. With 1e15 almost every present row is a new value.
  for (const double spread : {40.0, 5e6, 1e15}) {
    std::vector<OptD> v(n);
    std::vector<std::optional<std::int64_t>> ref(n);
    for (std::size_t i = 0; i < n; ++i) {
      // About one row in 11 is left missing, because the vectors start as nullopt.
      if (rng() % 11 == 0) continue;
      // Late newcomers: the value range widens along the rows, so new codes keep appearing.
      const double hi = 1.0 + spread * static_cast<double>(i + 1) / static_cast<double>(n);
      // The value is floor(u * hi) - 17 with u in [0, 1). Example: on the last row with spread 40,
      // hi is 41, so x ranges from -17 to 23. Even at 1e15 the values stay below 2^53, so the
      // double passed to test::ints holds the same integer as ref.
      const auto x = static_cast<std::int64_t>(static_cast<double>(rng() % 1'000'000) / 1e6 * hi) - 17;
      v[i] = static_cast<double>(x);
      ref[i] = x;
    }
    const auto want = naive_codes(ref);
    const auto one = codes_of(test::ints("p", v, TypeId::Int64));
    EXPECT_EQ(one.codes, want) << spread;
    // Row 100'003 starts the second chunk. Codes there must continue from those of the first
    // chunk, and a value first met in chunk one must keep its code in chunk two.
    const std::vector<OptD> a(v.begin(), v.begin() + 100'003), b(v.begin() + 100'003, v.end());
    const auto two = codes_of(test::chunked({test::ints("p", a, TypeId::Int64), test::ints("p", b, TypeId::Int64)}));
    EXPECT_EQ(two.codes, want) << spread;
    std::vector<OptS> s(n);
    std::vector<std::optional<std::string>> sref(n);
    for (std::size_t i = 0; i < n; ++i)
      if (ref[i]) s[i] = sref[i] = "id-" + std::to_string(*ref[i]);
    const auto sc = codes_of(test::strs("p", s));
    EXPECT_EQ(sc.codes, naive_codes(sref)) << spread;
    // The text uses a different cut, at 70'001, and the chunked codes must equal the one-chunk
    // codes.
    const std::vector<OptS> sa(s.begin(), s.begin() + 70'001), sb(s.begin() + 70'001, s.end());
    EXPECT_EQ(codes_of(test::chunked({test::strs("p", sa), test::strs("p", sb)})).codes, sc.codes);
  }
}

// One strata/PSU column pairing, together with the pair codes and level count it must give.
struct PairCase {
  const char* name;
  frame::Column strata, psu;
  std::vector<std::uint32_t> codes;
  std::uint32_t n_levels;
};

// Integer PSUs are nested in strata exactly as String ones: PSU 1 of stratum A and PSU 1 of
// stratum B are two PSUs; a row missing either value has no PSU.
TEST(DesignPairCodes, PsuNestedInStratumForIntegerAndString) {
  const std::vector<OptS> s{"A", "A", "B", "B", std::nullopt, "A"};
  const std::vector<OptD> p{1, 2, 1, 2, 1, std::nullopt};
  const std::vector<OptS> ps{"1", "2", "1", "2", "1", std::nullopt};
  // (A,1) gets 0, (A,2) gets 1, (B,1) gets 2 and (B,2) gets 3. Row 4 lacks a stratum and row 5
  // lacks a PSU, so both get N.
  const std::vector<std::uint32_t> want{0, 1, 2, 3, N, N};
  const std::vector<PairCase> cases{
      {"int psu, string strata", test::strs("s", s), test::ints("p", p, TypeId::Int64), want, 4},
      {"int8 psu, int strata", test::ints("s", {10, 10, 20, 20, std::nullopt, 10}, TypeId::Int32),
       test::ints("p", p, TypeId::Int8), want, 4},
      {"string psu, string strata", test::strs("s", s), test::strs("p", ps), want, 4},
  };
  for (const auto& c : cases) {
    const auto r = design_pair_codes(c.strata, c.psu);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
    EXPECT_EQ(r->codes, c.codes) << c.name;
    EXPECT_EQ(r->n_levels, c.n_levels) << c.name;
  }
}

TEST(DesignPairCodes, TypeErrors) {
  // With a String PSU, Int32 strata fail with a dtype error naming the strata series. With an
  // Int64 PSU, Float64 strata fail with the generic design-column message instead.
  const auto r1 = design_pair_codes(test::ints("st", {1, 2}, TypeId::Int32), test::strs("p", {"a", "b"}));
  ASSERT_FALSE(r1.has_value());
  EXPECT_EQ(r1.error().display(), "invalid series dtype: expected `String`, got `i32` for series with name `st`");
  const auto r2 = design_pair_codes(test::strs("st", {"a", "b"}), test::f64("p", {1.0, 2.0}));
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().display(), "psu column must be String or integer, got Float64");
  const auto r3 = design_pair_codes(test::f64("st", {1.0, 2.0}), test::ints("p", {1, 2}, TypeId::Int64));
  ASSERT_FALSE(r3.has_value());
  EXPECT_EQ(r3.error().display(), "design column must be String or integer, got Float64");
}

TEST(StratumPsuMap, AscendingDistinctPerStratumSkippingMissing) {
  // PSU code 7 met in both strata is listed in both (the map itself does not nest).
  const auto m = build_stratum_psu_map({0, 0, 1, 0, 1, N, 1}, 3, {7, 2, 7, 7, 3, 1, N});
  EXPECT_EQ(m.psus, (std::vector<std::vector<std::uint32_t>>{{2, 7}, {3, 7}, {}}));
  EXPECT_EQ(m.n_psu, (std::vector<std::uint32_t>{2, 2, 0}));
  // Rows read up to the shorter vector.
  EXPECT_EQ(build_stratum_psu_map({0, 0, 0}, 1, {4}).psus[0], (std::vector<std::uint32_t>{4}));
}

TEST(ReindexWithinSubset, FirstAppearanceKeepsNull) {
  std::vector<std::uint32_t> c{9, 4, N, 9, 12};
  // The codes are rewritten in place by first appearance, and the level count is returned: 9
  // becomes 0, 4 becomes 1, N stays N, 9 becomes 0 again and 12 becomes 2.
  EXPECT_EQ(reindex_within_subset(c), 3u);
  EXPECT_EQ(c, (std::vector<std::uint32_t>{0, 1, N, 0, 2}));
}

TEST(SingletonMethod, SixLettersAnyCase) {
  // Only the exact words "adjust" and "center", in any letter case, are accepted. Padded words,
  // the spelling "centre", other method names, the empty string and nullopt all give false.
  for (const char* yes : {"adjust", "ADJUST", "Center", "cEnTeR"}) EXPECT_TRUE(singleton_adjust_from(std::string(yes))) << yes;
  for (const char* no : {"centre", " adjust", "adjust ", "", "remove", "average"})
    EXPECT_FALSE(singleton_adjust_from(std::string(no))) << no;
  EXPECT_FALSE(singleton_adjust_from(std::nullopt));
}

// The optional fpc columns become views held in f1 and f2, which outlive the call, and their
// addresses or nullptr are passed on. A failed build is recorded, and an empty design is returned.
TaylorDesign build(const frame::Column* s, const frame::Column* p, const frame::Column* u, const frame::Column* fpc,
                   const frame::Column* fpc2, std::optional<std::string> single = std::nullopt) {
  std::optional<frame::Float64View> f1, f2;
  if (fpc) f1 = test::fview(*fpc);
  if (fpc2) f2 = test::fview(*fpc2);
  auto r = build_taylor_design(s, p, u, f1 ? &*f1 : nullptr, f2 ? &*f2 : nullptr, single);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return r ? std::move(*r) : TaylorDesign{};
}

// UInt64 and Int128 ids anywhere in their range (hashes of key columns) give the codes of the same
// keys numbered 0, 1, ...: through the direct table (a narrow range at the top), the hash map (a
// range across 2^63, spread hashes), the runs of sorted files and several chunks; Int128 ids at
// both ends of their range, spread over it, partly within Int64 and wholly within it; for strata
// alone, for PSUs numbered within strata, and in the design record.
TEST(DesignColCodes, WideIdsOverTheWholeRangeCodeAsSmallKeys) {
  __extension__ typedef __int128 i128;
  // All-ones unsigned 128 bits shifted right by one is the largest signed value, 2^127 - 1.
  constexpr i128 kMax128 = static_cast<i128>(~static_cast<unsigned __int128>(0) >> 1);
  struct Style {
    const char* name;
    TypeId type;
    // Maps a small key to its wide id. Each style gives distinct ids for distinct keys, so coding
    // the ids must give the same codes as coding the keys.
    i128 (*id)(std::int64_t);
  };
  const Style styles[] = {
      {"top", TypeId::UInt64, [](std::int64_t k) -> i128 { return ~std::uint64_t{0} - 3 * static_cast<std::uint64_t>(k); }},
      {"across 2^63", TypeId::UInt64,
       [](std::int64_t k) -> i128 { return (std::uint64_t{1} << 63) - 2 + static_cast<std::uint64_t>(k); }},
      {"hashed", TypeId::UInt64,
       [](std::int64_t k) -> i128 { return (static_cast<std::uint64_t>(k) + 1) * std::uint64_t{0x9E3779B97F4A7C15}; }},
      {"Int128 top", TypeId::Int128, [](std::int64_t k) { return kMax128 - 3 * k; }},
      {"Int128 bottom", TypeId::Int128, [](std::int64_t k) { return -kMax128 - 1 + 3 * k; }},
      {"Int128 hashed", TypeId::Int128,
       [](std::int64_t k) {
         const std::uint64_t h = (static_cast<std::uint64_t>(k) + 1) * std::uint64_t{0x9E3779B97F4A7C15};
         // h fills the high 64 bits and a second product fills the low ones, so ids spread over
         // the whole 128-bit range.
         return static_cast<i128>((static_cast<unsigned __int128>(h) << 64) | (h * 0xBF58476D1CE4E5B9u));
       }},
      {"Int128 partly within Int64", TypeId::Int128,
       [](std::int64_t k) { return k % 2 == 0 ? static_cast<i128>(k) : (static_cast<i128>(1) << 63) + k; }},
      {"Int128 within Int64", TypeId::Int128,
       [](std::int64_t k) { return static_cast<i128>(std::numeric_limits<std::int64_t>::min() + 3 * k); }},
  };
  const std::size_t n = 70'000;
  std::mt19937_64 rng(11);
  std::vector<std::optional<std::int64_t>> shuffled(n), sorted(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Shuffled keys 0 to 39 come in random order, with about one row in 13 missing.
    if (rng() % 13 != 0) shuffled[i] = static_cast<std::int64_t>(rng() % 40);
    // i * 40 / n gives keys 0 to 39 in non-decreasing runs of about 1750 rows, with no missing
    // row.
    sorted[i] = static_cast<std::int64_t>(i * 40 / n);
  }
  for (const auto& [layout, keys] : {std::pair{"shuffled", &shuffled}, std::pair{"sorted", &sorted}}) {
    for (const Style& st : styles) {
      for (const std::size_t split : {std::size_t{0}, std::size_t{31'007}}) {
        SCOPED_TRACE(std::string(layout) + ", " + st.name + ", split " + std::to_string(split));
        using qel::testing::make_column;
        // The ids of f(key) in the style's type.
        auto ids = [&](const char* name, auto f) {
          qel::testing::Rows<i128> wide;
          // A missing key stays missing, and a present key becomes the style's id of f(key).
          for (const auto& k : *keys) wide.push_back(k ? std::optional(st.id(f(*k))) : std::nullopt);
          if (st.type == TypeId::Int128) return make_column(name, frame::DType::of(TypeId::Int128), wide, split);
          qel::testing::Rows<std::uint64_t> u;
          // Every UInt64 style's id fits in 64 bits, so this cast keeps its value.
          for (const auto& v : wide) u.push_back(v ? std::optional(static_cast<std::uint64_t>(*v)) : std::nullopt);
          return make_column(name, frame::DType::of(TypeId::UInt64), u, split);
        };
        qel::testing::Rows<std::int64_t> ks, kp;
        for (const auto& k : *keys) {
          // strata k / 4, PSUs k % 4 numbered within them
          ks.push_back(k ? std::optional(*k / 4) : std::nullopt);
          kp.push_back(k ? std::optional(*k % 4) : std::nullopt);
        }
        const auto s64 = make_column("s", frame::DType::of(TypeId::Int64), ks, split);
        const auto p64 = make_column("p", frame::DType::of(TypeId::Int64), kp, split);
        const auto su = ids("s", [](std::int64_t k) { return k / 4; });
        const auto pu = ids("p", [](std::int64_t k) { return k % 4; });
        // The Int64 key columns give the reference codes that the wide-id columns must match, for
        // single columns, for pairs and inside the design record.
        const auto want = codes_of(s64);
        const auto got = codes_of(su);
        EXPECT_EQ(got.codes, want.codes);
        EXPECT_EQ(got.n_levels, want.n_levels);
        EXPECT_EQ(codes_of(pu).codes, codes_of(p64).codes);
        const auto pw = design_pair_codes(s64, p64), pg = design_pair_codes(su, pu);
        ASSERT_TRUE(pw && pg);
        EXPECT_EQ(pg->codes, pw->codes);
        EXPECT_EQ(pg->n_levels, pw->n_levels);
        EXPECT_EQ(pg->n_levels, 40u);
        // The PSU column is also passed as the ssu, so ssu_codes are filled in and compared.
        const TaylorDesign dw = build(&s64, &p64, &p64, nullptr, nullptr), dg = build(&su, &pu, &pu, nullptr, nullptr);
        EXPECT_EQ(*dg.strata_codes, *dw.strata_codes);
        EXPECT_EQ(*dg.psu_codes, *dw.psu_codes);
        EXPECT_EQ(*dg.psu_stratum, *dw.psu_stratum);
        EXPECT_EQ(*dg.ssu_codes, *dw.ssu_codes);
      }
    }
  }
}

TEST(BuildTaylorDesign, StratifiedRecord) {
  const auto s = test::strs("s", {"A", "A", "B", "B", "A", std::nullopt});
  const auto p = test::ints("p", {7, 8, 7, 9, 7, 7}, TypeId::Int64);
  const auto fpc = test::f64("f", {0.9, 0.5, std::nullopt, 0.2, 0.1, 0.3});
  const auto fpc2 = test::f64("g", {0.5, std::nullopt, 1, 1, 1, 1});
  // "Adjust" sets singleton_adjust, because matching ignores letter case.
  const auto d = build(&s, &p, nullptr, &fpc, &fpc2, "Adjust");
  EXPECT_EQ(d.n_strata, 2u);
  // The last row has no stratum and gets N, so it is counted in no stratum.
  EXPECT_EQ(*d.strata_codes, (std::vector<std::uint32_t>{0, 0, 1, 1, 0, N}));
  // PSU 7 of A and PSU 7 of B are different PSUs.
  EXPECT_EQ(*d.psu_codes, (std::vector<std::uint32_t>{0, 1, 2, 3, 0, N}));
  EXPECT_EQ(*d.stratum_psus, (std::vector<std::vector<std::uint32_t>>{{0, 1}, {2, 3}}));
  EXPECT_EQ(*d.stratum_n_psu, (std::vector<std::uint32_t>{2, 2}));
  // psu_stratum gives, for each PSU code, the stratum that owns it.
  EXPECT_EQ(*d.psu_stratum, (std::vector<std::uint32_t>{0, 0, 1, 1}));
  // First row of each stratum: A 0.9 (not 0.5), B missing -> 1.0.
  EXPECT_EQ(*d.stratum_fpc, (std::vector<double>{0.9, 1.0}));
  // fpc_ssu copies the second fpc per row, and the missing value in row 1 becomes 1.
  EXPECT_EQ(*d.fpc_ssu, (std::vector<double>{0.5, 1, 1, 1, 1, 1}));
  EXPECT_TRUE(d.singleton_adjust);
  EXPECT_FALSE(d.has_ssu);
  EXPECT_FALSE(d.ssu_codes.has_value());
  // With strata present, fpc0 and n_psu stay at 1.0 and 0, and the per-stratum fields carry the
  // design instead.
  EXPECT_EQ(d.fpc0, 1.0);
  EXPECT_EQ(d.n_psu, 0u);
  EXPECT_FALSE(d.calib.has_value());
  // The strata's PSU lists are those of the generic map over the same codes.
  const auto m = build_stratum_psu_map(*d.strata_codes, d.n_strata, *d.psu_codes);
  EXPECT_EQ(m.psus, *d.stratum_psus);
}

TEST(BuildTaylorDesign, UnstratifiedUsesFirstFpcOnly) {
  const auto p = test::strs("p", {"x", "y", "x"});
  const auto u = test::ints("u", {1, 2, 1}, TypeId::UInt16);
  const auto fpc = test::f64("f", {0.25, 0.5, 0.75});
  const auto d = build(nullptr, &p, &u, &fpc, nullptr);
  // Without strata, fpc0 takes the fpc of row 0. stratum_fpc holds that value as its only entry,
  // and n_psu counts the two PSUs x and y.
  EXPECT_EQ(d.fpc0, 0.25);
  EXPECT_EQ(*d.stratum_fpc, (std::vector<double>{0.25}));
  EXPECT_EQ(d.n_psu, 2u);
  EXPECT_TRUE(d.has_ssu);
  EXPECT_EQ(*d.ssu_codes, (std::vector<std::uint32_t>{0, 1, 0}));
  EXPECT_FALSE(d.strata_codes.has_value());
  EXPECT_EQ(d.n_strata, 0u);
  const auto missing_first = test::f64("f", {std::nullopt, 0.5});
  const auto p2 = test::strs("p", {"x", "y"});
  // A missing first fpc gives 1.0 even though row 1 has 0.5, and an empty fpc column also gives
  // 1.0.
  EXPECT_EQ(build(nullptr, &p2, nullptr, &missing_first, nullptr).fpc0, 1.0);
  const auto empty = test::f64("f", {});
  EXPECT_EQ(build(nullptr, nullptr, nullptr, &empty, nullptr).fpc0, 1.0);
}

TEST(BuildTaylorDesign, SsuWithoutPsuIsNeverRead) {
  const auto s = test::strs("s", {"A", "B"});
  const auto bad = test::f64("u", {1.0, 2.0});
  // A Float64 ssu would fail coding, but with no PSU it is never coded, so the build succeeds with
  // has_ssu false.
  EXPECT_FALSE(build(&s, nullptr, &bad, nullptr, nullptr).has_ssu);
  EXPECT_FALSE(build(nullptr, nullptr, &bad, nullptr, nullptr).has_ssu);
}

TEST(BuildTaylorDesign, FirstErrorInCodingOrder) {
  const auto good = test::strs("g", {"a", "b"});
  const auto bad_f = test::f64("bf", {1.0, 2.0});
  const auto bad_b = test::bools("bb", {true, false});
  // Turns a result into "ok" or its error text, so the test can check which error came first.
  auto err = [](const frame::Result<TaylorDesign>& r) { return r ? std::string("ok") : r.error().display(); };
  // Stratified: strata, then ssu, then psu.
  EXPECT_EQ(err(build_taylor_design(&bad_f, &bad_b, &bad_b, nullptr, nullptr, std::nullopt)),
            "design column must be String or integer, got Float64");
  // The strata are fine, so the Boolean ssu is reported before the Float64 PSU.
  EXPECT_EQ(err(build_taylor_design(&good, &bad_f, &bad_b, nullptr, nullptr, std::nullopt)),
            "design column must be String or integer, got Boolean");
  // The ssu is fine, so the Float64 PSU fails with the PSU-specific message.
  EXPECT_EQ(err(build_taylor_design(&good, &bad_f, &good, nullptr, nullptr, std::nullopt)),
            "psu column must be String or integer, got Float64");
  // Unstratified: psu, then ssu.
  EXPECT_EQ(err(build_taylor_design(nullptr, &bad_f, &bad_b, nullptr, nullptr, std::nullopt)),
            "design column must be String or integer, got Float64");
  EXPECT_EQ(err(build_taylor_design(nullptr, &good, &bad_b, nullptr, nullptr, std::nullopt)),
            "design column must be String or integer, got Boolean");
}

TEST(BuildTaylorDesign, WithCalibReplacesSweep) {
  auto d = build(nullptr, nullptr, nullptr, nullptr, nullptr);
  CalibSweep s;
  s.new_wgt = {1.0, 2.0};
  // with_calib takes the design by rvalue and installs the sweep, whose row count follows new_wgt
  // (two entries). Passing nullopt clears the sweep.
  auto d2 = std::move(d).with_calib(s);
  ASSERT_TRUE(d2.calib.has_value());
  EXPECT_EQ(d2.calib->n_rows(), 2u);
  auto d3 = std::move(d2).with_calib(std::nullopt);
  EXPECT_FALSE(d3.calib.has_value());
}

}  // namespace
}  // namespace qel::estimation::taylor
