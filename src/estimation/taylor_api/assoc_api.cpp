// Python entry of the covariances and correlations of column pairs.

#include <optional>
#include <string>
#include <vector>

#include "estimation/taylor/srs.hpp"
#include "estimation/taylor_api/taylor_api.hpp"
#include "estimation/taylor_calls/assoc.hpp"
#include "python/args.hpp"

namespace qel::estimation::taylor_api {

using namespace taylor_calls;
namespace {

constexpr auto kAssocParams =
    py::params(py::kData, py::required_column("y_cols"), py::required_column("x_cols"), py::required("kind"),
               py::kWeightCol, py::kDesignCols, py::kByCol, py::kSingletonMethod, kDeffParams);
constexpr py::FunctionSpec kAssocSpec{
    "taylor_assoc", kAssocParams,
    "Covariance or correlation of one or more column pairs sharing one design. Pairs are always given as two "
    "lists, so this one function covers the batched and the grouped cases; with by_col the result has one row "
    "per (group, pair). y and x are named positionally and carry no direction, since both statistics are "
    "symmetric."};

// The frame borrows Polars' buffers: it is destroyed where the call holds the interpreter lock.
struct AssocCall {
  frame::Frame frame;
  std::vector<std::string> y_cols, x_cols;
  std::string kind;
  DesignArgs design;
  std::optional<std::string> by_col;
  std::optional<std::string> deff_ref;
  std::optional<double> deff_pop_total;
};

// Merge, reference (ValueError with the lock held), then everything else without the lock,
// the kind and the pair lists included.
PyObject* run(AssocCall& c) {
  c.frame.merge_chunks_if_first_chunked();
  auto ref = taylor::parse_srs_ref(c.deff_ref, c.deff_pop_total);
  if (!ref) return py::raise_value(ref.error());
  return py::hand_back(py::run_unlocked(
      [&] { return taylor_assoc_compute(c.frame, c.y_cols, c.x_cols, c.kind, c.design, c.by_col, *ref); }));
}

}  // namespace

QEL_FUNCTION(taylor_assoc, kAssocSpec) {
  AssocCall c;
  py::ArgConverter conv(kAssocSpec, a);
  conv.bind("data", py::to_frame, c.frame)
      .bind("y_cols", py::to_text_list, c.y_cols)
      .bind("x_cols", py::to_text_list, c.x_cols)
      .bind("kind", py::to_text, c.kind)
      .bind_design(c.design)
      .bind("by_col", py::to_opt_text, c.by_col)
      .bind("deff_ref", py::to_opt_text, c.deff_ref)
      .bind("deff_pop_total", py::to_opt_float, c.deff_pop_total);
  if (!conv.run()) return nullptr;
  return run(c);
}

}  // namespace qel::estimation::taylor_api
