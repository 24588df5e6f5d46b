// Method records of the replicate-weight builders and brr_hadamard_size, for the module's
// registration table.
#pragma once

#include "python/binding.hpp"

namespace qel::weighting::api {

extern PyMethodDef brr_hadamard_size_method;
extern PyMethodDef create_brr_wgts_method;
extern PyMethodDef create_jk_wgts_method;
extern PyMethodDef create_bootstrap_wgts_method;
extern PyMethodDef create_poisson_bootstrap_wgts_method;
extern PyMethodDef create_sdr_wgts_method;

}  // namespace qel::weighting::api
