#include "sampling/pps_frame.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "sampling/blocks.hpp"

namespace qel::sampling {

std::optional<PpsMethod> pps_method_from_str(std::string_view text) {
  static constexpr struct {
    std::string_view name;
    PpsMethod method;
  } kNames[] = {
      {"sys", PpsMethod::Systematic},        {"systematic", PpsMethod::Systematic},
      {"wr", PpsMethod::WithReplacement},    {"with_replacement", PpsMethod::WithReplacement},
      {"brewer", PpsMethod::Brewer},         {"murphy", PpsMethod::Murphy},
      {"rs", PpsMethod::RaoSampford},        {"rao_sampford", PpsMethod::RaoSampford},
      {"sampford", PpsMethod::RaoSampford},
  };
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& entry : kNames) {
    if (entry.name.size() != text.size()) continue;
    if (std::equal(text.begin(), text.end(), entry.name.begin(),
                   [&](char a, char b) { return lower(a) == b; }))
      return entry.method;
  }
  return std::nullopt;
}

void Shares::fill(std::size_t lo, std::size_t hi, double* out) const noexcept {
  if (positions_.identity()) return divide(sizes_.data() + lo, hi - lo, total_, out);
  gather(sizes_, positions_, lo, hi, out);
  divide(out, hi - lo, total_, out);
}

void Shares::fill_over(double g, std::size_t lo, std::size_t hi, double* out) const noexcept {
  if (positions_.identity()) return divide_twice(sizes_.data() + lo, hi - lo, total_, g, out);
  gather(sizes_, positions_, lo, hi, out);
  divide_twice(out, hi - lo, total_, g, out);
}

parallel::UninitVector<double> Shares::values() const {
  parallel::UninitVector<double> out(size());
  for (std::size_t lo = 0; lo < size(); lo += kPassBlock) fill(lo, std::min(size(), lo + kPassBlock), &out[lo]);
  return out;
}

SizeSummary summarise_sizes(std::span<const double> sizes, Positions positions) {
  typedef double Pair __attribute__((vector_size(16)));
  SizeSummary out;
  Pair low = {0.0, 0.0}, high = {0.0, 0.0};  // the smallest and largest sizes, two lanes each
  blocked_pass(
      positions.size(), [&](std::size_t lo, std::size_t hi, double* x) { gather(sizes, positions, lo, hi, x); },
      [&](std::size_t lo, std::size_t hi, const double* x) {
        // Locals, so that the running sum stays in a register.
        double total = out.total;
        Pair lo2 = low, hi2 = high;
        std::size_t i = 0;
        for (; i + 2 <= hi - lo; i += 2) {
          Pair v;
          std::memcpy(&v, x + i, sizeof v);
          lo2 = v < lo2 ? v : lo2;
          hi2 = v > hi2 ? v : hi2;
          total += x[i];
          total += x[i + 1];
        }
        for (; i < hi - lo; ++i) {
          lo2[0] = std::min(lo2[0], x[i]);
          hi2[0] = std::max(hi2[0], x[i]);
          total += x[i];
        }
        out.total = total;
        low = lo2;
        high = hi2;
        return true;
      });
  out.largest = std::max(high[0], high[1]);
  // A NaN or an infinity makes the total NaN or infinite, a negative size the smallest one
  // negative; only then is every size looked at (a finite total can overflow to infinity).
  if (!(std::isfinite(out.total) && low[0] >= 0.0 && low[1] >= 0.0)) {
    for (std::size_t k = 0; k < positions.size(); ++k) {
      const double x = sizes[positions[k]];
      if (!(x >= 0.0 && x <= std::numeric_limits<double>::max())) {
        out.valid = false;
        break;
      }
    }
  }
  return out;
}

namespace {

double largest_of(const Shares& p) {
  const double known = p.largest();
  if (!std::isnan(known)) return known;
  double top = 0.0;
  for (std::size_t k = 0; k < p.size(); ++k) top = std::max(top, p[k]);
  return top;
}

double largest_of(std::span<const double> p) {
  double top = 0.0;
  for (double x : p) top = std::max(top, x);
  return top;
}

// The sum of all p in position order.
double sum_of(const Shares& p) {
  double running = 0.0;
  blocked_pass(
      p.size(), [&](std::size_t lo, std::size_t hi, double* out) { p.fill(lo, hi, out); },
      [&](std::size_t lo, std::size_t hi, const double* values) {
        double sum = running;  // a local, so that the running sum stays in a register
        for (std::size_t i = 0; i < hi - lo; ++i) sum += values[i];
        running = sum;
        return true;
      });
  return running;
}

double sum_of(std::span<const double> p) {
  double running = 0.0;
  for (double x : p) running += x;
  return running;
}

template <class P>
CertaintySplit extract_split(const P& p, std::uint64_t n, double threshold) {
  CertaintySplit split;
  const std::size_t big_n = p.size();
  double running = sum_of(p);
  split.total = running;

  const double limit = threshold - 1e-12;
  std::uint64_t remaining = n;
  bool first_pass = true;
  while (running > 0.0 && remaining > 0) {
    const double n_pass = static_cast<double>(remaining);
    const double t_pass = running;
    // (x * n_pass) / t_pass rounds monotonically in x, so when the largest size does not
    // qualify no unit does and the pass would change nothing.
    if (first_pass && !((largest_of(p) * n_pass) / t_pass >= limit)) break;
    first_pass = false;
    // The next pass's total is the sum of the sizes left, in position order: the total less
    // the certain sizes would lose the others' digits where a certain size dominates (sizes
    // 1e15, 2.055, 1, 1 with n = 3 left the second unit uncertain at n p / T = 1.0136).
    bool any = false;
    double left = 0.0;
    for (std::size_t k = 0; k < big_n && remaining > 0; ++k) {
      if (split.certain(k)) continue;
      const double x = p[k];
      if ((x * n_pass) / t_pass >= limit) {
        if (split.flags.empty()) split.flags.assign(big_n, 0);
        split.flags[k] = 1;
        split.units.push_back(k);
        --remaining;
        any = true;
      } else {
        left += x;
      }
    }
    if (!any) break;
    running = left;  // complete unless no size is left to draw, which ends the passes
  }
  std::sort(split.units.begin(), split.units.end());
  split.n_rem = remaining;
  return split;
}

template <class P>
double noncertain_sum(const P& p, const CertaintySplit& split) {
  if (split.units.empty()) return split.total;
  double g = 0.0;
  for (std::size_t k = 0; k < p.size(); ++k)
    if (!split.certain(k)) g += p[k];
  return g;
}

}  // namespace

CertaintySplit extract_certainty(const Shares& p, std::uint64_t n, double threshold) {
  return extract_split(p, n, threshold);
}
CertaintySplit extract_certainty(std::span<const double> p, std::uint64_t n, double threshold) {
  return extract_split(p, n, threshold);
}
double noncertain_total(const Shares& p, const CertaintySplit& split) { return noncertain_sum(p, split); }
double noncertain_total(std::span<const double> p, const CertaintySplit& split) { return noncertain_sum(p, split); }

PpsSelection assemble_pps_output(std::span<const std::int64_t> frame, Positions positions, const Shares& p,
                                 std::vector<std::size_t> drawn, const CertaintySplit& split, double g) {
  drawn.insert(drawn.end(), split.units.begin(), split.units.end());
  std::sort(drawn.begin(), drawn.end());
  PpsSelection out;
  const double n_rem = static_cast<double>(split.n_rem);
  for (std::size_t i = 0; i < drawn.size();) {
    const std::size_t k = drawn[i];
    std::size_t j = i;
    while (j < drawn.size() && drawn[j] == k) ++j;
    const bool certain = split.certain(k);
    out.selected.push_back(frame[positions[k]]);
    out.hits.push_back(static_cast<std::int64_t>(j - i));
    out.probs.push_back(certain ? 1.0 : (g > 0.0 ? std::min((p[k] * n_rem) / g, 1.0) : 0.0));
    out.certainty.push_back(certain);
    i = j;
  }
  return out;
}

}  // namespace qel::sampling
