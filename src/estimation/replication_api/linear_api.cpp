// Python entries of the replicate-weight mean, total and ratio.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "estimation/replication_api/entry_api.hpp"
#include "estimation/replication_api/replication_api.hpp"
#include "estimation/replication_calls/linear.hpp"

namespace qel::estimation::replication_api {

using namespace replication_calls;
namespace {

// Shared by replicate_mean and replicate_total, which differ only in the compute functions
// value_entry is given.
constexpr auto kValueParams = py::params(py::kData, py::required_column("value_col"), py::kWeightCol,
                                         kRepWeightParams, kRepTailParams, kDomainMaskCol);
// Same as kValueParams, with value_col replaced by numerator_col and then denominator_col.
constexpr auto kRatioParams =
    py::params(py::kData, py::required_column("numerator_col"), py::required_column("denominator_col"),
               py::kWeightCol, kRepWeightParams, kRepTailParams, kDomainMaskCol);
constexpr py::FunctionSpec kMeanSpec{"replicate_mean", kValueParams};
constexpr py::FunctionSpec kTotalSpec{"replicate_total", kValueParams};
constexpr py::FunctionSpec kRatioSpec{"replicate_ratio", kRatioParams};

// The steps after conversion: checks with the lock held, then the whole computation, result
// frame included, without it. `ungrouped(request)` and `grouped(request)` run the computation.
template <class Ungrouped, class Grouped>
PyObject* run(const ReplicateArgs& args, Ungrouped&& ungrouped, Grouped&& grouped) {
  // The checks run before the lock is released because a failure raises a Python ValueError; a
  // null return tells the caller that an error is set.
  const std::optional<ReplicateRequest> req = check_replicate(args);
  if (!req) return nullptr;
  // The grouped lambda is called only when by_col is set, so it may dereference it. The ungrouped
  // result goes back with the FrameAndNone shape and the grouped one with hand_back's default.
  if (args.by_col) return py::hand_back(py::run_unlocked([&] { return grouped(*req); }));
  return py::hand_back(py::run_unlocked([&] { return ungrouped(*req); }), py::Shape::FrameAndNone);
}

// The mean and the total: one value column, the shared replicate arguments.
template <auto Ungrouped, auto Grouped>
PyObject* value_entry(const py::FunctionSpec& spec, const std::vector<PyObject*>& a) {
  // The compute functions are template arguments, so mean and total share this body with each call
  // fixed at compile time. The spec is passed in so that errors name the right function.
  ReplicateArgs args;
  std::string value_col;
  py::ArgConverter conv(spec, a);
  conv.bind("value_col", py::to_text, value_col);
  bind_replicate(conv, args, true);
  if (!conv.run()) return nullptr;
  return run(
      args, [&](const ReplicateRequest& req) { return Ungrouped(args.data, value_col, req, args.domain_mask_col); },
      [&](const ReplicateRequest& req) {
        // run calls this lambda only when by_col holds a value, which the dereference relies on.
        return Grouped(args.data, value_col, req, *args.by_col, args.domain_mask_col);
      });
}

}  // namespace

QEL_FUNCTION(replicate_mean, kMeanSpec) {
  return value_entry<compute_replicate_mean_ungrouped, compute_replicate_mean_grouped>(kMeanSpec, a);
}

QEL_FUNCTION(replicate_total, kTotalSpec) {
  return value_entry<compute_replicate_total_ungrouped, compute_replicate_total_grouped>(kTotalSpec, a);
}

QEL_FUNCTION(replicate_ratio, kRatioSpec) {
  ReplicateArgs args;
  std::string numerator_col, denominator_col;
  py::ArgConverter conv(kRatioSpec, a);
  conv.bind("numerator_col", py::to_text, numerator_col).bind("denominator_col", py::to_text, denominator_col);
  bind_replicate(conv, args, true);
  if (!conv.run()) return nullptr;
  // Ratio takes two columns, so it calls run directly instead of going through value_entry.
  return run(
      args,
      [&](const ReplicateRequest& req) {
        return compute_replicate_ratio_ungrouped(args.data, numerator_col, denominator_col, req,
                                                 args.domain_mask_col);
      },
      [&](const ReplicateRequest& req) {
        return compute_replicate_ratio_grouped(args.data, numerator_col, denominator_col, req, *args.by_col,
                                               args.domain_mask_col);
      });
}

}  // namespace qel::estimation::replication_api
