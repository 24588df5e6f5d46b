// Python entry of the nonresponse adjustment.

#include "estimation/taylor_api/args_api.hpp"
#include "weighting/api/arrays_api.hpp"
#include "weighting/api/weighting_api.hpp"
#include "weighting/nonresponse.hpp"

namespace qel::weighting::api {
namespace {

constexpr const char* kParams[] = {"wgts", "adj_class", "resp_status", "unknown_to_inelig"};
constexpr const char* kNoneRefused[] = {"unknown_to_inelig"};
constexpr py::Signature kSig{"adjust_nr", kParams, 3, kNoneRefused};

}  // namespace

QEL_FASTCALL(adjust_nr, kSig) {
  BorrowedMatrix wgts;
  std::vector<std::int64_t> classes, status;
  bool unknown_to_inelig = true;
  if (!estimation::taylor_api::ArgConverter(kSig, a)
           .bind("wgts", to_matrix, wgts)
           .bind("adj_class", to_i64_values, classes)
           .bind("resp_status", to_i64_values, status)
           .bind("unknown_to_inelig", to_flag, unknown_to_inelig)
           .run())
    return nullptr;
  return hand_back(adjust_nr_impl(wgts.view, classes, status, unknown_to_inelig));
}

QEL_METHOD(adjust_nr, "adjust_nr(wgts, adj_class, resp_status, unknown_to_inelig=True)\n--\n\n");

}  // namespace qel::weighting::api
