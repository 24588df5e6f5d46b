#include "weighting/calibration_kernels.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "parallel/vector_isa.hpp"

#ifdef QEL_VECTOR_ISAS
#include <immintrin.h>
#endif

namespace qel::weighting::calibration {
namespace {

// Per instruction set: the vector type, its width, the accumulators a tile keeps in registers,
// a store that bypasses the caches (p aligned to the vector) with the fence that ends a series
// of them, and broadcast(p), *p in every lane as one load (built from scalars, the compiler may
// load neighbouring values together and shuffle them apart, which costs more than the loads).
// The wider sets are built in calibration_kernels_avx2.cpp and calibration_kernels_avx512.cpp.
namespace baseline {
using V = double __attribute__((vector_size(16)));
constexpr std::size_t kWidth = 2;
constexpr std::size_t kTileVectors = 8;  // of 16 registers
#ifdef QEL_VECTOR_ISAS
inline void stream(double* p, V v) { _mm_stream_pd(p, reinterpret_cast<__m128d>(v)); }
inline void stream_fence() { _mm_sfence(); }
#else
inline void stream(double* p, V v) { std::memcpy(p, &v, sizeof v); }
inline void stream_fence() {}
#endif
inline V broadcast(const double* p) { return V{*p, *p}; }
#include "weighting/calibration_kernels.inc"
}  // namespace baseline

}  // namespace

const KernelSet& baseline_kernels() { return baseline::kSet; }

std::vector<const KernelSet*> runnable_kernels() {
#ifdef QEL_VECTOR_ISAS
  return parallel::for_runnable_isas(&baseline::kSet, &avx2_kernels(), &avx512_kernels());
#else
  return {&baseline::kSet};
#endif
}

const KernelSet& best_kernels() {
  static const KernelSet* const best = runnable_kernels().back();
  return *best;
}

}  // namespace qel::weighting::calibration
