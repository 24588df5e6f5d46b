// A Float64 column as one buffer of values beside its validity, for kernels that walk the rows of
// several columns by index: the column's own buffers when it is one chunk, a copy otherwise.
// Internal to the grouped estimates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame/column.hpp"

namespace qel::estimation::taylor::detail {

class FlatValues {
 public:
  explicit FlatValues(const frame::Float64View& col) : n_(static_cast<std::size_t>(col.length())) {
    const auto& chunks = col.chunks();
    if (chunks.size() == 1) {
      v_ = chunks[0].values;
      if (chunks[0].null_count != 0) valid_ = chunks[0].validity;
      return;
    }
    // Several chunks (or none): the values copied, a missing one as 0.0, with a bitmap of its own.
    own_.assign(n_, 0.0);
    if (col.null_count() != 0) bits_.assign((n_ + 7) / 8, 0);
    col.for_each([&](std::int64_t row, double x, bool present) {
      const auto i = static_cast<std::size_t>(row);
      if (present) own_[i] = x;
      if (present && !bits_.empty()) bits_[i >> 3] = static_cast<std::uint8_t>(bits_[i >> 3] | (1u << (i & 7)));
    });
    v_ = own_.data();
    if (!bits_.empty()) valid_ = frame::Validity{bits_.data(), 0};
  }
  FlatValues(const FlatValues&) = delete;
  FlatValues& operator=(const FlatValues&) = delete;

  std::size_t size() const noexcept { return n_; }
  const double* values() const noexcept { return v_; }
  bool all_present() const noexcept { return valid_.bits == nullptr; }
  bool present(std::size_t i) const noexcept { return valid_.valid(static_cast<std::int64_t>(i)); }

 private:
  std::size_t n_ = 0;
  const double* v_ = nullptr;
  frame::Validity valid_;
  std::vector<double> own_;
  std::vector<std::uint8_t> bits_;
};

}  // namespace qel::estimation::taylor::detail
