// Design-based rank tests: weighted mid-ranks turned into scores, regressed on the group
// indicators by weighted least squares; a t-test on the slope for two groups, a Wald F-test on
// the k - 1 group effects for k groups.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "categorical/midranks.hpp"
#include "categorical/ttest.hpp"
#include "categorical/two_sample.hpp"
#include "estimation/design_columns.hpp"
#include "frame/error.hpp"

namespace qel::categorical {

class RankScoreMethod {
 public:
  enum Kind : std::uint8_t { Wilcoxon, VanderWaerden, Median, KruskalWallis };
  constexpr RankScoreMethod(Kind k) : kind_(k) {}  // NOLINT: a method is one of its kinds
  constexpr Kind kind() const { return kind_; }
  constexpr bool operator==(const RankScoreMethod&) const = default;

  // After full Unicode lower-casing, exactly: "wilcoxon"; "vanderwaerden" or "vander_waerden";
  // "median"; "kruskalwallis" or "kruskal_wallis". Anything else: none.
  static std::optional<RankScoreMethod> from_str(std::string_view text);

 private:
  Kind kind_;
};

// The reported method: "vanderWaerden", "median", else "KruskalWallis" (Wilcoxon scores included).
std::string_view method_label(const std::optional<RankScoreMethod>& method);

// Scores of the mid-ranks r with N the total weight: r / N (Wilcoxon, Kruskal-Wallis, none);
// median: 1 when r > N/2, else 0; van der Waerden: the standard normal quantile of r / N clamped to
// [1e-10, 0.9999999999], by Acklam's rational approximation (relative error below 1.2e-9).
std::vector<double> apply_score(std::span<const double> midranks, double total_weight,
                                const std::optional<RankScoreMethod>& method);

// Work for a rank test done ahead of it, while its data are prepared: the rows of data.y and
// data.w sorted (see midranks_into), the design of the design columns (no calibration) built.
// Each part that is missing is done by the test.
struct RankAhead {
  std::optional<SortedRows> sorted;
  std::optional<frame::Result<estimation::taylor::TaylorDesign>> design;
};

// Two groups: delta = b1 of the scores on [1, code], its design standard error over the whole
// design (no calibration), t = delta / se, df = max(d - 1, 1); means b0, b0 + b1; ses per
// coefficient. `ahead`: work done ahead of the test (see RankAhead), used up; none: all of it here.
frame::Result<TTestTwoResult> ranktest_two_sample(const TwoSampleData& data, const estimation::DesignColumns& design,
                                                  const std::optional<RankScoreMethod>& method,
                                                  RankAhead* ahead = nullptr);

struct RankTestKResult {
  std::uint32_t ndf = 0;
  double ddf = 0.0, chisq = 0.0, f_stat = 0.0, p_value = 0.0;
  std::uint32_t n = 0;
};

// k groups (k = the number of labels): chisq = b' Vsub^-1 b over the k - 1 group effects, V the
// design covariance of the influence totals over the whole design; NaN when Vsub is singular;
// ddf = max(d - ndf, 1); p = upper tail of F(ndf, ddf). Fewer than 2 labels:
// "Rank test requires at least 2 groups with positive weight, found {}".
frame::Result<RankTestKResult> ranktest_k_sample(const TwoSampleData& data, const estimation::DesignColumns& design,
                                                 const std::optional<RankScoreMethod>& method,
                                                 RankAhead* ahead = nullptr);

// The two tests on the data of a subset of the frame's rows (data.subset), with the design built
// once: their results bit for bit, or none where those cannot be had from the subset's rows
// alone (a score or weight that is not finite; a row outside the subset whose zero score would
// not be an exact zero).
std::optional<frame::Result<TTestTwoResult>> ranktest_two_sample_rows(const TwoSampleData& data,
                                                                      const SubsetDesign& design,
                                                                      const std::optional<RankScoreMethod>& method);
std::optional<frame::Result<RankTestKResult>> ranktest_k_sample_rows(const TwoSampleData& data,
                                                                     const SubsetDesign& design,
                                                                     const std::optional<RankScoreMethod>& method);

}  // namespace qel::categorical
