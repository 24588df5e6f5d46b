// The profile likelihood of the negative binomial's theta.
#include <cmath>
#include <utility>

#include <gtest/gtest.h>

#include "numeric/special.hpp"
#include "regression/negbin_theta.hpp"

namespace qel::regression {
namespace {

using V = std::vector<double>;

TEST(ThetaMl, MomentStartNewtonAndItsFailures) {
  const V y = {0, 3, 1, 7, 2, 0, 5, 12, 1, 4}, mu = {2, 2.5, 3, 4, 2, 1.5, 3.5, 5, 2, 3.5};
  const V w = {1, 2, 1, 1, 0.5, 1, 1, 2, 0, 1};
  double sw = 0, sp = 0;
  for (std::size_t i = 0; i < y.size(); ++i)
    if (w[i] > 0) sw += w[i], sp += w[i] * (y[i] / mu[i] - 1) * (y[i] / mu[i] - 1);
  EXPECT_EQ(theta_ml(y, mu, w, 1e-10, 0).value(), sw / sp);
  // Newton on the profile score: at the solution the score is zero.
  const double theta = theta_ml(y, mu, w, 1e-12, 100).value();
  double u = 0;
  for (std::size_t i = 0; i < y.size(); ++i)
    if (w[i] > 0)
      u += w[i] * (std::log(theta) + numeric::special::digamma(theta + y[i]) - numeric::special::digamma(theta) + 1 -
                   std::log(theta + mu[i]) - (theta + y[i]) / (theta + mu[i]));
  EXPECT_NEAR(u, 0.0, 1e-9);
  // The row of weight 0 is left out whatever its values.
  V y2 = y, mu2 = mu;
  y2[8] = 1e300, mu2[8] = std::nan("");
  EXPECT_EQ(theta_ml(y2, mu2, w, 1e-12, 100).value(), theta);

  const auto flat = theta_ml(V{1, 2, 3}, V{1, 2, 3}, V{1, 1, 1}, 1e-8, 50);
  ASSERT_FALSE(flat.has_value());
  EXPECT_EQ(flat.error().display(),
            "negative binomial: the Pearson statistic is zero, so theta has no moment estimate — the response does "
            "not vary around the fitted mean");
  EXPECT_FALSE(theta_ml(V{1, 2}, V{1, 2}, V{0, 0}, 1e-8, 50).has_value());
  // Underdispersed counts: the Newton steps grow theta until rounding sends it below zero.
  const auto under = theta_ml(V{0, 3, 3, 2}, V{0.36, 2.83, 2.96, 2.48}, V(4, 1.0), 1e-8, 100);
  ASSERT_FALSE(under.has_value());
  const std::string msg = under.error().display();
  EXPECT_EQ(msg.rfind("negative binomial: the profile likelihood in theta reached -", 0), 0u) << msg;
  EXPECT_NE(msg.find(". The counts are probably not overdispersed — fit family='poisson', or pass theta to fit at a "
                     "known value."),
            std::string::npos);
}

// The score and information summed row by row in order, as the Newton step defines them.
std::pair<double, double> score_and_information(const V& y, const V& mu, const V& w, double theta) {
  double u = 0, info = 0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    if (!(w[i] > 0)) continue;
    const double m = mu[i] > 1e-10 ? mu[i] : 1e-10, tm = theta + m, ty = theta + y[i];
    u += w[i] * (std::log(theta) + numeric::special::digamma(ty) - numeric::special::digamma(theta) + 1.0 - std::log(tm) - ty / tm);
    info += w[i] * (numeric::special::trigamma(theta) - numeric::special::trigamma(ty) - 1.0 / theta + 2.0 / tm - ty / (tm * tm));
  }
  return {u, info};
}

// Responses over many ranges of rows, whole counts but for one value in a late range (or one
// count too large for the table of counts, or a negative response of weight 0): each step's sums
// are those of the rows added in order, whichever way the functions at theta + y are formed.
TEST(ThetaMl, StepsOverManyRowsWhateverTheResponses) {
  const std::size_t n = 70000;
  V y(n), mu(n), w(n);
  for (std::size_t i = 0; i < n; ++i) {
    mu[i] = 0.5 + static_cast<double>(i % 11) * 0.4;
    y[i] = static_cast<double>((i * 7919) % 13);
    w[i] = i % 17 == 0 ? 0.0 : 1.0 + static_cast<double>(i % 5);
  }
  for (const int kind : {0, 1, 2, 3}) {
    V yk = y;
    if (kind == 1) yk[60001] = 2.5;
    if (kind == 2) yk[60001] = 70000.0;
    if (kind == 3) yk[60002] = -4.0, w[60002] = 0.0;
    // One step from the moment start, then the iteration to the end.
    double sw = 0, sp = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (w[i] > 0) sw += w[i], sp += w[i] * ((yk[i] / mu[i] - 1) * (yk[i] / mu[i] - 1));
    const double start = sw / sp;
    const auto [u, info] = score_and_information(yk, mu, w, start);
    EXPECT_EQ(theta_ml(yk, mu, w, 0.0, 1).value(), start + u / info) << kind;
    const double theta = theta_ml(yk, mu, w, 1e-12, 100).value();
    EXPECT_NEAR(score_and_information(yk, mu, w, theta).first, 0.0, 1e-7) << kind;
  }
}

TEST(Loglik, TermsOfCountedRows) {
  const double theta = 1.7;
  const V y = {0, 2, 5, 1}, mu = {0.8, 2.5, 4.0, 1e-20}, w = {2, 1, 0, 1};
  double want = 0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    if (w[i] <= 0) continue;
    const double m = std::fmax(mu[i], 1e-10);
    const double ylogm = y[i] == 0 ? 0.0 : y[i] * std::log(m);  // 0 at a zero count
    want += w[i] * (std::lgamma(theta + y[i]) - std::lgamma(theta) - std::lgamma(y[i] + 1) + theta * std::log(theta) +
                    ylogm - (theta + y[i]) * std::log(theta + m));
  }
  EXPECT_NEAR(loglik(y, mu, w, theta), want, 1e-12 * std::fabs(want));
}

}  // namespace
}  // namespace qel::regression
