// The value, weight and group of every row of a frame as plain vectors for the two-group and
// k-group tests. Rows that do not contribute keep their place with weight 0.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "categorical/midranks.hpp"
#include "estimation/taylor/row_subsets.hpp"
#include "frame/error.hpp"
#include "frame/frame.hpp"

namespace qel::categorical {

// One value per row: a vector of its own, or the column's buffer read in place where every row
// keeps its value as stored (it then lives as long as the frame it was read from).
class RowValues {
 public:
  using value_type = double;
  using const_iterator = const double*;
  using iterator = const double*;

  RowValues() = default;
  explicit RowValues(std::vector<double> own) : own_(std::move(own)), view_(own_) {}
  static RowValues in_place(std::span<const double> values) {
    RowValues r;
    r.view_ = values;
    r.borrowed_ = true;
    return r;
  }
  RowValues(const RowValues& o) : own_(o.own_), view_(o.borrowed_ ? o.view_ : own_), borrowed_(o.borrowed_) {}
  RowValues(RowValues&& o) noexcept
      : own_(std::move(o.own_)), view_(o.borrowed_ ? o.view_ : own_), borrowed_(o.borrowed_) {}
  RowValues& operator=(RowValues o) noexcept {
    own_ = std::move(o.own_);
    view_ = o.borrowed_ ? o.view_ : std::span<const double>(own_);
    borrowed_ = o.borrowed_;
    return *this;
  }

  std::span<const double> span() const noexcept { return view_; }
  operator std::span<const double>() const noexcept { return view_; }  // NOLINT: read as a span
  std::size_t size() const noexcept { return view_.size(); }
  bool empty() const noexcept { return view_.empty(); }
  const double* data() const noexcept { return view_.data(); }
  const double* begin() const noexcept { return view_.data(); }
  const double* end() const noexcept { return view_.data() + view_.size(); }
  double operator[](std::size_t i) const noexcept { return view_[i]; }
  bool in_place() const noexcept { return borrowed_; }
  friend bool operator==(const RowValues& a, const std::vector<double>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::vector<double> own_;
  std::span<const double> view_;
  bool borrowed_ = false;
};

struct TwoSampleData {
  RowValues y;                        // the value; 0.0 where missing or NaN
  RowValues w;                        // the weight as stored; 0.0 for a row that does not contribute
  std::vector<std::uint32_t> codes;   // index of the row's label; 0 for a row without one
  std::vector<std::string> labels;    // distinct group texts of the contributing rows, byte order
  std::size_t n_rows = 0;
  // None: the vectors hold every row of the frame. Otherwise they hold the rows of this subset
  // alone (of the order of the source's RowSubsets), the domain inside them: every other row has
  // weight 0.
  std::optional<estimation::taylor::RowSubset> subset;
};

// y_col and weight_col read as Float64, group_col cast to String; with both domain arguments the
// rows whose domain value (as String) equals domain_val byte for byte form the domain. A label is
// the group text of a row in the domain with weight present and > 0. A row outside the domain, of
// missing weight, or whose group is missing or no label, gets weight 0.0 and code 0; a row whose
// value is missing or NaN gets value 0.0, weight 0.0 and code 0. Where no row's value or weight
// changes (one chunk each), the vectors read the frame's buffers in place. With `sort_ahead`, where
// that is seen before the group is coded (no domain, no missing group, no missing value or weight,
// every value not NaN and every weight > 0), the rows are sorted by value into it beside the
// coding (see SortedRows); otherwise it is left empty.
frame::Result<TwoSampleData> prepare_two_sample_data(const frame::Frame& frame, const std::string& y_col,
                                                     const std::string& weight_col, const std::string& group_col,
                                                     const std::optional<std::string>& domain_col,
                                                     const std::optional<std::string>& domain_val,
                                                     std::optional<SortedRows>* sort_ahead = nullptr);

// The columns of prepare_two_sample_data read once, for the data of many subsets of the rows of
// one frame (the levels of a by-column).
class TwoSampleSource {
 public:
  // The reads of prepare_two_sample_data in its order (their errors unchanged); `in_domain`, when
  // given, flags the rows of the caller's domain. The frame and the flags must outlive the source.
  static frame::Result<TwoSampleSource> read(const frame::Frame& frame, const std::string& y_col,
                                             const std::string& weight_col, const std::string& group_col,
                                             const std::vector<bool>* in_domain);
  // Each row's value, weight and group gathered at its place in `order` (see RowSubsets); once,
  // before of_rows.
  void lay_out(const estimation::taylor::RowOrder& order);
  TwoSampleSource(TwoSampleSource&&) noexcept;
  ~TwoSampleSource();

  // prepare_two_sample_data with the domain narrowed to the subset's rows: the vectors of those
  // rows alone, data.subset = subset.
  TwoSampleData of_rows(const estimation::taylor::RowSubset& subset) const;
  // The largest |value| over the frame's rows as the vectors hold them (missing and NaN as 0.0):
  // a bound of the value of every row outside a subset; infinite when some value is.
  double max_abs_value() const { return max_abs_; }

 private:
  struct Columns;
  explicit TwoSampleSource(std::unique_ptr<Columns> c);
  std::unique_ptr<Columns> c_;
  double max_abs_ = 0.0;
};

// The column named `name` cast to String (the engine's cast).
frame::Result<frame::Column> column_as_text(const frame::Frame& frame, const std::string& name);

}  // namespace qel::categorical
