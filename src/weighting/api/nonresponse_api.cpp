// Python entry of the nonresponse adjustment.

#include "python/args.hpp"
#include "weighting/api/arrays_api.hpp"
#include "weighting/api/weighting_api.hpp"
#include "weighting/nonresponse.hpp"

namespace qel::weighting::api {
namespace {

// `unknown_to_inelig` defaults to the text "True", matching the initial value given below.
constexpr auto kParams = py::params(py::required("wgts"), py::required("adj_class"), py::required("resp_status"),
                                    py::optional("unknown_to_inelig", "True"));
constexpr py::FunctionSpec kSpec{"adjust_nr", kParams};

}  // namespace

QEL_FUNCTION(adjust_nr, kSpec) {
  BorrowedMatrix wgts;
  py::ArrayValues<std::int64_t> classes, status;
  // Holds the default when the caller omits the argument, since the converter only writes a value
  // it was given.
  bool unknown_to_inelig = true;
  if (!py::ArgConverter(kSpec, a)
           .bind("wgts", to_matrix, wgts)
           .bind("adj_class", py::to_array_values<std::int64_t>, classes)
           .bind("resp_status", py::to_array_values<std::int64_t>, status)
           .bind("unknown_to_inelig", to_flag, unknown_to_inelig)
           .run())
    return nullptr;
  // The class and status arrays are passed as spans over the converted values, which live until
  // this call returns.
  return hand_back(adjust_nr_impl(wgts.view, classes.values, status.values, unknown_to_inelig));
}

}  // namespace qel::weighting::api
