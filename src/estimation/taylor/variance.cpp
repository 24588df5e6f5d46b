/*
 * Turns score vectors into the design variance, or the k x k covariance matrix, on a TaylorDesign;
 * the vectors come as spans, as ScoreBlocks filled block by block, or from a callback that forms
 * each one. Where the design has a sweep, it is applied to a copy, and the caller's vectors stay
 * as they are. The first stage is added, then a second stage when the design has SSUs. That second
 * stage goes into its own matrix, added cell by cell afterwards. When the first stage goes by PSU
 * totals, the ScoreBlocks and callback paths reduce each vector to its totals before the stage
 * runs. taylor_variance_matrix instead codes the strata, PSU and FPC columns itself and adds one
 * first-stage term, with no sweep and no second stage.
 */
#include "estimation/taylor/variance.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "estimation/readers.hpp"
#include "estimation/taylor/code_totals.hpp"
#include "estimation/taylor/stages.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::taylor {
namespace {

using detail::add_first_stage;
using detail::add_psu_stage;
using detail::add_second_stage;
using detail::add_stage_term;
using detail::AllUnits;
using detail::CodeTotals;
using detail::FactorOrder;
using detail::first_stage_of;
using detail::first_stage_totals;
using detail::FirstStage;
using detail::kRunBlock;
using detail::kScoreSub;
using detail::Matrix;
using detail::psu_stage_of;
using detail::second_stage_of;
using detail::second_stage_totals;
using detail::SecondStage;
using detail::single_unit;
using detail::StratumLists;
using detail::totals_by_code;
using detail::UnitRanges;
using detail::zero_matrix;

// Score vectors with the design's sweep applied to copies (the caller's vectors untouched).
struct Swept {
  // Filled only when a sweep is set or some vector is shorter than n; spans then point into these
  // buffers, so a Swept must outlive every use of its spans.
  std::vector<std::vector<double>> copies;
  std::vector<std::span<const double>> spans;
};

// Every span has length n. Without a sweep, and with every vector at least n long, they are views
// of the first n entries of the inputs. Otherwise each vector is copied into n zeros, longer ones
// cut to n, and swept in place.
Swept swept_vectors(const std::vector<std::span<const double>>& in, std::size_t n, const TaylorDesign& d) {
  Swept s;
  s.spans.reserve(in.size());
  const bool sweep = d.calib.has_value();
  // Vectors shorter than n are read with zeros beyond their end.
  bool all_full = true;
  for (const auto& v : in) all_full = all_full && v.size() >= n;
  if (!sweep && all_full) {
    for (const auto& v : in) s.spans.push_back(v.first(n));
    return s;
  }
  s.copies.reserve(in.size());
  for (const auto& v : in) {
    std::vector<double> c(n, 0.0);
    std::copy_n(v.begin(), std::min(n, v.size()), c.begin());
    if (sweep) d.calib->apply(c);
    s.copies.push_back(std::move(c));
  }
  for (const auto& c : s.copies) s.spans.emplace_back(c);
  return s;
}

// The scores handed out block by block written to out[0 .. n).
void formed(const ScoreBlocks& scores, double* out) {
  // Blocks of kRunBlock rows run in parallel; within each block, fill is called on sub-ranges of
  // at most kScoreSub rows, each written at its own offset of out.
  parallel::for_fixed_blocks(scores.n, kRunBlock, [&scores, out](std::size_t, std::size_t lo, std::size_t hi) {
    for (std::size_t a = lo; a < hi; a += kScoreSub) {
      const std::size_t b = std::min(hi, a + kScoreSub);
      scores.fill(a, b, out + a);
    }
  });
}

// The data pointer of each vector in order, as add_stage_term takes its units; valid only while v
// is not resized.
std::vector<const double*> pointers(const std::vector<std::vector<double>>& v) {
  std::vector<const double*> out;
  out.reserve(v.size());
  for (const auto& x : v) out.push_back(x.data());
  return out;
}

}  // namespace

double taylor_variance_apply(std::span<const double> scores, const TaylorDesign& design) {
  const std::vector<std::span<const double>> in{scores};
  const Swept s = swept_vectors(in, scores.size(), design);
  const std::size_t n = s.spans[0].size();
  const TaylorDesign& d = design;
  // An unstratified design with at most one unit: the factor times an empty between-unit term.
  double stage1 = d.fpc0 * 0.0;
  // Each stage goes into its own 1 x 1 zero matrix and the two are summed at the end, the same
  // grouping taylor_covariance_apply uses cell by cell.
  if (!single_unit(d, n)) {
    Matrix m = zero_matrix(1);
    add_first_stage(s.spans, n, d, m);
    stage1 = m[0][0];
  }
  double stage2 = 0.0;
  // Unlike taylor_covariance_apply, the second stage is added here even when the first stage is
  // empty.
  if (d.has_ssu) {
    Matrix m = zero_matrix(1);
    add_second_stage(s.spans, n, d, m);
    stage2 = m[0][0];
  }
  return stage1 + stage2;
}

namespace {

// A first stage by PSU totals without sweep or second stage takes the scores block by block,
// following the runs of PSU codes: their totals by PSU, or nullopt for any other design (or PSU
// codes not in runs), which gets the scores as vectors.
std::optional<detail::CodeTotals> totals_by_runs(std::span<const ScoreBlocks> scores, const TaylorDesign& d) {
  if (scores.empty()) return std::nullopt;
  // The first block's length decides the PSU stage for every vector.
  const auto stage = psu_stage_of(d, scores[0].n);
  // With a sweep or a second stage, run totals alone are not enough, so those designs take the
  // path that forms vectors.
  if (!stage || d.calib || d.has_ssu) return std::nullopt;
  return detail::block_totals_by_runs(d, scores, *stage);
}

// The variance of the scores formed into one vector.
double variance_of_formed(const ScoreBlocks& scores, const TaylorDesign& d) {
  // Left uninitialised because formed writes entries 0 .. n before anything reads them.
  const auto z = std::make_unique_for_overwrite<double[]>(scores.n);
  formed(scores, z.get());
  return taylor_variance_apply(std::span<const double>(z.get(), scores.n), d);
}

}  // namespace

double taylor_variance_apply(const ScoreBlocks& scores, const TaylorDesign& design) {
  // A single ScoreBlocks goes through the many-vector path, so it gets the run-totals route where
  // the design allows.
  return taylor_variances_apply(std::span<const ScoreBlocks>(&scores, 1), design)[0];
}

std::vector<double> taylor_variances_apply(std::span<const ScoreBlocks> scores, const TaylorDesign& design) {
  const std::size_t k = scores.size();
  // Vector j's totals are the slice of t->t starting at j * t->size and t->size long; its variance
  // is the 1 x 1 PSU stage of that slice alone.
  if (const auto t = totals_by_runs(scores, design)) {
    std::vector<double> out(k);
    for (std::size_t j = 0; j < k; ++j) {
      Matrix m = zero_matrix(1);
      add_psu_stage(design, std::span<const double>(t->t).subspan(j * t->size, t->size), t->size, t->met, 1, m);
      out[j] = m[0][0];
    }
    return out;
  }
  // Otherwise each vector is formed and its variance computed separately, in parallel, with the
  // results kept in input order.
  return parallel::ordered_map<double>(k, [&](std::size_t j) { return variance_of_formed(scores[j], design); });
}

frame::Result<double> taylor_variance(const frame::Float64View& scores, const frame::Column* strata,
                                      const frame::Column* psu, const frame::Column* ssu,
                                      const frame::Float64View* fpc, const frame::Float64View* fpc_ssu,
                                      const std::optional<std::string>& singleton_method) {
  // Empty scores return 0 before the design is built, so no design error is reported for them.
  if (scores.length() == 0) return 0.0;
  QEL_ASSIGN_OR_RETURN(const TaylorDesign d, build_taylor_design(strata, psu, ssu, fpc, fpc_ssu, singleton_method));
  const std::vector<double> z = collect_f64_or_zero(scores);
  return taylor_variance_apply(z, d);
}

std::vector<std::vector<double>> taylor_covariance_apply(const std::vector<std::vector<double>>& vectors,
                                                         const TaylorDesign& design) {
  const std::size_t k = vectors.size();
  if (k == 0) return {};
  // n comes from the first vector; swept_vectors reads shorter vectors with trailing zeros and
  // cuts longer ones to n.
  const std::size_t n = vectors[0].size();
  Matrix m = zero_matrix(k);
  // An unstratified design with at most one unit gives the zero matrix, without a second stage.
  if (n == 0 || single_unit(design, n)) return m;
  std::vector<std::span<const double>> in;
  in.reserve(k);
  for (const auto& v : vectors) in.emplace_back(v);
  const Swept s = swept_vectors(in, n, design);
  add_first_stage(s.spans, n, design, m);
  if (design.has_ssu) {
    // The second stage goes into its own matrix and is added afterwards, so each cell is (first
    // stage) + (second stage), as in the single-vector path.
    Matrix s2 = zero_matrix(k);
    add_second_stage(s.spans, n, design, s2);
    for (std::size_t j = 0; j < k; ++j)
      for (std::size_t l = 0; l < k; ++l) m[j][l] = m[j][l] + s2[j][l];
  }
  return m;
}

std::vector<std::vector<double>> taylor_covariance_blocks(std::span<const ScoreBlocks> scores,
                                                          const TaylorDesign& design) {
  const std::size_t k = scores.size();
  if (const auto t = totals_by_runs(scores, design)) {
    Matrix m = zero_matrix(k);
    // All k vectors' totals sit one after another in t->t, so one PSU stage gives every cell.
    add_psu_stage(design, t->t, t->size, t->met, k, m);
    return m;
  }
  std::vector<std::vector<double>> v(k);
  for (std::size_t j = 0; j < k; ++j) {
    // Each vector is formed at its own length; taylor_covariance_apply then takes n from the
    // first.
    v[j].resize(scores[j].n);
    formed(scores[j], v[j].data());
  }
  return taylor_covariance_apply(v, design);
}

frame::Result<std::vector<std::vector<double>>> taylor_covariance_formed(
    std::size_t k, std::size_t n, const std::function<frame::Status(std::size_t, std::span<double>)>& form,
    const TaylorDesign& design) {
  const TaylorDesign& d = design;
  // k == 0 returns an empty matrix before n or the design is looked at.
  if (k == 0) return Matrix{};
  Matrix m = zero_matrix(k);
  if (n == 0 || single_unit(d, n)) return m;
  const FirstStage stage = first_stage_of(d, n);
  // With rows as the units the stage reads every row of every vector. So all k vectors are formed
  // one after another, and the first error from form is returned.
  if (stage == FirstStage::ByRow) {
    std::vector<std::vector<double>> v(k, std::vector<double>(n));
    for (std::size_t j = 0; j < k; ++j) QEL_TRY(form(j, v[j]));
    return taylor_covariance_apply(v, d);
  }
  std::optional<SecondStage> second;
  if (d.has_ssu) second = second_stage_of(n, d);
  struct Reduced {
    CodeTotals first;
    std::vector<double> second;
  };
  QEL_ASSIGN_OR_RETURN(std::vector<Reduced> reduced,
                       (parallel::try_ordered_map<Reduced, frame::Error>(k, [&](std::size_t j) -> frame::Result<Reduced> {
                         // Each vector is formed into zeros, swept, and reduced to what its stages
                         // read. z is released when the lambda returns, so only the k vectors'
                         // totals are kept together.
                         std::vector<double> z(n, 0.0);
                         QEL_TRY(form(j, z));
                         if (d.calib) d.calib->apply(z);
                         const std::vector<std::span<const double>> one{std::span<const double>(z)};
                         Reduced r;
                         // With FirstStage::Empty no first-stage totals are formed, and only the
                         // second stage adds anything.
                         if (stage == FirstStage::ByPsu) r.first = first_stage_totals(one, n, d);
                         if (second) {
                           const std::size_t groups = second->factors.size();
                           // second->first.back() is the number of second-stage units over all
                           // groups, the length of this vector's unit totals.
                           r.second.assign(second->first.back(), 0.0);
                           if (groups > 0) second_stage_totals(*second, z, 0, groups, r.second.data());
                         }
                         return r;
                       })));
  if (stage == FirstStage::ByPsu) {
    // The size and the codes met come from the PSU codes alone: those of every vector.
    const std::size_t size = reduced[0].first.size;
    std::vector<double> totals(k * size);
    for (std::size_t j = 0; j < k; ++j) {
      // Vector j's totals go to row j * size of one k * size buffer, and each vector's own totals
      // are freed once copied.
      std::copy(reduced[j].first.t.begin(), reduced[j].first.t.end(), totals.begin() + static_cast<std::ptrdiff_t>(j * size));
      reduced[j].first.t = {};
    }
    add_psu_stage(d, totals, size, reduced[0].first.met, k, m);
  }
  if (second) {
    Matrix s2 = zero_matrix(k);
    std::vector<const double*> t(k);
    for (std::size_t j = 0; j < k; ++j) t[j] = reduced[j].second.data();
    // The second-stage totals are grouped by the UnitRanges of second_stage_of, with the
    // whole-group factor order and no singleton centre.
    add_stage_term(UnitRanges{second->first, second->factors}, t, second->first.back(), FactorOrder::Whole, {}, s2);
    for (std::size_t j = 0; j < k; ++j)
      for (std::size_t l = 0; l < k; ++l) m[j][l] = m[j][l] + s2[j][l];
  }
  return m;
}

std::optional<std::vector<std::vector<double>>> level_score_covariance(std::span<const std::uint32_t> codes,
                                                                       std::span<const double> w, double den,
                                                                       std::span<const std::uint32_t> levels,
                                                                       std::span<const double> est,
                                                                       const TaylorDesign& design) {
  const TaylorDesign& d = design;
  // n is the shorter of codes and w; rows beyond it are ignored.
  const std::size_t k = levels.size(), n = std::min(codes.size(), w.size());
  // Scores formed as they are read fit only a design without sweep or second stage whose first
  // stage has rows as the units; any other design returns nullopt.
  if (d.calib || d.has_ssu) return std::nullopt;
  if (k == 0) return Matrix{};
  Matrix m = zero_matrix(k);
  if (n == 0 || single_unit(d, n)) return m;
  if (first_stage_of(d, n) != FirstStage::ByRow) return std::nullopt;
  std::vector<double> rw(n), own(k), other(k);
  parallel::for_fixed_blocks(n, kRunBlock, [&](std::size_t, std::size_t lo, std::size_t hi) {
    // rw matches the w / den of the level's scores_mean vector; IEEE division applies when den is
    // 0.
    for (std::size_t i = lo; i < hi; ++i) rw[i] = w[i] / den;
  });
  for (std::size_t j = 0; j < k; ++j) {
    own[j] = 1.0 - est[j];
    // 0.0 - est[j] rather than -est[j]: for est 0 it gives +0.0, not -0.0, matching the 0 - c of
    // the scores vector bit for bit.
    other[j] = 0.0 - est[j];
  }
  detail::add_row_stage(detail::LevelScores{codes.first(n), rw, levels, own, other}, n, d, m);
  return m;
}

frame::Result<std::vector<std::vector<double>>> taylor_variance_matrix(
    const std::vector<frame::Float64View>& scores, const frame::Column* strata, const frame::Column* psu,
    const frame::Float64View* fpc, const std::optional<std::string>& singleton_method) {
  const std::size_t k = scores.size();
  if (k == 0) return Matrix{};
  // n comes from the first column; the resize below zero-pads or cuts every column to n.
  const auto n = static_cast<std::size_t>(scores[0].length());
  if (n == 0) return zero_matrix(k);
  const bool adjust = singleton_adjust_from(singleton_method);
  std::vector<std::vector<double>> z;
  z.reserve(k);
  for (const auto& c : scores) {
    auto v = collect_f64_or_zero(c);
    v.resize(n, 0.0);
    z.push_back(std::move(v));
  }
  std::vector<double> f;
  if (fpc) f = collect_f64_or_one(*fpc);
  Matrix m = zero_matrix(k);
  std::vector<std::span<const double>> spans;
  for (const auto& v : z) spans.emplace_back(v);

  if (strata) {
    QEL_ASSIGN_OR_RETURN(const DesignCodes sc, design_col_codes(*strata));
    std::vector<std::uint32_t> pcodes;
    if (psu) {
      QEL_ASSIGN_OR_RETURN(DesignCodes pc, design_pair_codes(*strata, *psu));
      pcodes = std::move(pc.codes);
    } else {
      // Row i becomes PSU code i, so n must stay below NULL_CODE for no row's code to equal it.
      if (n >= NULL_CODE) return frame::fail(frame::Error::compute("too many rows for row-level units"));
      pcodes.resize(n);
      for (std::size_t i = 0; i < n; ++i) pcodes[i] = static_cast<std::uint32_t>(i);
    }
    const std::uint32_t ns = sc.n_levels;
    const StratumPsuMap map = build_stratum_psu_map(sc.codes, ns, pcodes);
    std::vector<double> fh(ns, 1.0);
    if (fpc) {
      // Each stratum takes the FPC of its first row in row order. A stratum with no row among the
      // first min(f.size(), sc.codes.size()) rows keeps factor 1.
      std::vector<char> set(ns, 0);
      const std::size_t rows = std::min(f.size(), sc.codes.size());
      for (std::size_t i = 0; i < rows; ++i) {
        const std::uint32_t h = sc.codes[i];
        if (h == NULL_CODE || set[h]) continue;
        set[h] = 1;
        fh[h] = f[i];
      }
    }
    const std::size_t rows = std::min(n, pcodes.size());
    const auto tot = totals_by_code(spans, pcodes.data(), rows, NULL_CODE, std::nullopt);
    std::vector<const double*> t(k);
    // Vector j's totals start at j * tot.size of tot.t.
    for (std::size_t j = 0; j < k; ++j) t[j] = tot.t.data() + j * tot.size;
    // Singleton centre: the mean over the strata's PSU lists in stratum order, a PSU listed in
    // several strata counted once per stratum.
    std::vector<double> centre;
    if (adjust && ns > 0) {
      std::uint64_t cnt = 0;
      for (std::uint32_t h = 0; h < ns; ++h) cnt += map.n_psu[h];
      centre.assign(k, 0.0);
      for (std::size_t j = 0; j < k; ++j) {
        double s = 0.0;
        // A listed PSU with no total (p >= tot.size) adds 0 to s but still counts in cnt.
        for (std::uint32_t h = 0; h < ns; ++h)
          for (const std::uint32_t p : map.psus[h]) s += p < tot.size ? t[j][p] : 0.0;
        // With no PSU in any list the centre is 0.
        centre[j] = cnt > 0 ? s / static_cast<double>(cnt) : 0.0;
      }
    }
    add_stage_term(StratumLists{&map.psus, fh}, t, tot.size, FactorOrder::Strata, centre, m);
    return m;
  }

  // An unstratified design takes the first row's FPC as its factor, or 1 without an FPC column.
  const double fpc0 = fpc && !f.empty() ? f[0] : 1.0;
  if (psu) {
    QEL_ASSIGN_OR_RETURN(const DesignCodes pc, design_col_codes(*psu));
    const std::size_t np = pc.n_levels;
    // One PSU or none gives the zero matrix.
    if (np <= 1) return m;
    const std::size_t rows = std::min(n, pc.codes.size());
    const auto tot = totals_by_code(spans, pc.codes.data(), rows, pc.n_levels, np);
    std::vector<const double*> t(k);
    for (std::size_t j = 0; j < k; ++j) t[j] = tot.t.data() + j * np;
    add_stage_term(AllUnits{np, fpc0}, t, np, FactorOrder::Whole, {}, m);
    return m;
  }
  // Without PSUs each row is a unit; one row or none gives the zero matrix.
  if (n <= 1) return m;
  add_stage_term(AllUnits{n, fpc0}, pointers(z), n, FactorOrder::Whole, {}, m);
  return m;
}

}  // namespace qel::estimation::taylor
