/*
 * Implements the replicate-weight helpers shared by the estimators: parsing the variance centre
 * and the default degrees of freedom, reading replicate weight columns either as borrowed buffers
 * or as one dense row-major copy, the per-row multipliers that merge a domain mask with missing
 * inputs, the replicate variance and covariance sums, and group numbering and counts. The
 * functions share no state and need no call order. The one tie between them is numeric: the
 * covariance diagonal is built to equal variance_from_replicates bit for bit, so both must keep
 * the same centre, the same term grouping and the same -0.0 start.
 */
#include "estimation/replication/replication.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <string_view>


#include "estimation/readers.hpp"
#include "estimation/text_codes.hpp"
#include "parallel/parallel.hpp"
#include "text/lowercase.hpp"

namespace qel::estimation::replication {

// ---- centre ------------------------------------------------------------------------------

std::optional<VarianceCenter> variance_center_from_str(std::string_view text) {
  // The two word lists share no word, so the order of the two loops does not change the result;
  // any other word gives nullopt.
  static constexpr std::array<std::string_view, 6> kRepMean = {"mean",       "repmean",    "average",
                                                               "rep_mean",   "replicates", "replicate_mean"};
  static constexpr std::array<std::string_view, 5> kFull = {"mse", "full", "estimate", "fullsample", "full_sample"};
  // Matching happens only after lower-casing, so "Full_Sample" or "REP_MEAN" match too.
  const std::string word = text::unicode_lowercase(text);
  for (std::string_view w : kRepMean)
    if (word == w) return VarianceCenter::RepMean;
  for (std::string_view w : kFull)
    if (word == w) return VarianceCenter::FullSample;
  return std::nullopt;
}

frame::Result<VarianceCenter> parse_variance_center(std::string_view text) {
  if (auto c = variance_center_from_str(text)) return *c;
  // The message echoes the text as passed, not its lower-cased form.
  return frame::fail(frame::Error::compute("Unknown center: " + std::string(text) +
                                           ". Use 'replicate_mean' or 'full_sample'"));
}

std::uint32_t replicate_df(std::optional<std::uint32_t> given, std::size_t n_reps) {
  // A given value wins as it stands, even 0 or one larger than R - 1.
  if (given) return *given;
  // Without this guard n_reps - 1 would wrap to the largest size_t.
  if (n_reps == 0) return 0;
  // More replicate columns than 2^32 cannot reach here (each is a named frame column), but the
  // narrowing must not wrap.
  const std::size_t df = n_reps - 1;
  return df > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(df);
}

// ---- replicate weights -------------------------------------------------------------------

frame::Result<std::optional<RepColumns>> get_cont_rep_cols(const frame::Frame& frame,
                                                           const std::vector<std::string>& names) {
  // Each span borrows the frame's own chunk buffer, so the result is only usable while the frame
  // lives.
  RepColumns cols;
  cols.reserve(names.size());
  for (const std::string& name : names) {
    QEL_ASSIGN_OR_RETURN(const frame::Column* col, frame.column(name));
    QEL_ASSIGN_OR_RETURN(frame::Float64View view, col->f64());
    // Nothing (rather than an error) tells the caller to fall back to copying; a single chunk that
    // holds even one missing value also falls back, since its buffer has no value to borrow at
    // that row.
    if (view.chunks().size() > 1 || view.null_count() != 0) return std::optional<RepColumns>();
    if (view.chunks().empty()) {
      // A column with no chunks becomes an empty span, shorter than the frame.
      cols.emplace_back();
    } else {
      const auto& c = view.chunks()[0];
      cols.emplace_back(c.values, static_cast<std::size_t>(c.length));
    }
  }
  return std::optional<RepColumns>(std::move(cols));
}

frame::Result<RepWeightMatrix> extract_rep_weights_matrix(const frame::Frame& frame,
                                                          const std::vector<std::string>& names) {
  RepWeightMatrix m;
  m.n_rows = static_cast<std::size_t>(frame.height());
  m.n_reps = names.size();
  // Returning here skips every name lookup, so an unknown name is not reported when the frame or
  // the name list is empty.
  if (m.n_rows == 0 || m.n_reps == 0) return m;
  // Dividing the maximum first keeps the check from overflowing itself: it holds exactly when
  // n_rows * n_reps * sizeof(double) fits in a size_t.
  if (m.n_rows > std::numeric_limits<std::size_t>::max() / m.n_reps / sizeof(double))
    return frame::fail(frame::Error::compute("replicate weight matrix of " + std::to_string(m.n_rows) + " x " +
                                             std::to_string(m.n_reps) + " values is too large"));
  std::vector<frame::Float64View> views;
  views.reserve(m.n_reps);
  bool contiguous = true;
  for (const std::string& name : names) {
    QEL_ASSIGN_OR_RETURN(const frame::Column* col, frame.column(name));
    QEL_ASSIGN_OR_RETURN(frame::Float64View view, col->f64());
    // One chunked or nullable column sends every column down the slower path.
    contiguous = contiguous && view.chunks().size() == 1 && view.null_count() == 0;
    views.push_back(std::move(view));
  }
  const std::size_t n = m.n_rows, R = m.n_reps;
  // Every element is written below, so the block is not zeroed first: the pages are first
  // touched by the filling tasks, in parallel.
  m.values.resize(n * R);
  if (contiguous) {
    // Disjoint stretches of 256 rows, each written by one task.
    parallel::for_fixed_blocks(n, 256, [&](std::size_t, std::size_t lo, std::size_t hi) {
      // Replicate outer, row inner: each column is read sequentially over the stretch while the
      // writes step by R.
      for (std::size_t r = 0; r < R; ++r) {
        const auto& c = views[r].chunks()[0];
        const std::size_t len = static_cast<std::size_t>(c.length);
        // Rows at or past the column's single chunk length get 0.0, so every element is still
        // written.
        for (std::size_t i = lo; i < hi; ++i) m.values[i * R + r] = i < len ? c.values[i] : 0.0;
      }
    });
  } else {
    // Chunked or nullable columns: the same 256-row stretches, each column's chunks walked from
    // the chunk holding the stretch's first row (a missing weight stays 0.0). Row-major writes
    // by one thread would miss the cache on every value.
    std::vector<std::vector<std::size_t>> starts(R);
    // starts[r][k] is the first row of chunk k, a running sum of lengths: chunk lengths 100 and
    // 300 give starts 0 and 100.
    for (std::size_t r = 0; r < R; ++r) {
      std::size_t at = 0;
      for (const auto& c : views[r].chunks()) {
        starts[r].push_back(at);
        at += static_cast<std::size_t>(c.length);
      }
    }
    parallel::for_fixed_blocks(n, 256, [&](std::size_t, std::size_t lo, std::size_t hi) {
      for (std::size_t r = 0; r < R; ++r) {
        const auto& chunks = views[r].chunks();
        const auto& st = starts[r];
        // upper_bound finds the first chunk starting after lo; the one before it holds lo. With
        // starts {0, 100} and lo = 256 it returns 2, so k = 1. k is 0 only when there are no
        // chunks, and then k = chunks.size() skips the walk.
        std::size_t k = static_cast<std::size_t>(std::upper_bound(st.begin(), st.end(), lo) - st.begin());
        k = k == 0 ? chunks.size() : k - 1;
        std::size_t i = lo;
        while (i < hi && k < chunks.size()) {
          const auto& c = chunks[k];
          const std::size_t end = st[k] + static_cast<std::size_t>(c.length);
          // Steps past chunks that end at or before i, including empty ones.
          if (i >= end) {
            ++k;
            continue;
          }
          // A run stops at whichever comes first, the chunk's end or the stretch's end.
          const std::size_t stop = end < hi ? end : hi;
          if (c.null_count == 0) {
            for (; i < stop; ++i) m.values[i * R + r] = c.values[i - st[k]];
          } else {
            for (; i < stop; ++i) {
              const auto j = static_cast<std::int64_t>(i - st[k]);
              // Validity and values are indexed within the chunk, hence i - st[k].
              m.values[i * R + r] = c.validity.valid(j) ? c.values[j] : 0.0;
            }
          }
        }
        // Rows left once the chunks run out must still be written, since the block was never
        // zeroed.
        for (; i < hi; ++i) m.values[i * R + r] = 0.0;  // rows past the column's end
      }
    });
  }
  return m;
}

frame::Result<std::optional<std::vector<double>>> get_domain_mask(const frame::Frame& frame,
                                                                  const std::optional<std::string>& name) {
  // No name is not an error: it gives an empty optional.
  if (!name) return std::optional<std::vector<double>>();
  QEL_ASSIGN_OR_RETURN(const frame::Column* col, frame.column(*name));
  QEL_ASSIGN_OR_RETURN(frame::Float64View view, col->f64());
  return std::optional<std::vector<double>>(collect_f64_or_zero(view));
}

// ---- rows of an estimate -----------------------------------------------------------------

std::optional<std::vector<double>> row_multipliers(const std::optional<std::vector<double>>& mask,
                                                   std::span<const frame::Column* const> inputs, std::int64_t rows) {
  bool any_missing = false;
  for (const frame::Column* c : inputs) any_missing = any_missing || c->null_count() != 0;
  // Nothing signals the kernels to read the weights unscaled.
  if (!mask && !any_missing) return std::nullopt;
  // A negative height is taken as zero rows.
  const std::size_t n = rows > 0 ? static_cast<std::size_t>(rows) : 0;
  std::vector<double> m(n, 1.0);
  if (mask)
    for (std::size_t i = 0; i < n; ++i) m[i] = i < mask->size() ? (*mask)[i] : 0.0;
  for (const frame::Column* c : inputs) {
    if (c->null_count() == 0) continue;
    std::size_t row = 0;
    for (const frame::Chunk& ch : c->chunks()) {
      const std::int64_t len = ch.length();
      if (ch.null_count() == len) {  // a Null-type chunk has no bitmap: all missing
        for (std::int64_t i = 0; i < len && row < n; ++i) m[row++] = 0.0;
        continue;
      }
      const frame::Validity v = ch.validity();
      // row advances with i across chunks; a missing input sets 0.0 whatever the mask held there,
      // NaN included.
      for (std::int64_t i = 0; i < len && row < n; ++i, ++row)
        if (!v.valid(i)) m[row] = 0.0;
    }
  }
  return m;
}

std::uint32_t domain_rows(const std::optional<std::vector<double>>& mask, std::int64_t rows) {
  std::uint64_t count = 0;
  if (!mask) {
    count = rows > 0 ? static_cast<std::uint64_t>(rows) : 0;
  } else {
    for (const double m : *mask) count += m != 0.0;  // NaN != 0.0: a NaN multiplier counts
  }
  // Saturates rather than wrapping, as replicate_df does.
  return count > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                            : static_cast<std::uint32_t>(count);
}

// ---- variance ----------------------------------------------------------------------------

namespace {

// The replicate mean averages the first R values and divides by R, so R must be above 0; both
// callers return before reaching here when R is 0.
double centre_of(std::span<const double> reps, std::size_t R, VarianceCenter center, double full) {
  if (center == VarianceCenter::FullSample) return full;
  double s = 0.0;
  for (std::size_t r = 0; r < R; ++r) s += reps[r];
  return s / static_cast<double>(R);
}

}  // namespace

double variance_from_replicates(std::span<const double> reps, std::span<const double> coefs, VarianceCenter center,
                                double full) {
  const std::size_t R = reps.size();
  if (R == 0) return 0.0;
  const double c = centre_of(reps, R, center, full);
  // When the coefficients are fewer than the replicates only that many terms are summed, though
  // the RepMean centre still averages all R.
  const std::size_t m = R < coefs.size() ? R : coefs.size();
  // -0.0 is the exact identity of addition, so the first term comes through unchanged even when it
  // is +0.0; with no terms the result stays -0.0.
  double v = -0.0;
  for (std::size_t r = 0; r < m; ++r) {
    const double d = reps[r] - c;
    v += d * (coefs[r] * d);
  }
  return v;
}

std::vector<std::vector<double>> covariance_from_replicates(std::span<const double> full,
                                                            const std::vector<std::vector<double>>& reps,
                                                            std::span<const double> coefs, VarianceCenter center) {
  const std::size_t K = reps.size();
  // Zero-filled, so K = 0 or R = 0 returns an all-zero matrix of the right shape.
  std::vector<std::vector<double>> cov(K, std::vector<double>(K, 0.0));
  if (K == 0) return cov;
  const std::size_t R = reps[0].size();
  if (R == 0) return cov;
  // Only the minimum lengths are checked; longer vectors are read up to R.
  if (full.size() < K || coefs.size() < R)
    throw std::logic_error("covariance_from_replicates: fewer full-sample values or coefficients than estimates");
  for (const auto& v : reps)
    if (v.size() < R) throw std::logic_error("covariance_from_replicates: replicate vectors of unequal length");
  std::vector<double> c(K);
  // Each centre is computed once here, not for every pair of rows.
  for (std::size_t k = 0; k < K; ++k) c[k] = centre_of(reps[k], R, center, full[k]);
  // Every entry is a sum of its own: the rows of the upper triangle run side by side, then the
  // lower triangle is copied from it.
  parallel::for_fixed_blocks(K, 1, [&](std::size_t a, std::size_t, std::size_t) {
    for (std::size_t b = a; b < K; ++b) {
      // (coef d_a) d_b; on the diagonal (coef d) d = d (coef d), the variance's own term, and
      // the sum starts from -0.0 as the variance does, so the diagonal equals it bit for bit.
      double s = -0.0;
      for (std::size_t r = 0; r < R; ++r) {
        const double da = reps[a][r] - c[a];
        const double db = reps[b][r] - c[b];
        s += (coefs[r] * da) * db;
      }
      cov[a][b] = s;
    }
  });
  // The mirror runs after the parallel part, once every upper entry is final.
  for (std::size_t a = 0; a < K; ++a)
    for (std::size_t b = a + 1; b < K; ++b) cov[b][a] = cov[a][b];
  return cov;
}

std::vector<double> flat_covariance(std::span<const double> full, const std::vector<std::vector<double>>& reps,
                                    std::span<const double> coefs, VarianceCenter center) {
  // Entry (a, b) lands at a * K + b.
  const auto cov = covariance_from_replicates(full, reps, coefs, center);
  std::vector<double> flat;
  flat.reserve(cov.size() * cov.size());
  for (const auto& row : cov) flat.insert(flat.end(), row.begin(), row.end());
  return flat;
}

// ---- groups ------------------------------------------------------------------------------

frame::Result<DomainIndex> index_domains(const frame::StringView& col) {
  QEL_ASSIGN_OR_RETURN(TextCodes coded, code_texts(col, true));
  DomainIndex idx;
  idx.row_domain = std::move(coded.codes);
  idx.labels.assign(coded.texts.begin(), coded.texts.end());
  // The count is narrowed to 32 bits without a check of its own.
  idx.n_domains = static_cast<std::uint32_t>(idx.labels.size());
  return idx;
}

std::vector<std::uint32_t> group_row_counts(std::span<const std::uint32_t> row_domain, std::uint32_t n_domains,
                                            OptSpan mask) {
  // Counts are kept in 64 bits and only saturated when narrowed below.
  std::vector<std::uint64_t> count(n_domains, 0);
  for (std::size_t i = 0; i < row_domain.size(); ++i) {
    const std::uint32_t g = row_domain[i];
    if (g >= n_domains) continue;
    if (mask && (*mask)[i] == 0.0) continue;
    ++count[g];
  }
  std::vector<std::uint32_t> out(n_domains);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  for (std::uint32_t g = 0; g < n_domains; ++g) out[g] = static_cast<std::uint32_t>(count[g] < kMax ? count[g] : kMax);
  return out;
}

}  // namespace qel::estimation::replication
