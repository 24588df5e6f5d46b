/*
 * Turns the Python arguments shared by every replicate-weight entry into a ReplicateArgs, then
 * into a ReplicateRequest. An entry calls bind_replicate on its converter, binds its own
 * arguments, runs the converter, and only then calls check_replicate. Both steps set a Python
 * error on failure, so both run with the interpreter lock held.
 */
#include "estimation/replication_api/entry_api.hpp"

#include <string>

namespace qel::estimation::replication_api {

using namespace replication_calls;
namespace {

// The centre word: absent means "rep_mean"; anything present, None included, must be a str.
bool to_center(PyObject* o, const char* name, std::string& out) {
  // A null pointer is how an omitted argument arrives, so it takes the default instead of going
  // through to_text.
  if (o == nullptr) {
    out = "rep_mean";
    return true;
  }
  return py::to_text(o, name, out);
}

}  // namespace

py::ArgConverter& bind_replicate(py::ArgConverter& conv, ReplicateArgs& a, bool with_mask) {
  conv.bind("data", py::to_frame, a.data)
      .bind("weight_col", py::to_text, a.weight_col)
      .bind("rep_weight_cols", py::to_text_list, a.rep_weight_cols)
      .bind("rep_coefs", py::to_float_list, a.rep_coefs)
      .bind("center", to_center, a.center)
      .bind("degrees_of_freedom", py::to_opt_u32, a.degrees_of_freedom)
      .bind("by_col", py::to_opt_text, a.by_col);
  // The quantile entries pass false, which leaves domain_mask_col unbound and empty.
  if (with_mask) conv.bind("domain_mask_col", py::to_opt_text, a.domain_mask_col);
  return conv;
}

std::optional<ReplicateRequest> check_replicate(const ReplicateArgs& a) {
  auto center = replication::parse_variance_center(a.center);
  if (!center) {
    py::raise_value(center.error());
    return std::nullopt;
  }
  if (a.rep_coefs.size() != a.rep_weight_cols.size()) {
    py::raise(PyExc_ValueError, "rep_coefs has " + std::to_string(a.rep_coefs.size()) + " entries but there are " +
                                    std::to_string(a.rep_weight_cols.size()) + " replicate weight columns");
    return std::nullopt;
  }
  ReplicateRequest req;
  req.weight_col = a.weight_col;
  req.rep_weight_cols = a.rep_weight_cols;
  req.rep_coefs = a.rep_coefs;
  req.center = *center;
  // The count passed is that of the weight columns, which the check above has already matched to
  // the coefficient count.
  req.df = replication::replicate_df(a.degrees_of_freedom, a.rep_weight_cols.size());
  return req;
}

}  // namespace qel::estimation::replication_api
