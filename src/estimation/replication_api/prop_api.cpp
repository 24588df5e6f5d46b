// Python entry of the replicate-weight proportions.

#include <optional>
#include <string>

#include "estimation/replication_api/entry_api.hpp"
#include "estimation/replication_api/replication_api.hpp"
#include "estimation/replication_calls/prop.hpp"

namespace qel::estimation::replication_api {

using namespace replication_calls;
namespace {

constexpr auto kPropParams = py::params(py::kData, py::required_column("value_col"), py::kWeightCol,
                                        kRepWeightParams, kRepTailParams, kDomainMaskCol);
constexpr py::FunctionSpec kPropSpec{"replicate_prop", kPropParams};

}  // namespace

QEL_FUNCTION(replicate_prop, kPropSpec) {
  ReplicateArgs args;
  std::string value_col;
  py::ArgConverter conv(kPropSpec, a);
  // true binds domain_mask_col; value_col chains onto the returned converter.
  bind_replicate(conv, args, true).bind("value_col", py::to_text, value_col);
  if (!conv.run()) return nullptr;
  // Checked with the lock held so that a failure can set a ValueError; the null return raises it.
  const std::optional<ReplicateRequest> req = check_replicate(args);
  if (!req) return nullptr;
  // by_col picks the grouped call, and *args.by_col is evaluated only in that branch. Unlike the
  // linear entries, both branches use hand_back's default shape.
  return py::hand_back(py::run_unlocked([&] {
    return args.by_col ? compute_replicate_prop_grouped(args.data, value_col, *req, *args.by_col, args.domain_mask_col)
                       : compute_replicate_prop_ungrouped(args.data, value_col, *req, args.domain_mask_col);
  }));
}

}  // namespace qel::estimation::replication_api
