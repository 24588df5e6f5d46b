// Method records of the linearization functions, for the module's registration table, and the
// parameters their signatures share beyond the design and calibration groups.
#pragma once

#include "python/signature.hpp"

namespace qel::estimation::taylor_api {

// `deff_ref`, `deff_pop_total`: the reference design of the design effect.
inline constexpr auto kDeffParams = py::params(py::optional("deff_ref"), py::optional("deff_pop_total"));

extern PyMethodDef taylor_mean_method;
extern PyMethodDef taylor_total_method;
extern PyMethodDef taylor_ratio_method;
extern PyMethodDef taylor_assoc_method;
extern PyMethodDef taylor_mean_multi_method;
extern PyMethodDef taylor_total_multi_method;
extern PyMethodDef taylor_ratio_multi_method;
extern PyMethodDef taylor_prop_method;
extern PyMethodDef taylor_prop_multi_method;
extern PyMethodDef taylor_quantile_method;
extern PyMethodDef taylor_median_method;
extern PyMethodDef taylor_quantile_multi_method;
extern PyMethodDef taylor_median_multi_method;
extern PyMethodDef weighted_quantile_at_method;

}  // namespace qel::estimation::taylor_api
