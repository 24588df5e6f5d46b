// The calibration kernels built for AVX2, in a file of their own (see calibration_kernels.cpp).
#include "weighting/calibration_kernels.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "parallel/vector_isa.hpp"

#ifdef QEL_VECTOR_ISAS
#include <immintrin.h>

namespace qel::weighting::calibration {
namespace {

#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
using V = double __attribute__((vector_size(32)));
constexpr std::size_t kWidth = 4;
constexpr std::size_t kTileVectors = 10;  // of 16 registers
inline void stream(double* p, V v) { _mm256_stream_pd(p, reinterpret_cast<__m256d>(v)); }
inline void stream_fence() { _mm_sfence(); }
inline V broadcast(const double* p) { return reinterpret_cast<V>(_mm256_broadcast_sd(p)); }
#include "weighting/calibration_kernels.inc"
}  // namespace avx2
#pragma GCC pop_options

}  // namespace

const KernelSet& avx2_kernels() { return avx2::kSet; }

}  // namespace qel::weighting::calibration
#endif
