// Woodruff variances of weighted quantiles: the design variance of the estimated distribution
// function at the quantile.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "estimation/taylor/design.hpp"
#include "estimation/taylor/quantile_rule.hpp"
#include "frame/column.hpp"

namespace qel::estimation::taylor {

// The quantile q, the design variance V of the estimated distribution function at q and
// se = sqrt(max(V, 0)) (a NaN V giving 0); all three NaN when the quantile is undefined.
struct WoodruffTriple {
  double q;
  double var;
  double se;
};

// One triple per probability, in the given order. The usable pairs are the rows with y and w
// present and the mask (missing = false) true; they are stably sorted by value (NaN last) once.
std::vector<WoodruffTriple> quantiles_woodruff(const frame::Float64View& y, const frame::Float64View& w,
                                               const frame::BoolView* mask, const TaylorDesign& design,
                                               std::span<const double> probs, QelQuantileMethod method);

// The part of quantiles_woodruff that does not need the design: the usable pairs stably sorted by
// value, their total weight W and running sums, and the rows as the scores read them, so that a
// caller can build it while the design is built. It borrows the columns' buffers where they are
// read in place: the columns must outlive it.
class QuantileSample {
 public:
  QuantileSample(const frame::Float64View& y, const frame::Float64View& w, const frame::BoolView* mask);
  QuantileSample(QuantileSample&&) noexcept;
  QuantileSample& operator=(QuantileSample&&) noexcept;
  ~QuantileSample();

 private:
  struct Data;
  std::unique_ptr<Data> data_;
  friend std::vector<WoodruffTriple> quantiles_woodruff(QuantileSample sample, const TaylorDesign& design,
                                                        std::span<const double> probs, QelQuantileMethod method);
};

// quantiles_woodruff(y, w, mask, design, probs, method) on QuantileSample(y, w, mask), bit for bit.
// The sample is used up: its sorted pairs are released while the variances are formed.
std::vector<WoodruffTriple> quantiles_woodruff(QuantileSample sample, const TaylorDesign& design,
                                               std::span<const double> probs, QelQuantileMethod method);

// Scores of the estimated distribution function at q, one per row: with a_i = w_i and
// b_i = 1{y_i > q} - (1 - p) on usable rows (a_i = b_i = 0 elsewhere) and S = sum a_i b_i,
// z_i = (a_i / W) (b_i - S / W), and 0 where a_i = 0.
std::vector<double> scores_quantile_arr(const frame::Float64View& y, const frame::Float64View& w,
                                        const frame::BoolView* mask, double q, double p, double W);

}  // namespace qel::estimation::taylor
