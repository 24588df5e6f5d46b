// Memory for large per-call buffers: pages mapped by several threads at once, and vectors whose
// new elements are left uninitialised when they are written in full right after sizing.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace qel::parallel {

// Storage of at least this size is worth mapping in parallel before it is first written.
inline constexpr std::size_t kPrefaultBytes = std::size_t{1} << 20;

// The size of a large page, where the system grants them.
inline constexpr std::size_t kLargePage = std::size_t{1} << 21;

// Maps the pages of [p, p + bytes) in parallel slices (Linux: the kernel populates them; the
// memory is neither read nor written). Large fresh storage otherwise takes one page fault per
// page in whichever single thread first writes it. Storage below kPrefaultBytes is left to its
// first writes, and without the facility this does nothing.
void prefault(void* p, std::size_t bytes);

// Asks the system for large pages over the whole 2 MiB pages inside [p, p + bytes), as NumPy
// does for its own large arrays: a fault, and later the unmapping, per 2 MiB instead of per
// page. Advice only: where the system gives none (or the facility is missing) nothing changes.
void advise_large_pages(void* p, std::size_t bytes);

// A vector of n value-initialised (zero) elements whose storage, when large, is mapped in
// parallel before the single-threaded fill.
template <class T>
std::vector<T> prefaulted_vector(std::size_t n) {
  std::vector<T> v;
  v.reserve(n);
  prefault(v.data(), n * sizeof(T));
  v.resize(n);
  return v;
}

// Leaves new elements uninitialised, for buffers that are written in full right after sizing.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};

template <class T>
using UninitVector = std::vector<T, UninitAllocator<T>>;

// v sized to n elements left unwritten, its pages mapped in parallel before the scattered writes.
template <class T>
void size_for_scatter(UninitVector<T>& v, std::size_t n) {
  v.resize(n);
  prefault(v.data(), n * sizeof(T));
}

}  // namespace qel::parallel
