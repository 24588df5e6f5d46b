// Python entry of the replicate-weight covariances and correlations.

#include <optional>
#include <string>
#include <vector>

#include "estimation/association.hpp"
#include "estimation/replication_api/entry_api.hpp"
#include "estimation/replication_api/replication_api.hpp"
#include "estimation/replication_calls/assoc.hpp"

namespace qel::estimation::replication_api {

using namespace replication_calls;
namespace {

constexpr auto kAssocParams =
    py::params(py::kData, py::required_column("y_cols"), py::required_column("x_cols"), py::required("kind"),
               py::kWeightCol, kRepWeightParams, kRepTailParams, kDomainMaskCol);
constexpr py::FunctionSpec kAssocSpec{
    "replicate_assoc", kAssocParams,
    "Covariance or correlation of column pairs with replicate-weight variances. Every replicate re-centres on "
    "its own weighted means, while the count in the covariance's n/(n - 1) factor stays at its full-sample "
    "value. The weight-independent products of each pair are formed once, so each replicate costs six dot "
    "products."};

}  // namespace

// Conversion, the shared checks and the pair count with the lock held; the kind, the
// computation and its frame without it.
QEL_FUNCTION(replicate_assoc, kAssocSpec) {
  ReplicateArgs args;
  std::vector<std::string> y_cols, x_cols;
  std::string kind;
  py::ArgConverter conv(kAssocSpec, a);
  // bind_replicate returns the converter, so the pair columns and kind chain onto the shared
  // bindings; true binds domain_mask_col, which kAssocParams lists.
  bind_replicate(conv, args, true)
      .bind("y_cols", py::to_text_list, y_cols)
      .bind("x_cols", py::to_text_list, x_cols)
      .bind("kind", py::to_text, kind);
  // A false run means the converter has already set the Python error, so returning null raises it.
  if (!conv.run()) return nullptr;
  const std::optional<ReplicateRequest> req = check_replicate(args);
  if (!req) return nullptr;
  // Unequal lists are refused here, with the lock held, so compute_replicate_assoc sees only
  // matched pairs; 3 y columns and 2 x columns, for example, raise a ValueError naming 3 and 2.
  if (y_cols.size() != x_cols.size())
    return py::raise(PyExc_ValueError, "pair columns must be equal length, got " + std::to_string(y_cols.size()) +
                                           " and " + std::to_string(x_cols.size()));
  // The lambda reads args, the column lists, kind and req by reference. A kind name that
  // assoc_kind_from_name rejects comes back as the result's error and reaches Python through
  // hand_back.
  return py::hand_back(py::run_unlocked([&]() -> frame::Result<frame::Frame> {
    QEL_ASSIGN_OR_RETURN(const association::AssocKind k, association::assoc_kind_from_name(kind));
    return compute_replicate_assoc(args.data, y_cols, x_cols, k, *req, args.by_col, args.domain_mask_col);
  }));
}

}  // namespace qel::estimation::replication_api
