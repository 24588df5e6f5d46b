#include "categorical/group_fit.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "linalg/solver.hpp"
#include "parallel/parallel.hpp"

namespace qel::categorical {
namespace {

constexpr std::size_t kBlock = std::size_t{1} << 16;

}  // namespace

// Each row adds to every sum, +0.0 where it takes no part (its terms masked to zero bits): a sum of
// these terms that starts at +0 is never -0, so adding +0 leaves it as it is, and the row needs no
// branch. The pair (w, y w) of a row is added to the pair of sums (sum w, sum y w) in one step.
CodeSums::CodeSums(std::size_t k) : k_(k), per_(k, Pair{0.0, 0.0}) {}

void CodeSums::add(std::span<const double> y, std::span<const std::uint32_t> codes, std::span<const double> w,
                   std::size_t lo, std::size_t hi) {
  Pair all = all_;
  bool ok = ok_;
  const auto terms = [&](std::size_t i) {
    const double wi = w[i], yi = y[i];
    ok &= std::isfinite(wi) & std::isfinite(yi);
    const std::int64_t in = -static_cast<std::int64_t>(wi > 0);
    return Pair(PairMask(Pair{wi, yi * wi}) & PairMask{in, in});
  };
  if (k_ == 2) {
    Pair one = per_[1];
    for (std::size_t i = lo; i < hi; ++i) {
      const Pair t = terms(i);
      ok &= codes[i] < 2;
      const std::int64_t c = -static_cast<std::int64_t>(codes[i] != 0);
      all += t;
      one += Pair(PairMask(t) & PairMask{c, c});
    }
    per_[1] = one;
  } else {
    // Code 0's row and column are the intercept's: its slot takes the terms of code 0 unused.
    Pair* const per = per_.data();
    for (std::size_t i = lo; i < hi; ++i) {
      const Pair t = terms(i);
      const bool valid = codes[i] < k_;
      ok &= valid;
      all += t;
      per[valid ? codes[i] : 0] += t;
    }
  }
  all_ = all;
  ok_ = ok;
}

bool CodeSums::read(double& total, double& y_total, std::vector<double>& by_code,
                    std::vector<double>& y_by_code) const {
  if (!ok_) return false;
  for (std::size_t c = 1; c < k_; ++c) {
    by_code[c] = per_[c][0];
    y_by_code[c] = per_[c][1];
  }
  total = all_[0];
  y_total = all_[1];
  return true;
}

frame::Result<GroupFit> GroupFit::fit(std::span<const double> y, std::span<const std::uint32_t> codes,
                                      std::span<const double> w, std::size_t k) {
  const std::size_t n = codes.size();
  if (y.size() < n || w.size() < n || k == 0) return fit(y, codes, w, k, nullptr);
  CodeSums sums(k);
  sums.add(y, codes, w, 0, n);
  return fit(y, codes, w, k, &sums);
}

frame::Result<GroupFit> GroupFit::fit(std::span<const double> y, std::span<const std::uint32_t> codes,
                                      std::span<const double> w, std::size_t k, const CodeSums* sums) {
  const std::size_t n = codes.size();
  GroupFit g;
  g.y_ = y.first(std::min(n, y.size()));
  g.w_ = w.first(std::min(n, w.size()));
  g.codes_ = codes;
  g.k_ = k;
  // X'WX and X'Wy: the intercept's row and column hold the sums over every row, code c's the sums
  // over its rows (diagonal and intercept column alike). The shortcut applies with finite values
  // and weights and codes below k.
  std::vector<double> by_code(k, 0.0), y_by_code(k, 0.0);
  double total = 0.0, y_total = 0.0;
  const bool shortcut = sums != nullptr && y.size() >= n && w.size() >= n && k > 0 &&
                        sums->read(total, y_total, by_code, y_by_code);
  if (!shortcut) {
    std::vector<double> x(n * k, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      x[i * k] = 1.0;
      if (codes[i] != 0 && codes[i] < k) x[i * k + codes[i]] = 1.0;
    }
    auto r = estimation::fit_wols(y, x, w, n, k);
    if (!r) return frame::fail(frame::Error::compute(r.error()));
    g.coef_ = r->coef;
    g.wols_ = std::move(*r);
    return g;
  }
  if (n == 0) return frame::fail(frame::Error::compute("Empty data or no predictors"));
  std::vector<double> xtwx(k * k, 0.0), xtwy(k, 0.0);
  xtwx[0] = total;
  xtwy[0] = y_total;
  for (std::size_t c = 1; c < k; ++c) {
    xtwx[c] = xtwx[c * k] = xtwx[c * k + c] = by_code[c];
    xtwy[c] = y_by_code[c];
  }
  // b and the columns of (X'WX)^-1 from one factorisation: column 0 of the right-hand sides is
  // X'Wy, column 1 + c the unit vector e_c. A solution exists for all or for none of them.
  std::vector<double> rhs(k * (k + 1), 0.0);
  for (std::size_t i = 0; i < k; ++i) {
    rhs[i * (k + 1)] = xtwy[i];
    rhs[i * (k + 1) + 1 + i] = 1.0;
  }
  const auto solved = linalg::solve_kxk_columns(xtwx, rhs, k, k + 1);
  if (!solved) return frame::fail(frame::Error::compute("Singular X'WX matrix"));
  g.coef_.resize(k);
  g.inv_.resize(k * k);
  for (std::size_t j = 0; j < k; ++j) {
    g.coef_[j] = (*solved)[j * (k + 1)];
    for (std::size_t c = 0; c < k; ++c) g.inv_[j * k + c] = (*solved)[j * (k + 1) + 1 + c];
  }
  // A row's fitted value x_i' b: 0 + b_0, then + b_code for a code above 0.
  g.fitted_.assign(k, 0.0);
  for (std::size_t c = 0; c < k; ++c) {
    double f = 0.0;
    f += g.coef_[0];
    if (c != 0) f += g.coef_[c];
    g.fitted_[c] = f;
  }
  return g;
}

bool GroupFit::fits_every_row() const {
  const std::size_t n = std::min({codes_.size(), y_.size(), w_.size()});
  double scale = 0.0, worst = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!(w_[i] > 0)) continue;
    const std::uint32_t code = codes_[i];
    const double r = wols_ ? wols_->resid[i] : code < fitted_.size() ? y_[i] - fitted_[code] : y_[i];
    if (std::isnan(r)) return false;
    scale = std::max(scale, std::fabs(y_[i]));
    worst = std::max(worst, std::fabs(r));
  }
  return worst <= 1e-12 * scale;
}

bool GroupFit::finite_influence_within(double bound) const {
  if (wols_) return false;
  // |resid| <= (bound + max |fitted|)(1 + u) and the influence is two products resid x inv added
  // to 0: below 4 (bound + max |fitted|) max |inv| when that is finite.
  double top_fit = 0.0, top_inv = 0.0;
  for (const double f : fitted_) {
    if (!std::isfinite(f)) return false;
    top_fit = std::max(top_fit, std::fabs(f));
  }
  for (const double v : inv_) {
    if (!std::isfinite(v)) return false;
    top_inv = std::max(top_inv, std::fabs(v));
  }
  const double r = bound + top_fit;
  return std::isfinite(r) && std::isfinite(4.0 * r * top_inv);
}

double GroupFit::influence(std::size_t i, std::size_t c) const {
  if (wols_) return wols_->influence[i * k_ + c];
  const std::uint32_t code = codes_[i];
  return influence_at(y_[i] - fitted_[code], code, c);
}

void GroupFit::fill_scores(std::size_t j, std::size_t lo, std::size_t hi, double* out) const {
  if (wols_) {
    for (std::size_t i = lo; i < hi; ++i) out[i - lo] = wols_->influence[i * k_ + j] * w_[i];
    return;
  }
  for (std::size_t i = lo; i < hi; ++i) {
    const std::uint32_t code = codes_[i];
    out[i - lo] = influence_at(y_[i] - fitted_[code], code, j) * w_[i];
  }
}

estimation::taylor::ScoreBlocks GroupFit::influence_blocks(std::size_t j) const {
  estimation::taylor::ScoreBlocks b;
  b.n = codes_.size();
  b.fill = [this, j](std::size_t lo, std::size_t hi, double* out) { fill_scores(j, lo, hi, out); };
  return b;
}

std::vector<std::vector<double>> GroupFit::influence_scores() const {
  const std::size_t n = codes_.size();
  std::vector<std::vector<double>> s(k_, std::vector<double>(n));
  parallel::for_fixed_blocks(n, kBlock, [&](std::size_t, std::size_t lo, std::size_t hi) {
    for (std::size_t j = 0; j < k_; ++j) fill_scores(j, lo, hi, s[j].data() + lo);
  });
  return s;
}

}  // namespace qel::categorical
