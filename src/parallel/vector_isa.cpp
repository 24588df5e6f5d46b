/*
 * Lists the vector instruction sets this processor runs, Baseline first, then AVX2 and AVX-512 as
 * the CPU reports them.
 */
#include "parallel/vector_isa.hpp"

namespace qel::parallel {

std::vector<VectorIsa> runnable_vector_isas() {
  std::vector<VectorIsa> sets{VectorIsa::Baseline};
#ifdef QEL_VECTOR_ISAS
  if (__builtin_cpu_supports("avx2")) sets.push_back(VectorIsa::Avx2);
  if (__builtin_cpu_supports("avx512f")) sets.push_back(VectorIsa::Avx512);
#endif
  return sets;
}

}  // namespace qel::parallel
