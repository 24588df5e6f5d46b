#include "categorical/two_sample.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>

#include "estimation/null_code.hpp"
#include "estimation/strings.hpp"
#include "estimation/taylor/flat_values.hpp"
#include "estimation/taylor_calls/prop.hpp"
#include "parallel/memory.hpp"
#include "parallel/parallel.hpp"

namespace qel::categorical {

using estimation::NULL_CODE;
using estimation::taylor::detail::FlatValues;

namespace {

constexpr std::size_t kBlock = std::size_t{1} << 16;

}  // namespace

frame::Result<frame::Column> column_as_text(const frame::Frame& frame, const std::string& name) {
  QEL_ASSIGN_OR_RETURN(const frame::Column* col, frame.column(name));
  return frame::cast(*col, frame::DType::of(frame::TypeId::String));
}

frame::Result<TwoSampleData> prepare_two_sample_data(const frame::Frame& frame, const std::string& y_col,
                                                     const std::string& weight_col, const std::string& group_col,
                                                     const std::optional<std::string>& domain_col,
                                                     const std::optional<std::string>& domain_val,
                                                     std::optional<SortedRows>* sort_ahead) {
  QEL_ASSIGN_OR_RETURN(const frame::Float64View yv, frame.f64(y_col));
  QEL_ASSIGN_OR_RETURN(const frame::Float64View wv, frame.f64(weight_col));
  QEL_ASSIGN_OR_RETURN(const frame::Column group, column_as_text(frame, group_col));
  QEL_ASSIGN_OR_RETURN(const frame::StringView gv, group.str());
  std::vector<bool> in;
  if (domain_col && domain_val) {
    QEL_ASSIGN_OR_RETURN(const frame::Column dom, column_as_text(frame, *domain_col));
    QEL_ASSIGN_OR_RETURN(const frame::StringView dv, dom.str());
    in = estimation::collect_level_mask(dv, *domain_val);
  }
  TwoSampleData out;
  out.n_rows = static_cast<std::size_t>(frame.height());
  const std::size_t n_y = static_cast<std::size_t>(yv.length()), n_w = static_cast<std::size_t>(wv.length());
  const FlatValues y(yv), w(wv);
  const bool domain = !in.empty();
  // Without a domain, one chunk of each column and no missing group, value or weight, a row keeps
  // its value and weight when the value is not NaN and the weight is > 0; when every row does,
  // every group text is a label. That is checked while the group is coded (by the sort ahead, when
  // asked for, which keeps its rows only then).
  const std::size_t n_g = static_cast<std::size_t>(gv.length());
  const bool may_keep = !domain && gv.null_count() == 0 && yv.null_count() == 0 && wv.null_count() == 0 &&
                        n_y == n_g && n_w == n_g && yv.chunks().size() == 1 && wv.chunks().size() == 1;
  estimation::taylor_calls::CodedCategory coded;
  std::atomic<bool> kept_all{may_keep};
  parallel::fork_join([&] { coded = estimation::taylor_calls::code_category(gv); },
                      [&] {
                        if (!may_keep) return;
                        const std::span<const double> ys(y.values(), n_g), ws(w.values(), n_g);
                        if (sort_ahead != nullptr) {
                          sort_ahead->emplace(ys, ws, SortedRows::kOnlyComplete);
                          if (!(*sort_ahead)->complete()) {
                            sort_ahead->reset();
                            kept_all.store(false, std::memory_order_relaxed);
                          }
                          return;
                        }
                        parallel::for_fixed_blocks(n_g, kBlock, [&](std::size_t, std::size_t lo, std::size_t hi) {
                          bool ok = true;
                          for (std::size_t i = lo; i < hi; ++i) ok &= !std::isnan(ys[i]) & (ws[i] > 0);
                          if (!ok) kept_all.store(false, std::memory_order_relaxed);
                        });
                      });
  std::vector<std::uint32_t>& codes = coded.codes;
  // Every row keeps its value, weight and group code: the vectors read the columns in place.
  const auto read_in_place = [&](std::size_t rows) {
    out.y = RowValues::in_place(std::span<const double>(y.values(), rows));
    out.w = RowValues::in_place(std::span<const double>(w.values(), rows));
    out.codes = std::move(codes);
    return std::move(out);
  };
  if (kept_all.load(std::memory_order_relaxed) && codes.size() == n_g) {
    out.labels = std::move(coded.levels);
    return read_in_place(n_g);
  }
  const std::size_t n = std::min({n_y, n_w, codes.size()});
  // The texts of contributing rows (in the domain, weight present and > 0) are the labels; meanwhile
  // every block notes whether some row has a missing or NaN value, a missing weight or no group.
  const std::size_t n_levels = coded.levels.size();
  const std::unique_ptr<std::atomic<std::uint8_t>[]> seen(new std::atomic<std::uint8_t>[n_levels]());
  const std::size_t nb = (n + kBlock - 1) / kBlock;
  std::vector<char> changes(nb, 0);
  parallel::for_fixed_blocks(n, kBlock, [&](std::size_t b, std::size_t lo, std::size_t hi) {
    bool odd = false;
    std::uint32_t last = NULL_CODE;
    for (std::size_t i = lo; i < hi; ++i) {
      const std::uint32_t c = codes[i];
      const bool wp = w.present(i);
      odd |= !wp || !y.present(i) || std::isnan(y.values()[i]) || c == NULL_CODE;
      if (c == NULL_CODE || c == last || !wp || !(w.values()[i] > 0) || (domain && !in[i])) continue;
      last = c;
      if (!seen[c].load(std::memory_order_relaxed)) seen[c].store(1, std::memory_order_relaxed);
    }
    changes[b] = odd;
  });
  std::vector<std::uint32_t> position(n_levels, NULL_CODE);
  bool all_labelled = true;
  for (std::size_t l = 0; l < n_levels; ++l) {
    if (seen[l].load(std::memory_order_relaxed) == 0) {
      all_labelled = false;
      continue;
    }
    position[l] = static_cast<std::uint32_t>(out.labels.size());
    out.labels.push_back(std::move(coded.levels[l]));
  }
  // Every row keeps its value and weight when it has both, a value that is not NaN, a labelled
  // group and no domain to leave: the vectors then read the columns in place.
  const bool keep = !domain && all_labelled && n == n_y && n == n_w && yv.chunks().size() == 1 &&
                    wv.chunks().size() == 1 && std::none_of(changes.begin(), changes.end(), [](char c) { return c; });
  // Every level a label: each code is its own position.
  if (keep) return read_in_place(n);
  std::vector<double> yo, wo;
  parallel::fork_join([&] { yo = parallel::prefaulted_vector<double>(n_y); },
                      [&] { wo = parallel::prefaulted_vector<double>(n_w); });
  parallel::for_fixed_blocks(n, kBlock, [&](std::size_t, std::size_t lo, std::size_t hi) {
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
        yo[i] = 0.0;
        wi = 0.0;
        codes[i] = 0;
      } else {
        yo[i] = yi;
      }
      wo[i] = wi;
    }
  });
  out.y = RowValues(std::move(yo));
  out.w = RowValues(std::move(wo));
  out.codes = std::move(codes);
  return out;
}

struct TwoSampleSource::Columns {
  Columns(const frame::Float64View& yv, const frame::Float64View& wv) : y_read(yv), w_read(wv) {}
  // The columns as read, until they are laid out.
  FlatValues y_read, w_read;
  std::vector<std::uint32_t> codes;
  const std::vector<bool>* in = nullptr;
  std::vector<std::string> levels;  // the group's texts in byte order
  // At place p of the order: the value (NaN when missing), the weight (0.0 when missing or outside
  // the caller's domain) and the group's code (NULL_CODE when missing) of its row.
  parallel::UninitVector<double> y, w;
  parallel::UninitVector<std::uint32_t> g;
  std::size_t n_rows = 0;
};

TwoSampleSource::TwoSampleSource(std::unique_ptr<Columns> c) : c_(std::move(c)) {}
TwoSampleSource::TwoSampleSource(TwoSampleSource&&) noexcept = default;
TwoSampleSource::~TwoSampleSource() = default;

frame::Result<TwoSampleSource> TwoSampleSource::read(const frame::Frame& frame, const std::string& y_col,
                                                     const std::string& weight_col, const std::string& group_col,
                                                     const std::vector<bool>* in_domain) {
  QEL_ASSIGN_OR_RETURN(const frame::Float64View yv, frame.f64(y_col));
  QEL_ASSIGN_OR_RETURN(const frame::Float64View wv, frame.f64(weight_col));
  QEL_ASSIGN_OR_RETURN(const frame::Column group, column_as_text(frame, group_col));
  QEL_ASSIGN_OR_RETURN(const frame::StringView gv, group.str());
  auto c = std::make_unique<Columns>(yv, wv);
  c->in = in_domain;
  c->n_rows = static_cast<std::size_t>(frame.height());
  estimation::taylor_calls::CodedCategory coded;
  const FlatValues& y = c->y_read;
  double max_abs = 0.0;
  parallel::fork_join([&] { coded = estimation::taylor_calls::code_category(gv); },
                      [&] {
                        // The value of every row as the vectors hold it: NaN (missing or stored) as 0.0.
                        const std::size_t n = y.size(), nb = (n + kBlock - 1) / kBlock;
                        std::vector<double> top(nb, 0.0);
                        parallel::for_fixed_blocks(n, kBlock, [&](std::size_t b, std::size_t lo, std::size_t hi) {
                          double t = 0.0;
                          for (std::size_t i = lo; i < hi; ++i)
                            if (y.present(i) && !std::isnan(y.values()[i])) t = std::max(t, std::fabs(y.values()[i]));
                          top[b] = t;
                        });
                        for (const double t : top) max_abs = std::max(max_abs, t);
                      });
  c->levels = std::move(coded.levels);
  c->codes = std::move(coded.codes);
  TwoSampleSource src(std::move(c));
  src.max_abs_ = max_abs;
  return src;
}

void TwoSampleSource::lay_out(const estimation::taylor::RowOrder& order) {
  Columns& c = *c_;
  const FlatValues &y = c.y_read, &w = c.w_read;
  const std::vector<std::uint32_t>& codes = c.codes;
  const std::vector<bool>* in_domain = c.in;
  const std::size_t n = std::min({y.size(), w.size(), codes.size()});
  const std::size_t m = order.size;
  parallel::size_for_scatter(c.y, m);
  parallel::size_for_scatter(c.w, m);
  parallel::size_for_scatter(c.g, m);
  double *to_y = c.y.data(), *to_w = c.w.data();
  std::uint32_t* to_g = c.g.data();
  const double *yv = y.values(), *wv = w.values();
  const std::uint32_t* code = codes.data();
  if (in_domain == nullptr && y.all_present() && w.all_present()) {
    order.each([=](std::size_t i, std::size_t p) {
      const bool row = i < n;
      to_y[p] = row ? yv[i] : std::numeric_limits<double>::quiet_NaN();
      to_w[p] = row ? wv[i] : 0.0;
      to_g[p] = row ? code[i] : NULL_CODE;
    });
  } else {
    order.each([&, to_y, to_w, to_g, yv, wv, code](std::size_t i, std::size_t p) {
      const bool row = i < n;
      to_y[p] = row && y.present(i) ? yv[i] : std::numeric_limits<double>::quiet_NaN();
      to_w[p] = row && w.present(i) && (in_domain == nullptr || (*in_domain)[i]) ? wv[i] : 0.0;
      to_g[p] = row ? code[i] : NULL_CODE;
    });
  }
  c.codes = {};
}

TwoSampleData TwoSampleSource::of_rows(const estimation::taylor::RowSubset& subset) const {
  const Columns& c = *c_;
  const std::size_t lo = subset.first, m = subset.count;
  const double* y = c.y.data() + lo;
  const double* w = c.w.data() + lo;
  const std::uint32_t* g = c.g.data() + lo;
  // The labels: the group texts of the rows in the domain with a weight > 0, in byte order (the
  // order of the codes); position[code] their place, NULL_CODE for a code that is no label.
  const std::size_t n_levels = c.levels.size();
  std::vector<std::uint32_t> label_codes;
  std::vector<std::uint32_t> position;
  const bool dense = n_levels <= 8 * m + 4096;
  if (dense) {
    position.assign(n_levels, NULL_CODE);
    for (std::size_t r = 0; r < m; ++r)
      if (g[r] != NULL_CODE && w[r] > 0 && position[g[r]] == NULL_CODE) {
        position[g[r]] = 0;
        label_codes.push_back(g[r]);
      }
  } else {
    for (std::size_t r = 0; r < m; ++r)
      if (g[r] != NULL_CODE && w[r] > 0) label_codes.push_back(g[r]);
  }
  std::sort(label_codes.begin(), label_codes.end());
  label_codes.erase(std::unique(label_codes.begin(), label_codes.end()), label_codes.end());
  if (dense)
    for (std::size_t l = 0; l < label_codes.size(); ++l) position[label_codes[l]] = static_cast<std::uint32_t>(l);
  const auto label_of = [&](std::uint32_t code) -> std::uint32_t {
    if (code == NULL_CODE) return NULL_CODE;
    if (dense) return position[code];
    const auto at = std::lower_bound(label_codes.begin(), label_codes.end(), code);
    return at != label_codes.end() && *at == code ? static_cast<std::uint32_t>(at - label_codes.begin()) : NULL_CODE;
  };
  TwoSampleData out;
  out.n_rows = c.n_rows;
  out.subset = subset;
  out.labels.reserve(label_codes.size());
  for (const std::uint32_t l : label_codes) out.labels.push_back(c.levels[l]);
  std::vector<double> yo(m), wo(m);
  out.codes.resize(m);
  for (std::size_t r = 0; r < m; ++r) {
    const std::uint32_t label = label_of(g[r]);
    double wi = label == NULL_CODE ? 0.0 : w[r];
    std::uint32_t code = label == NULL_CODE ? 0 : label;
    if (std::isnan(y[r])) {
      yo[r] = 0.0;
      wi = 0.0;
      code = 0;
    } else {
      yo[r] = y[r];
    }
    wo[r] = wi;
    out.codes[r] = code;
  }
  out.y = RowValues(std::move(yo));
  out.w = RowValues(std::move(wo));
  return out;
}

}  // namespace qel::categorical
