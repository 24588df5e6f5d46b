// Python entry of the design covariance of the totals of already-weighted columns.

#include <optional>
#include <string>
#include <vector>

#include "estimation/readers.hpp"
#include "python/args.hpp"
#include "regression/api/regression_api.hpp"
#include "regression/design_vcov.hpp"

namespace qel::regression::api {
namespace {

// The parameter list in call order: the frame, then the required list of value column names, then
// the three optional design column names.
constexpr auto kParams = py::params(py::kData, py::required_column("value_cols"), py::optional_column("strata_col"),
                                    py::optional_column("psu_col"), py::optional_column("fpc_col"));
constexpr py::FunctionSpec kSpec{
    "design_vcov_rs", kParams,
    "Design-based variance-covariance matrix of the totals of several\n"
    "already-weighted columns.\n"
    "\n"
    "Returns the full symmetric `p x p` matrix, row-major. The columns are\n"
    "influence functions, so the weights are already folded into them; this\n"
    "computes only the design part (PSU totals centred within stratum, the\n"
    "with-replacement factor, the stratum FPC).\n"
    "\n"
    "The GLM sandwich computes its meat with this same code. It is exposed so\n"
    "that estimators built outside the module can get design-based covariances\n"
    "from their own influence functions."};

// The converted arguments. The frame borrows Polars' buffers: it is destroyed where the call
// holds the interpreter lock.
struct Call {
  // Converted from the `data` argument. run reads its columns by name, and the design columns it
  // hands on are borrowed from it.
  frame::Frame data;
  std::vector<std::string> value_cols;
  std::optional<std::string> strata_col, psu_col, fpc_col;
};

PyObject* run(const Call& c) {
  // p, the number of value columns, is also the side of the returned matrix.
  const std::size_t p = c.value_cols.size();
  // With no value columns the result is an empty list, and the frame is not read at all.
  if (p == 0) return PyList_New(0);
  // The frame's row count: every value column is given this length below, and the design is built
  // on these rows.
  const std::size_t n = static_cast<std::size_t>(c.data.height());
  // The value columns, read in place when stored as one chunk of n values without missing ones,
  // else copied with a missing value as 0.
  std::vector<frame::Column> casts;
  std::vector<std::vector<double>> copies;
  std::vector<const double*> values;
  // Reserved for all p columns up front, so the loop's push_back calls never reallocate the
  // vectors whose elements `values` points into.
  casts.reserve(p);
  copies.reserve(p);
  for (std::size_t j = 0; j < p; ++j) {
    auto col = c.data.column(c.value_cols[j]);
    if (!col) return py::raise_value(col.error());
    // A column that cannot be cast to Float64 becomes a Python ValueError carrying the cast's
    // message.
    auto cast = frame::strict_cast(**col, frame::DType::of(frame::TypeId::Float64));
    if (!cast) return py::raise_value(cast.error());
    casts.push_back(std::move(*cast));
    auto view = casts.back().f64();
    if (!view) return py::raise_value(view.error());
    // in_place is set only when the view is one contiguous chunk, and its size is still checked
    // against n.
    const auto in_place = view->contiguous();
    if (in_place && in_place->size() == n) {
      values.push_back(in_place->data());
    } else {
      // The copy reads missing values as 0 and is padded with zeros up to n, so every pointer in
      // `values` addresses n doubles.
      copies.push_back(estimation::collect_f64_or_zero(*view));
      copies.back().resize(n, 0.0);
      values.push_back(copies.back().data());
    }
  }
  // Slots in the order strata, PSU, FPC. An argument that was left out keeps its slot nullptr.
  const frame::Column* design[3] = {nullptr, nullptr, nullptr};
  const std::optional<std::string>* names[3] = {&c.strata_col, &c.psu_col, &c.fpc_col};
  for (int d = 0; d < 3; ++d) {
    if (!*names[d]) continue;
    auto col = c.data.column(**names[d]);
    if (!col) return py::raise_value(col.error());
    design[d] = *col;
  }
  // The computation runs with the interpreter lock released. The locals it reads outlive the call,
  // and its failure is raised as a RuntimeError.
  auto r = py::run_unlocked([&] { return design_vcov(values, n, design[0], design[1], design[2]); });
  if (!r) return py::raise_runtime(r.error());
  // The p x p matrix comes back as one flat row-major list of p * p floats.
  return py::floats_to_list(*r);
}

}  // namespace

QEL_FUNCTION(design_vcov_rs, kSpec) {
  Call c;
  // Each bind converts one argument. When any conversion fails, run returns false with a Python
  // error set, and nullptr is returned.
  py::ArgConverter conv(kSpec, a);
  if (!conv.bind("data", py::to_frame, c.data)
           .bind("value_cols", py::to_text_list, c.value_cols)
           .bind("strata_col", py::to_opt_text, c.strata_col)
           .bind("psu_col", py::to_opt_text, c.psu_col)
           .bind("fpc_col", py::to_opt_text, c.fpc_col)
           .run())
    return nullptr;
  return run(c);
}

}  // namespace qel::regression::api
