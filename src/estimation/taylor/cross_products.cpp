/*
 * Cross products of deviation rows for the design variance. Each kernel is written once as a macro
 * body and compiled for two-lane vectors and, when QEL_VECTOR_ISAS is set, again for four-lane
 * AVX2 vectors. add_row_products adds plain sums of products of one column with a run of columns
 * over a range of entries. add_row_terms and add_row_pair_terms add, to one or two rows of m, the
 * sum of every listed group scaled by that group's factors. Each entry point picks its kernel
 * once, on its first call; entry e of a column always lies e * s past that column's start.
 */
#include "estimation/taylor/cross_products.hpp"

#include <cstring>

#include "parallel/vector_isa.hpp"

namespace qel::estimation::taylor::detail {
namespace {

using RowKernel = void (*)(const double*, const double*, std::size_t, std::size_t, std::size_t, std::size_t, double*);
using TermKernel = void (*)(const double*, const double*, std::size_t, std::size_t, const GroupTerm*, const std::uint32_t*,
                            std::size_t, bool, double*);
using PairKernel = void (*)(const double*, const double*, const double*, std::size_t, std::size_t, const GroupTerm*,
                            const std::uint32_t*, std::size_t, bool, double*, double*);

// Four vectors of acc held in registers while the entries stream past; then single vectors,
// then the lanes left over one by one. Loads and stores go through memcpy: the rows have no
// alignment to speak of.
#define QEL_ROW_PRODUCTS_BODY                                                   \
  std::size_t l = 0;                                                           \
  for (; l + 4 * kWidth <= width; l += 4 * kWidth) {                            \
    V a0 = load(acc + l), a1 = load(acc + l + kWidth);                         \
    V a2 = load(acc + l + 2 * kWidth), a3 = load(acc + l + 3 * kWidth);        \
    add_four(a0, a1, a2, a3, dj, dl + l, s, lo, hi);                           \
    store(acc + l, a0);                                                        \
    store(acc + l + kWidth, a1);                                               \
    store(acc + l + 2 * kWidth, a2);                                           \
    store(acc + l + 3 * kWidth, a3);                                           \
  }                                                                            \
  for (; l + kWidth <= width; l += kWidth) {                                   \
    store(acc + l, add_one(load(acc + l), dj, dl + l, s, lo, hi));            \
  }                                                                            \
  for (; l < width; ++l) acc[l] = add_lane(acc[l], dj, dl + l, s, lo, hi);

// The terms of a run of groups on one row of m: four vectors of the row held in registers over
// all the groups of the run, each group's sums formed from 0 beside them and its term added; then
// single vectors, then the lanes left over one by one.
#define QEL_GROUP_TERM(C) (nested ? broadcast(&g.outer) * (broadcast(&g.inner) * (C)) : broadcast(&g.inner) * (C))
// A group's sum c runs from zero over the entries g.begin .. g.end-1 before it meets m. It is then
// scaled as outer * (inner * c) when nested, else inner * c, in that association. For example,
// inner 0.5, outer 2 and c 3 add 2 * 1.5 = 3. Groups are reached only through which, so only the
// listed groups touch m, in which's order. The four m vectors are stored once, after every group
// has been added.
#define QEL_ROW_TERMS_BODY                                                     \
  std::size_t l = 0;                                                           \
  for (; l + 4 * kWidth <= width; l += 4 * kWidth) {                            \
    V m0 = load(m + l), m1 = load(m + l + kWidth);                             \
    V m2 = load(m + l + 2 * kWidth), m3 = load(m + l + 3 * kWidth);            \
    for (std::size_t q = 0; q < n_groups; ++q) {                               \
      const GroupTerm& g = terms[which[q]];                                    \
      V c0 = zero(), c1 = zero(), c2 = zero(), c3 = zero();                    \
      add_four(c0, c1, c2, c3, dj, dl + l, s, g.begin, g.end);                 \
      m0 = m0 + QEL_GROUP_TERM(c0);                                            \
      m1 = m1 + QEL_GROUP_TERM(c1);                                            \
      m2 = m2 + QEL_GROUP_TERM(c2);                                            \
      m3 = m3 + QEL_GROUP_TERM(c3);                                            \
    }                                                                          \
    store(m + l, m0);                                                          \
    store(m + l + kWidth, m1);                                                 \
    store(m + l + 2 * kWidth, m2);                                             \
    store(m + l + 3 * kWidth, m3);                                             \
  }                                                                            \
  for (; l + kWidth <= width; l += kWidth) {                                   \
    V acc = load(m + l);                                                       \
    for (std::size_t q = 0; q < n_groups; ++q) {                               \
      const GroupTerm& g = terms[which[q]];                                    \
      const V c = add_one(zero(), dj, dl + l, s, g.begin, g.end);              \
      acc = acc + QEL_GROUP_TERM(c);                                           \
    }                                                                          \
    store(m + l, acc);                                                         \
  }                                                                            \
  for (; l < width; ++l) {                                                     \
    double acc = m[l];                                                         \
    for (std::size_t q = 0; q < n_groups; ++q) {                               \
      const GroupTerm& g = terms[which[q]];                                    \
      const double c = add_lane(0.0, dj, dl + l, s, g.begin, g.end);           \
      acc += nested ? g.outer * (g.inner * c) : g.inner * c;                   \
    }                                                                          \
    m[l] = acc;                                                                \
  }

// The terms of a run of groups on two rows of m, j (deviations dj, cells m) and j2 (dj2, m2),
// against the same columns: each column vector read once for both rows. The cells are updated
// in memory group by group (the sums of both rows take the registers); every cell's sums and
// terms are those of QEL_ROW_TERMS_BODY, in the same order.
#define QEL_PAIR_TERM(P, C) store(P, load(P) + QEL_GROUP_TERM(C))
// The entry loop is written out here instead of calling add_four, because each column vector x
// must feed eight accumulators, four per row. dj and dj2 share the stride s with dl, so entry e of
// both rows is at e * s. Each group's two sums start from zero. They are added to m and m2 right
// after the group's entries end, before the next group begins.
#define QEL_ROW_PAIR_TERMS_BODY                                                \
  std::size_t l = 0;                                                           \
  for (; l + 4 * kWidth <= width; l += 4 * kWidth) {                            \
    for (std::size_t q = 0; q < n_groups; ++q) {                               \
      const GroupTerm& g = terms[which[q]];                                    \
      V c0 = zero(), c1 = zero(), c2 = zero(), c3 = zero();                    \
      V e0 = zero(), e1 = zero(), e2 = zero(), e3 = zero();                    \
      for (std::size_t e = g.begin; e < g.end; ++e) {                          \
        const double* row = dl + e * s + l;                                    \
        const V bj = broadcast(dj + e * s), bk = broadcast(dj2 + e * s);       \
        const V x0 = load(row), x1 = load(row + kWidth);                       \
        const V x2 = load(row + 2 * kWidth), x3 = load(row + 3 * kWidth);      \
        c0 = c0 + bj * x0;                                                     \
        c1 = c1 + bj * x1;                                                     \
        c2 = c2 + bj * x2;                                                     \
        c3 = c3 + bj * x3;                                                     \
        e0 = e0 + bk * x0;                                                     \
        e1 = e1 + bk * x1;                                                     \
        e2 = e2 + bk * x2;                                                     \
        e3 = e3 + bk * x3;                                                     \
      }                                                                        \
      QEL_PAIR_TERM(m + l, c0);                                                \
      QEL_PAIR_TERM(m + l + kWidth, c1);                                       \
      QEL_PAIR_TERM(m + l + 2 * kWidth, c2);                                   \
      QEL_PAIR_TERM(m + l + 3 * kWidth, c3);                                   \
      QEL_PAIR_TERM(m2 + l, e0);                                               \
      QEL_PAIR_TERM(m2 + l + kWidth, e1);                                      \
      QEL_PAIR_TERM(m2 + l + 2 * kWidth, e2);                                  \
      QEL_PAIR_TERM(m2 + l + 3 * kWidth, e3);                                  \
    }                                                                          \
  }                                                                            \
  for (; l + kWidth <= width; l += kWidth) {                                   \
    for (std::size_t q = 0; q < n_groups; ++q) {                               \
      const GroupTerm& g = terms[which[q]];                                    \
      V c = zero(), c2 = zero();                                               \
      for (std::size_t e = g.begin; e < g.end; ++e) {                          \
        const V x = load(dl + e * s + l);                                      \
        c = c + broadcast(dj + e * s) * x;                                     \
        c2 = c2 + broadcast(dj2 + e * s) * x;                                  \
      }                                                                        \
      QEL_PAIR_TERM(m + l, c);                                                 \
      QEL_PAIR_TERM(m2 + l, c2);                                               \
    }                                                                          \
  }                                                                            \
  for (; l < width; ++l) {                                                     \
    double acc = m[l], acc2 = m2[l];                                           \
    for (std::size_t q = 0; q < n_groups; ++q) {                               \
      const GroupTerm& g = terms[which[q]];                                    \
      double c = 0.0, c2 = 0.0;                                                \
      for (std::size_t e = g.begin; e < g.end; ++e) {                          \
        c += dj[e * s] * dl[e * s + l];                                        \
        c2 += dj2[e * s] * dl[e * s + l];                                      \
      }                                                                        \
      acc += nested ? g.outer * (g.inner * c) : g.inner * c;                   \
      acc2 += nested ? g.outer * (g.inner * c2) : g.inner * c2;                \
    }                                                                          \
    m[l] = acc;                                                                \
    m2[l] = acc2;                                                              \
  }

// Per instruction set: unaligned loads and stores, and the sums of products over entries that
// every kernel runs.
#define QEL_VECTOR_HELPERS                                                      \
  inline V load(const double* p) {                                             \
    V v;                                                                       \
    std::memcpy(&v, p, sizeof(V));                                             \
    return v;                                                                  \
  }                                                                            \
  inline void store(double* p, V v) { std::memcpy(p, &v, sizeof(V)); }        \
  /* a_i += bj(e) * row(e)[i * kWidth ..] over the entries [lo, hi) in order, */ \
  /* bj(e) = dj[e * s] and row(e) = dl + e * s: four vectors of pair sums. */     \
  inline void add_four(V& a0, V& a1, V& a2, V& a3, const double* dj, const double* dl, std::size_t s, \
                       std::size_t lo, std::size_t hi) {                       \
    for (std::size_t e = lo; e < hi; ++e) {                                    \
      const double* row = dl + e * s;                                          \
      const V bj = broadcast(dj + e * s);                                      \
      a0 = a0 + bj * load(row);                                                \
      a1 = a1 + bj * load(row + kWidth);                                       \
      a2 = a2 + bj * load(row + 2 * kWidth);                                   \
      a3 = a3 + bj * load(row + 3 * kWidth);                                   \
    }                                                                          \
  }                                                                            \
  /* The same for one vector, and for one lane. */                             \
  inline V add_one(V a, const double* dj, const double* dl, std::size_t s, std::size_t lo, std::size_t hi) { \
    for (std::size_t e = lo; e < hi; ++e) a = a + broadcast(dj + e * s) * load(dl + e * s); \
    return a;                                                                  \
  }                                                                            \
  inline double add_lane(double a, const double* dj, const double* dl, std::size_t s, std::size_t lo, \
                         std::size_t hi) {                                     \
    for (std::size_t e = lo; e < hi; ++e) a += dj[e * s] * dl[e * s];          \
    return a;                                                                  \
  }

namespace baseline {
using V = double __attribute__((vector_size(16)));
// Two doubles per 16-byte vector. The bodies walk the width in steps of 8, then 2, then single
// lanes; for example, width 11 is one block of 8 (lanes 0..7), one vector (8..9) and one lane
// (10).
constexpr std::size_t kWidth = 2;
// The deviation of row j at one entry is copied into every lane, so that one multiply scales a
// whole vector of that entry's columns.
inline V broadcast(const double* p) { return V{*p, *p}; }
// Sums are started from zero per group in the term kernels, separately from the cells of m they
// are later added to.
inline V zero() { return V{0.0, 0.0}; }
// The helpers use V, kWidth and broadcast by name, so they must be expanded after these are
// declared; each namespace gets its own copy bound to its own vector type.
QEL_VECTOR_HELPERS
void row_products(const double* dj, const double* dl, std::size_t s, std::size_t width, std::size_t lo, std::size_t hi,
                  double* acc) {
  // acc[l] += Σ dj[e * s] * dl[e * s + l] for l < width, over the entries e in [lo, hi) in order.
  // When lo >= hi, acc is only reloaded and stored unchanged.
  QEL_ROW_PRODUCTS_BODY
}
// m[l] += the scaled group sums for l < width, over the n_groups entries of which. terms must hold
// a GroupTerm at every index that which lists.
void row_terms(const double* dj, const double* dl, std::size_t s, std::size_t width, const GroupTerm* terms,
               const std::uint32_t* which, std::size_t n_groups, bool nested, double* m) {
  // Every cell of m is read once and written once for all the groups, so the groups' terms reach
  // it in which's order.
  QEL_ROW_TERMS_BODY
}
// Like row_terms, but for two rows at once: m gets the terms of dj and m2 those of dj2, both
// against the same columns dl.
void row_pair_terms(const double* dj, const double* dj2, const double* dl, std::size_t s, std::size_t width,
                    const GroupTerm* terms, const std::uint32_t* which, std::size_t n_groups, bool nested, double* m,
                    double* m2) {
  // Unlike row_terms, the cells are written back after each group, so m and m2 are read and stored
  // once per group.
  QEL_ROW_PAIR_TERMS_BODY
}
}  // namespace baseline

#ifdef QEL_VECTOR_ISAS
#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
using V = double __attribute__((vector_size(32)));
// Four doubles per 32-byte vector, so the first loop of every body takes 16 columns per step.
constexpr std::size_t kWidth = 4;
// Lanes are listed out so the same generic vector code serves any lane count.
inline V broadcast(const double* p) { return V{*p, *p, *p, *p}; }
// This matches baseline::zero with four lanes.
inline V zero() { return V{0.0, 0.0, 0.0, 0.0}; }
// The same helper source is expanded again inside the avx2 target region, so these copies may use
// AVX2 instructions. The baseline copies stay at the default target.
QEL_VECTOR_HELPERS
void row_products(const double* dj, const double* dl, std::size_t s, std::size_t width, std::size_t lo, std::size_t hi,
                  double* acc) {
  // The same sums as baseline::row_products, but four lanes at a time.
  QEL_ROW_PRODUCTS_BODY
}
// The same terms as baseline::row_terms, with four-lane vectors.
void row_terms(const double* dj, const double* dl, std::size_t s, std::size_t width, const GroupTerm* terms,
               const std::uint32_t* which, std::size_t n_groups, bool nested, double* m) {
  // The unaligned memcpy loads still apply; m need not be aligned to 32 bytes.
  QEL_ROW_TERMS_BODY
}
// The same pair terms as baseline::row_pair_terms, with four-lane vectors.
void row_pair_terms(const double* dj, const double* dj2, const double* dl, std::size_t s, std::size_t width,
                    const GroupTerm* terms, const std::uint32_t* which, std::size_t n_groups, bool nested, double* m,
                    double* m2) {
  // With kWidth 4, the first loop takes 16 columns of both rows per step.
  QEL_ROW_PAIR_TERMS_BODY
}
}  // namespace avx2
#pragma GCC pop_options
#endif

#undef QEL_ROW_PRODUCTS_BODY
#undef QEL_ROW_TERMS_BODY
#undef QEL_ROW_PAIR_TERMS_BODY
#undef QEL_PAIR_TERM
#undef QEL_GROUP_TERM
#undef QEL_VECTOR_HELPERS

// The row-product kernel comes from the candidates baseline, avx2 and avx2. The last entry of the
// list for_runnable_isas returns is the one used.
RowKernel best_kernel() {
#ifdef QEL_VECTOR_ISAS
  // The third candidate slot also holds the AVX2 kernel, so no wider kernel is offered here.
  return parallel::for_runnable_isas<RowKernel>(&baseline::row_products, &avx2::row_products, &avx2::row_products)
      .back();
#else
  // Without QEL_VECTOR_ISAS the avx2 namespace is not compiled, and the baseline kernel is the
  // only one.
  return &baseline::row_products;
#endif
}

// The same choice as best_kernel, made for the single-row term kernel.
TermKernel best_term_kernel() {
#ifdef QEL_VECTOR_ISAS
  // The last entry of the list returned from the baseline, avx2 and avx2 term kernels is used.
  return parallel::for_runnable_isas<TermKernel>(&baseline::row_terms, &avx2::row_terms, &avx2::row_terms).back();
#else
  // This is the only term kernel when no vector instruction sets are compiled in.
  return &baseline::row_terms;
#endif
}

// The same choice, made for the two-row term kernel.
PairKernel best_pair_kernel() {
#ifdef QEL_VECTOR_ISAS
  // The AVX2 kernel fills both of the last two candidate slots, as in the other choosers.
  return parallel::for_runnable_isas<PairKernel>(&baseline::row_pair_terms, &avx2::row_pair_terms,
                                                 &avx2::row_pair_terms)
      .back();
#else
  // This is the baseline two-row kernel, the only one compiled without QEL_VECTOR_ISAS.
  return &baseline::row_pair_terms;
#endif
}

}  // namespace

// Adds the listed groups' terms to two rows of m, with dj feeding m_row and dj2 feeding m_row2.
// Every cell gets the same sums, in the same order, as add_row_terms would give that row alone.
void add_row_pair_terms(const double* dj, const double* dj2, const double* dl, std::size_t s, std::size_t width,
                        const GroupTerm* terms, std::span<const std::uint32_t> which, bool nested, double* m_row,
                        double* m_row2) {
  // A function-local static is initialised once, on the first call; C++ makes that initialisation
  // thread-safe, so concurrent first callers share one choice.
  static const PairKernel kernel = best_pair_kernel();
  // With no groups or no columns there is nothing to add, and m_row and m_row2 are left as they
  // are.
  if (!which.empty() && width > 0) kernel(dj, dj2, dl, s, width, terms, which.data(), which.size(), nested, m_row, m_row2);
}

// Adds to m_row[l], for l < width, each listed group's sum of dj times column l of dl over that
// group's entries, scaled by the group's factors.
void add_row_terms(const double* dj, const double* dl, std::size_t s, std::size_t width, const GroupTerm* terms,
                   std::span<const std::uint32_t> which, bool nested, double* m_row) {
  // The kernel is chosen once, on the first call, like the pair kernel.
  static const TermKernel kernel = best_term_kernel();
  // With an empty which or a zero width, m_row is not touched.
  if (!which.empty() && width > 0) kernel(dj, dl, s, width, terms, which.data(), which.size(), nested, m_row);
}

// Adds the sums of dj times each of the width columns starting at dl, over the entries [lo, hi),
// to acc. These are plain sums, with no group factors.
void add_row_products(const double* dj, const double* dl, std::size_t s, std::size_t width, std::size_t lo,
                      std::size_t hi, double* acc) {
  // The kernel is chosen on the first call and kept for the rest of the run.
  static const RowKernel kernel = best_kernel();
  // Only a zero width is skipped here. An empty entry range reaches the kernel, where the loops
  // add nothing.
  if (width > 0) kernel(dj, dl, s, width, lo, hi, acc);
}

}  // namespace qel::estimation::taylor::detail
