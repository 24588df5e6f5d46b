// Python entry of the replicate-weight proportions.

#include <optional>
#include <string>

#include "estimation/replication_api/entry_api.hpp"
#include "estimation/replication_api/prop.hpp"
#include "estimation/replication_api/replication_api.hpp"

namespace qel::estimation::replication_api {
namespace {

using taylor_api::ArgConverter;

constexpr const char* kPropParams[] = {"data",      "value_col",          "weight_col", "rep_weight_cols",
                                       "rep_coefs", "center",             "degrees_of_freedom",
                                       "by_col",    "domain_mask_col"};
constexpr py::Signature kPropSig{"replicate_prop", kPropParams, 5, kCenterRefusesNone};

}  // namespace

QEL_FASTCALL(replicate_prop, kPropSig) {
  ReplicateArgs args;
  std::string value_col;
  ArgConverter conv(kPropSig, a);
  bind_replicate(conv, args, true).bind("value_col", py::to_text, value_col);
  if (!conv.run()) return nullptr;
  const std::optional<ReplicateRequest> req = check_replicate(args);
  if (!req) return nullptr;
  std::optional<frame::Result<FrameWithCovariance>> r;
  {
    py::GilRelease unlocked;
    if (args.by_col)
      r.emplace(compute_replicate_prop_grouped(args.data, value_col, *req, *args.by_col, args.domain_mask_col));
    else
      r.emplace(compute_replicate_prop_ungrouped(args.data, value_col, *req, args.domain_mask_col));
  }
  return frame_and_covariance(std::move(*r));
}

QEL_METHOD(replicate_prop,
           "replicate_prop(data, value_col, weight_col, rep_weight_cols, rep_coefs, center=\"rep_mean\", "
           "degrees_of_freedom=None, by_col=None, domain_mask_col=None)\n--\n\n");

}  // namespace qel::estimation::replication_api
