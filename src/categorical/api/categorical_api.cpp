// Python entries of the tests and the tabulation. They compute with the interpreter lock held
// and raise every failure of the computation as RuntimeError.

#include <optional>
#include <string>

#include "categorical/api/categorical_api.hpp"
#include "categorical/calls/tabulate.hpp"
#include "categorical/calls/tests.hpp"
#include "python/args.hpp"

namespace qel::categorical::api {

using namespace calls;
namespace {

using py::Ref;

// The design-column parameters, defined once and nested into each of the three parameter lists
// below.
constexpr auto kTestDesignParams = py::params(py::kDesignCols);

// Parameters of the t-test: group_col is optional, and without it the computation runs a
// one-sample test; null_value defaults to "0.0".
constexpr auto kTTestParams =
    py::params(py::kData, py::required_column("y_col"), py::kWeightCol, py::optional_column("group_col"),
               kTestDesignParams, py::kSingletonMethod, py::optional("null_value", "0.0"),
               py::optional_column("domain_col"), py::optional("domain_val"), py::kByCol, py::kCalibParams);
// Parameters of the rank test: group_col is required here, and there is neither a null value nor
// calibration.
constexpr auto kRankParams =
    py::params(py::kData, py::required_column("y_col"), py::required_column("group_col"), py::kWeightCol,
               kTestDesignParams, py::optional("score_method"), py::kSingletonMethod,
               py::optional_column("domain_col"), py::optional("domain_val"), py::kByCol);
// Parameters of the tabulation: there is no by column and no domain value; compute_totals defaults
// to "False".
constexpr auto kTabulateParams =
    py::params(py::kData, py::required_column("rowvar_col"), py::kWeightCol, py::optional_column("colvar_col"),
               kTestDesignParams, py::kSingletonMethod, py::optional("compute_totals", "False"), py::kCalibParams,
               py::optional_column("domain_col"));

// Each spec pairs the function name seen from Python with its parameter list; the converter of
// that function checks its arguments against it.
constexpr py::FunctionSpec kTTestSpec{"ttest_rs", kTTestParams};
constexpr py::FunctionSpec kRankSpec{"ranktest_rs", kRankParams};
constexpr py::FunctionSpec kTabulateSpec{"tabulate_rs", kTabulateParams};

// Binds the five design column names and the singleton method as optional text into d. It returns
// the converter so the caller can go on chaining binds; the fields are filled only when the
// caller's run() succeeds.
py::ArgConverter& bind_design(py::ArgConverter& conv, estimation::DesignColumnNames& d) {
  return conv.bind("strata_col", py::to_opt_text, d.strata_col)
      .bind("psu_col", py::to_opt_text, d.psu_col)
      .bind("ssu_col", py::to_opt_text, d.ssu_col)
      .bind("fpc_col", py::to_opt_text, d.fpc_col)
      .bind("fpc_ssu_col", py::to_opt_text, d.fpc_ssu_col)
      .bind("singleton_method", py::to_opt_text, d.singleton_method);
}

// A frame column named like the by-level mask makes a by-level call fail: it is taken over too.
bool load_mask_name(frame::Frame& data, const std::optional<std::string>& by_col) {
  // Without a by column no mask is used, so nothing is loaded and the call goes on.
  if (!by_col) return true;
  if (frame::Status s = data.load(kByDomainColumn); !s) {
    // The failure is raised here, and false tells the caller to return null with that exception
    // set.
    py::raise_runtime(s.error());
    return false;
  }
  return true;
}

}  // namespace

// Converts the arguments, loads the mask column when a by column is given, then computes and
// returns the result frame. It returns null whenever conversion or the mask load has already set a
// Python error.
QEL_FUNCTION(ttest_rs, kTTestSpec) {
  // The frame borrows Polars' buffers: it is destroyed here, where the lock is held.
  frame::Frame data;
  TTestArgs args;
  // Kept optional so that an absent argument falls back to 0.0 after run().
  std::optional<double> null_value;
  py::ArgConverter conv(kTTestSpec, a);
  // The design fields share the converter, so the single run() below converts them together with
  // the rest.
  bind_design(conv, args.design);
  const bool ok = conv.bind("data", py::to_frame, data)
                      .bind("y_col", py::to_text, args.y_col)
                      .bind("weight_col", py::to_text, args.weight_col)
                      .bind("group_col", py::to_opt_text, args.group_col)
                      .bind("null_value", py::to_opt_float, null_value)
                      .bind("domain_col", py::to_opt_text, args.domain_col)
                      .bind("domain_val", py::to_opt_text, args.domain_val)
                      .bind("by_col", py::to_opt_text, args.by_col)
                      .bind_calib(args.calib)
                      .run();
  // The mask is loaded only after run(), because by_col is known only then.
  if (!ok || !load_mask_name(data, args.by_col)) return nullptr;
  args.null_value = null_value.value_or(0.0);
  return py::hand_back(compute_qelttest(data, args));
}

// Follows the same flow as ttest_rs, but without a null value or calibration.
QEL_FUNCTION(ranktest_rs, kRankSpec) {
  frame::Frame data;
  RankTestArgs args;
  py::ArgConverter conv(kRankSpec, a);
  bind_design(conv, args.design);
  const bool ok = conv.bind("data", py::to_frame, data)
                      .bind("y_col", py::to_text, args.y_col)
                      .bind("group_col", py::to_text, args.group_col)
                      .bind("weight_col", py::to_text, args.weight_col)
                      .bind("score_method", py::to_opt_text, args.score_method)
                      .bind("domain_col", py::to_opt_text, args.domain_col)
                      .bind("domain_val", py::to_opt_text, args.domain_val)
                      .bind("by_col", py::to_opt_text, args.by_col)
                      .run();
  if (!ok || !load_mask_name(data, args.by_col)) return nullptr;
  return py::hand_back(compute_qelranktest(data, args));
}

// Returns a Python 2-tuple of Polars frames: the level table first, then the test frame.
QEL_FUNCTION(tabulate_rs, kTabulateSpec) {
  frame::Frame data;
  TabulateArgs args;
  std::optional<bool> totals;
  py::ArgConverter conv(kTabulateSpec, a);
  bind_design(conv, args.design);
  const bool ok = conv.bind("data", py::to_frame, data)
                      .bind("rowvar_col", py::to_text, args.rowvar_col)
                      .bind("weight_col", py::to_text, args.weight_col)
                      .bind("colvar_col", py::to_opt_text, args.colvar_col)
                      .bind("compute_totals", py::to_opt_flag, totals)
                      .bind("domain_col", py::to_opt_text, args.domain_col)
                      .bind_calib(args.calib)
                      .run();
  // The tabulation has no by column, so there is no mask to load.
  if (!ok) return nullptr;
  args.compute_totals = totals.value_or(false);
  auto r = compute_tabulate(data, args);
  if (!r) return py::raise_runtime(r.error());
  // steal takes ownership of the new reference, so the table is released on every later return.
  // When the conversion fails, null is returned before the tests frame is converted.
  Ref table = Ref::steal(py::frame_to_polars(std::move(r->first)));
  if (!table) return nullptr;
  Ref tests = Ref::steal(py::frame_to_polars(std::move(r->second)));
  if (!tests) return nullptr;
  // PyTuple_Pack adds its own reference to each item, and the Refs drop theirs on return, so the
  // tuple ends up holding the only references.
  return PyTuple_Pack(2, table.get(), tests.get());
}

}  // namespace qel::categorical::api
