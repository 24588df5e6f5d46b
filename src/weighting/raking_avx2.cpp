// The raking's passes with the slabs built for AVX2 (see raking_passes.hpp).
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <variant>

#include "parallel/vector_isa.hpp"
#include "weighting/raking_passes.hpp"

#ifdef QEL_VECTOR_ISAS
namespace qel::weighting::raking {
namespace {

#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
// Defined ahead of the include, so raking_slabs.inc, compiled inside this namespace under the avx2
// target, can read it; its value is taken as it stands.
constexpr std::size_t kBlockLanes = 0;
#include "weighting/raking_slabs.inc"
}  // namespace avx2
#pragma GCC pop_options

}  // namespace

// Outside the anonymous namespace, so raking.cpp can call it without seeing the AVX2 slabs;
// rake_passes instantiated with avx2::Slabs runs the loops built for AVX2.
template <class Index>
Result<WeightMatrix> rake_passes_avx2(const MatrixView& w, const std::vector<MarginSpec<Index>>& margins,
                                      const RakeOptions& o) {
  return rake_passes<Index, avx2::Slabs>(w, margins, o);
}
// Explicit instantiations for the three index types the header declares, so this object emits them
// and callers elsewhere link.
template Result<WeightMatrix> rake_passes_avx2(const MatrixView&, const std::vector<MarginSpec<std::uint8_t>>&,
                                               const RakeOptions&);
template Result<WeightMatrix> rake_passes_avx2(const MatrixView&, const std::vector<MarginSpec<std::uint16_t>>&,
                                               const RakeOptions&);
template Result<WeightMatrix> rake_passes_avx2(const MatrixView&, const std::vector<MarginSpec<std::int64_t>>&,
                                               const RakeOptions&);

}  // namespace qel::weighting::raking
#endif
