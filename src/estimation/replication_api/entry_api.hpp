// The argument set and the checks every replicate-weight entry shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "estimation/replication_calls/request.hpp"
#include "python/args.hpp"

namespace qel::estimation::replication_api {

// Converted arguments. The frame borrows Polars' buffers: it is destroyed where the call holds
// the interpreter lock.
struct ReplicateArgs {
  frame::Frame data;
  std::string weight_col;
  std::vector<std::string> rep_weight_cols;
  std::vector<double> rep_coefs;
  std::string center;  // "rep_mean" when absent; an explicit None is refused
  std::optional<std::uint32_t> degrees_of_freedom;
  std::optional<std::string> by_col;
  std::optional<std::string> domain_mask_col;  // not bound by the quantile functions
};

// `rep_weight_cols`, `rep_coefs`; then `center` (an explicit None refused), `degrees_of_freedom`
// and `by_col`, which every replicate signature takes in this order.
inline constexpr auto kRepWeightParams = py::params(py::required_column("rep_weight_cols"), py::required("rep_coefs"));
inline constexpr auto kRepTailParams =
    py::params(py::optional("center", "\"rep_mean\""), py::optional("degrees_of_freedom"), py::kByCol);
inline constexpr py::Param kDomainMaskCol = py::optional_column("domain_mask_col");

// Binds data, weight_col, rep_weight_cols, rep_coefs, center, degrees_of_freedom, by_col and,
// with `with_mask`, domain_mask_col. The caller binds its own arguments too, then runs.
py::ArgConverter& bind_replicate(py::ArgConverter& conv, ReplicateArgs& a, bool with_mask);

// The centre, then the coefficient count, then the degrees of freedom. On failure a ValueError
// is set and nothing returned. Looks no column up.
std::optional<replication_calls::ReplicateRequest> check_replicate(const ReplicateArgs& a);

}  // namespace qel::estimation::replication_api
