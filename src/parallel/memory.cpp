#include "parallel/memory.hpp"

#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

#include "parallel/parallel.hpp"

namespace qel::parallel {

void prefault(void* p, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  if (page == 0 || (page & (page - 1)) != 0) return;
  const std::uintptr_t lo = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
  const std::uintptr_t hi = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(page - 1);
  if (hi <= lo) return;
  // Large pages where the system grants them on request: one fault maps 2 MB, not 4 KB.
  advise_large_pages(p, bytes);
  constexpr std::size_t kSlice = std::size_t{1} << 18;
  for_fixed_blocks(hi - lo, kSlice, [lo](std::size_t, std::size_t a, std::size_t b) {
    madvise(reinterpret_cast<void*>(lo + a), b - a, MADV_POPULATE_WRITE);
  });
#else
  (void)p;
  (void)bytes;
#endif
}

void advise_large_pages(void* p, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kLarge = std::uintptr_t{1} << 21;
  const std::uintptr_t lo = (reinterpret_cast<std::uintptr_t>(p) + kLarge - 1) & ~(kLarge - 1);
  const std::uintptr_t hi = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kLarge - 1);
  if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace qel::parallel
