#include "categorical/group_fit.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

#include "parallel/parallel.hpp"
#include "regression/solver.hpp"

namespace qel::categorical {
namespace {

constexpr std::size_t kBlock = std::size_t{1} << 16;

// x where c holds, else +0.0, without a branch.
inline double keep_if(bool c, double x) {
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) & (std::uint64_t{0} - std::uint64_t{c}));
}

// The sums over the rows of positive weight, in row order, of w and y w, in all and per code c > 0
// (by_code[0] and y_by_code[0] are left as they are). Each row adds to every sum, 0.0 where it
// takes no part: a sum of these terms that starts at +0 is never -0, so adding +0 leaves it as it
// is, and the row needs no branch.
void sum_by_code(std::span<const double> y, std::span<const std::uint32_t> codes, std::span<const double> w,
                 std::size_t k, double& total, double& y_total, std::vector<double>& by_code,
                 std::vector<double>& y_by_code) {
  const std::size_t n = codes.size();
  double t = 0.0, yt = 0.0;
  if (k == 2) {
    double b = 0.0, yb = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const bool in = w[i] > 0, one = codes[i] != 0;
      const double wi = keep_if(in, w[i]), yw = keep_if(in, y[i] * w[i]);
      t += wi;
      yt += yw;
      b += keep_if(one, wi);
      yb += keep_if(one, yw);
    }
    by_code[1] = b;
    y_by_code[1] = yb;
  } else {
    // Code 0's row and column are the intercept's: its slot takes the terms of code 0 unused.
    std::vector<double> bc(k, 0.0), ybc(k, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      const bool in = w[i] > 0;
      const double wi = keep_if(in, w[i]), yw = keep_if(in, y[i] * w[i]);
      t += wi;
      yt += yw;
      bc[codes[i]] += wi;
      ybc[codes[i]] += yw;
    }
    for (std::size_t c = 1; c < k; ++c) {
      by_code[c] = bc[c];
      y_by_code[c] = ybc[c];
    }
  }
  total = t;
  y_total = yt;
}

}  // namespace

frame::Result<GroupFit> GroupFit::fit(std::span<const double> y, std::span<const std::uint32_t> codes,
                                      std::span<const double> w, std::size_t k) {
  const std::size_t n = codes.size();
  GroupFit g;
  g.y_ = y.first(std::min(n, y.size()));
  g.w_ = w.first(std::min(n, w.size()));
  g.codes_ = codes;
  g.k_ = k;
  // The shortcut applies with finite values and weights and codes below k.
  bool shortcut = y.size() >= n && w.size() >= n && k > 0;
  if (shortcut) {
    const std::size_t nb = (n + kBlock - 1) / kBlock;
    std::vector<char> ok(nb, 0);
    parallel::for_fixed_blocks(n, kBlock, [&](std::size_t b, std::size_t lo, std::size_t hi) {
      bool all = true;
      for (std::size_t i = lo; i < hi; ++i) all &= std::isfinite(w[i]) & std::isfinite(y[i]) & (codes[i] < k);
      ok[b] = all;
    });
    shortcut = std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; });
  }
  // X'WX and X'Wy: the intercept's row and column hold the sums over every row, code c's the sums
  // over its rows (diagonal and intercept column alike).
  std::vector<double> by_code(k, 0.0), y_by_code(k, 0.0);
  double total = 0.0, y_total = 0.0;
  if (shortcut) sum_by_code(y.first(n), codes, w.first(n), k, total, y_total, by_code, y_by_code);
  if (!shortcut) {
    std::vector<double> x(n * k, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      x[i * k] = 1.0;
      if (codes[i] != 0 && codes[i] < k) x[i * k + codes[i]] = 1.0;
    }
    auto r = regression::fit_wols(y, x, w, n, k);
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
  auto beta = regression::solve_kxk(xtwx, xtwy, k);
  if (!beta) return frame::fail(frame::Error::compute("Singular X'WX matrix"));
  g.coef_ = std::move(*beta);
  g.inv_.assign(k * k, 0.0);
  std::vector<double> e(k, 0.0);
  for (std::size_t c = 0; c < k; ++c) {
    e[c] = 1.0;
    const auto v = regression::solve_kxk(xtwx, e, k);
    e[c] = 0.0;
    if (!v) return frame::fail(frame::Error::compute("Cannot invert X'WX"));
    for (std::size_t j = 0; j < k; ++j) g.inv_[j * k + c] = (*v)[j];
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
