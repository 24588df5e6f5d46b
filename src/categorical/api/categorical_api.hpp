// Method records of the tests and the tabulation, for the module's registration table.
#pragma once

#include "python/binding.hpp"

namespace qel::categorical::api {

extern PyMethodDef ttest_rs_method;
extern PyMethodDef ranktest_rs_method;
extern PyMethodDef tabulate_rs_method;

}  // namespace qel::categorical::api
