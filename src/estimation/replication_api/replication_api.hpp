// Method records of the replicate-weight functions, for the module's registration table.
#pragma once

#include "python/binding.hpp"

namespace qel::estimation::replication_api {

extern PyMethodDef replicate_mean_method;
extern PyMethodDef replicate_total_method;
extern PyMethodDef replicate_ratio_method;
extern PyMethodDef replicate_assoc_method;
extern PyMethodDef replicate_prop_method;
extern PyMethodDef replicate_median_method;
extern PyMethodDef replicate_quantile_method;

}  // namespace qel::estimation::replication_api
