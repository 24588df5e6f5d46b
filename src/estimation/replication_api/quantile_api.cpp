// Python entries of the replicate-weight quantiles and medians.

#include <optional>
#include <string>
#include <vector>

#include "estimation/replication_api/entry_api.hpp"
#include "estimation/replication_api/replication_api.hpp"
#include "estimation/replication_calls/quantile.hpp"
#include "estimation/taylor/quantile_rule.hpp"

namespace qel::estimation::replication_api {

using namespace replication_calls;
namespace {

constexpr auto kQuantileParams =
    py::params(py::kData, py::required_column("value_col"), py::kWeightCol, kRepWeightParams, py::required("probs"),
               kRepTailParams, py::optional("quantile_method"));
constexpr auto kMedianParams = py::params(py::kData, py::required_column("value_col"), py::kWeightCol,
                                          kRepWeightParams, kRepTailParams, py::optional("quantile_method"));
constexpr py::FunctionSpec kQuantileSpec{
    "replicate_quantile", kQuantileParams,
    "Replicate-weight quantiles for one variable: one row per probability (and per group when `by_col` is set), "
    "with the probability in a `prob` column."};
constexpr py::FunctionSpec kMedianSpec{"replicate_median", kMedianParams};

// Conversion, then the shared checks, then the rule (which never fails) with the lock held; the
// computation and its frame without it. The median is the quantile at 0.5 whose `prob` column
// is removed once the lock is held again.
PyObject* run(const py::FunctionSpec& spec, std::vector<PyObject*>& a, bool median) {
  ReplicateArgs args;
  std::string value_col;
  std::vector<double> probs{0.5};
  std::optional<std::string> method;
  py::ArgConverter conv(spec, a);
  bind_replicate(conv, args, false)
      .bind("value_col", py::to_text, value_col)
      .bind("quantile_method", py::to_opt_text, method);
  if (!median) conv.bind("probs", py::to_float_list, probs);
  if (!conv.run()) return nullptr;
  const std::optional<ReplicateRequest> req = check_replicate(args);
  if (!req) return nullptr;
  const taylor::QelQuantileMethod rule = method ? taylor::quantile_method_from_str(*method)
                                                : taylor::QelQuantileMethod::Higher;
  auto r = py::run_unlocked([&] {
    return args.by_col ? compute_replicate_quantile_grouped(args.data, value_col, *req, *args.by_col, probs, rule)
                       : compute_replicate_quantile_ungrouped(args.data, value_col, *req, probs, rule);
  });
  return py::hand_back(median ? frame::without_column(std::move(r), "prob") : std::move(r));
}

}  // namespace

QEL_FUNCTION(replicate_quantile, kQuantileSpec) { return run(kQuantileSpec, a, false); }
QEL_FUNCTION(replicate_median, kMedianSpec) { return run(kMedianSpec, a, true); }

}  // namespace qel::estimation::replication_api
