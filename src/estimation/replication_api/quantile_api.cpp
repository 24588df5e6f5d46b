// Python entries of the replicate-weight quantiles and medians.

#include <optional>
#include <string>
#include <vector>

#include "estimation/replication_api/entry_api.hpp"
#include "estimation/replication_api/quantile.hpp"
#include "estimation/replication_api/replication_api.hpp"
#include "estimation/taylor/quantile_rule.hpp"

namespace qel::estimation::replication_api {
namespace {

constexpr const char* kQuantileParams[] = {"data",      "value_col", "weight_col",         "rep_weight_cols",
                                           "rep_coefs", "probs",     "center",             "degrees_of_freedom",
                                           "by_col",    "quantile_method"};
constexpr const char* kMedianParams[] = {"data",   "value_col",          "weight_col", "rep_weight_cols", "rep_coefs",
                                         "center", "degrees_of_freedom", "by_col",     "quantile_method"};
constexpr py::Signature kQuantileSig{"replicate_quantile", kQuantileParams, 6, kCenterRefusesNone};
constexpr py::Signature kMedianSig{"replicate_median", kMedianParams, 5, kCenterRefusesNone};

// Conversion, then the shared checks, then the rule (which never fails) with the lock held; the
// computation and its frame without it. The median is the quantile at 0.5 whose `prob` column
// is removed once the lock is held again.
PyObject* run(const py::Signature& sig, std::vector<PyObject*>& a, bool median) {
  ReplicateArgs args;
  std::string value_col;
  std::vector<double> probs{0.5};
  std::optional<std::string> method;
  taylor_api::ArgConverter conv(sig, a);
  bind_replicate(conv, args, false)
      .bind("value_col", py::to_text, value_col)
      .bind("quantile_method", py::to_opt_text, method);
  if (!median) conv.bind("probs", py::to_float_list, probs);
  if (!conv.run()) return nullptr;
  const std::optional<ReplicateRequest> req = check_replicate(args);
  if (!req) return nullptr;
  const taylor::QelQuantileMethod rule = method ? taylor::quantile_method_from_str(*method)
                                                : taylor::QelQuantileMethod::Higher;
  std::optional<frame::Result<frame::Frame>> r;
  {
    py::GilRelease unlocked;
    r.emplace(args.by_col ? compute_replicate_quantile_grouped(args.data, value_col, *req, *args.by_col, probs, rule)
                          : compute_replicate_quantile_ungrouped(args.data, value_col, *req, probs, rule));
  }
  if (median && *r) {
    if (frame::Status removed = remove_column(**r, "prob"); !removed) r.emplace(frame::fail(removed.error()));
  }
  return frame_result(std::move(*r));
}

}  // namespace

QEL_FASTCALL(replicate_quantile, kQuantileSig) { return run(kQuantileSig, a, false); }
QEL_FASTCALL(replicate_median, kMedianSig) { return run(kMedianSig, a, true); }

QEL_METHOD(replicate_quantile,
           "replicate_quantile(data, value_col, weight_col, rep_weight_cols, rep_coefs, probs, "
           "center=\"rep_mean\", degrees_of_freedom=None, by_col=None, quantile_method=None)\n--\n\n"
           "Replicate-weight quantiles for one variable: one row per probability (and per group when "
           "`by_col` is set), with the probability in a `prob` column.");
QEL_METHOD(replicate_median,
           "replicate_median(data, value_col, weight_col, rep_weight_cols, rep_coefs, center=\"rep_mean\", "
           "degrees_of_freedom=None, by_col=None, quantile_method=None)\n--\n\n");

}  // namespace qel::estimation::replication_api
