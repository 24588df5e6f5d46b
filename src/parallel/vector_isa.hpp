// The vector instruction sets that the hand-vectorised kernels are built for, and which of them
// this processor runs. Every kernel set gives the same bits; a wider one only does more lanes at
// a time.
#pragma once

#include <cstdint>
#include <vector>

namespace qel::parallel {

// x86-64 with a compiler that builds code for a chosen set inside one file: the wider sets
// exist only there.
#if defined(__x86_64__) && defined(__GNUC__)
#define QEL_VECTOR_ISAS 1
#endif

enum class VectorIsa : std::uint8_t { Baseline, Avx2, Avx512 };

// The sets this processor runs, narrowest first (Baseline always; the widest last).
std::vector<VectorIsa> runnable_vector_isas();

// One build's entry per set this processor runs, narrowest first: `baseline`, `avx2` or
// `avx512` for each.
template <class T>
std::vector<T> for_runnable_isas(T baseline, T avx2, T avx512) {
  std::vector<T> out;
  for (const VectorIsa isa : runnable_vector_isas())
    out.push_back(isa == VectorIsa::Avx512 ? avx512 : isa == VectorIsa::Avx2 ? avx2 : baseline);
  return out;
}

}  // namespace qel::parallel
