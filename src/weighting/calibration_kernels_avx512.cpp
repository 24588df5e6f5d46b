// The calibration kernels built for AVX-512, in a file of their own (see calibration_kernels.cpp).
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
#pragma GCC target("avx512f")
namespace avx512 {
using V = double __attribute__((vector_size(64)));
constexpr std::size_t kWidth = 8;
constexpr std::size_t kTileVectors = 24;  // of 32 registers
inline void stream(double* p, V v) { _mm512_stream_pd(p, reinterpret_cast<__m512d>(v)); }
inline void stream_fence() { _mm_sfence(); }
inline V broadcast(const double* p) { return reinterpret_cast<V>(_mm512_set1_pd(*p)); }
#include "weighting/calibration_kernels.inc"
}  // namespace avx512
#pragma GCC pop_options

}  // namespace

const KernelSet& avx512_kernels() { return avx512::kSet; }

}  // namespace qel::weighting::calibration
#endif
