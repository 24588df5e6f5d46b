#include "parallel/memory.hpp"

#include <algorithm>
#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

#include "parallel/parallel.hpp"

namespace qel::parallel {

void prefault(void* p, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  if (bytes < kPrefaultBytes) return;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  if (page == 0 || (page & (page - 1)) != 0) return;
  const std::uintptr_t lo = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
  const std::uintptr_t hi = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(page - 1);
  if (hi <= lo) return;
  // Large pages where the system grants them on request: one fault maps 2 MB, not 4 KB.
  advise_large_pages(p, bytes);
  // Slices end on 2 MB boundaries: two threads faulting one large page would each clear one,
  // and one of them would be thrown away.
  constexpr std::uintptr_t kSlice = kLargePage;
  const std::uintptr_t first = std::min(hi, (lo + kSlice) & ~(kSlice - 1));  // the end of slice 0
  const std::size_t slices = 1 + (hi - first + kSlice - 1) / kSlice;
  for_fixed_blocks(slices, 1, [lo, hi, first](std::size_t s, std::size_t, std::size_t) {
    const std::uintptr_t a = s == 0 ? lo : first + (s - 1) * kSlice;
    const std::uintptr_t b = s == 0 ? first : std::min(hi, a + kSlice);
    if (b > a) madvise(reinterpret_cast<void*>(a), b - a, MADV_POPULATE_WRITE);
  });
#else
  (void)p;
  (void)bytes;
#endif
}

void advise_large_pages(void* p, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kLarge = kLargePage;
  const std::uintptr_t lo = (reinterpret_cast<std::uintptr_t>(p) + kLarge - 1) & ~(kLarge - 1);
  const std::uintptr_t hi = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kLarge - 1);
  if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace qel::parallel
