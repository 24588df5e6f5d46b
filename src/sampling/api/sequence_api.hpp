// The list arguments of the selection functions: sequences of integers or floats (read in place
// when they export a one-dimensional contiguous buffer of exactly int64 or float64), and the
// dict of per-stratum sizes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "python/binding.hpp"

namespace qel::sampling::api {

// Values borrowed from a buffer (released with the object, lock held) or copied from a
// sequence.
template <class T>
class Values {
 public:
  Values() = default;
  Values(Values&&) noexcept = default;
  Values& operator=(Values&&) noexcept = default;

  std::span<const T> span() const noexcept { return view_ ? borrowed_ : std::span<const T>(owned_); }

 private:
  struct Release {
    void operator()(Py_buffer* b) const noexcept {
      PyBuffer_Release(b);
      delete b;
    }
  };
  std::vector<T> owned_;
  std::unique_ptr<Py_buffer, Release> view_;
  std::span<const T> borrowed_;
  template <class U>
  friend bool to_values(PyObject*, const char*, Values<U>&);
};

// A sequence of int (each item through __index__, signed 64-bit) or of float (each item
// through __float__); false with TypeError or OverflowError and the argument note.
template <class T>
bool to_values(PyObject* o, const char* name, Values<T>& out);
extern template bool to_values<std::int64_t>(PyObject*, const char*, Values<std::int64_t>&);
extern template bool to_values<double>(PyObject*, const char*, Values<double>&);

// None (absent) or a sequence of int.
bool to_opt_i64_values(PyObject* o, const char* name, std::optional<Values<std::int64_t>>& out);

// None (absent) or a dict of int labels (signed 64-bit) to int sizes (unsigned 64-bit).
bool to_opt_size_map(PyObject* o, const char* name, std::optional<std::map<std::int64_t, std::uint64_t>>& out);

}  // namespace qel::sampling::api
