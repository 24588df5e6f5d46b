#include "weighting/nonresponse.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace qel::weighting {
namespace {

constexpr std::size_t kSlots = 5;  // statuses 0..3, then every other value

std::size_t slot_of(std::int64_t s) {
  return s >= kRespondent && s <= kUnknown ? static_cast<std::size_t>(s) : kSlots - 1;
}

}  // namespace

Result<WeightMatrix> adjust_nr_impl(const MatrixView& w, std::span<const std::int64_t> classes,
                                    std::span<const std::int64_t> status, bool unknown_to_inelig) {
  const std::size_t n = w.rows;
  if (classes.size() != n) return fail(WeightingError::dimension_mismatch(n, classes.size()));
  if (status.size() != n) return fail(WeightingError::dimension_mismatch(n, status.size()));
  for (std::size_t k = 0; k < w.cols; ++k) {
    const VectorView col = column_of(w, k);
    for (std::size_t i = 0; i < n; ++i)
      if (!std::isfinite(col[i]))
        return fail(WeightingError::invalid_input("Non-finite weights found. Nonresponse adjustment cannot proceed."));
  }
  const GroupMapping map = create_group_mapping(classes);
  const std::size_t n_classes = map.groups.size();

  // A class with nonrespondents and no respondent row would lose their weight: refused, the
  // smallest such class code named (before any class whose unknowns have nobody to go to).
  std::vector<unsigned char> has(n_classes * kSlots, 0);
  for (std::size_t i = 0; i < n; ++i) has[map.positions[i] * kSlots + slot_of(status[i])] = 1;
  for (std::size_t c = 0; c < n_classes; ++c)
    if (has[c * kSlots + kNonrespondent] && !has[c * kSlots + kRespondent])
      return fail(WeightingError::invalid_input("Adjustment class " + std::to_string(map.groups[c]) +
                                                " has nonrespondents but no respondents"));
  // Nor may the weight of units of unknown eligibility vanish: it goes to the class's units of
  // known eligibility, or to its respondents alone.
  for (std::size_t c = 0; c < n_classes; ++c) {
    const unsigned char* h = &has[c * kSlots];
    if (!h[kUnknown] || h[kRespondent]) continue;
    if (!unknown_to_inelig)
      return fail(WeightingError::invalid_input("Adjustment class " + std::to_string(map.groups[c]) +
                                                " has units of unknown eligibility but no respondents"));
    if (!h[kNonrespondent] && !h[kIneligible])
      return fail(WeightingError::invalid_input("Adjustment class " + std::to_string(map.groups[c]) +
                                                " has units of unknown eligibility but no units of known eligibility"));
  }

  // S0 .. S3 of every class and column in one pass: slot c * 5 + status, sums in row order.
  std::vector<std::size_t> slot(n);
  for (std::size_t i = 0; i < n; ++i) slot[i] = map.positions[i] * kSlots + slot_of(status[i]);
  const WeightMatrix sums = sum_by_group_2d(w, slot, checked_size(n_classes, kSlots));

  // Factors of respondents and of ineligible units, per class and column.
  WeightMatrix resp = WeightMatrix::filled(n_classes, w.cols, 1.0);
  WeightMatrix inelig = WeightMatrix::filled(n_classes, w.cols, 1.0);
  for (std::size_t c = 0; c < n_classes; ++c) {
    for (std::size_t k = 0; k < w.cols; ++k) {
      const double s0 = sums(c * kSlots + kRespondent, k);
      const double s1 = sums(c * kSlots + kNonrespondent, k);
      const double s2 = sums(c * kSlots + kIneligible, k);
      const double s3 = sums(c * kSlots + kUnknown, k);
      if (unknown_to_inelig) {
        // The unknowns' weight goes to every unit of known eligibility K, then the
        // nonrespondents' weight to the respondents.
        const double known = (s2 + s0) + s1;
        const double u = known > kPositive ? (known + s3) / known : 1.0;
        resp(c, k) = s0 > kPositive ? ((s0 + s1) / s0) * u : u;
        inelig(c, k) = u;
      } else {
        resp(c, k) = s0 > kPositive ? ((s0 + s1) + s3) / s0 : 1.0;
      }
    }
  }
  const std::span<const std::size_t> pos = map.positions;
  return WeightMatrix::map_of(w, [&](std::size_t i, std::size_t k, double v) {
    const std::int64_t s = status[i];
    if (s == kRespondent) return v * resp(pos[i], k);
    if (s == kIneligible) return v * inelig(pos[i], k);
    return 0.0;
  });
}

}  // namespace qel::weighting
