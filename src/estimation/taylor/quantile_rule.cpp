#include "estimation/taylor/quantile_rule.hpp"

#include "estimation/basics.hpp"

namespace qel::estimation::taylor {
namespace {

char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Only ASCII letters need lowering: no other character has a lower case that spells part of
// one of the five names (the one non-ASCII character whose lower case is ASCII, the Kelvin sign,
// lowers to 'k'), so any other byte keeps the text from matching, as the full mapping would.
QelQuantileMethod quantile_method_from_str(std::string_view text) {
  struct Name {
    std::string_view name;
    QelQuantileMethod method;
  };
  static constexpr Name kNames[] = {{"lower", QelQuantileMethod::Lower},
                                    {"higher", QelQuantileMethod::Higher},
                                    {"middle", QelQuantileMethod::Middle},
                                    {"nearest", QelQuantileMethod::Nearest},
                                    {"linear", QelQuantileMethod::Linear}};
  for (const Name& n : kNames) {
    if (n.name.size() != text.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < text.size() && same; ++i) same = ascii_lower(text[i]) == n.name[i];
    if (same) return n.method;
  }
  return QelQuantileMethod::Higher;
}

double weighted_quantile(std::span<const double> values, std::span<const double> cdf, QelQuantileMethod method,
                         double p) {
  const std::size_t n = values.size();
  if (n >= 2 && cdf.size() < n && p >= 0.0 && p <= 1.0) return kNaN;
  return detail::quantile_rule(
      n, [&](std::size_t i) { return values[i]; }, [&](std::size_t i) { return cdf[i]; }, method, p);
}

}  // namespace qel::estimation::taylor
