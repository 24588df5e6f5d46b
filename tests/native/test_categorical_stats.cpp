// Tail probabilities, the Rao-Scott test and the symmetric eigen-decomposition.
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "categorical/rao_scott.hpp"
#include "linalg/eigen.hpp"
#include "numeric/distributions.hpp"
#include "taylor_util.hpp"

namespace qel::categorical {
namespace {

using namespace qel::numeric;

// Checks the t and F tail probabilities against reference tables, their edge cases and the
// identities that link them, then the Rao-Scott test on tables with known covariance, then the
// symmetric eigen-decomposition. rel gives a relative difference, and allowed gives a tolerance
// that widens with the degrees of freedom, so the tables can be checked across six orders of
// magnitude. multinomial builds a covariance under simple random sampling, which gives the
// Rao-Scott statistics known targets. kNaN and kInf feed the non-finite cases.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Scales by the larger magnitude; exact equality returns 0 first, which also keeps 0 against 0
// from dividing 0 by 0 and keeps equal infinities from giving NaN.
double rel(double a, double b) { return a == b ? 0.0 : std::fabs(a - b) / std::max(std::fabs(a), std::fabs(b)); }

// R's 2 * pt(-t, df): (t, df, p).
const double kTTail[][3] = {
{0.5, 1, 0.70483276469913358},
{1, 1, 0.49999999999999956},
{2, 1, 0.29516723530086642},
{3.5, 1, 0.17717106556580947},
{6, 1, 0.10513691342250685},
{0.5, 2, 0.66666666666666674},
{1, 2, 0.42264973081037427},
{2, 2, 0.18350341907227391},
{3.5, 2, 0.072827350054469331},
{6, 2, 0.026671473215424769},
{0.5, 5, 0.63829887164092902},
{1, 5, 0.36321746764912255},
{2, 5, 0.10193947882985828},
{3.5, 5, 0.017284431785293354},
{6, 5, 0.0018461382895940139},
{0.5, 10, 0.62789360574297293},
{1, 10, 0.34089313230206009},
{2, 10, 0.073388034770740393},
{3.5, 10, 0.0057265054298852218},
{6, 10, 0.00013210886035478568},
{0.5, 30, 0.62072300488512733},
{1, 30, 0.32530861542602985},
{2, 30, 0.054625044962983101},
{3.5, 30, 0.0014768074376442556},
{6, 30, 1.3942768767204717e-06},
{0.5, 100, 0.61817356583088667},
{1, 100, 0.31972415578412372},
{2, 100, 0.048212178731133669},
{3.5, 100, 0.00069642771735626879},
{6, 100, 3.1724915028028602e-08},
{0.5, 1000, 0.61718508083387502},
{1, 1000, 0.31755241808467266},
{2, 1000, 0.045770346493251658},
{3.5, 1000, 0.00048577434596783252},
{6, 1000, 2.7553691733774752e-09},
{0.5, 10000, 0.61708607932323334},
{1, 10000, 0.31733470433042943},
{2, 10000, 0.045527260661435469},
{3.5, 10000, 0.00046728449186692457},
{6, 10000, 2.0416184729226204e-09},
{0.5, 100000, 0.61707617765441802},
{1, 100000, 0.31731292756411023},
{2, 100000, 0.045502963457506464},
{3.5, 100000, 0.00046546053937109966},
{6, 100000, 1.9799294556017631e-09},
{0.5, 1000000, 0.61707518747237167},
{1, 1000000, 0.31731074983357815},
{2, 1000000, 0.045500533851319185},
{3.5, 1000000, 0.00046527839368103451},
{6, 1000000, 1.9738498123544422e-09},
};
// R's pf(f, d1, d2, lower.tail = FALSE): (f, d1, d2, p).
const double kFTail[][4] = {
{0.29999999999999999, 1, 1, 0.68099427996002304},
{1.5, 1, 1, 0.43590578315102485},
{4, 1, 1, 0.29516723530086642},
{12, 1, 1, 0.17891237502206681},
{0.29999999999999999, 2, 1, 0.79056941504209499},
{1.5, 2, 1, 0.5},
{4, 2, 1, 0.33333333333333331},
{12, 2, 1, 0.20000000000000001},
{0.29999999999999999, 3, 1, 0.83462960419398369},
{1.5, 3, 1, 0.5259786115049363},
{4, 3, 1, 0.34855203515184902},
{12, 3, 1, 0.20837255218481734},
{0.29999999999999999, 7, 1, 0.88936627087870113},
{1.5, 7, 1, 0.5588868419159515},
{4, 7, 1, 0.36759286431071575},
{12, 7, 1, 0.21880869318454166},
{0.29999999999999999, 30, 1, 0.92214132968533224},
{1.5, 30, 1, 0.57934727353361337},
{4, 30, 1, 0.37927699511487267},
{12, 30, 1, 0.22518468122184659},
{0.29999999999999999, 1, 3, 0.62200245421427414},
{1.5, 1, 3, 0.30806800925035704},
{4, 1, 3, 0.13932596855884311},
{12, 1, 3, 0.040519326353833998},
{0.29999999999999999, 2, 3, 0.76072577431273081},
{1.5, 2, 3, 0.35355339059327379},
{4, 2, 3, 0.14242717305466185},
{12, 2, 3, 0.037037037037037042},
{0.29999999999999999, 3, 3, 0.82542250890420621},
{1.5, 3, 3, 0.37353003905233118},
{4, 3, 3, 0.14237848993264704},
{12, 3, 3, 0.035371124143020363},
{0.29999999999999999, 7, 3, 0.91412549774791541},
{1.5, 7, 3, 0.40130921559860872},
{4, 7, 3, 0.14102007489011356},
{12, 7, 3, 0.033019610960550699},
{0.29999999999999999, 30, 3, 0.96747330139923593},
{1.5, 30, 3, 0.4208854700894521},
{4, 30, 3, 0.13931098394271646},
{12, 30, 3, 0.031398415417668142},
{0.29999999999999999, 1, 10, 0.59589524079910583},
{1.5, 1, 10, 0.24873843369330934},
{4, 1, 10, 0.073388034770740393},
{12, 1, 10, 0.0060808479270885382},
{0.29999999999999999, 2, 10, 0.74725817286605711},
{1.5, 2, 10, 0.2693290743429041},
{4, 2, 10, 0.052922149401344654},
{12, 2, 10, 0.0022009258678866964},
{0.29999999999999999, 3, 10, 0.82474007966552931},
{1.5, 3, 10, 0.27377655597859668},
{4, 3, 10, 0.041347681036082599},
{12, 3, 10, 0.0011891302125077345},
{0.29999999999999999, 7, 10, 0.9382253217030524},
{1.5, 7, 10, 0.27053473373238018},
{4, 7, 10, 0.024020397676510204},
{12, 7, 10, 0.0003803892194053568},
{0.29999999999999999, 30, 10, 0.99489948178911192},
{1.5, 30, 10, 0.25448863350985146},
{4, 30, 10, 0.012547877639957187},
{12, 30, 10, 0.00012206792700123097},
{0.29999999999999999, 1, 100, 0.58510290245966079},
{1.5, 1, 100, 0.22354859386485332},
{4, 1, 100, 0.048212178731133669},
{12, 1, 100, 0.00078478272451541319},
{0.29999999999999999, 2, 100, 0.74148259981426634},
{1.5, 2, 100, 0.22810707978975384},
{4, 2, 100, 0.021321228555156724},
{12, 2, 100, 2.1326311181047458e-05},
{0.29999999999999999, 3, 100, 0.82532353449860341},
{1.5, 3, 100, 0.21921395997527079},
{4, 3, 100, 0.009799141133877998},
{12, 3, 100, 8.9329521797755977e-07},
{0.29999999999999999, 7, 100, 0.95231168426125945},
{1.5, 7, 100, 0.17589691720375458},
{4, 7, 100, 0.00067511252526064906},
{12, 7, 100, 4.9697692514636763e-11},
{0.29999999999999999, 30, 100, 0.99981936704959762},
{1.5, 30, 100, 0.070518806929579167},
{4, 30, 100, 9.617581535294025e-08},
{12, 30, 100, 1.2185825385037941e-21},
{0.29999999999999999, 1, 10000, 0.58389464531945601},
{1.5, 1, 10000, 0.22070021108002275},
{4, 1, 10000, 0.045527260661435469},
{12, 1, 10000, 0.00053423506662157749},
{0.29999999999999999, 2, 10000, 0.74082488780902223},
{1.5, 2, 10000, 0.22318036004201183},
{4, 2, 10000, 0.018344951722503541},
{12, 2, 10000, 6.2331857557049669e-06},
{0.29999999999999999, 3, 10000, 0.82542672352395652},
{1.5, 3, 10000, 0.21236052033057001},
{4, 3, 10000, 0.0074057853010465156},
{12, 3, 10000, 7.7210296991013477e-08},
{0.29999999999999999, 7, 10000, 0.9540805976226221},
{1.5, 7, 10000, 0.1621084137972186},
{4, 7, 10000, 0.00022286064605962682},
{12, 7, 10000, 2.4527082429609242e-15},
{0.29999999999999999, 30, 10000, 0.99992557607420296},
{1.5, 30, 10000, 0.038918211081596266},
{4, 30, 10000, 1.2600179347120701e-12},
{12, 30, 10000, 4.6093888470384752e-57},
{0.29999999999999999, 1, 1000000, 0.58388254301781506},
{1.5, 1, 1000000, 0.22067165041912457},
{4, 1, 1000000, 0.045500533851319185},
{12, 1, 1000000, 0.0005320277716865298},
{0.29999999999999999, 2, 1000000, 0.74081828735533417},
{1.5, 2, 1000000, 0.22313066219085081},
{4, 2, 1000000, 0.018315931939737861},
{12, 2, 1000000, 6.1450971694552845e-06},
{0.29999999999999999, 3, 1000000, 0.82542779818216716},
{1.5, 3, 1000000, 0.21229098979113062},
{4, 3, 1000000, 0.007383386595073654},
{12, 3, 1000000, 7.490673928922925e-08},
{0.29999999999999999, 7, 1000000, 0.95409852519755689},
{1.5, 7, 1000000, 0.16196593276141216},
{4, 7, 1000000, 0.0002199220007217671},
{12, 7, 1000000, 2.1030463128867245e-15},
{0.29999999999999999, 30, 1000000, 0.99992633186975155},
{1.5, 30, 1000000, 0.038604921449823387},
{4, 30, 1000000, 1.0224504228575305e-12},
{12, 30, 1000000, 3.2160075902572545e-58},
};

// The six-term log-gamma bounds the agreement: its error enters through ln B(a, b), growing with
// the degrees of freedom; up to 1e4 degrees of freedom the tails agree to 4e-11 here, at 1e5 to
// 2e-10 and at 1e6 to 6e-9.
double allowed(double df) { return df <= 1e4 ? 1e-10 : df <= 1e5 ? 1e-9 : 1e-8; }

// The t tolerance follows its df; the F tolerance follows only the denominator df, which is the
// one that reaches 1e6 in the table.
TEST(TailProbabilities, AgreeWithR) {
  for (const auto& c : kTTail) EXPECT_LE(rel(two_sided_t_pvalue(c[0], c[1]), c[2]), allowed(c[1])) << c[0] << " " << c[1];
  for (const auto& c : kFTail)
    EXPECT_LE(rel(f_upper_tail(c[0], c[1], c[2]), c[3]), allowed(c[2])) << c[0] << " " << c[1] << " " << c[2];
}

TEST(TailProbabilities, EdgeCases) {
  // t = 0 gives exactly 1, and an infinite t of either sign gives exactly 0.
  EXPECT_EQ(two_sided_t_pvalue(0.0, 7.0), 1.0);
  EXPECT_EQ(two_sided_t_pvalue(kInf, 7.0), 0.0);
  EXPECT_EQ(two_sided_t_pvalue(-kInf, 7.0), 0.0);
  // A df of 0 or below, or a NaN t, gives NaN rather than a probability.
  for (const auto& [t, df] : std::vector<std::pair<double, double>>{{1.0, 0.0}, {1.0, -2.0}, {kNaN, 5.0}})
    EXPECT_TRUE(std::isnan(two_sided_t_pvalue(t, df)));
  EXPECT_NEAR(two_sided_t_pvalue(2.0, 10.0), 0.0734, 5e-5);
  // One numerator degree of freedom: the F tail at f is the two-sided t tail at sqrt(f).
  for (const double f : {0.2, 1.0, 3.7, 25.0})
    EXPECT_NEAR(f_upper_tail(f, 1.0, 12.0), two_sided_t_pvalue(std::sqrt(f), 12.0), 1e-15);
  // The regularized incomplete beta is exactly 0 at x = 0 and exactly 1 at x = 1, and a NaN x
  // stays NaN.
  EXPECT_EQ(regularized_incomplete_beta(0.0, 2, 3), 0.0);
  EXPECT_EQ(regularized_incomplete_beta(1.0, 2, 3), 1.0);
  EXPECT_TRUE(std::isnan(regularized_incomplete_beta(kNaN, 2, 3)));
  // At the symmetry point itself, and just beside it on both sides.
  const double a = 2.5, b = 4.0, at = (a + 1) / (a + b + 2);
  EXPECT_NEAR(regularized_incomplete_beta(at, a, b), 1.0 - regularized_incomplete_beta(1 - at, b, a), 1e-14);
  EXPECT_NEAR(regularized_incomplete_beta(std::nextafter(at, 1.0), a, b), regularized_incomplete_beta(at, a, b), 1e-14);
}

TEST(TailProbabilities, RaoScottGammaAndBeta) {
  // Q(1, x) = exp(-x) and Q(1/2, x) = erfc(sqrt(x)), in both branches and far into the tail,
  // to the six-term log-gamma's accuracy relative to the tail itself.
  for (const double x : {0.1, 1.0, 2.5, 8.0, 40.0, 200.0, 600.0}) {
    EXPECT_NEAR(regularized_upper_gamma(1.0, x), std::exp(-x), 1e-9 * std::exp(-x)) << x;
    const double erfc = std::erfc(std::sqrt(x));
    EXPECT_NEAR(regularized_upper_gamma(0.5, x), erfc, 1e-9 * erfc) << x;
  }
  // e^−2000 is about 10^−869, far below the smallest double, so Q(1.5, 2000) must come out exactly
  // 0.
  EXPECT_EQ(regularized_upper_gamma(1.5, 2000.0), 0.0);
  // For a = 2.5 and b = 7, (a + 1) / (a + b + 2) ≈ 0.304, so the x values fall on both sides of
  // that point.
  for (const double x : {0.05, 0.3, 0.61, 0.9})
    EXPECT_NEAR(incomplete_beta_by_cf(x, 2.5, 7.0), regularized_incomplete_beta(x, 2.5, 7.0), 1e-13);
}

// Multinomial covariance (diag(p) - p p') / N.
std::vector<std::vector<double>> multinomial(const std::vector<double>& p, double n) {
  // Each row sums to p_i (1 − Σp) / N, which is 0 when p sums to 1, as every table here does, so
  // the matrix is singular.
  std::vector<std::vector<double>> v(p.size(), std::vector<double>(p.size()));
  for (std::size_t i = 0; i < p.size(); ++i)
    for (std::size_t j = 0; j < p.size(); ++j) v[i][j] = ((i == j ? p[i] : 0.0) - p[i] * p[j]) / n;
  return v;
}

TEST(RaoScott, MultinomialCovarianceGivesThePlainChiSquare) {
  const std::vector<double> p = {0.10, 0.15, 0.05, 0.20, 0.12, 0.08, 0.07, 0.13, 0.10};
  // For a 3 by 3 table, df = (3 − 1)(3 − 1) = 4, and with the last two arguments 1 and 200, ddf
  // comes out as 4 × (200 − 1) = 796.
  const RaoScottResult r = rao_scott(p, multinomial(p, 200), 3, 3, 200, 1, 200);
  EXPECT_EQ(r.df, 4.0);
  // With the plain multinomial covariance, F is X2 / df and d0 equals df.
  EXPECT_NEAR(r.f_stat, r.x2 / 4.0, 1e-12 * r.x2);
  EXPECT_NEAR(r.d0, 4.0, 1e-12);
  EXPECT_NEAR(r.ddf, 4.0 * 199, 1e-9);
  // p_chisq is the chi-square tail with 4 df, which is the regularized upper gamma at a = 4 / 2
  // and x = X2 / 2.
  EXPECT_NEAR(r.p_chisq, regularized_upper_gamma(2.0, r.x2 / 2.0), 1e-12);
}

TEST(RaoScott, TwoByTwoAndDegenerateTables) {
  const std::vector<double> p = {0.3, 0.2, 0.1, 0.4};
  std::vector<std::vector<double>> v = multinomial(p, 50);
  for (auto& row : v)
    for (double& x : row) x *= 1.7;  // a design effect of 1.7
  // For a 2 by 2 table, df = 1 and ddf = 1 × (16 − 4) = 12; scaling V by 1.7 divides F by 1.7,
  // while d0 stays 1 because every direction is scaled alike.
  const RaoScottResult r = rao_scott(p, v, 2, 2, 50, 4, 16);
  EXPECT_EQ(r.df, 1.0);
  EXPECT_NEAR(r.d0, 1.0, 1e-12);
  EXPECT_NEAR(r.f_stat * 1.7, r.x2, 1e-10);
  EXPECT_NEAR(r.ddf, 12.0, 1e-10);
  EXPECT_NEAR(r.p_chisq, std::erfc(std::sqrt(r.f_stat / 2.0)), 1e-12);  // Q = F, one df
  EXPECT_NEAR(r.p_f, f_upper_tail(r.f_stat, 1.0, r.ddf), 1e-12);
  // A strong association: both p-values far below 1e-7 keep their digits (the chi-square tail of
  // one df is erfc(sqrt(Q/2)), the F tail of one numerator df the two-sided t tail).
  const std::vector<double> s = {0.47, 0.03, 0.03, 0.47};
  const RaoScottResult strong = rao_scott(s, multinomial(s, 400), 2, 2, 400, 10, 400);
  const double want_chisq = std::erfc(std::sqrt(strong.f_stat / 2.0));
  const double want_f = two_sided_t_pvalue(std::sqrt(strong.f_stat), strong.ddf);
  // These asserts make sure the case reaches deep into both tails, where any loss of relative
  // precision would show.
  ASSERT_LT(want_chisq, 1e-60);
  ASSERT_LT(want_f, 1e-40);
  EXPECT_NEAR(strong.p_chisq, want_chisq, 1e-9 * want_chisq);
  EXPECT_NEAR(strong.p_f, want_f, 1e-9 * want_f);
  // One row level: k = 0, nothing to test.
  const RaoScottResult one = rao_scott(std::vector<double>{0.4, 0.6}, multinomial({0.4, 0.6}, 10), 1, 2, 10, 1, 10);
  EXPECT_EQ(one.df, 0.0);
  EXPECT_EQ(one.p_chisq, 1.0);
  EXPECT_EQ(one.p_f, 1.0);
  EXPECT_EQ(one.f_stat + one.d0 + one.ddf, 0.0);
  // Fewer PSUs than strata: ddf negative, p_f 1.
  EXPECT_EQ(rao_scott(p, v, 2, 2, 50, 5, 3).p_f, 1.0);
  // A cell of p = 0 with a positive expected value adds N e to X2.
  const std::vector<double> z = {0.5, 0.0, 0.25, 0.25};
  // Row marginals 0.5 and 0.5 and column marginals 0.75 and 0.25 give expected cells 0.375, 0.125,
  // 0.375 and 0.125, each 0.125 away from p.
  EXPECT_NEAR(rao_scott(z, multinomial(z, 10), 2, 2, 10, 1, 10).x2,
              10 * (2 * 0.015625 / 0.375 + 2 * 0.015625 / 0.125), 1e-12);  // the empty cell adds N e = 1.25
  // Non-finite input: the statistics are NaN, not a p-value of 1.
  v[0][0] = kNaN;
  const RaoScottResult bad = rao_scott(p, v, 2, 2, 50, 4, 16);
  EXPECT_TRUE(std::isnan(bad.f_stat) && std::isnan(bad.p_f) && std::isnan(bad.p_chisq));
}

TEST(RaoScott, LevelsWithoutEstimateAreDropped) {
  TableCells t;
  t.rows = 3;
  t.cols = 2;
  // Row 1 is (0, 0), a row level with no estimate.
  t.p = {0.2, 0.3, 0.0, 0.0, 0.1, 0.4};
  t.v.assign(6, std::vector<double>(6, 0.0));
  for (std::size_t i = 0; i < 6; ++i) t.v[i][i] = 1.0 + i;
  // That row is dropped, so the kept cells are the old 0, 1, 4 and 5, and kept.v[2][2] is the old
  // v[4][4] = 1 + 4 = 5.
  const TableCells kept = keep_occupied_levels(t);
  EXPECT_EQ(kept.rows, 2u);
  EXPECT_EQ(kept.cols, 2u);
  EXPECT_EQ(kept.p, (std::vector<double>{0.2, 0.3, 0.1, 0.4}));
  EXPECT_EQ(kept.v[2][2], 5.0);
}

TEST(SymmetricEigen, DecomposesAndRefusesNonFiniteInput) {
  linalg::Matrix a(2, 2);
  a << 2.0, 1.0, 1.0, 2.0;
  // [[2, 1], [1, 2]] has eigenvalues 1 and 3, returned ascending here; vectors × diag(values) ×
  // vectorsᵀ must rebuild a.
  const auto e = linalg::symmetric_eigen(a);
  ASSERT_TRUE(e.has_value());
  EXPECT_NEAR(e->values(0), 1.0, 1e-15);
  EXPECT_NEAR(e->values(1), 3.0, 1e-15);
  EXPECT_NEAR((e->vectors * e->values.asDiagonal() * e->vectors.transpose() - a).norm(), 0.0, 1e-14);
  // One NaN entry, and on the next line a 2 by 3 matrix, each yield Eigen::InvalidInput instead of
  // a decomposition.
  a(1, 0) = kNaN;
  EXPECT_EQ(linalg::symmetric_eigen(a).error(), Eigen::InvalidInput);
  EXPECT_EQ(linalg::symmetric_eigen(linalg::Matrix(2, 3)).error(), Eigen::InvalidInput);
}

TEST(SymmetricEigen, ValuesAloneAreTheDecompositionsValues) {
  std::mt19937_64 rng(9);
  std::normal_distribution<double> nd;
  for (const Eigen::Index n : {1, 2, 7, 60}) {
    linalg::Matrix m(n, n);
    for (Eigen::Index i = 0; i < n; ++i)
      for (Eigen::Index j = 0; j < n; ++j) m(i, j) = nd(rng);
    // positive semi-definite of rank n - 1 (a dependent contrast) and indefinite
    linalg::Matrix low = m.leftCols(std::max<Eigen::Index>(n - 1, 1));
    for (const linalg::Matrix& a : {linalg::Matrix(low * low.transpose()), linalg::Matrix(m + m.transpose())}) {
      const auto values = linalg::symmetric_eigenvalues(a);
      const auto full = linalg::symmetric_eigen(a);
      ASSERT_TRUE(values.has_value() && full.has_value());
      ASSERT_EQ(values->size(), n);
      // symmetric_eigenvalues must give the same bits as the values of the full decomposition, for
      // sizes 1, 2, 7 and 60.
      for (Eigen::Index i = 0; i < n; ++i) EXPECT_TRUE(test::same_bits((*values)(i), full->values(i))) << n << " " << i;
    }
  }
  linalg::Matrix bad(2, 2);
  // The NaN sits in both off-diagonal places, so the refusal comes from the non-finite value
  // itself.
  bad << 1.0, kNaN, kNaN, 1.0;
  EXPECT_EQ(linalg::symmetric_eigenvalues(bad).error(), Eigen::InvalidInput);
}

}  // namespace
}  // namespace qel::categorical
