#include "estimation/taylor/cross_products.hpp"

#include <cstring>

#include "parallel/vector_isa.hpp"

namespace qel::estimation::taylor::detail {
namespace {

using RowKernel = void (*)(const double*, std::size_t, std::size_t, std::size_t, std::size_t, double*);

// Four vectors of acc held in registers while the entries stream past; then single vectors,
// then the lanes left over one by one. Loads and stores go through memcpy: the rows have no
// alignment to speak of.
#define QEL_ROW_PRODUCTS_BODY                                                   \
  std::size_t l = j;                                                           \
  for (; l + 4 * kWidth <= k; l += 4 * kWidth) {                               \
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
  for (; l + kWidth <= k; l += kWidth) {                                       \
    V a = load(acc + l);                                                       \
    for (std::size_t e = lo; e < hi; ++e) a = a + broadcast(d + e * k + j) * load(d + e * k + l); \
    store(acc + l, a);                                                         \
  }                                                                            \
  for (; l < k; ++l) {                                                         \
    double a = acc[l];                                                         \
    for (std::size_t e = lo; e < hi; ++e) a += d[e * k + j] * d[e * k + l];    \
    acc[l] = a;                                                                \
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
QEL_VECTOR_ACCESS
void row_products(const double* d, std::size_t k, std::size_t j, std::size_t lo, std::size_t hi, double* acc) {
  QEL_ROW_PRODUCTS_BODY
}
}  // namespace baseline

#ifdef QEL_VECTOR_ISAS
#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
using V = double __attribute__((vector_size(32)));
constexpr std::size_t kWidth = 4;
inline V broadcast(const double* p) { return V{*p, *p, *p, *p}; }
QEL_VECTOR_ACCESS
void row_products(const double* d, std::size_t k, std::size_t j, std::size_t lo, std::size_t hi, double* acc) {
  QEL_ROW_PRODUCTS_BODY
}
}  // namespace avx2
#pragma GCC pop_options
#endif

#undef QEL_ROW_PRODUCTS_BODY
#undef QEL_VECTOR_ACCESS

RowKernel best_kernel() {
#ifdef QEL_VECTOR_ISAS
  return parallel::for_runnable_isas<RowKernel>(&baseline::row_products, &avx2::row_products, &avx2::row_products)
      .back();
#else
  return &baseline::row_products;
#endif
}

}  // namespace

void add_row_products(const double* d, std::size_t k, std::size_t j, std::size_t lo, std::size_t hi, double* acc) {
  static const RowKernel kernel = best_kernel();
  kernel(d, k, j, lo, hi, acc);
}

}  // namespace qel::estimation::taylor::detail
