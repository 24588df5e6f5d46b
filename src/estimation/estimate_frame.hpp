// What an estimator hands back: its result frame and, for several domains or levels, the
// covariance of the row estimates.
#pragma once

#include <vector>

#include "frame/frame.hpp"

namespace qel::estimation {

// The covariance is K x K for the K rows of the frame, flattened row-major in row order.
struct FrameWithCovariance {
  frame::Frame frame;
  std::vector<double> covariance;
};

}  // namespace qel::estimation
