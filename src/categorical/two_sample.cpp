#include "categorical/two_sample.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "categorical/level_mask.hpp"
#include "estimation/null_code.hpp"
#include "estimation/taylor/code_marks.hpp"
#include "estimation/taylor/flat_values.hpp"
#include "estimation/taylor_api/prop.hpp"
#include "parallel/memory.hpp"
#include "parallel/parallel.hpp"

namespace qel::categorical {

using estimation::NULL_CODE;
using estimation::taylor::detail::FlatValues;

frame::Result<frame::Column> column_as_text(const frame::Frame& frame, const std::string& name) {
  QEL_ASSIGN_OR_RETURN(const frame::Column* col, frame.column(name));
  return frame::cast(*col, frame::DType::of(frame::TypeId::String));
}

frame::Result<TwoSampleData> prepare_two_sample_data(const frame::Frame& frame, const std::string& y_col,
                                                     const std::string& weight_col, const std::string& group_col,
                                                     const std::optional<std::string>& domain_col,
                                                     const std::optional<std::string>& domain_val) {
  QEL_ASSIGN_OR_RETURN(const frame::Float64View yv, frame.f64(y_col));
  QEL_ASSIGN_OR_RETURN(const frame::Float64View wv, frame.f64(weight_col));
  QEL_ASSIGN_OR_RETURN(const frame::Column group, column_as_text(frame, group_col));
  QEL_ASSIGN_OR_RETURN(const frame::StringView gv, group.str());
  std::vector<bool> in;
  if (domain_col && domain_val) {
    QEL_ASSIGN_OR_RETURN(const frame::Column dom, column_as_text(frame, *domain_col));
    QEL_ASSIGN_OR_RETURN(const frame::StringView dv, dom.str());
    in = collect_level_mask(dv, *domain_val);
  }
  TwoSampleData out;
  out.n_rows = static_cast<std::size_t>(frame.height());
  // Every group text with its byte-order position, while the value and weight vectors are sized.
  estimation::taylor_api::CodedCategory coded;
  parallel::fork_join([&] { coded = estimation::taylor_api::code_category(gv); },
                      [&] {
                        parallel::fork_join(
                            [&] { out.y = parallel::prefaulted_vector<double>(static_cast<std::size_t>(yv.length())); },
                            [&] { out.w = parallel::prefaulted_vector<double>(static_cast<std::size_t>(wv.length())); });
                      });
  std::vector<std::uint32_t>& codes = coded.codes;
  const std::size_t n = std::min({out.y.size(), out.w.size(), codes.size()});
  const FlatValues y(yv), w(wv);
  const bool domain = !in.empty();
  // The texts of contributing rows (in the domain, weight present and > 0) are the labels.
  const std::vector<char> labelled = estimation::taylor::detail::mark_codes(
      n,
      [&](std::size_t i) { return w.present(i) && w.values()[i] > 0 && (!domain || in[i]); },
      codes.data(), coded.levels.size());
  std::vector<std::uint32_t> position(coded.levels.size(), NULL_CODE);
  for (std::size_t l = 0; l < coded.levels.size(); ++l)
    if (labelled[l]) {
      position[l] = static_cast<std::uint32_t>(out.labels.size());
      out.labels.push_back(std::move(coded.levels[l]));
    }
  parallel::for_fixed_blocks(n, std::size_t{1} << 16, [&](std::size_t, std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const std::uint32_t label = codes[i] == NULL_CODE ? NULL_CODE : position[codes[i]];
      const double yi = y.present(i) ? y.values()[i] : std::numeric_limits<double>::quiet_NaN();
      double wi = w.present(i) ? w.values()[i] : 0.0;
      if (domain && !in[i]) wi = 0.0;
      if (label == NULL_CODE) {
        codes[i] = 0;
        wi = 0.0;
      } else {
        codes[i] = label;
      }
      if (std::isnan(yi)) {
        out.y[i] = 0.0;
        wi = 0.0;
        codes[i] = 0;
      } else {
        out.y[i] = yi;
      }
      out.w[i] = wi;
    }
  });
  out.codes = std::move(codes);
  return out;
}

}  // namespace qel::categorical
