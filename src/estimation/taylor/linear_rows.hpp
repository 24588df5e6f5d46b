// The rows of a linear estimate's inputs (value, denominator, weight, domain mask) walked in row
// order, read in place where the columns allow it: the one walk that the point estimates, the
// scores and the SRS variances share, so that their fast and general paths add the same terms in
// the same order. Internal to the linear estimates.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>

#include "estimation/row_cursor.hpp"
#include "estimation/taylor/point_estimates.hpp"
#include "frame/column.hpp"
#include "frame/error.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::taylor::detail {

// Rows per block of the parallel score fills.
constexpr std::size_t kFillBlock = std::size_t{1} << 16;

// One row of the inputs of an estimate: values and whether each is present; `in` is the domain
// mask (missing counts as false; true without a mask).
struct Row {
  double y = 0.0, x = 0.0, w = 0.0;
  bool py = true, px = true, pw = true, in = true;
};

// Row i of inputs read in place: the value buffers (x null without a denominator) and the mask's
// one chunk (null without a mask).
inline Row row_in_place(const double* yp, const double* xp, const double* wp, const frame::BoolChunk* mc,
                        std::size_t i) {
  Row r;
  r.y = yp[i];
  r.w = wp[i];
  if (xp) r.x = xp[i];
  if (mc) {
    const auto k = static_cast<std::int64_t>(i);
    r.in = mc->validity.valid(k) && mc->value(k);
  }
  return r;
}

// The rows of an estimate's inputs in order, up to the shortest input: `step(acc, i, row)`
// folded over them from `acc`. When the numeric inputs are one chunk without missing values
// their buffers are read in place; otherwise row by row with their validity. Both ways hand the
// same rows with the same values to `step`. The accumulator lives in the fold itself, so sums
// carried in it stay in registers.
template <class Acc, class Step>
Acc fold_rows(const frame::Float64View& y, const frame::Float64View* x, const frame::Float64View& w,
              const frame::BoolView* mask, Acc acc, Step&& step) {
  std::int64_t len = std::min(y.length(), w.length());
  if (x) len = std::min(len, x->length());
  if (mask) len = std::min(len, mask->length());
  const auto n = static_cast<std::size_t>(std::max<std::int64_t>(len, 0));
  const auto ys = y.contiguous();
  const auto ws = w.contiguous();
  const auto xs = x ? x->contiguous() : std::optional<std::span<const double>>(std::span<const double>());
  if (ys && ws && xs) {
    const double* yp = ys->data();
    const double* wp = ws->data();
    const double* xp = x ? xs->data() : nullptr;
    if (mask && mask->chunks().size() == 1) {
      const frame::BoolChunk& mc = mask->chunks()[0];
      for (std::size_t i = 0; i < n; ++i) acc = step(acc, i, row_in_place(yp, xp, wp, &mc, i));
    } else if (mask) {
      MaskCursor mc(*mask);
      for (std::size_t i = 0; i < n; ++i) {
        Row r;
        r.y = yp[i];
        r.w = wp[i];
        if (xp) r.x = xp[i];
        r.in = mc.next();
        acc = step(acc, i, r);
      }
    } else if (xp) {
      for (std::size_t i = 0; i < n; ++i) {
        Row r;
        r.y = yp[i];
        r.w = wp[i];
        r.x = xp[i];
        acc = step(acc, i, r);
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        Row r;
        r.y = yp[i];
        r.w = wp[i];
        acc = step(acc, i, r);
      }
    }
    return acc;
  }
  F64Cursor cy(y), cw(w);
  std::optional<F64Cursor> cx;
  if (x) cx.emplace(*x);
  std::optional<MaskCursor> cm;
  if (mask) cm.emplace(*mask);
  for (std::size_t i = 0; i < n; ++i) {
    Row r;
    r.py = cy.next(r.y);
    r.pw = cw.next(r.w);
    if (cx) r.px = cx->next(r.x);
    if (cm) r.in = cm->next();
    acc = step(acc, i, r);
  }
  return acc;
}

// f(i, row) for every row in order (a fold without an accumulator).
template <class F>
void walk(const frame::Float64View& y, const frame::Float64View* x, const frame::Float64View& w,
          const frame::BoolView* mask, F&& f) {
  struct None {};
  fold_rows(y, x, w, mask, None{}, [&](None, std::size_t i, const Row& r) {
    f(i, r);
    return None{};
  });
}

inline std::size_t rows_of(const frame::Float64View& y, const frame::Float64View* x, const frame::Float64View& w,
                    const frame::BoolView* mask) {
  std::int64_t len = std::min(y.length(), w.length());
  if (x) len = std::min(len, x->length());
  if (mask) len = std::min(len, mask->length());
  return static_cast<std::size_t>(std::max<std::int64_t>(len, 0));
}

// f(i, row) for every row in parallel blocks, when every input is read in place: the numeric
// inputs one chunk without missing values, the mask at most one chunk. False otherwise. Only for
// work whose rows are independent of each other. The blocks hold their pointers in locals, so
// the loops keep them in registers.
template <class F>
bool walk_parallel(const frame::Float64View& y, const frame::Float64View* x, const frame::Float64View& w,
                   const frame::BoolView* mask, F&& f) {
  const auto ys = y.contiguous();
  const auto ws = w.contiguous();
  std::optional<std::span<const double>> xs;
  if (x) {
    xs = x->contiguous();
    if (!xs) return false;
  }
  if (!ys || !ws || (mask && mask->chunks().size() > 1)) return false;
  const frame::BoolChunk* mc = mask && !mask->chunks().empty() ? &mask->chunks()[0] : nullptr;
  const std::size_t n = rows_of(y, x, w, mask);
  const double* yp = ys->data();
  const double* wp = ws->data();
  const double* xp = xs ? xs->data() : nullptr;
  parallel::for_fixed_blocks(n, kFillBlock, [&f, yp, wp, xp, mc](std::size_t, std::size_t lo, std::size_t hi) {
    if (mc) {
      const frame::BoolChunk m = *mc;
      for (std::size_t i = lo; i < hi; ++i) f(i, row_in_place(yp, xp, wp, &m, i));
    } else if (xp) {
      for (std::size_t i = lo; i < hi; ++i) {
        Row r;
        r.y = yp[i];
        r.w = wp[i];
        r.x = xp[i];
        f(i, r);
      }
    } else {
      for (std::size_t i = lo; i < hi; ++i) {
        Row r;
        r.y = yp[i];
        r.w = wp[i];
        f(i, r);
      }
    }
  });
  return true;
}

inline constexpr auto kMeanWhole = [](const Row& r) { return r.py && r.pw; };
inline constexpr auto kMeanDomain = [](const Row& r) { return r.py && r.pw && r.in; };
inline constexpr auto kRatioWhole = [](const Row& r) { return r.py && r.px && r.pw; };
inline constexpr auto kRatioDomain = [](const Row& r) { return r.py && r.px && r.pw && r.in; };

inline frame::Error zero_weights() { return frame::Error::compute("Sum of weights is zero"); }
inline frame::Error zero_denominator() { return frame::Error::compute("Weighted sum of denominator (x) is zero"); }
inline frame::Error wrong_buffer() { return frame::Error::compute("score buffer length differs from the row count"); }

// v where `keep`, else +0.0, without a branch (domains select rows at random). A sum that starts
// at +0.0 is never -0.0, so adding +0.0 for a row left out leaves it unchanged: the result is that
// of adding the kept rows alone.
inline double kept_or_zero(bool keep, double v) {
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) & (std::uint64_t{0} - std::uint64_t{keep}));
}

// Weighted sums Σ y w and Σ d over the rows selected by `take` (d = w for means, x w for ratios).
template <class Take>
LinearSums weighted_sums(const frame::Float64View& y, const frame::Float64View* x, const frame::Float64View& w,
                         const frame::BoolView* mask, Take&& take) {
  return fold_rows(y, x, w, mask, LinearSums{}, [&](LinearSums s, std::size_t, const Row& r) {
    const bool t = take(r);
    s.num += kept_or_zero(t, r.y * r.w);
    s.den += kept_or_zero(t, x ? r.x * r.w : r.w);
    return s;
  });
}

}  // namespace qel::estimation::taylor::detail
