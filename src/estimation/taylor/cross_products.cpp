#include "estimation/taylor/cross_products.hpp"

#include <cstring>

#include "parallel/vector_isa.hpp"

namespace qel::estimation::taylor::detail {
namespace {

using RowKernel = void (*)(const double*, std::size_t, std::size_t, std::size_t, std::size_t, double*);

// A tile of kTile vectors of acc held in registers while the entries stream past; then single
// vectors, then the lanes left over one by one. Loads and stores go through memcpy: the rows
// have no alignment to speak of.
#define QEL_ROW_PRODUCTS_BODY                                                                          \
  constexpr std::size_t kTile = 4;                                                                      \
  std::size_t l = j;                                                                                    \
  for (; l + kTile * kWidth <= k; l += kTile * kWidth) {                                                \
    V a[kTile];                                                                                         \
    std::memcpy(a, acc + l, sizeof(a));                                                                 \
    for (std::size_t e = lo; e < hi; ++e) {                                                             \
      const double* row = d + e * k;                                                                    \
      const V dj = broadcast(row + j);                                                                  \
      V x[kTile];                                                                                       \
      std::memcpy(x, row + l, sizeof(x));                                                               \
      for (std::size_t t = 0; t < kTile; ++t) a[t] = a[t] + dj * x[t];                                  \
    }                                                                                                   \
    std::memcpy(acc + l, a, sizeof(a));                                                                 \
  }                                                                                                     \
  for (; l + kWidth <= k; l += kWidth) {                                                                \
    V a;                                                                                                \
    std::memcpy(&a, acc + l, sizeof(a));                                                                \
    for (std::size_t e = lo; e < hi; ++e) {                                                             \
      const double* row = d + e * k;                                                                    \
      const V dj = broadcast(row + j);                                                                  \
      V x;                                                                                              \
      std::memcpy(&x, row + l, sizeof(x));                                                              \
      a = a + dj * x;                                                                                   \
    }                                                                                                   \
    std::memcpy(acc + l, &a, sizeof(a));                                                                \
  }                                                                                                     \
  for (; l < k; ++l) {                                                                                  \
    double a = acc[l];                                                                                  \
    for (std::size_t e = lo; e < hi; ++e) a += d[e * k + j] * d[e * k + l];                             \
    acc[l] = a;                                                                                         \
  }

namespace baseline {
using V = double __attribute__((vector_size(16)));
constexpr std::size_t kWidth = 2;
inline V broadcast(const double* p) { return V{*p, *p}; }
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
void row_products(const double* d, std::size_t k, std::size_t j, std::size_t lo, std::size_t hi, double* acc) {
  QEL_ROW_PRODUCTS_BODY
}
}  // namespace avx2
#pragma GCC pop_options
#endif

#undef QEL_ROW_PRODUCTS_BODY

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
