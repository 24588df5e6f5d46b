// Weighted quantiles: the interpolation rule on a sorted sample and its cumulative shares.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

namespace qel::estimation::taylor {

// The value taken between the bracketing points lo and hi of the distribution function.
enum class QelQuantileMethod : std::uint8_t {
  Lower = 0,    // the value at lo
  Higher = 1,   // the value at hi
  Middle = 2,   // the mean of the two
  Nearest = 3,  // the one whose cumulative share is nearer to p, the lower one on a tie
  Linear = 4,   // linear interpolation along the cumulative shares
};

// "lower", "higher", "middle", "nearest", "linear" in any letter case; any other text, the
// empty one included, is Higher. Never fails.
QelQuantileMethod quantile_method_from_str(std::string_view text);

// Shares within this distance of p count as equal to p when the rule brackets p, so that a
// quantile does not depend on the scale of the weights through rounding of the shares.
inline constexpr double kShareTolerance = 1e-12;

// The rule on `values` (ascending) and their cumulative shares `cdf` (same length). NaN for no
// value, for p outside [0, 1] or NaN (except that a single value is returned for any p), and
// for a non-finite share met by the search. Never reads outside the two spans: a `cdf` shorter
// than `values` gives NaN.
double weighted_quantile(std::span<const double> values, std::span<const double> cdf, QelQuantileMethod method,
                         double p);

namespace detail {

// A cumulative share c counts as less than p when p - c exceeds the tolerance.
inline bool share_less(double c, double p) noexcept { return p - c > kShareTolerance; }

// The bracketing search of the rule, when cdf[0] is less than p and cdf[n-1] is not: the first
// index k (in [1, n-1]) whose share is not less than p, by bisection. Nothing when a share it
// reads is not finite. `share(i)` reads entry i, i < n.
template <class Share>
std::optional<std::size_t> first_share_not_less(std::size_t n, Share share, double p) {
  std::size_t a = 1, b = n - 1;
  while (a < b) {
    const std::size_t mid = a + (b - a) / 2;
    const double c = share(mid);
    if (!std::isfinite(c)) return std::nullopt;
    if (share_less(c, p)) a = mid + 1; else b = mid;
  }
  return a;
}

// Bracketing: lo = hi = 0 when cdf[0] is not less than p; lo = hi = n - 1 when cdf[n-1] is at
// least p (within the tolerance); otherwise k = search() (first_share_not_less, or any search
// that finds the same index), hi = k, lo = k - 1. `value(i)` and `share(i)` read entry i of the
// two arrays, i < n; the rule reads them only at 0, n - 1, lo and hi.
template <class Value, class Share, class Search>
double quantile_rule_with(std::size_t n, Value value, Share share, QelQuantileMethod method, double p,
                          Search search) {
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  if (n == 1) return value(0);
  if (!(p >= 0.0 && p <= 1.0)) return std::numeric_limits<double>::quiet_NaN();
  const double first = share(0), last = share(n - 1);
  if (!std::isfinite(first) || !std::isfinite(last)) return std::numeric_limits<double>::quiet_NaN();

  std::size_t lo = 0, hi = 0;
  if (!share_less(first, p)) {
    lo = hi = 0;
  } else if (last - p <= kShareTolerance) {
    lo = hi = n - 1;
  } else {
    // cdf[0] is less than p and cdf[n-1] is not: k lies in [1, n-1]. Every share the search
    // reads is checked, so lo and hi (both read) are finite.
    const std::optional<std::size_t> k = search();
    if (!k) return std::numeric_limits<double>::quiet_NaN();
    hi = *k;
    lo = *k - 1;
  }

  switch (method) {
    case QelQuantileMethod::Lower: return value(lo);
    case QelQuantileMethod::Higher: return value(hi);
    case QelQuantileMethod::Middle: return (value(lo) + value(hi)) * 0.5;
    case QelQuantileMethod::Nearest:
      return std::abs(p - share(lo)) <= std::abs(share(hi) - p) ? value(lo) : value(hi);
    case QelQuantileMethod::Linear: {
      const double gap = share(hi) - share(lo);
      if (!(gap > 0.0)) return value(lo);
      if (lo != hi && std::abs(p - share(lo)) < 1e-12) return (value(lo) + value(hi)) * 0.5;
      // A share within the tolerance of p counts as p: at the upper share t is 1, and t
      // stays in [0, 1].
      if (std::abs(share(hi) - p) <= kShareTolerance) return value(hi);
      const double t = std::clamp((p - share(lo)) / gap, 0.0, 1.0);
      return (1.0 - t) * value(lo) + t * value(hi);
    }
  }
  return value(hi);
}

// The rule with the bisection of first_share_not_less.
template <class Value, class Share>
double quantile_rule(std::size_t n, Value value, Share share, QelQuantileMethod method, double p) {
  return quantile_rule_with(n, value, share, method, p, [&] { return first_share_not_less(n, share, p); });
}

}  // namespace detail
}  // namespace qel::estimation::taylor
