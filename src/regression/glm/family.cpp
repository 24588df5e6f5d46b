/*
 * Turns option words into family and link tags. Family words must already be lowercased by the
 * caller; link words are lowercased here. An unknown family word gives no tag, and an unknown link
 * word gives an error quoting the text as given.
 */
#include "regression/glm/family.hpp"

#include <utility>

#include "text/lowercase.hpp"

namespace qel::regression::glm {

std::string lowercase_word(std::string_view text) { return text::unicode_lowercase(text); }

// Matching is exact, so "Gaussian" gives nullopt. Two spellings are accepted for the inverse
// Gaussian and negative binomial families.
std::optional<Family::Tag> Family::tag_of(std::string_view s) {
  if (s == "gaussian") return Gaussian;
  if (s == "binomial") return Binomial;
  if (s == "poisson") return Poisson;
  if (s == "gamma") return Gamma;
  if (s == "inversegaussian" || s == "inverse_gaussian") return InverseGaussian;
  if (s == "negativebinomial" || s == "negative_binomial") return NegativeBinomial;
  return std::nullopt;
}

frame::Result<Link> Link::from_str(std::string_view text) {
  const std::string s = lowercase_word(text);
  // The word "inverse" maps to Reciprocal. Each word appears once, so at most one entry can match.
  static constexpr std::pair<std::string_view, Tag> kWords[] = {
      {"identity", Identity}, {"logit", Logit}, {"probit", Probit},   {"cauchit", Cauchit},
      {"cloglog", Cloglog},   {"log", Log},     {"sqrt", Sqrt},       {"inverse", Reciprocal},
      {"inverse_squared", InverseSquared},
  };
  for (const auto& [word, tag] : kWords)
    if (s == word) return Link{tag};
  return frame::fail(frame::Error::compute("Unsupported link: " + std::string(text)));
}

}  // namespace qel::regression::glm
