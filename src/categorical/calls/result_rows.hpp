// The one-row results of the tests, and the results of many levels stacked into one frame.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/error.hpp"
#include "frame/frame.hpp"

namespace qel::categorical::calls {

// A one-row result built column by column: String, Float64 and UInt32 values.
class ResultRow {
 public:
  ResultRow& text(std::string_view name, std::string_view v);
  ResultRow& num(std::string_view name, double v);
  ResultRow& count(std::string_view name, std::uint32_t v);
  // A String value named `name` in place of the column so named, or after the last column.
  void put_text(const std::string& name, std::string_view v);
  // The frame of one row.
  frame::Result<frame::Frame> frame() const;

 private:
  friend frame::Result<frame::Frame> stack_rows(const std::vector<ResultRow>& rows);
  struct Cell {
    std::string name;
    frame::TypeId type;
    std::string text;
    double num = 0.0;
    std::uint32_t count = 0;
  };
  std::vector<Cell> cells_;
};

// The frames stacked in order: every column of the first frame, its type read from every frame
// (String, UInt32, else Float64). The engine's error where a frame's column has another type.
frame::Result<frame::Frame> stack_frames(const std::vector<frame::Frame>& frames);

// stack_frames of the rows' frames: the same columns, and the same error where the rows' columns
// differ.
frame::Result<frame::Frame> stack_rows(const std::vector<ResultRow>& rows);

}  // namespace qel::categorical::calls
