// The value, weight and group of every row of a frame as plain vectors for the two-group and
// k-group tests. Rows that do not contribute keep their place with weight 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frame/error.hpp"
#include "frame/frame.hpp"

namespace qel::categorical {

struct TwoSampleData {
  std::vector<double> y;              // the value; 0.0 where missing or NaN
  std::vector<double> w;              // the weight as stored; 0.0 for a row that does not contribute
  std::vector<std::uint32_t> codes;   // index of the row's label; 0 for a row without one
  std::vector<std::string> labels;    // distinct group texts of the contributing rows, byte order
  std::size_t n_rows = 0;
};

// y_col and weight_col read as Float64, group_col cast to String; with both domain arguments the
// rows whose domain value (as String) equals domain_val byte for byte form the domain. A label is
// the group text of a row in the domain with weight present and > 0. A row outside the domain, of
// missing weight, or whose group is missing or no label, gets weight 0.0 and code 0; a row whose
// value is missing or NaN gets value 0.0, weight 0.0 and code 0.
frame::Result<TwoSampleData> prepare_two_sample_data(const frame::Frame& frame, const std::string& y_col,
                                                     const std::string& weight_col, const std::string& group_col,
                                                     const std::optional<std::string>& domain_col,
                                                     const std::optional<std::string>& domain_val);

// The column named `name` cast to String (the engine's cast).
frame::Result<frame::Column> column_as_text(const frame::Frame& frame, const std::string& name);

}  // namespace qel::categorical
