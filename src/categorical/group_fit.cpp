#include "categorical/group_fit.hpp"

#include <cmath>
#include <string>

#include "parallel/parallel.hpp"

namespace qel::categorical {
namespace {

constexpr std::size_t kBlock = std::size_t{1} << 16;

bool all_finite(std::span<const double> v) {
  for (const double x : v)
    if (!std::isfinite(x)) return false;
  return true;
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
  bool indicators = y.size() >= n && w.size() >= n && k > 0;
  for (std::size_t i = 0; indicators && i < n; ++i) indicators = codes[i] < k;
  if (!indicators || !all_finite(g.y_) || !all_finite(g.w_)) {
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
  // X'WX and X'Wy: the intercept's row and column hold the sums over every row, code c's the sums
  // over its rows (diagonal and intercept column alike).
  std::vector<double> by_code(k, 0.0), y_by_code(k, 0.0);
  double total = 0.0, y_total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double wi = w[i];
    if (wi <= 0) continue;
    const double yw = y[i] * wi;
    total += wi;
    y_total += yw;
    if (const std::uint32_t c = codes[i]; c != 0) {
      by_code[c] += wi;
      y_by_code[c] += yw;
    }
  }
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
  return g;
}

double GroupFit::influence(std::size_t i, std::size_t c) const {
  if (wols_) return wols_->influence[i * k_ + c];
  const std::uint32_t code = codes_[i];
  double fitted = 0.0;
  fitted += coef_[0];
  if (code != 0) fitted += coef_[code];
  const double r = y_[i] - fitted;
  double s = 0.0;
  s += r * inv_[c];
  if (code != 0) s += r * inv_[code * k_ + c];
  return s;
}

estimation::taylor::ScoreBlocks GroupFit::influence_blocks(std::size_t j) const {
  estimation::taylor::ScoreBlocks b;
  b.n = codes_.size();
  b.fill = [this, j](std::size_t lo, std::size_t hi, double* out) {
    for (std::size_t i = lo; i < hi; ++i) out[i - lo] = influence(i, j) * w_[i];
  };
  return b;
}

std::vector<std::vector<double>> GroupFit::influence_scores() const {
  const std::size_t n = codes_.size();
  std::vector<std::vector<double>> s(k_, std::vector<double>(n));
  parallel::for_fixed_blocks(n, kBlock, [&](std::size_t, std::size_t lo, std::size_t hi) {
    for (std::size_t j = 0; j < k_; ++j)
      for (std::size_t i = lo; i < hi; ++i) s[j][i] = influence(i, j) * w_[i];
  });
  return s;
}

}  // namespace qel::categorical
