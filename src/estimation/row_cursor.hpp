// Row-by-row walks over chunked typed views, for the general (chunked or nullable) paths of the
// estimators. Several cursors advanced in lockstep read several columns row by row although
// their chunk boundaries differ.
#pragma once

#include <cstdint>

#include "frame/column.hpp"

namespace qel::estimation {

template <class T>
class PrimCursor {
 public:
  explicit PrimCursor(const frame::PrimitiveView<T>& v)
      : c_(v.chunks().data()), e_(v.chunks().data() + v.chunks().size()) {
    settle();
  }
  // The current row's value into `out` when present; then steps to the next row.
  // Precondition: the view has a row left.
  bool next(T& out) noexcept {
    const bool ok = c_->validity.valid(i_);
    if (ok) out = c_->values[i_];
    ++i_;
    settle();
    return ok;
  }

 private:
  void settle() noexcept {
    while (c_ != e_ && i_ >= c_->length) {
      ++c_;
      i_ = 0;
    }
  }
  const frame::PrimitiveChunk<T>* c_;
  const frame::PrimitiveChunk<T>* e_;
  std::int64_t i_ = 0;
};

using F64Cursor = PrimCursor<double>;

// A Boolean mask read row by row; a missing entry reads as false.
class MaskCursor {
 public:
  explicit MaskCursor(const frame::BoolView& v)
      : c_(v.chunks().data()), e_(v.chunks().data() + v.chunks().size()) {
    settle();
  }
  bool next() noexcept {
    const bool t = c_->validity.valid(i_) && c_->value(i_);
    ++i_;
    settle();
    return t;
  }

 private:
  void settle() noexcept {
    while (c_ != e_ && i_ >= c_->length) {
      ++c_;
      i_ = 0;
    }
  }
  const frame::BoolChunk* c_;
  const frame::BoolChunk* e_;
  std::int64_t i_ = 0;
};

}  // namespace qel::estimation
