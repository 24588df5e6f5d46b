#include "regression/glm/irls_step.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "parallel/parallel.hpp"
#include "regression/glm/crossprod.hpp"
#include "regression/glm/row_loops.hpp"

namespace qel::regression::glm {
namespace {

using linalg::Matrix;
using linalg::Vector;

constexpr std::size_t kBlock = kCrossprodBlock;  // rows of one block sum of X'Wz
static_assert(kBlock <= kDevianceBlock);

using Terms = std::vector<std::pair<double, const double*>>;

// The coefficients that are not 0, with their columns.
Terms predictor_terms(const IrlsData& d, std::span<const double> beta) {
  Terms terms;
  for (std::size_t j = 0; j < d.k; ++j)
    if (beta[j] != 0.0) terms.emplace_back(beta[j], d.x[j]);
  return terms;
}

// eta, mu and (with a `term` buffer) the deviance term of the rows [lo, hi), row i at [i - lo]
// of each; eta by blocks of rows, a term at a time over the block (each row's terms still added
// in order); the predictor values are asked for ahead up to row `ahead` (at least hi: a caller
// that updates a chunk a block at a time gives the chunk's end). The model's tags: see RowModel.
template <int FT, int LT>
void update_rows(const IrlsData& d, const Terms& terms, const std::uint8_t* counted, std::size_t lo, std::size_t hi,
                 double* eta, double* mu, double* term, std::size_t ahead = 0) {
  ahead = std::max(ahead, hi);
  const RowModel<FT, LT> model(d);
  const bool in_units = means_in_units(model.family, model.link);
  for (std::size_t b = lo; b < hi; b += kBlock) {
    const std::size_t e = std::min(b + kBlock, hi);
    double* __restrict eb = eta + (b - lo);
    if (d.offset)
      for (std::size_t i = b; i < e; ++i) eb[i - b] = d.offset[i];
    else
      for (std::size_t i = b; i < e; ++i) eb[i - b] = 0.0;
    // The predictor values of the block after next asked for now: a block's walk over its
    // columns is too short for the hardware to see each column's stream ahead of it.
    if (b + 2 * kBlock < ahead)
      for (const auto& term : terms)
        for (std::size_t t = 0; t < kBlock; t += 8) __builtin_prefetch(term.second + b + 2 * kBlock + t);
    for (const auto& [bj, xj] : terms) {
      const double* __restrict xb = xj + b;
      for (std::size_t t = 0; t < e - b; ++t) eb[t] += bj * xb[t];
    }
    model.link.inverses(eb, e - b, mu + (b - lo), in_units);
    if (term) {
      // The deviances of a block with a counted row, all of them at once.
      double* tb = term + (b - lo);
      std::uint8_t any = 0;
      for (std::size_t i = b; i < e; ++i) any |= counted[i];
      if (any) model.family.unit_deviances(d.y + b, mu + (b - lo), e - b, tb, in_units);
      for (std::size_t i = b; i < e; ++i) tb[i - b] = counted[i] ? d.weight(i) * tb[i - b] : 0.0;
    }
  }
}

// The working values of the rows [b, e) into wb and zb, then the rows of W != 0 packed (see
// crossprod_packed), their z moved up over the others in zb.
// eta and mu hold the rows from b on.
template <int FT, int LT>
std::size_t pack_working_rows(const IrlsData& d, const double* eta, const double* mu, std::size_t b, std::size_t e,
                              double* wb, double* zb, double* vb, double* xb, const double** cols) {
  const RowModel<FT, LT> model(d);
  for (std::size_t i = b; i < e; ++i)
    working_values(d, model.family, model.link, i, eta[i - b], mu[i - b], zb[i - b], wb[i - b]);
  const std::size_t m = pack_rows(d.x, wb, b, e, vb, xb, cols);
  if (m != e - b) {
    std::size_t q = 0;
    for (std::size_t t = 0; t < e - b; ++t)
      if (wb[t] != 0.0) zb[q++] = zb[t];
  }
  return m;
}

// The starting values of the rows [b, e) into eta and mu, row i at [i - b]. g(mu_0) is a
// function of mu_0 alone, and mu_0 one of the response alone but in the binomial family (it reads
// the weight): there a mean met again in the block (counts) takes the link value of its first row.
template <int FT, int LT>
void start_rows(const IrlsData& d, std::size_t b, std::size_t e, double* eta, double* mu) {
  const RowModel<FT, LT> model(d);
  if (model.family.tag == Family::Binomial || model.link.tag == Link::Identity) {
    for (std::size_t i = b; i < e; ++i)
      starting_values(d, model.family, model.link, i, eta[i - b], mu[i - b]);
    return;
  }
  RecentValues recent;
  const bool in_units = means_in_units(model.family, model.link);
  for (std::size_t i = b; i < e; ++i) {
    const double m = starting_mean(d, model.family, model.link, i);
    mu[i - b] = m;
    eta[i - b] = recent.get(m, [&](double v) { return model.link.link(v, in_units); });
  }
}

// The X'Wz sums of the blocks of chunk c into `partial` at each block's place, the rows of W = 0
// skipped; eta and mu hold the rows from the chunk's first on.
template <int FT, int LT>
void xtwz_blocks(const IrlsData& d, const double* eta, const double* mu, std::size_t c, double* partial,
                 BlockScratch& scratch) {
  const std::size_t k = d.k;
  const RowBlocks& rb = *d.blocks;
  const std::size_t lo = rb.chunk_begin(c);
  double* xb = scratch.xb.data();
  const double** cols = scratch.cols.data();
  double wb[kBlock], zb[kBlock], vb[kBlock];
  for (std::size_t q = rb.chunk_first(c); q < rb.chunk_last(c); ++q) {
    const std::size_t b = rb.block_begin(q), e = rb.block_end(q);
    const std::size_t m = pack_working_rows<FT, LT>(d, eta + (b - lo), mu + (b - lo), b, e, wb, zb, vb, xb, cols);
    crossprod_block(m, k, vb, cols, zb, partial + q * k, nullptr, false);
  }
}

// The pack of block q, [b, e), for X'WX and X'Wz (see crossprod_packed): its rows of W != 0 and
// their z, whose sums go into `partial` at the block's place; eta and mu hold the rows from b on.
template <int FT, int LT>
PackedBlock pack_normal_eqs(const IrlsData& d, const double* eta, const double* mu, double* partial, std::size_t b,
                            std::size_t e, std::size_t q, double* vb, double* xb, const double** cols) {
  double wb[kBlock];
  double* zb = xb + d.k * kBlock;
  const std::size_t m = pack_working_rows<FT, LT>(d, eta, mu, b, e, wb, zb, vb, xb, cols);
  return PackedBlock{m, zb, partial + q * d.k};
}

// The normal equations' block sums of a small subset, its chunks in turn (see
// RowBlocks::chunks_in_turn): the working values of all its rows at eta and mu, then each chunk's
// blocks in one walk over their rows (see crossprod_runs), X'Wz's into `partial` at each block's
// place and X'WX's into the chunk's buffer (into `upper` when there is one chunk).
template <int FT, int LT>
void normal_eqs_in_turn(const IrlsData& d, const double* eta, const double* mu, bool with_xtwx, double* partial,
                        double* buffers, double* upper) {
  const std::size_t n = d.n, k = d.k;
  const RowBlocks& rb = *d.blocks;
  RowBuffer<double> wk(n), zk(n);
  const RowModel<FT, LT> model(d);
  for (std::size_t i = 0; i < n; ++i) working_values(d, model.family, model.link, i, eta[i], mu[i], zk[i], wk[i]);
  for (std::size_t c = 0; c < rb.chunks(); ++c) {
    double* acc = !with_xtwx ? nullptr : rb.chunks() == 1 ? upper : buffers + c * k * k;
    crossprod_runs(rb, rb.chunk_first(c), rb.chunk_last(c), k, wk.data(), d.x.data(), zk.data(), partial, acc,
                   with_xtwx);
  }
}

// X'Wz from the block sums (each entry over the blocks in order) and, with with_xtwx, X'WX from
// its upper triangle.
void finish_normal_eqs(std::span<const double> partial, std::span<const double> upper, std::size_t k, bool with_xtwx,
                       Matrix& xtwx, Vector& xtwz) {
  const std::size_t n_blocks = k == 0 ? 0 : partial.size() / k;
  xtwz = Vector::Zero(static_cast<Eigen::Index>(k));
  for (std::size_t j = 0; j < k; ++j) {
    double s = 0.0;
    for (std::size_t b = 0; b < n_blocks; ++b) s += partial[b * k + j];
    xtwz(static_cast<Eigen::Index>(j)) = s;
  }
  if (!with_xtwx) return;
  xtwx.resize(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(k));
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = i; j < k; ++j) {
      xtwx(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = upper[i * k + j];
      xtwx(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(i)) = upper[i * k + j];
    }
}

}  // namespace

void means_of_rows(const IrlsData& d, std::span<const double> beta, std::size_t lo, std::size_t hi, double* eta,
                   double* mu) {
  const Terms terms = predictor_terms(d, beta);
  with_row_model(d, [&]<int FT, int LT>(ModelTags<FT, LT>) {
    update_rows<FT, LT>(d, terms, nullptr, lo, hi, eta, mu, nullptr);
  });
}

void update_fit(const IrlsData& d, std::span<const double> beta, std::span<const std::uint8_t> counted,
                std::span<double> eta, std::span<double> mu, std::span<double> term) {
  const Terms terms = predictor_terms(d, beta);
  BlockBuffers scratch(std::min(d.n, kTaskRows));  // eta and mu of a task where they are not kept
  with_row_model(d, [&]<int FT, int LT>(ModelTags<FT, LT>) {
    for_rows(d.n, [&](std::size_t lo, std::size_t hi) {
      double* eb = eta.empty() ? scratch.take() : eta.data() + lo;
      double* mb = mu.empty() ? scratch.take() : mu.data() + lo;
      update_rows<FT, LT>(d, terms, counted.data(), lo, hi, eb, mb, term.data() + lo);
      if (eta.empty()) scratch.give(eb);
      if (mu.empty()) scratch.give(mb);
    });
  });
}

std::optional<NonFinite> start_and_normal_eqs(const IrlsData& d, const std::uint8_t* check, std::span<double> eta,
                                              std::span<double> mu, Matrix& xtwx, Vector& xtwz) {
  const std::size_t k = d.k;
  const RowBlocks& rb = *d.blocks;
  std::vector<double> partial(rb.blocks() * k, 0.0), upper(k * k, 0.0);
  // The first non-finite value of each block.
  std::vector<std::optional<NonFinite>> found(check ? rb.blocks() : 0);
  with_row_model(d, [&]<int FT, int LT>(ModelTags<FT, LT>) {
    if (rb.subset()) {
      // A subset's blocks are runs of a few rows: the starting values of all its rows first.
      const std::size_t n = d.n;
      RowBuffer<double> own_eta(eta.empty() ? n : 0), own_mu(mu.empty() ? n : 0);
      double* eb = eta.empty() ? own_eta.data() : eta.data();
      double* mb = mu.empty() ? own_mu.data() : mu.data();
      for_rows(n, [&](std::size_t lo, std::size_t hi) { start_rows<FT, LT>(d, lo, hi, eb + lo, mb + lo); });
      if (rb.chunks_in_turn() && k > 0) {
        std::vector<double> buffers = chunk_buffers(rb, k);
        if (check)
          for (std::size_t q = 0; q < rb.blocks(); ++q)
            found[q] = first_non_finite_in(d, check, rb.block_begin(q), rb.block_end(q));
        normal_eqs_in_turn<FT, LT>(d, eb, mb, true, partial.data(), buffers.data(), upper.data());
        if (rb.chunks() > 1) add_chunk_buffers(buffers, k, upper);
        return;
      }
      crossprod_packed(rb, k, upper, [&](std::size_t b, std::size_t e, std::size_t q, double* vb, double* xb,
                                         const double** cols) {
        if (check) found[q] = first_non_finite_in(d, check, b, e);
        return pack_normal_eqs<FT, LT>(d, eb + b, mb + b, partial.data(), b, e, q, vb, xb, cols);
      });
      return;
    }
    crossprod_packed(rb, k, upper, [&](std::size_t b, std::size_t e, std::size_t q, double* vb, double* xb,
                                       const double** cols) {
      if (check) found[q] = first_non_finite_in(d, check, b, e);
      // eta and mu of the block alone where they are not kept.
      double block_eta[kBlock], block_mu[kBlock];
      double* eb = eta.empty() ? block_eta : eta.data() + b;
      double* mb = mu.empty() ? block_mu : mu.data() + b;
      start_rows<FT, LT>(d, b, e, eb, mb);
      return pack_normal_eqs<FT, LT>(d, eb, mb, partial.data(), b, e, q, vb, xb, cols);
    });
  });
  std::optional<NonFinite> bad;
  for (const auto& f : found)
    if (f) {
      bad = f;
      break;
    }
  finish_normal_eqs(partial, upper, k, true, xtwx, xtwz);
  return bad;
}

namespace {

// update_fit_and_normal_eqs, X'WX only with with_xtwx (`xtwx` left as it is without).
double update_and_normal_eqs(const IrlsData& d, std::span<const double> beta, std::span<const std::uint8_t> counted,
                             std::span<double> eta, std::span<double> mu, Matrix& xtwx, Vector& xtwz,
                             bool with_xtwx) {
  const std::size_t n = d.n, k = d.k;
  const RowBlocks& rb = *d.blocks;
  const Terms terms = predictor_terms(d, beta);
  std::vector<double> partial(rb.blocks() * k, 0.0), upper(k * k, 0.0);
  // The chunks of the cross-products as crossprod_packed cuts them: one buffer each when
  // there are several.
  const bool chunked = with_xtwx && k > 0 && rb.chunks() > 1;
  std::vector<double> buffers = chunked ? chunk_buffers(rb, k) : std::vector<double>{};
  // A chunk's deviance terms wait in a chunk buffer until they are summed, and so does its eta
  // where the fit reads eta only within the pass, and its mu where the fit keeps no means.
  const bool keep_eta = d.link.mu_eta_reads_eta(), keep_mu = !mu.empty();
  if (rb.chunks_in_turn()) {
    // A small subset: the new fit of all its rows at once, then the sums of its chunks in turn.
    RowBuffer<double> tb(n), own_eta(keep_eta ? 0 : n), own_mu(keep_mu ? 0 : n);
    double* eb = keep_eta ? eta.data() : own_eta.data();
    double* mb = keep_mu ? mu.data() : own_mu.data();
    with_row_model(d, [&]<int FT, int LT>(ModelTags<FT, LT>) {
      update_rows<FT, LT>(d, terms, counted.data(), 0, n, eb, mb, tb.data());
      if (k > 0) normal_eqs_in_turn<FT, LT>(d, eb, mb, with_xtwx, partial.data(), buffers.data(), upper.data());
    });
    if (chunked) add_chunk_buffers(buffers, k, upper);
    finish_normal_eqs(partial, upper, k, with_xtwx, xtwx, xtwz);
    return sum_in_order(tb);  // the deviance: the terms summed over the rows in order
  }
  BlockBuffers scratch(std::min(n, kCrossprodChunk));
  std::vector<double*> terms_of(rb.chunks(), nullptr);
  // The deviance: the terms summed over the rows in order.
  double deviance = 0.0;
  const auto sum_terms = [&](std::size_t c, std::size_t lo, std::size_t hi) {
    deviance = sum_in_order(std::span<const double>(terms_of[c], hi - lo), deviance);
    scratch.give(terms_of[c]);
  };
  with_row_model(d, [&]<int FT, int LT>(ModelTags<FT, LT>) {
    auto chunk = [&](std::size_t c, std::size_t lo, std::size_t hi) {
      double* tb = scratch.take();
      terms_of[c] = tb;
      double* eb = keep_eta ? eta.data() + lo : scratch.take();
      double* mb = keep_mu ? mu.data() + lo : scratch.take();
      if (with_xtwx && k > 0) {
        // Each block's new fit formed just before its sums, so that the predictor values the
        // linear predictor read are still in the nearest cache when the sums read them again.
        // A subset's blocks are runs of a few rows: its chunk's new fit is formed at once.
        if (rb.subset()) update_rows<FT, LT>(d, terms, counted.data(), lo, hi, eb, mb, tb);
        const auto pack = [&](std::size_t b, std::size_t e, std::size_t q, double* vb, double* xb,
                              const double** cols) {
          const std::size_t at = b - lo;
          if (!rb.subset()) update_rows<FT, LT>(d, terms, counted.data(), b, e, eb + at, mb + at, tb + at, hi);
          return pack_normal_eqs<FT, LT>(d, eb + at, mb + at, partial.data(), b, e, q, vb, xb, cols);
        };
        crossprod_chunk(rb, c, k, chunked ? buffers.data() + c * k * k : upper.data(), pack);
      } else {
        update_rows<FT, LT>(d, terms, counted.data(), lo, hi, eb, mb, tb);
        if (!with_xtwx) {
          BlockScratch own(k);
          xtwz_blocks<FT, LT>(d, eb, mb, c, partial.data(), own);
        }
      }
      if (!keep_eta) scratch.give(eb);
      if (!keep_mu) scratch.give(mb);
    };
    for_chunks_consumed_in_order(rb, chunk, sum_terms);
  });
  if (chunked) add_chunk_buffers(buffers, k, upper);
  finish_normal_eqs(partial, upper, k, with_xtwx, xtwx, xtwz);
  return deviance;
}

}  // namespace

double update_fit_and_normal_eqs(const IrlsData& d, std::span<const double> beta, std::span<const std::uint8_t> counted,
                                 std::span<double> eta, std::span<double> mu, Matrix& xtwx, Vector& xtwz) {
  return update_and_normal_eqs(d, beta, counted, eta, mu, xtwx, xtwz, true);
}

double update_fit_and_xtwz(const IrlsData& d, std::span<const double> beta, std::span<const std::uint8_t> counted,
                           std::span<double> eta, std::span<double> mu, Vector& xtwz) {
  Matrix unused;
  return update_and_normal_eqs(d, beta, counted, eta, mu, unused, xtwz, false);
}

}  // namespace qel::regression::glm
