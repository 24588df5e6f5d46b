// What every replicate-weight computation receives once the entry has checked its arguments,
// and what the grouped ones return.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "estimation/estimate_frame.hpp"
#include "estimation/replication/replication.hpp"
#include "frame/frame.hpp"

namespace qel::estimation::replication_api {

struct ReplicateRequest {
  std::string weight_col;
  std::vector<std::string> rep_weight_cols;
  std::vector<double> rep_coefs;  // as many as rep_weight_cols (checked by the entry)
  replication::VarianceCenter center = replication::VarianceCenter::RepMean;
  std::uint32_t df = 0;           // echoed in every row
};

using estimation::FrameWithCovariance;


}  // namespace qel::estimation::replication_api
