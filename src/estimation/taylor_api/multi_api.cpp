// Python entries of the batched whole-sample mean, total and ratio.

#include <optional>
#include <string>
#include <vector>

#include "estimation/taylor/srs.hpp"
#include "estimation/taylor_api/taylor_api.hpp"
#include "estimation/taylor_calls/multi.hpp"
#include "python/args.hpp"

namespace qel::estimation::taylor_api {

using namespace taylor_calls;
namespace {

constexpr auto kTail = py::params(py::kWeightCol, py::kDesignCols, py::kSingletonMethod, kDeffParams);
// The column lists must follow data directly, because convert finds the name of list k at params[1
// + k]; for the ratio, numerator_cols is list 0 and denominator_cols is list 1.
constexpr auto kValueParams = py::params(py::kData, py::required_column("value_cols"), kTail);
constexpr auto kRatioParams =
    py::params(py::kData, py::required_column("numerator_cols"), py::required_column("denominator_cols"), kTail);

constexpr py::FunctionSpec kMeanSpec{
    "taylor_mean_multi", kValueParams,
    "Batched whole-sample mean over many variables sharing one design; returns one row per variable, in input "
    "order."};
constexpr py::FunctionSpec kTotalSpec{"taylor_total_multi", kValueParams,
                                      "Batched whole-sample total over many variables sharing one design build."};
constexpr py::FunctionSpec kRatioSpec{
    "taylor_ratio_multi", kRatioParams,
    "Batched whole-sample ratio over paired numerator and denominator columns sharing one design build; the two "
    "lists must have the same length."};

// The converted arguments. The frame borrows Polars' buffers: it is destroyed where the call
// holds the interpreter lock.
struct Call {
  frame::Frame frame;
  std::vector<std::vector<std::string>> lists;  // value columns, or numerators and denominators
  DesignArgs design;
  std::optional<std::string> deff_ref;
  std::optional<double> deff_pop_total;
};

// Binds the frame, n_lists text lists, the design and the optional deff reference into c. It
// returns false when a conversion fails, and the caller returns nullptr.
bool convert(const py::FunctionSpec& spec, const std::vector<PyObject*>& a, std::size_t n_lists, Call& c) {
  py::ArgConverter conv(spec, a);
  conv.bind("data", py::to_frame, c.frame);
  c.lists.resize(n_lists);
  for (std::size_t k = 0; k < n_lists; ++k) conv.bind(spec.params[1 + k].name, py::to_text_list, c.lists[k]);
  return conv.bind_design(c.design)
      .bind("deff_ref", py::to_opt_text, c.deff_ref)
      .bind("deff_pop_total", py::to_opt_float, c.deff_pop_total)
      .run();
}

// Merge, reference, then the computation with the lock released.
PyObject* entry(Estimator kind, const py::FunctionSpec& spec, std::size_t n_lists, std::vector<PyObject*>& a) {
  Call c;
  if (!convert(spec, a, n_lists, c)) return nullptr;
  c.frame.merge_chunks_if_first_chunked();
  // An invalid deff_ref or deff_pop_total is raised as a value error while the lock is still held,
  // before any computation runs.
  auto ref = taylor::parse_srs_ref(c.deff_ref, c.deff_pop_total);
  if (!ref) return py::raise_value(ref.error());
  // The lambda borrows c by reference, so c must outlive run_unlocked. Because c is a local of
  // entry, it is destroyed after the lock is taken back.
  return py::hand_back(py::run_unlocked([&] {
    switch (kind) {
      case Estimator::Mean: return compute_mean_multi(c.frame, c.lists[0], c.design, *ref);
      case Estimator::Total: return compute_total_multi(c.frame, c.lists[0], c.design, *ref);
      // Ratio leaves the switch so that the lambda returns on every path. lists[1] exists only
      // here, where n_lists is 2.
      case Estimator::Ratio: break;
    }
    return compute_ratio_multi(c.frame, c.lists[0], c.lists[1], c.design, *ref);
  }));
}

}  // namespace

// n_lists is 1 for mean and total and 2 for ratio, matching the number of required column
// parameters in each spec.
QEL_FUNCTION(taylor_mean_multi, kMeanSpec) { return entry(Estimator::Mean, kMeanSpec, 1, a); }
QEL_FUNCTION(taylor_total_multi, kTotalSpec) { return entry(Estimator::Total, kTotalSpec, 1, a); }
QEL_FUNCTION(taylor_ratio_multi, kRatioSpec) { return entry(Estimator::Ratio, kRatioSpec, 2, a); }

}  // namespace qel::estimation::taylor_api
