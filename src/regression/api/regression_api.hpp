// Method records of the regression functions, for the module's registration table.
#pragma once

#include "python/binding.hpp"

namespace qel::regression::api {

extern PyMethodDef fit_glm_rs_method;
extern PyMethodDef design_vcov_rs_method;

}  // namespace qel::regression::api
