// Python entries of the batched whole-sample mean, total and ratio.

#include <optional>
#include <string>
#include <vector>

#include "estimation/taylor/srs.hpp"
#include "estimation/taylor_api/args_api.hpp"
#include "estimation/taylor_api/multi.hpp"
#include "estimation/taylor_api/taylor_api.hpp"

namespace qel::estimation::taylor_api {
namespace {

#define QEL_MULTI_COMMON_PARAMS                                                                       \
  "weight_col", "strata_col", "psu_col", "ssu_col", "fpc_col", "fpc_ssu_col", "singleton_method", \
      "deff_ref", "deff_pop_total"

constexpr const char* kValueParams[] = {"data", "value_cols", QEL_MULTI_COMMON_PARAMS};
constexpr const char* kRatioParams[] = {"data", "numerator_cols", "denominator_cols", QEL_MULTI_COMMON_PARAMS};
#undef QEL_MULTI_COMMON_PARAMS

constexpr py::Signature kMeanSig{"taylor_mean_multi", kValueParams, 3};
constexpr py::Signature kTotalSig{"taylor_total_multi", kValueParams, 3};
constexpr py::Signature kRatioSig{"taylor_ratio_multi", kRatioParams, 4};

// The converted arguments. The frame borrows Polars' buffers: it is destroyed where the call
// holds the interpreter lock.
struct Call {
  frame::Frame frame;
  std::vector<std::vector<std::string>> lists;  // value columns, or numerators and denominators
  DesignArgs design;
  std::optional<std::string> deff_ref;
  std::optional<double> deff_pop_total;
};

bool convert(const py::Signature& sig, const std::vector<PyObject*>& a, std::size_t n_lists, Call& c) {
  ArgConverter conv(sig, a);
  conv.bind("data", py::to_frame, c.frame);
  c.lists.resize(n_lists);
  for (std::size_t k = 0; k < n_lists; ++k) conv.bind(sig.params[1 + k], py::to_text_list, c.lists[k]);
  return conv.bind_design(c.design)
      .bind("deff_ref", py::to_opt_text, c.deff_ref)
      .bind("deff_pop_total", py::to_opt_float, c.deff_pop_total)
      .run();
}

// Merge, reference, then the computation with the lock released.
PyObject* entry(Estimator kind, const py::Signature& sig, std::size_t n_lists, std::vector<PyObject*>& a) {
  Call c;
  if (!convert(sig, a, n_lists, c)) return nullptr;
  c.frame.merge_chunks_if_first_chunked();
  auto ref = taylor::parse_srs_ref(c.deff_ref, c.deff_pop_total);
  if (!ref) return py::raise_value(ref.error());
  std::optional<frame::Result<frame::Frame>> r;
  {
    py::GilRelease unlocked;
    switch (kind) {
      case Estimator::Mean: r.emplace(compute_mean_multi(c.frame, c.lists[0], c.design, *ref)); break;
      case Estimator::Total: r.emplace(compute_total_multi(c.frame, c.lists[0], c.design, *ref)); break;
      case Estimator::Ratio:
        r.emplace(compute_ratio_multi(c.frame, c.lists[0], c.lists[1], c.design, *ref));
        break;
    }
  }
  if (!*r) return py::raise_runtime(r->error());
  return py::frame_to_polars(std::move(**r));
}

}  // namespace

QEL_FASTCALL(taylor_mean_multi, kMeanSig) { return entry(Estimator::Mean, kMeanSig, 1, a); }
QEL_FASTCALL(taylor_total_multi, kTotalSig) { return entry(Estimator::Total, kTotalSig, 1, a); }
QEL_FASTCALL(taylor_ratio_multi, kRatioSig) { return entry(Estimator::Ratio, kRatioSig, 2, a); }

QEL_METHOD(taylor_mean_multi,
           "taylor_mean_multi(data, value_cols, weight_col, strata_col=None, psu_col=None, ssu_col=None, "
           "fpc_col=None, fpc_ssu_col=None, singleton_method=None, deff_ref=None, deff_pop_total=None)\n--\n\n"
           "Batched whole-sample mean over many variables sharing one design; returns one row per "
           "variable, in input order.");
QEL_METHOD(taylor_total_multi,
           "taylor_total_multi(data, value_cols, weight_col, strata_col=None, psu_col=None, ssu_col=None, "
           "fpc_col=None, fpc_ssu_col=None, singleton_method=None, deff_ref=None, deff_pop_total=None)\n--\n\n"
           "Batched whole-sample total over many variables sharing one design build.");
QEL_METHOD(taylor_ratio_multi,
           "taylor_ratio_multi(data, numerator_cols, denominator_cols, weight_col, strata_col=None, "
           "psu_col=None, ssu_col=None, fpc_col=None, fpc_ssu_col=None, singleton_method=None, "
           "deff_ref=None, deff_pop_total=None)\n--\n\n"
           "Batched whole-sample ratio over paired numerator and denominator columns sharing one design "
           "build; the two lists must have the same length.");

}  // namespace qel::estimation::taylor_api
