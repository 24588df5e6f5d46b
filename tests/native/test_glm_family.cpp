// Families, links and the special functions of the regression.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "numeric/special.hpp"
#include "regression/glm/family.hpp"

namespace qel::regression {
namespace {

using glm::Family;
using glm::Link;

// This is the double epsilon, 2^-52. The tests below expect it as the lower bound of mu_eta and of
// the cloglog inverse.
constexpr double kEps52 = 2.220446049250313e-16;

// value() unwraps the parsed link, so only names known to be supported are passed here.
Link link(const char* word) { return Link::from_str(word).value(); }

// Relative error against the larger magnitude. For example, rel(1, 1.1) = 0.1 / 1.1 ≈ 0.091, and
// two zeros give NaN.
double rel(double a, double b) { return std::fabs(a - b) / std::fmax(std::fabs(a), std::fabs(b)); }

// This is bitwise equality, except that any two NaNs count as equal whatever their payload. +0 and
// -0 still differ.
bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) || (std::isnan(a) && std::isnan(b));
}

TEST(GlmWords, AnyLetterCaseMatchesAndTheTextIsShownAsGiven) {
  EXPECT_EQ(link("LoGiT").tag, Link::Logit);
  EXPECT_EQ(link("INVERSE_SQUARED").tag, Link::InverseSquared);
  // The word "inverse" parses to the Reciprocal tag.
  EXPECT_EQ(link("inverse").tag, Link::Reciprocal);
  // Leading or trailing spaces, other words, an empty text and a hyphen for the underscore are all
  // rejected. The message repeats the input exactly.
  for (const char* bad : {" logit", "logit ", "logistic", "", "inverse-squared"}) {
    const auto r = Link::from_str(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().display(), std::string("Unsupported link: ") + bad);
  }
  EXPECT_EQ(Family::tag_of(glm::lowercase_word("Negative_Binomial")), Family::NegativeBinomial);
  EXPECT_EQ(Family::tag_of(glm::lowercase_word("INVERSEGAUSSIAN")), Family::InverseGaussian);
  EXPECT_FALSE(Family::tag_of(glm::lowercase_word(" gaussian")).has_value());
  EXPECT_FALSE(Family::tag_of(glm::lowercase_word("quasipoisson")).has_value());
}

TEST(GlmFamily, FloorsAndStartingMeans) {
  const Family binomial{Family::Binomial}, poisson{Family::Poisson}, gamma{Family::Gamma};
  const Family nb{Family::NegativeBinomial, 2.0};
  // The clamped mean keeps the deviance finite at mu = 0.
  EXPECT_DOUBLE_EQ(binomial.unit_deviance(0.0, 0.0), 2.0 * std::log(1.0 / (1.0 - 1e-10)));
  // Poisson at y = 0 gives 2 mu, so 2 * 0.3 = 0.6. At mu = 0 the mean is floored to 1e-10, giving
  // 2e-10.
  EXPECT_DOUBLE_EQ(poisson.unit_deviance(0.0, 0.3), 0.6);
  EXPECT_DOUBLE_EQ(poisson.unit_deviance(0.0, 0.0), 2e-10);
  // A NaN mean passes straight through rather than being floored.
  EXPECT_TRUE(std::isnan(binomial.unit_deviance(1.0, std::nan(""))));
  // Gamma: the unfloored y in (y - m), the floored one in the logarithm.
  EXPECT_DOUBLE_EQ(gamma.unit_deviance(0.0, 2.0), 2.0 * ((0.0 - 2.0) / 2.0 - std::log(1e-10 / 2.0)));
  // Negative binomial: log(max(y, 1) / m), so 0 < y < 1 gives y log(1 / m).
  const double y = 0.5, m = 3.0;
  // With theta = 2 the last term is (y + theta) log((y + theta) / (mu + theta)). At y = 0 only
  // that term remains.
  EXPECT_DOUBLE_EQ(nb.unit_deviance(y, m), 2.0 * (y * std::log(1.0 / m) - (y + 2.0) * std::log((y + 2.0) / (m + 2.0))));
  EXPECT_DOUBLE_EQ(nb.unit_deviance(0.0, m), 2.0 * (-(2.0) * std::log(2.0 / (m + 2.0))));
  // A zero response starts at 1/6 rather than 0, while y = 2 starts at y itself.
  EXPECT_EQ(nb.initial_mu(0.0, 1.0), 0.16666666666666666);
  EXPECT_EQ(nb.initial_mu(2.0, 1.0), 2.0);
  // With weight 3, binomial starts at (w y + 0.5) / (w + 1) = 3.5 / 4 = 0.875.
  EXPECT_EQ(binomial.initial_mu(1.0, 3.0), (3.0 + 0.5) / 4.0);
  // Poisson starts at y + 0.1, so 0.5 gives 0.6.
  EXPECT_EQ(poisson.initial_mu(0.5, 1.0), 0.6);
  // Negative binomial variance is mu + mu^2 / theta = 3 + 9 / 2 = 7.5.
  EXPECT_EQ(nb.variance(3.0), 3.0 + 9.0 / 2.0);
}

TEST(GlmLink, ClampsAndDensityFloors) {
  const Link probit = link("probit"), cloglog = link("cloglog"), logl = link("log"), cauchit = link("cauchit");
  // The probit inverse is flat beyond the given eta, so 9 and 8.1258… map to the same mean.
  EXPECT_EQ(probit.inverse(9.0), probit.inverse(8.125890664701904));
  EXPECT_EQ(probit.link(0.0), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(probit.link(1.0), std::numeric_limits<double>::infinity());
  // Far in the tail the density is floored at the epsilon instead of reaching 0.
  EXPECT_EQ(probit.mu_eta(40.0, 1.0), kEps52);
  // Without units the log link caps eta at 30, so 1000 gives exp(30). Its link floors the mean at
  // 1e-10.
  EXPECT_EQ(logl.inverse(1000.0), std::exp(30.0));
  EXPECT_EQ(logl.link(0.0), std::log(1e-10));
  EXPECT_EQ(cloglog.inverse(-50.0), kEps52);
  EXPECT_EQ(cloglog.inverse(50.0), 0.9999999999999998);
  EXPECT_EQ(cloglog.inverse(std::nan("")), 0.9999999999999998);  // NaN reads as 700
  // Huge cauchit etas are clamped before the inverse, so 1e300 matches a finite bound.
  EXPECT_EQ(cauchit.inverse(1e300), cauchit.inverse(1433540284805664.8));
  EXPECT_EQ(cauchit.mu_eta(1e200, 1.0), kEps52);
  // Unlike cloglog, the logit inverse lets NaN through.
  EXPECT_TRUE(std::isnan(link("logit").inverse(std::nan(""))));
}

// The forms for means in units: no mean that a double holds is bounded, and the floor of the
// Gamma and inverse Gaussian responses and means binds only on values that are not > 0, as
// it did; so the deviance of c y at c mu is that of y at mu times c^(2 - p).
TEST(GlmUnits, MeansOfAnySizeAreNotBounded) {
  const Link logl = link("log");
  // top is log of the largest double. In units the inverse caps eta there, so the mean stays
  // finite.
  const double top = std::log(std::numeric_limits<double>::max());
  EXPECT_EQ(logl.inverse(40.0, true), std::exp(40.0));
  EXPECT_EQ(logl.inverse(-40.0, true), std::exp(-40.0));
  EXPECT_EQ(logl.inverse(1000.0, true), std::exp(top));
  EXPECT_TRUE(std::isfinite(logl.inverse(1000.0, true)));
  // A large negative eta underflows to the smallest subnormal, 2^-1074, not to 0.
  EXPECT_EQ(logl.inverse(-1000.0, true), 0x1p-1074);
  EXPECT_EQ(logl.inverse(40.0), std::exp(30.0));
  EXPECT_EQ(logl.eta_of_mean(40.0, true), 40.0);
  EXPECT_EQ(logl.eta_of_mean(1000.0, true), top);
  EXPECT_EQ(logl.eta_of_mean(40.0), 30.0);
  // In units the link takes the log of 1e-14 itself. Without units, 1e-14 is first floored to
  // 1e-10.
  EXPECT_EQ(logl.link(1e-14, true), std::log(1e-14));
  EXPECT_EQ(logl.link(1e-14), std::log(1e-10));
  struct Case {
    Family::Tag tag;
    double y, mu, power;  // d(c y, c mu) = c^power d(y, mu)
  };
  // Gamma deviance is unchanged by scaling (power 0), inverse Gaussian is divided by c (power -1),
  // and Gaussian is multiplied by c^2.
  for (const Case& c : {Case{Family::Gamma, 2.0, 1.0, 0.0}, Case{Family::Gamma, 0.3, 1.7, 0.0},
                        Case{Family::InverseGaussian, 2.0, 1.0, -1.0}, Case{Family::InverseGaussian, 0.3, 1.7, -1.0},
                        Case{Family::Gaussian, 0.3, 1.7, 2.0}}) {
    const Family f{c.tag};
    // At 2^-100 both response and mean sit far below 1e-10. The forms in units must not floor
    // them.
    for (const double scale : {0x1p-100, 0x1p-40, 0x1p40}) {
      const double want = f.unit_deviance(c.y, c.mu, true) * std::pow(scale, c.power);
      EXPECT_LT(rel(f.unit_deviance(c.y * scale, c.mu * scale, true), want), 1e-15) << c.tag << " " << scale;
    }
    // In units the starting mean is the response itself, even at 0.3 * 2^-100.
    EXPECT_EQ(f.initial_mu(c.y * 0x1p-100, 1.0, true), c.y * 0x1p-100) << c.tag;
  }
  // Values that are not > 0 keep the floor, and values of 1e-10 and more the forms without units.
  for (const Family::Tag tag : {Family::Gamma, Family::InverseGaussian}) {
    const Family f{tag};
    // Zeros of both signs, negatives and NaN, and 1e-10 and above, all give the same bits with or
    // without units.
    for (const double y : {0.0, -0.0, -2.0, std::nan(""), 1e-10, 3.0})
      for (const double mu : {0.0, -1.0, std::nan(""), 1e-10, 2.0}) {
        EXPECT_TRUE(same_bits(f.unit_deviance(y, mu, true), f.unit_deviance(y, mu))) << tag << " " << y << " " << mu;
        EXPECT_TRUE(same_bits(f.initial_mu(y, 1.0, true), f.initial_mu(y, 1.0))) << tag << " " << y;
      }
  }
  for (const double mu : {0.0, -1.0, std::nan(""), 1e-10, 5.0})
    EXPECT_TRUE(same_bits(logl.link(mu, true), logl.link(mu))) << mu;
}

// Every link's inverse undoes it, and dmu/deta matches a central difference of the inverse.
TEST(GlmLink, InverseAndDerivativeAgree) {
  for (const char* word : {"identity", "logit", "probit", "cauchit", "cloglog", "log", "sqrt", "inverse",
                           "inverse_squared"}) {
    const Link l = link(word);
    for (const double mu : {0.2, 0.45, 0.7}) {
      const double eta = l.link(mu);
      EXPECT_LT(rel(l.inverse(eta), mu), 2e-9) << word << " " << mu;  // Acklam's quantile: 1.15e-9
      // The step is 1e-6, scaled by |eta| when that exceeds 1, so the central difference stays
      // relative for large eta.
      const double h = 1e-6 * std::fmax(1.0, std::fabs(eta));
      const double numeric = (l.inverse(eta + h) - l.inverse(eta - h)) / (2.0 * h);
      EXPECT_LT(rel(l.mu_eta(eta, l.inverse(eta)), numeric), 1e-6) << word << " " << mu;
      double g1 = 0.0, g2 = 0.0;
      // g1 is dmu/deta. g2 is compared below with a central difference of mu_eta, i.e. the second
      // derivative of the inverse.
      l.derivatives(eta, l.inverse(eta), g1, g2);
      EXPECT_LT(rel(g1, numeric), 1e-6) << word;
      const double second = (l.mu_eta(eta + h, l.inverse(eta + h)) - l.mu_eta(eta - h, l.inverse(eta - h))) / (2.0 * h);
      EXPECT_NEAR(g2, second, 1e-5 * std::fmax(1.0, std::fabs(second))) << word;
    }
  }
}

// batch(x, out, n) gives f's bits on every argument of x, and so does batch(v, v, len) in place
// on runs of 0 to 9 arguments that end at each of the last 16 of x (the special values, which the
// vector code hands to the C library, among them).
template <class Batch, class F>
void expect_batch_bits(const std::vector<double>& x, Batch batch, F f) {
  std::vector<double> out(x.size());
  batch(x.data(), out.data(), x.size());
  std::size_t differ = 0;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (!same_bits(out[i], f(x[i])) && ++differ <= 5) ADD_FAILURE() << std::hexfloat << x[i];
  EXPECT_EQ(differ, 0u);
  // x must hold at least 16 values. Each run is copied into v so that batch reads and writes the
  // same storage.
  for (std::size_t end = x.size() - 16; end <= x.size(); ++end)
    for (std::size_t len = 0; len <= 9; ++len) {
      const auto at = [&](std::size_t i) { return x.begin() + static_cast<std::ptrdiff_t>(i); };
      std::vector<double> v(at(end - len), at(end));
      batch(v.data(), v.data(), len);
      for (std::size_t i = 0; i < len; ++i) ASSERT_TRUE(same_bits(v[i], f(x[end - len + i]))) << end << " " << len;
    }
}

// Arguments of every kind: random bit patterns of both signs, the region near 1 and the edges
// of its interval (a few ulps either side), every subinterval of the reduced argument at many
// exponents, subnormals, zeros, infinities, NaN.
std::vector<double> log_arguments() {
  // A fixed seed keeps the arguments, and any failing value, the same on each run.
  std::mt19937_64 g(5);
  std::vector<double> x;
  // Random bit patterns cover negatives, subnormals, infinities and NaNs as well as ordinary
  // values.
  for (int i = 0; i < 200000; ++i) x.push_back(std::bit_cast<double>(g()));
  std::uniform_real_distribution<double> near(0.9, 1.1), wide(-40.0, 40.0);
  for (int i = 0; i < 200000; ++i) x.push_back(near(g));
  for (int i = 0; i < 200000; ++i) x.push_back(std::exp(wide(g)));
  for (const double edge : {0x1.ep-1, 0x1.109p0, 1.0})
    for (int d = -64; d <= 64; ++d)
      x.push_back(std::bit_cast<double>(std::bit_cast<std::uint64_t>(edge) + static_cast<std::uint64_t>(d)));
  for (std::uint64_t e = 1; e < 2047; e += 7)
    for (std::uint64_t j = 0; j < 128; ++j) x.push_back(std::bit_cast<double>((e << 52) | (j << 45) | (g() >> 19)));
  for (const double v : {0.0, -0.0, 0x1p-1074, 0x1.fffffffffffffp-1023, 0x1p-1022, -1.0, -0x1p-1074,
                         std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::max()})
    x.push_back(v);
  return x;
}

TEST(Special, LogBatchGivesTheBitsOfStdLog) {
  expect_batch_bits(log_arguments(), numeric::special::log_batch, [](double v) { return std::log(v); });
}

TEST(Special, ExpBatchGivesTheBitsOfStdExp) {
  std::mt19937_64 g(6);
  std::vector<double> x;
  for (int i = 0; i < 200000; ++i) x.push_back(std::bit_cast<double>(g()));
  // wide reaches past both the overflow of exp near 709.78 and its underflow to zero near -745.13.
  // mid and small cover ordinary and tiny arguments.
  std::uniform_real_distribution<double> wide(-760.0, 720.0), mid(-30.0, 30.0), small(-1e-3, 1e-3);
  for (int i = 0; i < 200000; ++i) {
    x.push_back(wide(g));
    x.push_back(mid(g));
    x.push_back(small(g));
  }
  // The edges of the table path (2^-54 <= |x| < 512) a few ulps either side, and the ends of
  // the range of finite results.
  for (const double edge : {0x1p-54, 512.0, 1024.0, 709.782712893384, 745.1332191019411})
    for (const double sign : {1.0, -1.0})
      for (int d = -32; d <= 32; ++d)
        x.push_back(sign * std::bit_cast<double>(std::bit_cast<std::uint64_t>(edge) + static_cast<std::uint64_t>(d)));
  // Signed zeros, the smallest subnormal, both infinities and NaN are added last. They are thus
  // among the final 16 arguments that the in-place runs cover.
  for (const double v : {0.0, -0.0, 0x1p-1074, std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
    x.push_back(v);
  expect_batch_bits(x, numeric::special::exp_batch, [](double v) { return std::exp(v); });
}

TEST(GlmLink, InversesOfABlockAreEachRowsBitForBit) {
  std::mt19937_64 g(8);
  std::uniform_real_distribution<double> u(-40.0, 40.0), wide(-800.0, 800.0);
  std::vector<double> eta(glm::kDevianceBlock), mu(glm::kDevianceBlock);
  // Every 16 rows start with NaN, +0, -0, 1e-300 and an eta of up to ±800 beyond any cap. The
  // remaining rows lie within ±40.
  for (std::size_t t = 0; t < eta.size(); ++t)
    eta[t] = t % 16 == 0   ? std::nan("")
             : t % 16 == 1 ? 0.0
             : t % 16 == 2 ? -0.0
             : t % 16 == 3 ? 1e-300
             : t % 16 == 4 ? wide(g)
                           : u(g);
  for (const char* word : {"identity", "logit", "probit", "cauchit", "cloglog", "log", "sqrt", "inverse",
                           "inverse_squared"})
    for (const bool in_units : {false, true})
      for (const std::size_t len : {std::size_t{1}, std::size_t{5}, glm::kDevianceBlock}) {
        const Link l = link(word);
        l.inverses(eta.data(), len, mu.data(), in_units);
        for (std::size_t t = 0; t < len; ++t)
          ASSERT_TRUE(same_bits(mu[t], l.inverse(eta[t], in_units))) << word << " " << in_units << " " << t;
      }
}

TEST(GlmFamily, UnitDeviancesOfABlockAreEachRowsBitForBit) {
  std::mt19937_64 g(9);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::poisson_distribution<int> counts(2.5);
  std::vector<double> y(glm::kDevianceBlock), mu(glm::kDevianceBlock), out(glm::kDevianceBlock);
  for (std::size_t t = 0; t < y.size(); ++t) {
    const int kind = static_cast<int>(t % 8);
    // Rows cycle through 8 kinds. Responses of 0, 1, a fraction or a count meet means of 1e-12,
    // infinity, NaN or an ordinary value.
    y[t] = kind == 0 ? 0.0 : kind == 1 ? 1.0 : kind == 2 ? u(g) : counts(g);
    mu[t] = kind == 3   ? 1e-12
            : kind == 4 ? std::numeric_limits<double>::infinity()
            : kind == 5 ? std::nan("")
                        : 0.05 + 5.0 * u(g);
    if (t % 16 == 2) y[t] = 1e-14 * u(g);  // below the floor of the responses
  }
  for (const Family::Tag tag : {Family::Gaussian, Family::Binomial, Family::Poisson, Family::Gamma,
                                Family::InverseGaussian, Family::NegativeBinomial})
    for (const double theta : {0.7, 3.0, 1e6})
      for (const bool in_units : {false, true}) {
        const Family f{tag, theta};
        for (const std::size_t len : {std::size_t{1}, std::size_t{7}, glm::kDevianceBlock}) {
          f.unit_deviances(y.data(), mu.data(), len, out.data(), in_units);
          for (std::size_t t = 0; t < len; ++t)
            ASSERT_TRUE(same_bits(out[t], f.unit_deviance(y[t], mu[t], in_units))) << tag << " " << theta << " " << t;
        }
      }
}

// Reference values from R (lgamma, digamma, trigamma, pnorm, qnorm).
TEST(Special, AgreeWithReferenceValues) {
  struct Case {
    double x, lgamma;
  };
  for (const Case c : {Case{0.25, 1.2880225246980774}, Case{3.5, 1.2009736023470743}, Case{10.5, 13.940625219403763},
                       Case{150.25, 601.26150403249972}, Case{1e-3, 6.9071788853838534}})
    EXPECT_LT(rel(numeric::special::lgamma(c.x), c.lgamma), 1e-14) << c.x;
  // lgamma is exactly 0 at 1 and 2, so an absolute bound is used where a relative one would be
  // undefined.
  EXPECT_NEAR(numeric::special::lgamma(1.0), 0.0, 1e-15);
  EXPECT_NEAR(numeric::special::lgamma(2.0), 0.0, 1e-15);

  const double xs[] = {0.3, 1, 2.5, 19.5, 20, 55.5};
  const double psi[] = {-3.5025242222001323, -0.57721566490153231, 0.70315664064524341,
                        2.9445543434255952,  2.9705239922421489,   4.0073469585404435};
  const double tri[] = {12.245364546107732,   1.6449340668482264,  0.49035775610023491,
                        0.052619441213655943, 0.051270822935203131, 0.018181317363221768};
  for (int i = 0; i < 6; ++i) {
    EXPECT_LT(rel(numeric::special::digamma(xs[i]), psi[i]), 1e-14) << xs[i];
    EXPECT_LT(rel(numeric::special::trigamma(xs[i]), tri[i]), 1e-14) << xs[i];
  }
  EXPECT_TRUE(std::isnan(numeric::special::digamma(std::nan(""))));

  const Link probit = link("probit");
  const double eta[] = {-8, -3.2, -1.5, -0.9, -0.3, 0, 0.2, 0.9, 1.3, 2.7, 5.5, 8.1};
  const double phi[] = {6.2209605742717849e-16, 0.00068713793791584806, 0.066807201268858071, 0.1840601253467595,
                        0.38208857781104733,    0.5,                    0.57925970943910299,  0.81593987465324047,
                        0.9031995154143897,     0.99653302619695938,    0.99999998101043752,  0.99999999999999978};
  // These are probit inverses from deep in the lower tail to near 1, each within a relative 1e-14.
  for (int i = 0; i < 12; ++i) EXPECT_LT(rel(probit.inverse(eta[i]), phi[i]), 1e-14) << eta[i];

  const double p[] = {1e-8, 0.01, 0.02425, 0.3, 0.8, 0.97575, 0.999};
  const double q[] = {-5.61200124417479, -2.3263478740408408, -1.9729610513118845, -0.52440051270804067,
                      0.84162123357291441, 1.9729610513118847, 3.0902323061678132};
  // The normal quantile is checked to a looser 1.2e-9, while the other functions here are held to
  // 1e-14.
  for (int i = 0; i < 7; ++i) EXPECT_LT(rel(numeric::special::normal_quantile(p[i]), q[i]), 1.2e-9) << p[i];
  // The median must come out as exactly 0, not just close to it.
  EXPECT_EQ(numeric::special::normal_quantile(0.5), 0.0);
}

}  // namespace
}  // namespace qel::regression
