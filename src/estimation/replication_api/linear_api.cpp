// Python entries of the replicate-weight mean, total and ratio.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "estimation/replication_api/entry_api.hpp"
#include "estimation/replication_api/linear.hpp"
#include "estimation/replication_api/replication_api.hpp"

namespace qel::estimation::replication_api {
namespace {

constexpr const char* kValueParams[] = {"data",   "value_col",          "weight_col", "rep_weight_cols", "rep_coefs",
                                        "center", "degrees_of_freedom", "by_col",     "domain_mask_col"};
constexpr const char* kRatioParams[] = {"data",      "numerator_col", "denominator_col", "weight_col",
                                        "rep_weight_cols", "rep_coefs", "center",    "degrees_of_freedom",
                                        "by_col",    "domain_mask_col"};
constexpr py::Signature kMeanSig{"replicate_mean", kValueParams, 5, kCenterRefusesNone};
constexpr py::Signature kTotalSig{"replicate_total", kValueParams, 5, kCenterRefusesNone};
constexpr py::Signature kRatioSig{"replicate_ratio", kRatioParams, 6, kCenterRefusesNone};

// The steps after conversion: checks with the lock held, then the whole computation, result
// frame included, without it. `ungrouped(request)` and `grouped(request)` run the computation.
template <class Ungrouped, class Grouped>
PyObject* run(const ReplicateArgs& args, Ungrouped&& ungrouped, Grouped&& grouped) {
  const std::optional<ReplicateRequest> req = check_replicate(args);
  if (!req) return nullptr;
  if (args.by_col) {
    std::optional<frame::Result<FrameWithCovariance>> r;
    {
      py::GilRelease unlocked;
      r.emplace(grouped(*req));
    }
    return frame_and_covariance(std::move(*r));
  }
  std::optional<frame::Result<frame::Frame>> r;
  {
    py::GilRelease unlocked;
    r.emplace(ungrouped(*req));
  }
  return frame_and_none(std::move(*r));
}

// The mean and the total: one value column, the shared replicate arguments.
template <auto Ungrouped, auto Grouped>
PyObject* value_entry(const py::Signature& sig, const std::vector<PyObject*>& a) {
  ReplicateArgs args;
  std::string value_col;
  taylor_api::ArgConverter conv(sig, a);
  conv.bind("value_col", py::to_text, value_col);
  bind_replicate(conv, args, true);
  if (!conv.run()) return nullptr;
  return run(
      args, [&](const ReplicateRequest& req) { return Ungrouped(args.data, value_col, req, args.domain_mask_col); },
      [&](const ReplicateRequest& req) {
        return Grouped(args.data, value_col, req, *args.by_col, args.domain_mask_col);
      });
}

}  // namespace

QEL_FASTCALL(replicate_mean, kMeanSig) {
  return value_entry<compute_replicate_mean_ungrouped, compute_replicate_mean_grouped>(kMeanSig, a);
}

QEL_FASTCALL(replicate_total, kTotalSig) {
  return value_entry<compute_replicate_total_ungrouped, compute_replicate_total_grouped>(kTotalSig, a);
}

QEL_FASTCALL(replicate_ratio, kRatioSig) {
  ReplicateArgs args;
  std::string numerator_col, denominator_col;
  taylor_api::ArgConverter conv(kRatioSig, a);
  conv.bind("numerator_col", py::to_text, numerator_col).bind("denominator_col", py::to_text, denominator_col);
  bind_replicate(conv, args, true);
  if (!conv.run()) return nullptr;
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

QEL_METHOD(replicate_mean,
           "replicate_mean(data, value_col, weight_col, rep_weight_cols, rep_coefs, center=\"rep_mean\", "
           "degrees_of_freedom=None, by_col=None, domain_mask_col=None)\n--\n\n");
QEL_METHOD(replicate_total,
           "replicate_total(data, value_col, weight_col, rep_weight_cols, rep_coefs, center=\"rep_mean\", "
           "degrees_of_freedom=None, by_col=None, domain_mask_col=None)\n--\n\n");
QEL_METHOD(replicate_ratio,
           "replicate_ratio(data, numerator_col, denominator_col, weight_col, rep_weight_cols, rep_coefs, "
           "center=\"rep_mean\", degrees_of_freedom=None, by_col=None, domain_mask_col=None)\n--\n\n");

}  // namespace qel::estimation::replication_api
