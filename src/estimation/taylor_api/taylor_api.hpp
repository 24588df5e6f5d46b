// Method records of the linearization functions, for the module's registration table.
#pragma once

#include "python/binding.hpp"

namespace qel::estimation::taylor_api {

extern PyMethodDef taylor_mean_method;
extern PyMethodDef taylor_total_method;
extern PyMethodDef taylor_ratio_method;

}  // namespace qel::estimation::taylor_api
