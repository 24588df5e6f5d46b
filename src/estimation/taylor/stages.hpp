// The stages of the design variance of k score vectors. Every stage is one term: the units of
// the stage (PSUs, or rows where rows are the units; SSUs at the second stage) fall into groups
// (strata, the one group of an unstratified design; PSUs at the second stage), and each group
// adds the spread of its units' totals around the group's mean, times its factor. The variance
// of one vector is the 1 x 1 case. Internal to the design variance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "estimation/null_code.hpp"
#include "estimation/taylor/code_totals.hpp"
#include "estimation/taylor/design.hpp"
#include "estimation/taylor/second_stage.hpp"

namespace qel::estimation::taylor::detail {

using Matrix = std::vector<std::vector<double>>;

Matrix zero_matrix(std::size_t k);

// How a group's factor F, its unit count n and the sum S of its cross-products of deviations
// meet: (F · n / (n - 1)) · S for the strata of the first stage, F · (n / (n - 1) · S) for the
// one group of an unstratified design and for the PSUs of the second stage. Both groupings are
// kept as they are, since every result is fixed to the bit.
enum class FactorOrder { Strata, Whole };

// The strata of lists of units, list h ascending (a design's stratum PSU lists).
struct StratumLists {
  const std::vector<std::vector<std::uint32_t>>* lists;
  std::span<const double> factors;  // F_h, one per list taken
  std::size_t size() const { return factors.size(); }
  double factor(std::size_t h) const { return factors[h]; }
  template <class F>
  void each(F&& f) const {
    for (std::size_t h = 0; h < factors.size(); ++h)
      for (const std::uint32_t u : (*lists)[h]) f(h, std::size_t{u});
  }
};

// Rows as the units, each in the stratum of its code; a code at or beyond the number of factors
// (NULL_CODE among them) places the row in no stratum.
struct RowStrata {
  std::span<const std::uint32_t> codes;
  std::span<const double> factors;
  std::size_t size() const { return factors.size(); }
  double factor(std::size_t h) const { return factors[h]; }
  template <class F>
  void each(F&& f) const {
    const std::size_t ns = factors.size();
    for (std::size_t i = 0; i < codes.size(); ++i)
      if (codes[i] < ns) f(std::size_t{codes[i]}, i);
  }
};

// The units 0 .. n-1 as one group.
struct AllUnits {
  std::size_t n;
  double f;
  std::size_t size() const { return 1; }
  double factor(std::size_t) const { return f; }
  template <class F>
  void each(F&& fn) const {
    for (std::size_t u = 0; u < n; ++u) fn(std::size_t{0}, u);
  }
};

// Consecutive runs of units: group g holds the units first[g] .. first[g + 1] - 1.
struct UnitRanges {
  std::span<const std::size_t> first;  // one more than the factors
  std::span<const double> factors;
  std::size_t size() const { return factors.size(); }
  double factor(std::size_t g) const { return factors[g]; }
  template <class F>
  void each(F&& f) const {
    for (std::size_t g = 0; g < factors.size(); ++g)
      for (std::size_t u = first[g]; u < first[g + 1]; ++u) f(g, u);
  }
};

// The term of one stage for k vectors, added to m: t_j,u is the total of vector j over unit u,
// units[j][u] for u < size and 0 beyond. For every group h, in ascending order, with its n_h
// units:
//   n_h >= 2: F_h · n_h/(n_h - 1) · Σ_u (t_j,u - t̄_j,h)(t_l,u - t̄_l,h) (grouped as `order`
//     says), with the group's mean t̄_j,h = (Σ_u t_j,u) / n_h formed first: two passes over the
//     units, each sum plain and in ascending unit order;
//   n_h = 1, when a singleton centre c is given (`centre` not empty, one per vector):
//     F_h · (t_j,u - c_j)(t_l,u - c_l);
//   otherwise nothing.
// The sum over a group's units never subtracts one large sum from another, so it keeps its
// digits however large the totals are against their spread. Each pair j <= l is one sum per
// group, added to the cells (j, l) and (l, j) in group order: the pairs run side by side and the
// result does not depend on it. `groups` is one of the four groupings above.
template <class Groups>
void add_stage_term(const Groups& groups, std::span<const double* const> units, std::size_t size,
                    FactorOrder order, std::span<const double> centre, Matrix& m);

// The first stage from PSU totals (totals[j * size + p], p a PSU code; met[p] whether some row
// has code p): the n_psu PSUs of an unstratified design as one group, or the design's strata
// with their PSU lists and, with the singleton rule, the centre (Σ_p t_j,p) / (number of codes
// met), the mean of every distinct PSU's total.
void add_psu_stage(const TaylorDesign& d, std::span<const double> totals, std::size_t size,
                   const std::vector<char>& met, std::size_t k, Matrix& m);

// The diagonal alone: entry j is the cell m[0][0] that add_stage_term (or add_psu_stage) of
// vector j alone adds to a zero matrix, bit for bit; the vectors side by side in each pass.
template <class Groups>
std::vector<double> stage_term_variances(const Groups& groups, std::span<const double* const> units, std::size_t size,
                                         FactorOrder order, std::span<const double> centre);
std::vector<double> psu_stage_variances(const TaylorDesign& d, std::span<const double> totals, std::size_t size,
                                        const std::vector<char>& met, std::size_t k);

// How the first stage of vectors of length n goes: nothing to add (an unstratified design with at
// most one unit, no rows, or strata without any), by PSU totals, or with rows as the units.
enum class FirstStage { Empty, ByPsu, ByRow };
FirstStage first_stage_of(const TaylorDesign& d, std::size_t n);

// The PSU totals that a first stage by PSU sums of k vectors of length n: the codes below n_psu
// of an unstratified design (sized n_psu), every code of a stratified one (sized by the largest
// code present + 1). Each vector's totals are its own: the same alone or among others.
CodeTotals first_stage_totals(const std::vector<std::span<const double>>& v, std::size_t n, const TaylorDesign& d);

// The first stage of k vectors of length n (already swept) on the design, added to m: by PSU
// totals, or with rows as the units (in their strata, or as the one group of an unstratified
// design; the singleton centre of strata is the mean score of every row that has a stratum).
// An unstratified design with at most one unit adds nothing.
void add_first_stage(const std::vector<std::span<const double>>& v, std::size_t n, const TaylorDesign& d,
                     Matrix& m);

// The mean scores of levels of a coded category as the units of a first stage with rows as the
// units, formed where they are read: unit u of vector j is 0.0 where codes[u] is NULL_CODE, else
// rw[u] * own[j] on the rows of level levels[j] and rw[u] * other[j] on the others, with
// rw = w / den and own, other = 1 - c, 0 - c for the level's proportion c = num / den: the
// values of the level's scores_mean vector.
struct LevelScores {
  std::span<const std::uint32_t> codes;
  std::span<const double> rw;
  std::span<const std::uint32_t> levels;
  std::span<const double> own, other;
  struct Vector {
    const std::uint32_t* codes;
    const double* rw;
    std::uint32_t level;
    double own, other;
    double operator()(std::size_t u) const {
      const std::uint32_t c = codes[u];
      return c == NULL_CODE ? 0.0 : rw[u] * (c == level ? own : other);
    }
  };
  Vector vector(std::size_t j) const { return {codes.data(), rw.data(), levels[j], own[j], other[j]}; }
};
// add_first_stage of these k = levels.size() vectors of length n (codes and rw of n rows), bit for
// bit, where first_stage_of(d, n) is ByRow and the design has no sweep: the scores are formed
// where the stage reads them and never held.
void add_row_stage(const LevelScores& units, std::size_t n, const TaylorDesign& d, Matrix& m);

// Whether an unstratified design has at most one unit (PSU, or row without PSUs) among n rows:
// its first stage is then empty.
bool single_unit(const TaylorDesign& d, std::size_t n);

// The second stage (the design has SSUs): every group of second_stage_of adds its term; added to
// m.
void add_second_stage(const std::vector<std::span<const double>>& v, std::size_t n, const TaylorDesign& d,
                      Matrix& m);

// The factors F_h of the design's first n strata (1 where the design has no FPC for one).
std::vector<double> stratum_factors(const TaylorDesign& d, std::size_t n);

}  // namespace qel::estimation::taylor::detail
