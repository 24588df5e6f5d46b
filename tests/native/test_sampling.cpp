#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "sampling/pps.hpp"
#include "sampling/select.hpp"
#include "sampling/srs.hpp"

namespace qel::sampling {
namespace {

std::vector<std::int64_t> ids(std::size_t n) {
  std::vector<std::int64_t> v(n);
  std::iota(v.begin(), v.end(), std::int64_t{100});
  return v;
}

TEST(PpsMethod, ParsesCaseInsensitivelyWithoutTrimming) {
  const struct {
    const char* text;
    std::optional<PpsMethod> want;
  } cases[] = {
      {"sys", PpsMethod::Systematic},   {"SYS", PpsMethod::Systematic},
      {"Systematic", PpsMethod::Systematic}, {"wr", PpsMethod::WithReplacement},
      {"With_Replacement", PpsMethod::WithReplacement}, {"BREWER", PpsMethod::Brewer},
      {"murphy", PpsMethod::Murphy},     {"RS", PpsMethod::RaoSampford},
      {"Rao_Sampford", PpsMethod::RaoSampford}, {"sampford", PpsMethod::RaoSampford},
      {" sys", std::nullopt},            {"sys ", std::nullopt},
      {"syss", std::nullopt},            {"", std::nullopt},
      {"rao-sampford", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pps_method_from_str(c.text), c.want) << '"' << c.text << '"';
}

TEST(ExtractCertainty, PassesWithShrinkingSizeAndTotal) {
  const std::vector<double> sizes = {0.6, 0.2, 0.2};
  const CertaintySplit s = extract_certainty(sizes, 2, 1.0);
  EXPECT_EQ(s.units, (std::vector<std::size_t>{0}));
  EXPECT_EQ(s.n_rem, 1u);

  // A unit whose n p meets the threshold, exactly or 1e-13 below it, is certain; 1e-11 below
  // it is not.
  for (double below : {0.0, 1e-13, 1e-11}) {
    const double t = 0.5;
    const double rest = (1.0 - (t - below)) / 2.0;
    const std::vector<double> x = {t - below, rest, rest};  // n = 1
    const CertaintySplit c = extract_certainty(x, 1, t);
    EXPECT_EQ(c.units.size(), below < 1e-12 ? 1u : 0u) << below;
  }

  // A second pass picks up a unit that became certain only after the first one left.
  const std::vector<double> y = {0.5, 0.3, 0.1, 0.1};
  const CertaintySplit d = extract_certainty(y, 3, 1.0);
  EXPECT_EQ(d.units, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(d.n_rem, 1u);
}

TEST(WeightedPick, NeverDrawsAUnitOfSizeZero) {
  const std::vector<double> w = {0.0, 1.0, 1.0, 0.0};
  auto weight = [&](std::size_t k) { return w[k]; };
  EXPECT_EQ(weighted_pick(4, weight, 0.0, 3), 1u);   // r = 0: the first unit of positive weight
  EXPECT_EQ(weighted_pick(4, weight, 1.0, 3), 1u);
  EXPECT_EQ(weighted_pick(4, weight, std::nextafter(1.0, 2.0), 3), 2u);
  // r left above zero after the visit: the last unit of positive weight, not the fallback.
  EXPECT_EQ(weighted_pick(4, weight, std::nextafter(2.0, 3.0), 3), 2u);
}

// The units the systematic points fall on for a uniform u, from sizes normalised as the
// selection normalises them.
std::vector<std::size_t> systematic(const std::vector<double>& sizes, std::uint64_t n, double u) {
  double total = 0.0;
  for (double x : sizes) total += x;
  const Shares p(sizes, Positions::all(sizes.size()), total);
  const CertaintySplit split = extract_certainty(p, n, 1.0);
  return systematic_units(p, split, noncertain_total(p, split), u);
}

TEST(Systematic, PointsOnCumulatedShares) {
  // A point equal to a cumulated value belongs to the unit whose interval ends there.
  const std::vector<double> equal = {1, 1, 1, 1};
  EXPECT_EQ(systematic(equal, 2, 0.0), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(systematic(equal, 2, 0.6), (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(systematic(equal, 2, 1.0 - 0x1p-53), (std::vector<std::size_t>{1, 3}));
  // u = 0 with a leading unit of size 0 does not draw it.
  EXPECT_EQ(systematic({0, 1, 1, 1}, 2, 0.0).front(), 1u);
  // Nine equal sizes cumulate to 1 - 4 ulp, so the last cumulated value, set to exactly 1,
  // would give a trailing unit of size 0 the interval just below 1; a point there goes to the
  // last unit of positive size.
  std::vector<double> trail(9, 1.0);
  trail.push_back(0.0);
  EXPECT_EQ(systematic(trail, 1, 1.0 - 0x1p-53), (std::vector<std::size_t>{8}));
}

TEST(Systematic, CertaintyUnitAndNoSizeLeft) {
  const auto frame = ids(4);
  const std::vector<double> sizes = {6, 2, 2, 0};
  auto r = pps_indexed(frame, Positions::all(4), sizes, 2, PpsMethod::Systematic, 1.0, 5);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->selected.size(), 2u);
  EXPECT_EQ(r->selected[0], 100);
  EXPECT_TRUE(r->certainty[0]);
  EXPECT_EQ(r->probs[1], 0.5);
  EXPECT_NE(r->selected[1], 103);

  // The positive sizes all become certain while units of size 0 remain to be drawn from.
  const std::vector<double> zeros = {5, 5, 0, 0};
  for (PpsMethod m : {PpsMethod::Systematic, PpsMethod::Brewer, PpsMethod::RaoSampford}) {
    auto e = pps_indexed(frame, Positions::all(4), zeros, 3, m, 1.0, 1);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().display(), "Invalid input: sample size exceeds number of units with positive measure of size");
  }
}

TEST(RaoSampford, GivesUpAfterTheAttemptLimit) {
  // One unit with n q just below 1 takes nearly every draw after the first, so samples of
  // three distinct units are almost never drawn.
  std::vector<double> sizes = {0.333333, 0.133333, 0.133333, 0.133333, 0.133333, 0.133335};
  auto r = pps_indexed(ids(6), Positions::all(6), sizes, 3, PpsMethod::RaoSampford, 1.0, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Invalid input: Rao-Sampford rejective sampling did not accept a sample within 1000 attempts; the "
            "largest n*p is likely too close to 1. Lower the certainty threshold or use method='sys' or "
            "'brewer'.");
}

// Brewer on a large set sums its weights over blocks, in parallel; the sample is the same with
// one thread and with all of them, and it is n distinct units.
TEST(Brewer, LargeSetsAreThreadCountIndependent) {
  const std::size_t big_n = 50000;
  std::vector<double> sizes(big_n);
  rng::Rng g(3);
  for (double& x : sizes) x = 1.0 + 99.0 * g.next_f64();
  sizes[17] = 0.0;
  const auto frame = ids(big_n);
  auto run = [&] { return pps_indexed(frame, Positions::all(big_n), sizes, 300, PpsMethod::Brewer, 1.0, 11); };
  const auto all = run();
  std::optional<Selected<PpsSelection>> one;
  {
    tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
    one.emplace(run());
  }
  ASSERT_TRUE(all && *one);
  EXPECT_EQ(all->selected, (*one)->selected);
  EXPECT_EQ(all->probs, (*one)->probs);
  EXPECT_EQ(all->selected.size(), 300u);
  EXPECT_TRUE(std::is_sorted(all->selected.begin(), all->selected.end()));
  EXPECT_EQ(std::adjacent_find(all->selected.begin(), all->selected.end()), all->selected.end());
  EXPECT_EQ(std::find(all->selected.begin(), all->selected.end(), 117), all->selected.end());
}

TEST(Srs, WithoutAndWithReplacement) {
  const auto frame = ids(3);
  auto all = srs_unstratified_indexed(frame, Positions::all(3), 3, false, 9);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->selected, (std::vector<std::int64_t>{100, 101, 102}));
  EXPECT_EQ(all->probs, (std::vector<double>{1.0, 1.0, 1.0}));
  auto big = srs_unstratified_indexed(frame, Positions::all(3), 4, false, 9);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().display(), "Cannot draw n=4 without replacement from population of 3");
  auto empty = srs_unstratified_indexed(frame, Positions::all(0), 0, true, std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "Cannot sample from an empty frame");

  auto wr = srs_unstratified_indexed(ids(5), Positions::all(5), 12, true, 4);
  ASSERT_TRUE(wr);
  EXPECT_EQ(std::accumulate(wr->hits.begin(), wr->hits.end(), std::int64_t{0}), 12);
  EXPECT_EQ(wr->probs.front(), 1.0 - std::pow(0.8, 12.0));
  auto single = srs_unstratified_indexed(ids(1), Positions::all(1), 7, true, 4);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->hits, (std::vector<std::int64_t>{7}));
  EXPECT_EQ(single->probs, (std::vector<double>{1.0}));
}

TEST(Shares, ValuesAreSizeOverTotal) {
  const std::vector<double> sizes = {3, 1, 4, 1, 5};
  const std::vector<std::size_t> rows = {4, 0, 2};
  const Shares p(sizes, Positions::of(rows), 12.0);
  const auto v = p.values();
  EXPECT_EQ(std::vector<double>(v.begin(), v.end()),
            (std::vector<double>{5.0 / 12.0, 3.0 / 12.0, 4.0 / 12.0}));
}

}  // namespace
}  // namespace qel::sampling
