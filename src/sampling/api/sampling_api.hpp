// Method records of the sample-selection functions, for the module's registration table.
#pragma once

#include "python/binding.hpp"

namespace qel::sampling::api {

extern PyMethodDef select_srs_rs_method;
extern PyMethodDef select_pps_rs_method;

}  // namespace qel::sampling::api
