#include "categorical/two_sample.hpp"

#include <cmath>

#include "categorical/level_mask.hpp"
#include "estimation/null_code.hpp"
#include "estimation/readers.hpp"
#include "estimation/taylor_api/prop.hpp"
#include "parallel/parallel.hpp"

namespace qel::categorical {

using estimation::NULL_CODE;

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
  out.y = estimation::collect_f64_or_nan(yv);
  out.w = estimation::collect_f64_or_zero(wv);
  // Every group text with its byte-order position, then the texts of contributing rows kept.
  estimation::taylor_api::CodedCategory coded = estimation::taylor_api::code_category(gv);
  std::vector<std::uint32_t>& codes = coded.codes;
  const std::size_t n = std::min({out.y.size(), out.w.size(), codes.size()});
  const bool domain = !in.empty();
  std::vector<std::uint8_t> labelled(coded.levels.size(), 0);
  for (std::size_t i = 0; i < n; ++i)
    if (codes[i] != NULL_CODE && out.w[i] > 0 && (!domain || in[i])) labelled[codes[i]] = 1;
  std::vector<std::uint32_t> position(coded.levels.size(), NULL_CODE);
  for (std::size_t l = 0; l < coded.levels.size(); ++l)
    if (labelled[l]) {
      position[l] = static_cast<std::uint32_t>(out.labels.size());
      out.labels.push_back(std::move(coded.levels[l]));
    }
  parallel::for_fixed_blocks(n, std::size_t{1} << 16, [&](std::size_t, std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const std::uint32_t label = codes[i] == NULL_CODE ? NULL_CODE : position[codes[i]];
      if (domain && !in[i]) out.w[i] = 0.0;
      if (label == NULL_CODE) {
        codes[i] = 0;
        out.w[i] = 0.0;
      } else {
        codes[i] = label;
      }
      if (std::isnan(out.y[i])) {
        out.y[i] = 0.0;
        out.w[i] = 0.0;
        codes[i] = 0;
      }
    }
  });
  out.codes = std::move(codes);
  return out;
}

}  // namespace qel::categorical
