#include "estimation/taylor/cross_products.hpp"

#include <cstring>

#include "parallel/vector_isa.hpp"

namespace qel::estimation::taylor::detail {
namespace {

using RowKernel = void (*)(const double*, std::size_t, std::size_t, std::size_t, std::size_t, std::size_t, std::size_t,
                           double*);
using TermKernel = void (*)(const double*, std::size_t, std::size_t, std::size_t, std::size_t, const GroupTerm*,
                            const std::uint32_t*, std::size_t, bool, double*);

// Four vectors of acc held in registers while the entries stream past; then single vectors,
// then the lanes left over one by one. Loads and stores go through memcpy: the rows have no
// alignment to speak of.
#define QEL_ROW_PRODUCTS_BODY                                                   \
  std::size_t l = l0;                                                          \
  for (; l + 4 * kWidth <= l1; l += 4 * kWidth) {                               \
    V a0 = load(acc + l), a1 = load(acc + l + kWidth);                         \
    V a2 = load(acc + l + 2 * kWidth), a3 = load(acc + l + 3 * kWidth);        \
    for (std::size_t e = lo; e < hi; ++e) {                                    \
      const double* row = d + e * k + l;                                       \
      const V dj = broadcast(d + e * k + j);                                   \
      a0 = a0 + dj * load(row);                                                \
      a1 = a1 + dj * load(row + kWidth);                                       \
      a2 = a2 + dj * load(row + 2 * kWidth);                                   \
      a3 = a3 + dj * load(row + 3 * kWidth);                                   \
    }                                                                          \
    store(acc + l, a0);                                                        \
    store(acc + l + kWidth, a1);                                               \
    store(acc + l + 2 * kWidth, a2);                                           \
    store(acc + l + 3 * kWidth, a3);                                           \
  }                                                                            \
  for (; l + kWidth <= l1; l += kWidth) {                                      \
    V a = load(acc + l);                                                       \
    for (std::size_t e = lo; e < hi; ++e) a = a + broadcast(d + e * k + j) * load(d + e * k + l); \
    store(acc + l, a);                                                         \
  }                                                                            \
  for (; l < l1; ++l) {                                                        \
    double a = acc[l];                                                         \
    for (std::size_t e = lo; e < hi; ++e) a += d[e * k + j] * d[e * k + l];    \
    acc[l] = a;                                                                \
  }

// The terms of a run of groups on one row of m: four vectors of the row held in registers over
// all the groups of the run, each group's sums formed from 0 beside them and its term added; then
// single vectors, then the lanes left over one by one.
#define QEL_GROUP_TERM(C) (nested ? broadcast(&g.outer) * (broadcast(&g.inner) * (C)) : broadcast(&g.inner) * (C))
#define QEL_ROW_TERMS_BODY                                                     \
  std::size_t l = l0;                                                          \
  for (; l + 4 * kWidth <= l1; l += 4 * kWidth) {                               \
    V m0 = load(m + l), m1 = load(m + l + kWidth);                             \
    V m2 = load(m + l + 2 * kWidth), m3 = load(m + l + 3 * kWidth);            \
    for (std::size_t q = 0; q < n_groups; ++q) {                               \
      const GroupTerm& g = terms[which[q]];                                    \
      V c0 = zero(), c1 = zero(), c2 = zero(), c3 = zero();                    \
      for (std::size_t e = g.begin; e < g.end; ++e) {                          \
        const double* row = d + e * k + l;                                     \
        const V dj = broadcast(d + e * k + j);                                 \
        c0 = c0 + dj * load(row);                                              \
        c1 = c1 + dj * load(row + kWidth);                                     \
        c2 = c2 + dj * load(row + 2 * kWidth);                                 \
        c3 = c3 + dj * load(row + 3 * kWidth);                                 \
      }                                                                        \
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
  for (; l + kWidth <= l1; l += kWidth) {                                      \
    V acc = load(m + l);                                                       \
    for (std::size_t q = 0; q < n_groups; ++q) {                               \
      const GroupTerm& g = terms[which[q]];                                    \
      V c = zero();                                                            \
      for (std::size_t e = g.begin; e < g.end; ++e) c = c + broadcast(d + e * k + j) * load(d + e * k + l); \
      acc = acc + QEL_GROUP_TERM(c);                                           \
    }                                                                          \
    store(m + l, acc);                                                         \
  }                                                                            \
  for (; l < l1; ++l) {                                                        \
    double acc = m[l];                                                         \
    for (std::size_t q = 0; q < n_groups; ++q) {                               \
      const GroupTerm& g = terms[which[q]];                                    \
      double c = 0.0;                                                          \
      for (std::size_t e = g.begin; e < g.end; ++e) c += d[e * k + j] * d[e * k + l]; \
      acc += nested ? g.outer * (g.inner * c) : g.inner * c;                   \
    }                                                                          \
    m[l] = acc;                                                                \
  }

#define QEL_VECTOR_ACCESS                                                      \
  inline V load(const double* p) {                                             \
    V v;                                                                       \
    std::memcpy(&v, p, sizeof(V));                                             \
    return v;                                                                  \
  }                                                                            \
  inline void store(double* p, V v) { std::memcpy(p, &v, sizeof(V)); }

namespace baseline {
using V = double __attribute__((vector_size(16)));
constexpr std::size_t kWidth = 2;
inline V broadcast(const double* p) { return V{*p, *p}; }
inline V zero() { return V{0.0, 0.0}; }
QEL_VECTOR_ACCESS
void row_products(const double* d, std::size_t k, std::size_t j, std::size_t l0, std::size_t l1, std::size_t lo,
                  std::size_t hi, double* acc) {
  QEL_ROW_PRODUCTS_BODY
}
void row_terms(const double* d, std::size_t k, std::size_t j, std::size_t l0, std::size_t l1, const GroupTerm* terms,
               const std::uint32_t* which, std::size_t n_groups, bool nested, double* m) {
  QEL_ROW_TERMS_BODY
}
}  // namespace baseline

#ifdef QEL_VECTOR_ISAS
#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
using V = double __attribute__((vector_size(32)));
constexpr std::size_t kWidth = 4;
inline V broadcast(const double* p) { return V{*p, *p, *p, *p}; }
inline V zero() { return V{0.0, 0.0, 0.0, 0.0}; }
QEL_VECTOR_ACCESS
void row_products(const double* d, std::size_t k, std::size_t j, std::size_t l0, std::size_t l1, std::size_t lo,
                  std::size_t hi, double* acc) {
  QEL_ROW_PRODUCTS_BODY
}
void row_terms(const double* d, std::size_t k, std::size_t j, std::size_t l0, std::size_t l1, const GroupTerm* terms,
               const std::uint32_t* which, std::size_t n_groups, bool nested, double* m) {
  QEL_ROW_TERMS_BODY
}
}  // namespace avx2
#pragma GCC pop_options
#endif

#undef QEL_ROW_PRODUCTS_BODY
#undef QEL_ROW_TERMS_BODY
#undef QEL_GROUP_TERM
#undef QEL_VECTOR_ACCESS

RowKernel best_kernel() {
#ifdef QEL_VECTOR_ISAS
  return parallel::for_runnable_isas<RowKernel>(&baseline::row_products, &avx2::row_products, &avx2::row_products)
      .back();
#else
  return &baseline::row_products;
#endif
}

TermKernel best_term_kernel() {
#ifdef QEL_VECTOR_ISAS
  return parallel::for_runnable_isas<TermKernel>(&baseline::row_terms, &avx2::row_terms, &avx2::row_terms).back();
#else
  return &baseline::row_terms;
#endif
}

}  // namespace

void add_row_terms(const double* d, std::size_t k, std::size_t j, std::size_t l0, std::size_t l1,
                   const GroupTerm* terms, std::span<const std::uint32_t> which, bool nested, double* m_row) {
  static const TermKernel kernel = best_term_kernel();
  if (!which.empty() && l0 < l1) kernel(d, k, j, l0, l1, terms, which.data(), which.size(), nested, m_row);
}

void add_row_products(const double* d, std::size_t k, std::size_t j, std::size_t l0, std::size_t l1, std::size_t lo,
                      std::size_t hi, double* acc) {
  static const RowKernel kernel = best_kernel();
  if (l0 < l1) kernel(d, k, j, l0, l1, lo, hi, acc);
}

}  // namespace qel::estimation::taylor::detail
