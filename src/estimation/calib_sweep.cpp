/*
 * Turns a calibration request into a CalibSweep and uses it to residualise score vectors.
 * build_calib_sweep reads the weights and aux columns as doubles through floats_from, and each
 * cell column as dense level codes through cell_codes_of. A column that cannot be read drops the
 * whole sweep. apply then removes, in place, the part of the scores that the chosen calibration
 * explains: cell means for raking and pinned post-stratification, and a weighted least-squares fit
 * through wls_residual for linear calibration and for unpinned post-stratification. sweep_scores
 * is the entry that maps a score column to its residualised column.
 */
#include "estimation/calib_sweep.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>

#include <tsl/robin_map.h>

#include "estimation/readers.hpp"
#include "frame/hash.hpp"
#include "frame/visit_type.hpp"
#include "linalg/solver.hpp"

namespace qel::estimation {
namespace {

// Unknown text gives no kind, so build_calib_sweep returns no sweep; "standardization" is read as
// post-stratification.
std::optional<CalibKind> kind_from(const std::string& text) {
  if (text == "poststratification" || text == "standardization") return CalibKind::PostStratification;
  if (text == "raking") return CalibKind::Raking;
  if (text == "calibration") return CalibKind::Calibration;
  return std::nullopt;
}

// Per-row level codes, with NULL_CODE for a row in no cell, and the number of distinct levels.
struct CellCodes {
  std::vector<std::uint32_t> codes;
  std::size_t n_levels = 0;
};

// The rows' cells: the present values that are not negative, recoded densely in ascending order,
// so level L-1 is the largest value met and the per-level arrays have exactly one entry per value
// met, whatever the values are. `each(f)` calls f(row, value) for every row with a cell.
template <class Key, class Hash, class Each>
CellCodes dense_cells(std::size_t n, const Each& each) {
  // There are two passes over `each`: the first collects the distinct values, and the second
  // writes each row's rank among them. Example: values 7, 3, 7, 10 sort to 3, 7, 10, so the rows
  // get codes 1, 0, 1, 2 and n_levels is 3. Rows never passed to f keep NULL_CODE.
  CellCodes out;
  out.codes.assign(n, NULL_CODE);
  std::vector<Key> values;
  tsl::robin_map<Key, std::uint32_t, Hash> seen;
  each([&](std::size_t, Key v) {
    // The mapped 0 is only a placeholder; the rank is written after sorting.
    if (seen.try_emplace(v, 0).second) values.push_back(v);
  });
  std::sort(values.begin(), values.end());
  for (std::size_t r = 0; r < values.size(); ++r) seen[values[r]] = static_cast<std::uint32_t>(r);
  each([&](std::size_t i, Key v) { out.codes[i] = seen.find(v)->second; });
  out.n_levels = values.size();
  return out;
}

// An integer column read at its own width, so that no integer is lost to a narrower type: a
// hashed or ID-like code is a cell like any other. A UInt64 value at or above 2^63 is not negative:
// a cell of its own, ranked by its unsigned value above every smaller one.
template <class T>
CellCodes integer_cells(const frame::Column& col) {
  // Only a type wider than 64 bits needs the 128-bit key and hash. Negatives are skipped below, so
  // every narrower value fits a uint64_t key and keeps its order.
  constexpr bool kWide = sizeof(T) > sizeof(std::uint64_t);
  using Key = std::conditional_t<kWide, frame::Hash128::Key, std::uint64_t>;
  using Hash = std::conditional_t<kWide, frame::Hash128, frame::Hash64>;
  auto each = [&col](auto&& f) {
    std::size_t row = 0;
    for (const frame::Chunk& c : col.chunks()) {
      if (c.length() == 0) continue;
      const frame::Validity valid = c.validity();
      // Buffer 1 holds the values; the chunk offset counts elements, so it is scaled by the width
      // to reach the first byte.
      const auto* bytes = static_cast<const std::uint8_t*>(c.buffer(1)) + c.offset() * std::int64_t{sizeof(T)};
      // The row counter advances over missing entries too, so it stays the frame row across
      // chunks.
      for (std::int64_t i = 0; i < c.length(); ++i, ++row) {
        if (!valid.valid(i)) continue;
        T v;  // by memcpy: 128-bit values need not be 16-byte aligned
        std::memcpy(&v, bytes + i * std::int64_t{sizeof(T)}, sizeof(T));
        if constexpr (!std::is_unsigned_v<T>) {
          if (v < 0) continue;
        }
        f(row, static_cast<Key>(v));
      }
    }
  };
  return dense_cells<Key, Hash>(static_cast<std::size_t>(col.length()), each);
}

// Non-integer types yield nothing, so the caller falls back to the Int32 cast.
std::optional<CellCodes> integer_cells_of(const frame::Column& col) {
  return frame::visit_type(col.dtype().id, [&](auto tag) -> std::optional<CellCodes> {
    using T = typename decltype(tag)::type;
    if constexpr (frame::kIsInteger<T>) return integer_cells<T>(col);
    else return std::nullopt;
  });
}

// A missing or negative value is in no cell. Integer columns are read as they are; any other
// column through its non-strict cast to Int32 (a value without an Int32 is in no cell).
std::optional<CellCodes> cell_codes_of(const frame::Frame& frame, const std::string& name) {
  auto col = frame.column(name);
  if (!col) return std::nullopt;
  if (auto cells = integer_cells_of(**col)) return cells;
  auto as32 = frame::cast(**col, frame::DType::of(frame::TypeId::Int32));
  if (!as32) return std::nullopt;
  auto view = as32->i32();
  if (!view) return std::nullopt;
  return dense_cells<std::uint64_t, frame::Hash64>(static_cast<std::size_t>(view->length()), [&](auto&& f) {
    view->for_each([&](std::int64_t i, std::int32_t v, bool present) {
      if (present && v >= 0) f(static_cast<std::size_t>(i), static_cast<std::uint64_t>(v));
    });
  });
}

}  // namespace

frame::Result<std::vector<double>> floats_from(const frame::Frame& frame, std::string_view name) {
  QEL_ASSIGN_OR_RETURN(const frame::Column* col, frame.column(name));
  // Fast path: a single-chunk Float64 column without missing values is copied straight from its
  // contiguous values. Anything else is cast to Float64, and its missing entries become NaN.
  if (col->dtype().id == frame::TypeId::Float64 && col->n_chunks() == 1 && col->null_count() == 0) {
    QEL_ASSIGN_OR_RETURN(const frame::Float64View v, col->f64());
    const auto s = *v.contiguous();
    return std::vector<double>(s.begin(), s.end());
  }
  QEL_ASSIGN_OR_RETURN(const frame::Column as64, frame::cast(*col, frame::DType::of(frame::TypeId::Float64)));
  QEL_ASSIGN_OR_RETURN(const frame::Float64View v, as64.f64());
  return collect_f64_or_nan(v);
}

std::optional<CalibSweep> build_calib_sweep(const frame::Frame& frame, const CalibSpec& spec) {
  const auto kind = kind_from(spec.kind);
  if (!kind) return std::nullopt;
  CalibSweep s;
  s.kind = *kind;
  s.pins_total = spec.pins_total;
  // Any unreadable column (weights, cells or aux) leaves the call without a sweep rather than with
  // an error.
  auto prev = floats_from(frame, spec.prev_wgt);
  if (!prev) return std::nullopt;
  auto neww = floats_from(frame, spec.new_wgt);
  if (!neww) return std::nullopt;
  s.prev_wgt = std::move(*prev);
  s.new_wgt = std::move(*neww);
  for (const auto& name : spec.cells) {
    auto c = cell_codes_of(frame, name);
    if (!c) return std::nullopt;
    s.cell_codes.push_back(std::move(c->codes));
    s.n_levels.push_back(c->n_levels);
  }
  for (const auto& name : spec.aux) {
    auto a = floats_from(frame, name);
    if (!a) return std::nullopt;
    s.aux.push_back(std::move(*a));
  }
  // Post-stratification and raking need at least one cell column, and linear calibration needs at
  // least one aux column.
  if ((s.kind == CalibKind::PostStratification || s.kind == CalibKind::Raking) && s.cell_codes.empty())
    return std::nullopt;
  if (s.kind == CalibKind::Calibration && s.aux.empty()) return std::nullopt;
  // Rows excluded before and after calibration divide by 1 instead of 0.
  const std::size_t m = std::min(s.new_wgt.size(), s.prev_wgt.size());
  // Only rows present in both weight vectors are checked.
  for (std::size_t i = 0; i < m; ++i)
    if (s.new_wgt[i] == 0.0 && s.prev_wgt[i] == 0.0) s.new_wgt[i] = 1.0;
  return s;
}

frame::Column sweep_scores(const frame::Float64View& scores, const std::optional<CalibSweep>& sweep) {
  if (!sweep) {
    frame::Float64Builder b(static_cast<std::size_t>(scores.length()));
    scores.for_each([&](std::int64_t, double v, bool present) {
      if (present)
        b.append(v);
      else
        b.append_null();
    });
    return std::move(b).finish(std::string(scores.name()));
  }
  // With a sweep, every missing score becomes 0 first, so the result has no missing entries even
  // when apply leaves the scores untouched.
  std::vector<double> z = collect_f64_or_zero(scores);
  sweep->apply(z);
  return frame::f64_column(std::string(scores.name()), std::move(z));
}

void CalibSweep::apply(std::span<double> z) const {
  const std::size_t n = z.size();
  // n_rows is the new-weight length, so scores of any other length are returned unchanged.
  if (n != n_rows()) return;
  // Per-row inputs shorter than the scores are a malformed sweep: left alone.
  if (prev_wgt.size() < n) return;
  const double* w = new_wgt.data();
  const double* v = prev_wgt.data();
  switch (kind) {
    // The aux columns are the regressors; the NaN entries that stand for missing values keep those
    // rows out of both the fit and the adjustment.
    case CalibKind::Calibration:
      wls_residual(z, aux);
      return;
    case CalibKind::Raking: {
      if (n == 0 || cell_codes.empty()) return;
      std::vector<double> s;
      std::vector<std::uint64_t> cnt;
      // There are ten fixed passes, each cycling once over every cell variable; a later variable
      // sees scores already adjusted by the earlier ones.
      for (int pass = 0; pass < 10; ++pass) {
        for (std::size_t var = 0; var < cell_codes.size(); ++var) {
          const auto& codes = cell_codes[var];
          // A variable whose codes are shorter than the scores is skipped, as is any row coded at
          // or beyond the level count (NULL_CODE included).
          if (codes.size() < n) continue;
          const std::size_t levels = var < n_levels.size() ? n_levels[var] : 0;
          s.assign(levels, 0.0);
          cnt.assign(levels, 0);
          // Per level, this takes the unweighted mean of z / w; each row of the level then loses
          // that mean times its own weight. Example: z 2 and 6 with w 1 and 2 give z / w 2 and 3,
          // mean 2.5, so z becomes -0.5 and 1.
          for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t c = codes[i];
            if (c >= levels) continue;
            s[c] += z[i] / w[i];
            ++cnt[c];
          }
          for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t c = codes[i];
            if (c >= levels || cnt[c] == 0) continue;
            z[i] = z[i] - (s[c] / static_cast<double>(cnt[c])) * w[i];
          }
        }
      }
      return;
    }
    case CalibKind::PostStratification: {
      if (cell_codes.empty() || cell_codes[0].size() < n) return;
      const auto& codes = cell_codes[0];
      const std::size_t levels = n_levels.empty() ? 0 : n_levels[0];
      // Pinned total: each cell's previous-weight mean of z / w, a / vs, is removed from each of
      // its rows, scaled by the row's new weight. Example: one cell with z 2 and 4 and all weights
      // 1 gives a = 6 and vs = 2, so z becomes -1 and 1.
      if (pins_total) {
        std::vector<double> a(levels, 0.0), vs(levels, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
          const std::uint32_t c = codes[i];
          if (c >= levels) continue;
          a[c] += z[i] * v[i] / w[i];
          vs[c] += v[i];
        }
        for (std::size_t i = 0; i < n; ++i) {
          const std::uint32_t c = codes[i];
          if (c >= levels || vs[c] == 0) continue;
          z[i] = z[i] - (a[c] / vs[c]) * w[i];
        }
        return;
      }
      // Unpinned: the scores are regressed on cell indicators centred on each cell's share of the
      // new-weight total. With one level or no rows, there is nothing to regress.
      if (levels <= 1 || n == 0) return;
      std::vector<double> wc(levels, 0.0);
      double total = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t c = codes[i];
        if (c >= levels) continue;
        wc[c] += w[i];
        total += w[i];
      }
      if (total == 0) return;
      const std::vector<double> share = divide_by_scalar(wc, total);
      // Regressors for levels 0 .. L-2 (the last level left out): indicator minus cell share.
      std::vector<std::vector<double>> x(levels - 1, std::vector<double>(n, 0.0));
      // Rows in no cell keep all-zero regressors, so they add nothing to the fit and their scores
      // stay unchanged.
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t u = codes[i];
        if (u >= levels) continue;
        for (std::size_t c = 0; c + 1 < levels; ++c) x[c][i] = (u == c ? 1.0 : 0.0) - share[c];
      }
      wls_residual(z, x);
      return;
    }
  }
}

void CalibSweep::wls_residual(std::span<double> z, const std::vector<std::vector<double>>& regressors) const {
  // Weighted least squares of y = z / w on the regressors, with the previous weights as weights;
  // then z loses fit times w. z stays unchanged when there are no regressors, when any input is
  // shorter than z, or when the system cannot be solved.
  const std::size_t k = regressors.size();
  if (k == 0) return;
  const std::size_t n = z.size();
  if (new_wgt.size() < n || prev_wgt.size() < n) return;
  for (const auto& r : regressors)
    if (r.size() < n) return;
  const double* w = new_wgt.data();
  const double* v = prev_wgt.data();
  auto finite_row = [&](std::size_t i) {
    for (std::size_t j = 0; j < k; ++j)
      if (!std::isfinite(regressors[j][i])) return false;
    return true;
  };
  // a holds the k x k normal equations row-major, b the right-hand side, and g the current row's
  // weighted regressors.
  std::vector<double> a(k * k, 0.0), b(k, 0.0), g(k);
  for (std::size_t i = 0; i < n; ++i) {
    if (v[i] == 0 || !finite_row(i)) continue;
    const double y = z[i] / w[i];
    for (std::size_t j = 0; j < k; ++j) g[j] = v[i] * regressors[j][i];
    for (std::size_t j = 0; j < k; ++j) {
      b[j] += y * g[j];
      for (std::size_t l = 0; l < k; ++l) a[j * k + l] += g[j] * regressors[l][i];
    }
  }
  const auto beta = linalg::solve_kxk(a, b, k);
  if (!beta) return;
  // Every row with finite regressors is adjusted, including rows left out of the fit for a zero
  // previous weight.
  for (std::size_t i = 0; i < n; ++i) {
    if (!finite_row(i)) continue;
    double fit = 0.0;
    for (std::size_t j = 0; j < k; ++j) fit += regressors[j][i] * (*beta)[j];
    z[i] = z[i] - fit * w[i];
  }
}

}  // namespace qel::estimation
