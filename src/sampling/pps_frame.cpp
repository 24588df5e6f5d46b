#include "sampling/pps_frame.hpp"

#include <algorithm>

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

UnitValues Shares::values() const {
  UnitValues out(size());
  for (std::size_t k = 0; k < size(); ++k) out[k] = (*this)[k];
  return out;
}

namespace {

template <class P>
CertaintySplit extract_split(const P& p, std::uint64_t n, double threshold) {
  CertaintySplit split;
  const std::size_t big_n = p.size();
  double running = 0.0;
  double largest[4] = {0.0, 0.0, 0.0, 0.0};  // the maximum does not depend on the order
  for (std::size_t k = 0; k < big_n; ++k) {
    const double x = p[k];
    running += x;
    largest[k % 4] = std::max(largest[k % 4], x);
  }
  split.total = running;

  const double limit = threshold - 1e-12;
  std::uint64_t remaining = n;
  bool first_pass = true;
  while (running > 0.0 && remaining > 0) {
    const double n_pass = static_cast<double>(remaining);
    const double t_pass = running;
    // (x * n_pass) / t_pass rounds monotonically in x, so when the largest size does not
    // qualify no unit does and the pass would change nothing.
    const double top = std::max(std::max(largest[0], largest[1]), std::max(largest[2], largest[3]));
    if (first_pass && !((top * n_pass) / t_pass >= limit)) break;
    first_pass = false;
    bool any = false;
    for (std::size_t k = 0; k < big_n && remaining > 0; ++k) {
      if (split.certain(k)) continue;
      const double x = p[k];
      if ((x * n_pass) / t_pass >= limit) {
        if (split.flags.empty()) split.flags.assign(big_n, 0);
        split.flags[k] = 1;
        split.units.push_back(k);
        --remaining;
        running -= x;
        any = true;
      }
    }
    if (!any) break;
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
