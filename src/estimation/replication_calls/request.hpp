// What every replicate-weight computation receives once the entry has checked its arguments,
// and what the grouped ones return.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "estimation/estimate_frame.hpp"
#include "estimation/replication/replication.hpp"
#include "frame/frame.hpp"

namespace qel::estimation::replication_calls {

struct ReplicateRequest {
  std::string weight_col;
  std::vector<std::string> rep_weight_cols;
  std::vector<double> rep_coefs;  // as many as rep_weight_cols (checked by the entry)
  replication::VarianceCenter center = replication::VarianceCenter::RepMean;
  std::uint32_t df = 0;           // echoed in every row
};

using estimation::EstimateFrameBuilder;
using estimation::EstimateShape;
using estimation::FrameWithCovariance;
using estimation::RowLabels;

// The result frame of a replicate-weight estimate: [group] y ... est se var df n, the plain
// square root for se.
inline EstimateShape replicate_shape(const std::string* group) {
  EstimateShape shape;
  if (group) shape.group = *group;
  shape.se = estimation::SeRule::Replicate;
  return shape;
}

}  // namespace qel::estimation::replication_calls
