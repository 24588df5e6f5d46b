// Method records of the weight adjustments, for the module's registration table.
#pragma once

#include "python/binding.hpp"

namespace qel::weighting::api {

extern PyMethodDef rake_method;
extern PyMethodDef adjust_nr_method;
extern PyMethodDef normalize_method;
extern PyMethodDef poststratify_method;
extern PyMethodDef calibrate_method;
extern PyMethodDef calibrate_by_domain_method;
extern PyMethodDef calibrate_parallel_method;
extern PyMethodDef trim_weights_method;
extern PyMethodDef trim_weights_matrix_method;

}  // namespace qel::weighting::api
