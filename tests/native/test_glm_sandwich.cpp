// The design of all rows, the design covariance of totals and the design degrees of freedom.
#include <cmath>
#include <map>
#include <utility>

#include <gtest/gtest.h>

#include "regression/glm/crossprod.hpp"
#include "regression/glm/sandwich.hpp"
#include "taylor_util.hpp"

namespace qel::regression {
namespace {

using frame::TypeId;
using test::OptD;
using test::OptS;

// The textbook formula: per stratum, totals of the units (a key per row), centred on their
// mean, times f_h = fpc_h m_h / (m_h - 1); strata of fewer than two units add nothing.
std::vector<double> reference(const std::vector<std::vector<double>>& z, const std::vector<std::string>& stratum,
                              const std::vector<std::string>& unit, const std::map<std::string, double>& fpc) {
  const std::size_t p = z.size(), n = stratum.size();
  std::map<std::string, std::vector<std::pair<std::string, std::vector<double>>>> totals;
  for (std::size_t i = 0; i < n; ++i) {
    auto& units = totals[stratum[i]];
    auto it = std::find_if(units.begin(), units.end(), [&](const auto& u) { return u.first == unit[i]; });
    if (it == units.end()) it = units.insert(units.end(), {unit[i], std::vector<double>(p, 0.0)});
    for (std::size_t c = 0; c < p; ++c) it->second[c] += z[c][i];
  }
  std::vector<double> m(p * p, 0.0);
  for (const auto& [h, units] : totals) {
    const double mh = static_cast<double>(units.size());
    if (mh < 2) continue;
    const double f = (fpc.count(h) ? fpc.at(h) : 1.0) * mh / (mh - 1);
    for (std::size_t a = 0; a < p; ++a)
      for (std::size_t b = 0; b < p; ++b) {
        double ma = 0, mb = 0, s = 0;
        for (const auto& u : units) ma += u.second[a] / mh, mb += u.second[b] / mh;
        for (const auto& u : units) s += (u.second[a] - ma) * (u.second[b] - mb);
        m[a * p + b] += f * s;
      }
  }
  return m;
}

std::vector<double> vcov(const std::vector<std::vector<double>>& z, const frame::Column* strata,
                         const frame::Column* psu, const frame::Column* fpc) {
  const std::size_t n = z[0].size();
  const auto design = glm::build_fit_design(strata, psu, fpc, n);
  EXPECT_TRUE(design.has_value());
  glm::ScoreColumns cols;
  for (const auto& c : z) cols.cols.push_back(c.data());
  return glm::design_vcov_of_totals(cols, *design);
}

void expect_close(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-12 * (1 + std::fabs(want[i]))) << i;
}

const std::vector<std::vector<double>> kZ = {{1.5, -2, 3, 0.25, 4, -1, 2, 0.5, -3, 1},
                                            {0.5, 1, -1, 2, 0, 3, -2, 1, 1.5, -0.5}};

TEST(DesignVcov, StrataPsusFpcAndTheirMissingLevels) {
  // Stratum b has one PSU; the FPC of a stratum is its first row's (later rows differ).
  const auto strata = test::strs("s", {"a", "a", "a", "a", "b", "b", "c", "c", "c", OptS{}});
  const auto psu = test::ints("p", {1, 1, 2, 3, 1, 1, 1, 2, OptD{}, 7}, TypeId::Int64);
  const auto fpc = test::f64("f", {0.8, 0.1, 0.2, 0.3, 0.5, 0.5, OptD{}, 0.9, 0.9, 0.4});
  expect_close(vcov(kZ, &strata, &psu, &fpc),
               reference(kZ, {"a", "a", "a", "a", "b", "b", "c", "c", "c", "-"},
                         {"1", "1", "2", "3", "1", "1", "1", "2", "-", "-"}, {{"a", 0.8}, {"b", 0.5}}));
  // Integer PSU numbers repeat across strata: each stratum's PSU 1 is its own unit.
  const auto strata2 = test::ints("s", {1, 1, 1, 2, 2, 2, 2, 3, 3, 3}, TypeId::Int32);
  const auto psu2 = test::ints("p", {1, 2, 2, 1, 1, 2, 3, 1, 2, 2}, TypeId::Int32);
  expect_close(vcov(kZ, &strata2, &psu2, nullptr),
               reference(kZ, {"1", "1", "1", "2", "2", "2", "2", "3", "3", "3"},
                         {"1", "2", "2", "1", "1", "2", "3", "1", "2", "2"}, {}));
  // A PSU column alone: one stratum; missing PSU values form one extra PSU.
  const auto psu3 = test::strs("p", {"x", "y", OptS{}, "x", "z", OptS{}, "y", "y", "z", "x"});
  expect_close(vcov(kZ, nullptr, &psu3, nullptr),
               reference(kZ, std::vector<std::string>(10, "all"), {"x", "y", "-", "x", "z", "-", "y", "y", "z", "x"}, {}));
}

TEST(DesignVcov, RowsAsUnits) {
  // Without PSUs every row is a unit; the one-row stratum adds nothing.
  const auto strata = test::strs("s", {"a", "a", "b", "a", "c", "c", "c", "a", "c", "c"});
  std::vector<std::string> rows;
  for (int i = 0; i < 10; ++i) rows.push_back(std::to_string(i));
  expect_close(vcov(kZ, &strata, nullptr, nullptr),
               reference(kZ, {"a", "a", "b", "a", "c", "c", "c", "a", "c", "c"}, rows, {}));
  expect_close(vcov(kZ, nullptr, nullptr, nullptr), reference(kZ, std::vector<std::string>(10, "all"), rows, {}));
  const auto one = vcov({kZ[0]}, nullptr, nullptr, nullptr);
  ASSERT_EQ(one.size(), 1u);
  const auto design = glm::build_fit_design(nullptr, nullptr, nullptr, 10).value();
  EXPECT_TRUE(glm::design_vcov_of_totals(glm::ScoreColumns{}, design).empty());
}

// Scores large against their spread keep their digits: the stratum mean is formed first.
TEST(DesignVcov, LargeScoresKeepTheirDigits) {
  const double d[] = {0.25, -1.5, 2.0, 0.75, -0.5, 1.25, -2.25, 0.0};
  std::vector<double> z(8);
  double dbar = 0;
  for (int i = 0; i < 8; ++i) dbar += d[i] / 8;
  double ss = 0;
  for (int i = 0; i < 8; ++i) {
    z[i] = 10.0 * (1e9 + d[i]);
    ss += 100.0 * (d[i] - dbar) * (d[i] - dbar);
  }
  const auto strata = test::strs("s", std::vector<OptS>(8, "a"));
  EXPECT_DOUBLE_EQ(vcov({z}, &strata, nullptr, nullptr)[0], 8.0 / 7.0 * ss);
  EXPECT_DOUBLE_EQ(vcov({z}, nullptr, nullptr, nullptr)[0], 8.0 / 7.0 * ss);
}

TEST(DesignVcov, RowFactorGivesZeroScoresWithoutReadingValues) {
  std::vector<double> x = {1, 2, INFINITY, 4, 5, 6};
  const std::vector<double> r = {0.5, -1, 0, 2, 1, -0.5};
  const auto design = glm::build_fit_design(nullptr, nullptr, nullptr, 6).value();
  const auto got = glm::design_vcov_of_totals(glm::ScoreColumns{{x.data()}, r.data()}, design);
  std::vector<double> z = {0.5, -2, 0, 8, 5, -3};
  EXPECT_EQ(got, glm::design_vcov_of_totals(glm::ScoreColumns{{z.data()}, nullptr}, design));
}

// Units whose rows come in runs have their totals summed unit by unit: the same bits as the walk
// over the rows. Rows of score 0 (an exact 0.0, which leaves a total as it is) whose units
// alternate after those rows make the second design's runs too many for that path.
TEST(DesignVcov, UnitTotalsByRunsAreThoseOfTheWalkOverTheRows) {
  constexpr std::size_t kRows = 4000, kTail = 70000;
  std::vector<OptD> s, u;
  std::vector<double> x1, x2, r;
  for (std::size_t i = 0; i < kRows; ++i) {
    s.emplace_back(static_cast<double>(i / 1000));
    u.emplace_back(static_cast<double>(i / 100 % 10 + 1));
    x1.push_back(std::sin(0.37 * static_cast<double>(i)) * 1e3);
    x2.push_back(std::cos(0.11 * static_cast<double>(i)) + 0.5);
    r.push_back(i % 7 == 0 ? 0.0 : 0.25 + std::sin(0.05 * static_cast<double>(i)));
  }
  const auto fit_vcov = [&](std::size_t tail) {
    std::vector<OptD> st = s, ut = u;
    std::vector<double> a = x1, b = x2, f = r;
    for (std::size_t i = 0; i < tail; ++i) {
      st.emplace_back(0.0);
      ut.emplace_back(static_cast<double>(1 + i % 2));
      a.push_back(1.0);
      b.push_back(2.0);
      f.push_back(0.0);
    }
    const auto strata = test::ints("s", st, TypeId::Int64), psu = test::ints("u", ut, TypeId::Int64);
    const auto design = glm::build_fit_design(&strata, &psu, nullptr, st.size()).value();
    return glm::design_vcov_of_totals(glm::ScoreColumns{{a.data(), b.data(), a.data()}, f.data()}, design);
  };
  const auto by_runs = fit_vcov(0);
  EXPECT_TRUE(test::same_bits(by_runs, fit_vcov(kTail)));
  EXPECT_NE(by_runs[0], 0.0);
}

TEST(DesignDf, EachDesignOverTheCountedRows) {
  const auto strata = test::strs("s", {"a", "a", "a", "b", "b", "b", "c", "c"});
  const auto psu = test::ints("p", {1, 2, 2, 1, 2, 3, 1, 1}, TypeId::Int64);
  const std::vector<std::uint8_t> all(8, 1), some = {1, 1, 0, 1, 0, 0, 1, 1}, one_psu = {1, 0, 1, 0, 0, 0, 0, 0};
  struct Case {
    const frame::Column* s;
    const frame::Column* p;
    const std::vector<std::uint8_t>* counted;
    double df;
  };
  const Case cases[] = {
      {&strata, &psu, &all, 6 - 3},     // units a1 a2 b1 b2 b3 c1, three strata
      {&strata, &psu, &some, 4 - 3},    // a1 a2 b1 c1 -> 1
      {&strata, &psu, &one_psu, 1},     // all counted rows in one PSU
      {nullptr, &psu, &all, 3 - 1},     // PSU codes 1, 2, 3 alone
      {&strata, nullptr, &all, 8 - 3},  // rows minus strata
      {&strata, nullptr, &some, 5 - 3},
      {nullptr, nullptr, &all, 7},
      {nullptr, nullptr, &one_psu, 1},
  };
  for (const Case& c : cases) {
    const auto design = glm::build_fit_design(c.s, c.p, nullptr, 8).value();
    EXPECT_EQ(glm::design_df(design, *c.counted), c.df) << (c.s != nullptr) << (c.p != nullptr);
  }
}

TEST(DesignCodes, TypeErrors) {
  const auto bad = test::f64v("s", {1, 2});
  const auto ok = test::strs("p", {"a", "b"});
  const auto r1 = glm::build_fit_design(&bad, nullptr, nullptr, 2);
  ASSERT_FALSE(r1.has_value());
  EXPECT_EQ(r1.error().display(), "design column must be String or integer, got Float64");
  const auto r2 = glm::build_fit_design(&ok, &bad, nullptr, 2);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().display(), "psu column must be String or integer, got Float64");
}

}  // namespace
}  // namespace qel::regression
