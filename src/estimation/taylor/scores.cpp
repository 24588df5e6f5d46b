/*
 * Builds influence scores for means, ratios and totals from y, optional x and weight columns and
 * an optional domain mask. Every vector, column and into form goes through one of two fill
 * templates. These walk the rows, in parallel blocks when walk_parallel accepts the inputs and one
 * by one otherwise, writing one score per row and, on request, a has-score flag. The blocks forms
 * compute the same expression on the fly from contiguous buffers, or copy a gathered vector out of
 * a shared holder. Forms not given sums compute them with linear_sums_* first, and the
 * whole-sample mean and ratio forms reject a zero denominator before filling.
 */
#include "estimation/taylor/scores.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>

#include "estimation/taylor/linear_rows.hpp"

namespace qel::estimation::taylor {
namespace {

using detail::kMeanDomain;
using detail::kMeanWhole;
using detail::kRatioDomain;
using detail::kRatioWhole;
using detail::Row;
using detail::rows_of;
using detail::walk;
using detail::walk_parallel;
using detail::wrong_buffer;
using detail::zero_denominator;
using detail::zero_weights;

// Scores of a mean, z_i = (w_i / W) (y_i - ybar) with W = Σ w and ybar = Σ y w / W, or of a
// ratio (x given), z_i = (w_i / D) (y_i - R x_i) with D = Σ x w and R = Σ y w / D, the sums
// (`sums`) over the rows selected by `take`; 0 elsewhere, and everywhere when D is 0. Every
// entry of `out` (one per row) is written; `has`, when given, marks the rows with a score.
// The rows are independent of each other: filled in parallel blocks when the inputs are read in
// place.
template <class Take>
void fill_linear_scores(std::span<double> out, const frame::Float64View& y, const frame::Float64View* x,
                        const frame::Float64View& w, const frame::BoolView* mask, Take&& take,
                        const LinearSums& sums, std::vector<std::uint8_t>* has) {
  // The denominator is W for a mean or D for a ratio. c is then ybar or R; with a zero denominator
  // c is set to 0, so no quotient by zero is taken here and every score below becomes 0.
  const double den = sums.den;
  const double c = den == 0 ? 0.0 : sums.num / den;
  // has is sized to out and cleared, so the lambda can write each row's flag by index.
  if (has) has->assign(out.size(), 0);
  double* o = out.data();
  std::uint8_t* hp = has ? has->data() : nullptr;
  const bool ratio = x != nullptr;
  // Everything is captured by value (raw pointers, scalars and a copy of take), so each parallel
  // block works from its own copy.
  auto put = [o, hp, den, c, ratio, take](std::size_t i, const Row& r) {
    // A row scores only if take selects it and the denominator is nonzero. For a mean with y = {1,
    // 3} and w = {1, 1}: num 4, den 2, c 2, so the scores are (1/2)(1-2) = -0.5 and (1/2)(3-2) =
    // 0.5.
    const bool t = take(r) && den != 0;
    if (hp) hp[i] = t ? 1 : 0;
    // z is computed for every row and dropped by the select below when t is false, including when
    // den is 0. The order (w / den) times the residual is the one the blocks forms repeat, which
    // keeps their values bit for bit equal.
    const double z = ratio ? (r.w / den) * (r.y - c * r.x) : (r.w / den) * (r.y - c);
    o[i] = t ? z : 0.0;
  };
  // When walk_parallel returns false, the sequential walk visits the same rows through the same
  // put, so the values do not depend on the path taken.
  if (!walk_parallel(y, x, w, mask, put)) walk(y, x, w, mask, put);
}

// Scores y_i w_i of a total over the rows selected by `take`, 0 elsewhere; as above.
template <class Take>
void fill_total_scores(std::span<double> out, const frame::Float64View& y, const frame::Float64View& w,
                       const frame::BoolView* mask, Take&& take, std::vector<std::uint8_t>* has) {
  if (has) has->assign(out.size(), 0);
  double* o = out.data();
  std::uint8_t* hp = has ? has->data() : nullptr;
  // Totals need no sums: each selected row scores y times w, for example y 2 and w 3 give 6.
  auto put = [o, hp, take](std::size_t i, const Row& r) {
    const bool t = take(r);
    if (hp) hp[i] = t ? 1 : 0;
    const double z = r.y * r.w;
    o[i] = t ? z : 0.0;
  };
  if (!walk_parallel(y, nullptr, w, mask, put)) walk(y, nullptr, w, mask, put);
}

// A score vector and its score column. The column has a validity bitmap only when some row
// lacks a score.
struct LinearScores {
  std::vector<double> z;
  std::vector<std::uint8_t> has;
};

// Rows without a score become nulls only here. When has has no zero entry (or is empty), the
// vector moves into a plain column with no bitmap and the builder pass is skipped.
frame::Column score_column(LinearScores s) {
  std::size_t n_missing = 0;
  for (const auto h : s.has) n_missing += h ? 0 : 1;
  if (n_missing == 0) return frame::f64_column("scores", std::move(s.z));
  // The builder appends in row order, so the null positions line up with has.
  frame::Float64Builder b(s.z.size());
  for (std::size_t i = 0; i < s.z.size(); ++i) {
    if (s.has[i])
      b.append(s.z[i]);
    else
      b.append_null();
  }
  return std::move(b).finish("scores");
}

template <class Take>
LinearScores linear_scores(const frame::Float64View& y, const frame::Float64View* x, const frame::Float64View& w,
                           const frame::BoolView* mask, Take&& take, const LinearSums& sums, bool with_has) {
  LinearScores out;
  // The vector is sized from the inputs' row count via rows_of, and the fill then writes every
  // entry.
  out.z = std::vector<double>(rows_of(y, x, w, mask));
  fill_linear_scores(out.z, y, x, w, mask, take, sums, with_has ? &out.has : nullptr);
  return out;
}

template <class Take>
LinearScores total_scores(const frame::Float64View& y, const frame::Float64View& w, const frame::BoolView* mask,
                          Take&& take, bool with_has) {
  LinearScores out;
  out.z = std::vector<double>(rows_of(y, nullptr, w, mask));
  fill_total_scores(out.z, y, w, mask, take, with_has ? &out.has : nullptr);
  return out;
}

// Score blocks copied from a score vector, which they keep.
ScoreBlocks gathered(std::vector<double> z) {
  // The vector moves into a shared_ptr, so every copy of the returned std::function shares one
  // buffer and keeps it alive. fill copies held[lo, hi) to out, so hi must not exceed n.
  auto held = std::make_shared<const std::vector<double>>(std::move(z));
  const std::size_t n = held->size();
  return ScoreBlocks{n, [held](std::size_t lo, std::size_t hi, double* out) {
                       std::copy(held->begin() + static_cast<std::ptrdiff_t>(lo),
                                 held->begin() + static_cast<std::ptrdiff_t>(hi), out);
                     }};
}

}  // namespace

std::optional<std::pair<std::span<const double>, std::span<const double>>> cont_pair(const frame::Float64View& a,
                                                                                     const frame::Float64View& b) {
  const auto sa = a.contiguous();
  const auto sb = b.contiguous();
  // If either column is not contiguous, the callers fall back to their gathered path.
  if (!sa || !sb) return std::nullopt;
  return std::make_pair(*sa, *sb);
}

std::size_t score_rows(const frame::Float64View& y, const frame::Float64View* x, const frame::Float64View& w) {
  return rows_of(y, x, w, nullptr);
}

frame::Status scores_mean_into(std::span<double> out, const frame::Float64View& y, const frame::Float64View& w,
                               const LinearSums& sums) {
  // The zero check comes before the size check, so a zero denominator reports zero_weights even
  // when the buffer is also the wrong size.
  if (sums.den == 0) return frame::fail(zero_weights());
  if (out.size() != rows_of(y, nullptr, w, nullptr)) return frame::fail(wrong_buffer());
  fill_linear_scores(out, y, nullptr, w, nullptr, kMeanWhole, sums, nullptr);
  return {};
}

frame::Status scores_ratio_into(std::span<double> out, const frame::Float64View& y, const frame::Float64View& x,
                                const frame::Float64View& w, const LinearSums& sums) {
  if (sums.den == 0) return frame::fail(zero_denominator());
  if (out.size() != rows_of(y, &x, w, nullptr)) return frame::fail(wrong_buffer());
  fill_linear_scores(out, y, &x, w, nullptr, kRatioWhole, sums, nullptr);
  return {};
}

frame::Status scores_total_into(std::span<double> out, const frame::Float64View& y, const frame::Float64View& w) {
  // Totals have no denominator, so only the buffer length is checked.
  if (out.size() != rows_of(y, nullptr, w, nullptr)) return frame::fail(wrong_buffer());
  fill_total_scores(out, y, w, nullptr, kMeanWhole, nullptr);
  return {};
}

frame::Result<ScoreBlocks> scores_mean_blocks(const frame::Float64View& y, const frame::Float64View& w,
                                              const LinearSums& sums) {
  if (sums.den == 0) return frame::fail(zero_weights());
  const std::size_t n = rows_of(y, nullptr, w, nullptr);
  // Contiguous y and w let the blocks read the buffers in place. The lambda stores raw pointers,
  // so those columns must outlive the returned ScoreBlocks.
  if (const auto in_place = cont_pair(y, w)) {
    const double* yp = in_place->first.data();
    const double* wp = in_place->second.data();
    const double den = sums.den, c = sums.num / sums.den;
    return ScoreBlocks{n, [yp, wp, den, c](std::size_t lo, std::size_t hi, double* out) {
                         // This is the same expression and order as fill_linear_scores for a mean,
                         // so the blocks match the vector forms bit for bit. out is indexed from 0
                         // for the block that starts at lo.
                         for (std::size_t i = lo; i < hi; ++i) out[i - lo] = (wp[i] / den) * (yp[i] - c);
                       }};
  }
  // Otherwise the scores are formed once into a vector and handed out by copying.
  return gathered(linear_scores(y, nullptr, w, nullptr, kMeanWhole, sums, false).z);
}

frame::Result<ScoreBlocks> scores_ratio_blocks(const frame::Float64View& y, const frame::Float64View& x,
                                               const frame::Float64View& w, const LinearSums& sums) {
  if (sums.den == 0) return frame::fail(zero_denominator());
  const std::size_t n = rows_of(y, &x, w, nullptr);
  const auto yw = cont_pair(y, w);
  const auto xs = x.contiguous();
  // The in-place ratio path needs all three columns contiguous; if any one is not, all scores are
  // gathered.
  if (yw && xs) {
    const double* yp = yw->first.data();
    const double* wp = yw->second.data();
    const double* xp = xs->data();
    const double den = sums.den, c = sums.num / sums.den;
    return ScoreBlocks{n, [yp, xp, wp, den, c](std::size_t lo, std::size_t hi, double* out) {
                         for (std::size_t i = lo; i < hi; ++i) out[i - lo] = (wp[i] / den) * (yp[i] - c * xp[i]);
                       }};
  }
  return gathered(linear_scores(y, &x, w, nullptr, kRatioWhole, sums, false).z);
}

ScoreBlocks scores_total_blocks(const frame::Float64View& y, const frame::Float64View& w) {
  const std::size_t n = rows_of(y, nullptr, w, nullptr);
  if (const auto in_place = cont_pair(y, w)) {
    const double* yp = in_place->first.data();
    const double* wp = in_place->second.data();
    return ScoreBlocks{n, [yp, wp](std::size_t lo, std::size_t hi, double* out) {
                         for (std::size_t i = lo; i < hi; ++i) out[i - lo] = yp[i] * wp[i];
                       }};
  }
  return gathered(total_scores(y, w, nullptr, kMeanWhole, false).z);
}

frame::Result<frame::Column> scores_mean(const frame::Float64View& y, const frame::Float64View& w) {
  const LinearSums sums = linear_sums_mean(y, w);
  // The whole-sample mean is an error, not a vector of zeros, when the weights sum to 0.
  if (sums.den == 0) return frame::fail(zero_weights());
  return score_column(linear_scores(y, nullptr, w, nullptr, kMeanWhole, sums, true));
}

frame::Result<std::vector<double>> scores_mean_arr(const frame::Float64View& y, const frame::Float64View& w) {
  const LinearSums sums = linear_sums_mean(y, w);
  if (sums.den == 0) return frame::fail(zero_weights());
  return linear_scores(y, nullptr, w, nullptr, kMeanWhole, sums, false).z;
}

frame::Column scores_total(const frame::Float64View& y, const frame::Float64View& w) {
  // Total scores cannot fail, so the total forms return plain values rather than a Result.
  return score_column(total_scores(y, w, nullptr, kMeanWhole, true));
}

frame::Result<frame::Column> scores_ratio(const frame::Float64View& y, const frame::Float64View& x,
                                          const frame::Float64View& w) {
  const LinearSums sums = linear_sums_ratio(y, x, w);
  if (sums.den == 0) return frame::fail(zero_denominator());
  return score_column(linear_scores(y, &x, w, nullptr, kRatioWhole, sums, true));
}

std::vector<double> scores_total_arr(const frame::Float64View& y, const frame::Float64View& w) {
  return total_scores(y, w, nullptr, kMeanWhole, false).z;
}

frame::Result<std::vector<double>> scores_ratio_arr(const frame::Float64View& y, const frame::Float64View& x,
                                                    const frame::Float64View& w) {
  const LinearSums sums = linear_sums_ratio(y, x, w);
  if (sums.den == 0) return frame::fail(zero_denominator());
  return linear_scores(y, &x, w, nullptr, kRatioWhole, sums, false).z;
}

std::vector<double> scores_mean_domain_arr(const frame::Float64View& y, const frame::Float64View& w,
                                           const frame::BoolView& mask) {
  // Domain forms return no error: a domain whose denominator is 0 gets all-zero scores from
  // fill_linear_scores.
  return scores_mean_domain_arr(y, w, mask, linear_sums_mean_domain(y, w, mask));
}

std::vector<double> scores_mean_domain_arr(const frame::Float64View& y, const frame::Float64View& w,
                                           const frame::BoolView& mask, const LinearSums& sums) {
  return linear_scores(y, nullptr, w, &mask, kMeanDomain, sums, false).z;
}

std::vector<double> scores_ratio_domain_arr(const frame::Float64View& y, const frame::Float64View& x,
                                            const frame::Float64View& w, const frame::BoolView& mask) {
  return scores_ratio_domain_arr(y, x, w, mask, linear_sums_ratio_domain(y, x, w, mask));
}

std::vector<double> scores_ratio_domain_arr(const frame::Float64View& y, const frame::Float64View& x,
                                            const frame::Float64View& w, const frame::BoolView& mask,
                                            const LinearSums& sums) {
  return linear_scores(y, &x, w, &mask, kRatioDomain, sums, false).z;
}

std::vector<double> scores_total_domain_arr(const frame::Float64View& y, const frame::Float64View& w,
                                            const frame::BoolView& mask) {
  return total_scores(y, w, &mask, kMeanDomain, false).z;
}

frame::Column scores_mean_domain(const frame::Float64View& y, const frame::Float64View& w,
                                 const frame::BoolView& mask) {
  // Domain columns are built from the plain vector, so they carry no validity bitmap: rows without
  // a score read 0.0, not null.
  return frame::f64_column("scores", scores_mean_domain_arr(y, w, mask));
}

frame::Column scores_ratio_domain(const frame::Float64View& y, const frame::Float64View& x,
                                  const frame::Float64View& w, const frame::BoolView& mask) {
  return frame::f64_column("scores", scores_ratio_domain_arr(y, x, w, mask));
}

frame::Column scores_total_domain(const frame::Float64View& y, const frame::Float64View& w,
                                  const frame::BoolView& mask) {
  return frame::f64_column("scores", scores_total_domain_arr(y, w, mask));
}

}  // namespace qel::estimation::taylor
