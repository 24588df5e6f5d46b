// The negative binomial's theta: the functions at theta + y of the rows, the search for theta on
// its profile likelihood and the log-likelihood.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "frame/error.hpp"
#include "numeric/special.hpp"
#include "parallel/parallel.hpp"
#include "regression/glm/family.hpp"
#include "regression/glm/row_loops.hpp"

namespace qel::regression {

// Sums over the rows with w_i > 0, in row order, with m_i = max(mu_i, 1e-10) (NaN gives 1e-10).
//
// theta by Newton steps on the profile score U(theta) = sum w [ln theta + psi(theta + y)
// - psi(theta) + 1 - ln(theta + m) - (theta + y)/(theta + m)] from the moment start
// sum w / sum w (y/m - 1)^2, until a step is at most `tol` or `max_iter` steps are taken.
frame::Result<double> theta_ml(std::span<const double> y, std::span<const double> mu, std::span<const double> w,
                               double tol, std::uint64_t max_iter);

// sum w [lgamma(theta + y) - lgamma(theta) - lgamma(y + 1) + theta ln theta + y ln(m + e)
// - (theta + y) ln(theta + m)], e = 1 when y = 0 (so that the y ln m term is 0 there).
double loglik(std::span<const double> y, std::span<const double> mu, std::span<const double> w, double theta);

namespace detail {

inline double floor_mu(double mu) { return glm::floor_at(mu, 1e-10); }  // NaN gives 1e-10

// Rows whose logarithms and exponentials are formed together.
constexpr std::size_t kBlock = 256;
static_assert(kBlock <= glm::kDevianceBlock);

// psi, psi' and lgamma at theta + y for the responses of the rows with w > 0. Counts (whole
// y in [0, 65536)) take each distinct value's result once per theta: the same function of the
// same argument, so bit for bit what every row would compute; other responses compute per row.
class AtTheta {
 public:
  // The counts present, each range of rows looked at in parallel.
  AtTheta(std::span<const double> y, std::span<const double> w) : y_(y) {
    const std::size_t n = y.size(), n_tasks = (n + glm::kTaskRows - 1) / glm::kTaskRows;
    std::vector<std::vector<char>> seen(n_tasks);
    std::vector<char> whole(n_tasks, 1);
    parallel::for_fixed_blocks(n, glm::kTaskRows, [&](std::size_t t, std::size_t lo, std::size_t hi) {
      std::vector<char>& p = seen[t];
      for (std::size_t i = lo; i < hi; ++i) {
        if (!(w[i] > 0.0)) continue;
        const double v = y[i];
        if (!(v >= 0.0 && v < 65536.0 && v == std::floor(v))) return void(whole[t] = 0);
        const auto c = static_cast<std::size_t>(v);
        if (c >= p.size()) p.resize(c + 1, 0);
        p[c] = 1;
      }
    });
    for (std::size_t t = 0; t < n_tasks; ++t) {
      if (!whole[t]) {
        counts_ = false;
        present_.clear();
        return;
      }
      if (seen[t].size() > present_.size()) present_.resize(seen[t].size(), 0);
      for (std::size_t c = 0; c < seen[t].size(); ++c) present_[c] |= seen[t][c];
    }
  }

  // lgamma(y + 1) of every row's count (independent of theta).
  void set_factorials() {
    if (!counts_) return;
    lg1_.assign(present_.size(), 0.0);
    for (std::size_t c = 0; c < present_.size(); ++c)
      if (present_[c]) lg1_[c] = numeric::special::lgamma(static_cast<double>(c) + 1.0);
  }

  void set(double theta, bool with_lgamma) {
    theta_ = theta;
    if (!counts_) return;
    psi_.assign(present_.size(), 0.0);
    tri_.assign(present_.size(), 0.0);
    lg_.assign(with_lgamma ? present_.size() : 0, 0.0);
    for (std::size_t c = 0; c < present_.size(); ++c) {
      if (!present_[c]) continue;
      const double x = theta + static_cast<double>(c);
      psi_[c] = numeric::special::digamma(x);
      tri_[c] = numeric::special::trigamma(x);
      if (with_lgamma) lg_[c] = numeric::special::lgamma(x);
    }
  }

  // psi and psi' at theta + y of the rows [b, b + len), 0 for those whose w is not > 0.
  void psi_and_trigamma(std::size_t b, std::size_t len, const double* w, double* psi, double* tri) const {
    const double* ps = psi_.data();
    const double* tr = tri_.data();
    for (std::size_t t = 0; t < len; ++t) {
      const std::size_t i = b + t;
      if (!(w[i] > 0.0)) {
        psi[t] = tri[t] = 0.0;
      } else if (counts_) {
        psi[t] = ps[index(i)];
        tri[t] = tr[index(i)];
      } else {
        psi[t] = numeric::special::digamma(theta_ + y_[i]);
        tri[t] = numeric::special::trigamma(theta_ + y_[i]);
      }
    }
  }

  double psi(std::size_t i) const { return counts_ ? psi_[index(i)] : numeric::special::digamma(theta_ + y_[i]); }
  double trigamma(std::size_t i) const { return counts_ ? tri_[index(i)] : numeric::special::trigamma(theta_ + y_[i]); }
  double lgamma(std::size_t i) const { return counts_ ? lg_[index(i)] : numeric::special::lgamma(theta_ + y_[i]); }
  double lgamma_y1(std::size_t i) const { return counts_ ? lg1_[index(i)] : numeric::special::lgamma(y_[i] + 1.0); }

 private:
  std::size_t index(std::size_t i) const { return static_cast<std::size_t>(y_[i]); }
  std::span<const double> y_;
  bool counts_ = true;
  std::vector<char> present_;
  std::vector<double> psi_, tri_, lg_, lg1_;
  double theta_ = 0.0;
};

// theta_ml with the functions at theta + y of `at`.
frame::Result<double> theta_ml_of(const AtTheta& at, std::span<const double> y, std::span<const double> mu,
                                  std::span<const double> w, double tol, std::uint64_t max_iter);

// loglik with the functions at theta + y of `with_factorials`, an AtTheta whose factorials are set.
double loglik_of(const AtTheta& with_factorials, std::span<const double> y, std::span<const double> mu,
                 std::span<const double> w, double theta);

}  // namespace detail
}  // namespace qel::regression
