// Python entries of the tests and the tabulation. They compute with the interpreter lock held
// and raise every failure of the computation as RuntimeError.

#include <optional>
#include <string>

#include "categorical/api/categorical_api.hpp"
#include "categorical/api/tabulate.hpp"
#include "categorical/api/tests.hpp"
#include "estimation/taylor_api/args_api.hpp"

namespace qel::categorical::api {
namespace {

using estimation::taylor_api::ArgConverter;
using py::Ref;

constexpr const char* kTTestParams[] = {
    "data",         "y_col",          "weight_col",   "group_col",      "strata_col",       "psu_col",
    "ssu_col",      "fpc_col",        "fpc_ssu_col",  "singleton_method", "null_value",     "domain_col",
    "domain_val",   "by_col",         "calib_kind",   "calib_cells",    "calib_aux",        "calib_prev_wgt",
    "calib_pins_total", "calib_new_wgt"};
constexpr const char* kRankParams[] = {"data",        "y_col",      "group_col",    "weight_col",
                                       "strata_col",  "psu_col",    "ssu_col",      "fpc_col",
                                       "fpc_ssu_col", "score_method", "singleton_method", "domain_col",
                                       "domain_val",  "by_col"};
constexpr const char* kTabulateParams[] = {
    "data",           "rowvar_col",     "weight_col",      "colvar_col",     "strata_col",
    "psu_col",        "ssu_col",        "fpc_col",         "fpc_ssu_col",    "singleton_method",
    "compute_totals", "calib_kind",     "calib_cells",     "calib_aux",      "calib_prev_wgt",
    "calib_pins_total", "calib_new_wgt", "domain_col"};
constexpr const char* kTTestNotNone[] = {"null_value"};
constexpr const char* kTabulateNotNone[] = {"compute_totals"};

constexpr py::Signature kTTestSig{"ttest_rs", kTTestParams, 3, kTTestNotNone};
constexpr py::Signature kRankSig{"ranktest_rs", kRankParams, 4};
constexpr py::Signature kTabulateSig{"tabulate_rs", kTabulateParams, 3, kTabulateNotNone};

ArgConverter& bind_design(ArgConverter& conv, DesignColumnNames& d) {
  return conv.bind("strata_col", py::to_opt_text, d.strata_col)
      .bind("psu_col", py::to_opt_text, d.psu_col)
      .bind("ssu_col", py::to_opt_text, d.ssu_col)
      .bind("fpc_col", py::to_opt_text, d.fpc_col)
      .bind("fpc_ssu_col", py::to_opt_text, d.fpc_ssu_col)
      .bind("singleton_method", py::to_opt_text, d.singleton_method);
}

}  // namespace

QEL_FASTCALL(ttest_rs, kTTestSig) {
  // The frame borrows Polars' buffers: it is destroyed here, where the lock is held.
  frame::Frame data;
  TTestArgs args;
  std::optional<double> null_value;
  ArgConverter conv(kTTestSig, a);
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
  if (!ok) return nullptr;
  args.null_value = null_value.value_or(0.0);
  auto r = compute_qelttest(data, args);
  if (!r) return py::raise_runtime(r.error());
  return py::frame_to_polars(std::move(*r));
}

QEL_FASTCALL(ranktest_rs, kRankSig) {
  frame::Frame data;
  RankTestArgs args;
  ArgConverter conv(kRankSig, a);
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
  if (!ok) return nullptr;
  auto r = compute_qelranktest(data, args);
  if (!r) return py::raise_runtime(r.error());
  return py::frame_to_polars(std::move(*r));
}

QEL_FASTCALL(tabulate_rs, kTabulateSig) {
  frame::Frame data;
  TabulateArgs args;
  std::optional<bool> totals;
  ArgConverter conv(kTabulateSig, a);
  bind_design(conv, args.design);
  const bool ok = conv.bind("data", py::to_frame, data)
                      .bind("rowvar_col", py::to_text, args.rowvar_col)
                      .bind("weight_col", py::to_text, args.weight_col)
                      .bind("colvar_col", py::to_opt_text, args.colvar_col)
                      .bind("compute_totals", py::to_opt_flag, totals)
                      .bind("domain_col", py::to_opt_text, args.domain_col)
                      .bind_calib(args.calib)
                      .run();
  if (!ok) return nullptr;
  args.compute_totals = totals.value_or(false);
  auto r = compute_tabulate(data, args);
  if (!r) return py::raise_runtime(r.error());
  Ref table = Ref::steal(py::frame_to_polars(std::move(r->first)));
  if (!table) return nullptr;
  Ref tests = Ref::steal(py::frame_to_polars(std::move(r->second)));
  if (!tests) return nullptr;
  return PyTuple_Pack(2, table.get(), tests.get());
}

QEL_METHOD(ttest_rs,
           "ttest_rs(data, y_col, weight_col, group_col=None, strata_col=None, psu_col=None, ssu_col=None, "
           "fpc_col=None, fpc_ssu_col=None, singleton_method=None, null_value=0.0, domain_col=None, "
           "domain_val=None, by_col=None, calib_kind=None, calib_cells=None, calib_aux=None, "
           "calib_prev_wgt=None, calib_pins_total=None, calib_new_wgt=None)\n--\n\n");
QEL_METHOD(ranktest_rs,
           "ranktest_rs(data, y_col, group_col, weight_col, strata_col=None, psu_col=None, ssu_col=None, "
           "fpc_col=None, fpc_ssu_col=None, score_method=None, singleton_method=None, domain_col=None, "
           "domain_val=None, by_col=None)\n--\n\n");
QEL_METHOD(tabulate_rs,
           "tabulate_rs(data, rowvar_col, weight_col, colvar_col=None, strata_col=None, psu_col=None, "
           "ssu_col=None, fpc_col=None, fpc_ssu_col=None, singleton_method=None, compute_totals=False, "
           "calib_kind=None, calib_cells=None, calib_aux=None, calib_prev_wgt=None, calib_pins_total=None, "
           "calib_new_wgt=None, domain_col=None)\n--\n\n");

}  // namespace qel::categorical::api
