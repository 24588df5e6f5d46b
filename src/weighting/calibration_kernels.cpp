#include "weighting/calibration_kernels.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace qel::weighting::calibration {
namespace {

namespace baseline {
using V = double __attribute__((vector_size(16)));
constexpr std::size_t kWidth = 2;
#include "weighting/calibration_kernels.inc"
}  // namespace baseline

#if defined(__x86_64__) && defined(__GNUC__)
#define QEL_AVX2_KERNELS 1
#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
using V = double __attribute__((vector_size(32)));
constexpr std::size_t kWidth = 4;
#include "weighting/calibration_kernels.inc"
}  // namespace avx2
#pragma GCC pop_options
#endif

}  // namespace

const KernelSet& baseline_kernels() { return baseline::kSet; }

const KernelSet& best_kernels() {
#ifdef QEL_AVX2_KERNELS
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return avx2::kSet;
#endif
  return baseline::kSet;
}

}  // namespace qel::weighting::calibration
