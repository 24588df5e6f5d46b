#include "estimation/taylor/row_subsets.hpp"

#include <algorithm>
#include <utility>

#include "estimation/null_code.hpp"
#include "estimation/taylor/degrees_of_freedom.hpp"
#include "estimation/taylor/code_marks.hpp"
#include "estimation/taylor/code_totals.hpp"
#include "estimation/taylor/second_stage.hpp"
#include "estimation/taylor/stages.hpp"
#include "estimation/taylor/variance.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::taylor {
namespace {

using detail::add_psu_stage;
using detail::add_stage_term;
using detail::FactorOrder;
using detail::kRunBlock;
using detail::kScoreSub;
using detail::Matrix;
using detail::UnitRanges;
using detail::zero_matrix;

// Adds the scores of every vector to its totals: t[j * size + key(p)] += score of the subset's
// row at place p, in the subset's order, for the rows whose key is below `size` (a key of size
// or more, NULL_CODE among them, is left out). The vectors side by side, each one pass.
template <class Key>
std::vector<double> totals_of(const RowSubset& subset, std::span<const ScoreBlocks> scores, std::size_t size,
                              Key&& key) {
  const std::size_t k = scores.size(), m = subset.count;
  std::vector<double> t(k * size, 0.0);
  parallel::for_fixed_blocks(k, 1, [&](std::size_t j, std::size_t, std::size_t) {
    double* tj = t.data() + j * size;
    double buf[kScoreSub];
    for (std::size_t lo = 0; lo < m; lo += kScoreSub) {
      const std::size_t hi = std::min(m, lo + kScoreSub);
      scores[j].fill(lo, hi, buf);
      for (std::size_t r = lo; r < hi; ++r) {
        const std::size_t c = key(subset.first + r);
        if (c < size) tj[c] += buf[r - lo];
      }
    }
  });
  return t;
}

}  // namespace

RowSubsets::RowSubsets(const TaylorDesign& design, std::size_t n) : design_(&design), n_(n) {
  first_stage();
  if (first_ != First::Full) second_stage();
}

void RowSubsets::first_stage() {
  const TaylorDesign& d = *design_;
  const std::size_t n = n_;
  if (d.calib) {
    first_ = First::Full;
    return;
  }
  // The cases of the first stage of a score vector of n rows, in its order.
  if (detail::single_unit(d, n)) {
    first_ = First::None;
  } else if (d.psu_codes && (!d.strata_codes || (d.stratum_psus && d.stratum_n_psu))) {
    if (n == 0 || (d.strata_codes && d.n_strata == 0)) {
      first_ = First::Empty;
      return;
    }
    // Unstratified: the codes below n_psu, totals sized n_psu. Stratified: every code, sized by
    // the largest code present + 1.
    first_ = First::Psu;
    const auto& pc = *d.psu_codes;
    rows_ = std::min(n, pc.size());
    limit_ = d.strata_codes ? NULL_CODE : d.n_psu;
    if (d.strata_codes) {
      const std::size_t nb = (rows_ + kRunBlock - 1) / kRunBlock;
      std::vector<std::size_t> top(nb, 0);
      parallel::for_fixed_blocks(rows_, kRunBlock, [&](std::size_t b, std::size_t lo, std::size_t hi) {
        std::size_t t = 0;
        for (std::size_t i = lo; i < hi; ++i)
          if (pc[i] != NULL_CODE) t = std::max<std::size_t>(t, std::size_t{pc[i]} + 1);
        top[b] = t;
      });
      for (const std::size_t t : top) size_ = std::max(size_, t);
    } else {
      size_ = d.n_psu;
    }
    met_ = detail::mark_codes(rows_, [](std::size_t) { return true; }, pc.data(), size_);
  } else {
    first_ = First::Full;
  }
}

void RowSubsets::second_stage() {
  const TaylorDesign& d = *design_;
  const std::size_t n = n_;
  if (!d.has_ssu || !d.psu_codes || !d.ssu_codes) return;
  // The second stage's groups as the grouped estimates form them: every PSU with rows, a first-stage fraction
  // 1 - F > 0 and at least two SSUs (numbered by first appearance in the PSU's rows) is a group
  // of factor (1 - F) g, g the fpc_ssu value of its first row.
  second_ = true;
  detail::SecondStageUnits units = detail::second_stage_units(d, n);
  slot_ = std::move(units.unit);
  first_slot_ = std::move(units.first);
  factors_ = std::move(units.factors);
}

void RowSubsets::lay_out(const RowOrder& order) {
  order_ = order;
  if (order.empty()) return;
  const TaylorDesign& d = *design_;
  // The codes the degrees of freedom count, of the rows they read: the PSU codes are the keys
  // where every code is a key and the same rows are read.
  std::size_t df_rows = n_;
  if (d.strata_codes) df_rows = std::min(df_rows, d.strata_codes->size());
  if (d.psu_codes) df_rows = std::min(df_rows, d.psu_codes->size());
  const bool nested = d.strata_codes && d.psu_codes && d.psu_stratum;
  const std::uint32_t* sc = d.strata_codes && !nested ? d.strata_codes->data() : nullptr;
  df_psu_is_key_ = first_ == First::Psu && limit_ == NULL_CODE && rows_ == df_rows;
  const std::uint32_t* pc = d.psu_codes && !df_psu_is_key_ ? d.psu_codes->data() : nullptr;
  const bool keys = first_ == First::Psu;
  const std::uint32_t* slot = second_ ? slot_.data() : nullptr;
  const std::size_t m = order_.size, slot_rows = slot_.size();
  if (sc) parallel::size_for_scatter(df_strata_, m);
  if (pc) parallel::size_for_scatter(df_psu_, m);
  if (keys) parallel::size_for_scatter(key_, m);
  if (slot) parallel::size_for_scatter(slot_at_, m);
  const bool rows = first_ == First::Full;
  if (rows) parallel::size_for_scatter(row_at_, m);
  std::uint32_t* to_strata = sc ? df_strata_.data() : nullptr;
  std::uint32_t* to_psu = pc ? df_psu_.data() : nullptr;
  std::uint32_t* to_key = keys ? key_.data() : nullptr;
  std::uint32_t* to_slot = slot ? slot_at_.data() : nullptr;
  std::uint32_t* to_row = rows ? row_at_.data() : nullptr;
  const std::uint32_t* psu = keys ? d.psu_codes->data() : nullptr;
  const std::size_t key_rows = rows_;
  const std::uint32_t limit = limit_;
  if (to_key && !to_strata && !to_psu && !to_slot && !to_row) {
    // The common case (PSUs nested in strata, one stage): the keys alone.
    order_.each([=](std::size_t i, std::size_t p) { to_key[p] = i < key_rows && psu[i] < limit ? psu[i] : NULL_CODE; });
    return;
  }
  order_.each([=](std::size_t i, std::size_t p) {
    if (to_strata) to_strata[p] = i < df_rows ? sc[i] : NULL_CODE;
    if (to_psu) to_psu[p] = i < df_rows ? pc[i] : NULL_CODE;
    if (to_key) to_key[p] = i < key_rows && psu[i] < limit ? psu[i] : NULL_CODE;
    if (to_slot) to_slot[p] = i < slot_rows ? slot[i] : NULL_CODE;
    if (to_row) to_row[p] = static_cast<std::uint32_t>(i);
  });
}

std::uint32_t RowSubsets::psu_key(std::size_t i) const {
  if (i >= rows_) return NULL_CODE;
  const std::uint32_t p = (*design_->psu_codes)[i];
  return p < limit_ ? p : NULL_CODE;
}

std::vector<double> RowSubsets::psu_totals(const RowSubset& subset, std::span<const ScoreBlocks> scores) const {
  if (!order_.empty()) {
    const std::uint32_t* key = key_.data();
    return totals_of(subset, scores, size_, [key](std::size_t p) -> std::size_t { return key[p]; });
  }
  // Every row, its PSU codes in runs (a sorted file): each total follows the runs of its code.
  if (subset.first == 0 && subset.count == n_ && !scores.empty()) {
    const TaylorDesign& d = *design_;
    const auto stage = detail::psu_stage_of(d, n_);
    if (stage)
      if (auto t = detail::block_totals_by_runs(d, scores, *stage); t && t->size == size_) return std::move(t->t);
  }
  return totals_of(subset, scores, size_, [this](std::size_t i) -> std::size_t { return psu_key(i); });
}

std::vector<double> RowSubsets::ssu_totals(const RowSubset& subset, std::span<const ScoreBlocks> scores) const {
  // With an order the slots of the places; without one, of the rows.
  const std::uint32_t* slot = order_.empty() ? slot_.data() : slot_at_.data();
  const std::size_t rows = order_.empty() ? slot_.size() : slot_at_.size();
  return totals_of(subset, scores, first_slot_.back(),
                   [slot, rows](std::size_t p) -> std::size_t { return p < rows ? slot[p] : NULL_CODE; });
}

void RowSubsets::add_second(const std::vector<double>& totals, std::size_t j0, std::size_t k, Matrix& m) const {
  if (factors_.empty()) return;
  const std::size_t slots = first_slot_.back();
  std::vector<const double*> t(k);
  for (std::size_t j = 0; j < k; ++j) t[j] = totals.data() + (j0 + j) * slots;
  add_stage_term(UnitRanges{first_slot_, factors_}, t, slots, FactorOrder::Whole, {}, m);
}

std::vector<double> RowSubsets::full_vector(const RowSubset& subset, const ScoreBlocks& scores) const {
  std::vector<double> z(n_, 0.0);
  double buf[kScoreSub];
  for (std::size_t lo = 0; lo < subset.count; lo += kScoreSub) {
    const std::size_t hi = std::min(subset.count, lo + kScoreSub);
    scores.fill(lo, hi, buf);
    for (std::size_t r = lo; r < hi; ++r) z[row(subset.first + r)] = buf[r - lo];
  }
  return z;
}

std::vector<double> RowSubsets::variances(const RowSubset& subset, std::span<const ScoreBlocks> scores) const {
  const TaylorDesign& d = *design_;
  const std::size_t k = scores.size();
  if (first_ == First::Full)
    return parallel::ordered_map<double>(k, [&](std::size_t j) { return taylor_variance_apply(full_vector(subset, scores[j]), d); });
  // Each vector's stages as the design variance of that vector alone forms them, the vectors
  // side by side.
  std::vector<double> stage1(k, first_ == First::None ? d.fpc0 * 0.0 : 0.0), stage2(k, 0.0);
  if (first_ == First::Psu) stage1 = detail::psu_stage_variances(d, psu_totals(subset, scores), size_, met_, k);
  if (second_) {
    const std::vector<double> t2 = ssu_totals(subset, scores);
    const std::size_t slots = first_slot_.back();
    std::vector<const double*> t(k);
    for (std::size_t j = 0; j < k; ++j) t[j] = t2.data() + j * slots;
    stage2 = detail::stage_term_variances(UnitRanges{first_slot_, factors_}, t, slots, FactorOrder::Whole, {});
  }
  std::vector<double> out(k);
  for (std::size_t j = 0; j < k; ++j) out[j] = stage1[j] + stage2[j];
  return out;
}

std::vector<std::vector<double>> RowSubsets::covariance(const RowSubset& subset,
                                                        std::span<const ScoreBlocks> scores) const {
  const TaylorDesign& d = *design_;
  const std::size_t k = scores.size();
  if (k == 0) return {};
  if (first_ == First::Full) {
    std::vector<std::vector<double>> v(k);
    for (std::size_t j = 0; j < k; ++j) v[j] = full_vector(subset, scores[j]);
    return taylor_covariance_apply(v, d);
  }
  Matrix m = zero_matrix(k);
  // An unstratified design with at most one unit gives the zero matrix, without a second stage.
  if (n_ == 0 || first_ == First::None) return m;
  if (first_ == First::Psu) add_psu_stage(d, psu_totals(subset, scores), size_, met_, k, m);
  if (d.has_ssu) {
    Matrix s2 = zero_matrix(k);
    if (second_) add_second(ssu_totals(subset, scores), 0, k, s2);
    for (std::size_t j = 0; j < k; ++j)
      for (std::size_t l = 0; l < k; ++l) m[j][l] = m[j][l] + s2[j][l];
  }
  return m;
}

std::uint32_t RowSubsets::degrees_of_freedom(const RowSubset& subset, std::span<const double> w) const {
  const TaylorDesign& d = *design_;
  if (order_.empty()) return degrees_of_freedom_from_design(w, d);
  const std::span<const double> ws = w.first(std::min(w.size(), subset.count));
  const std::uint32_t* strata = df_strata_.empty() ? nullptr : df_strata_.data() + subset.first;
  const std::uint32_t* psu = nullptr;
  if (d.psu_codes) psu = (df_psu_is_key_ ? key_.data() : df_psu_.data()) + subset.first;
  return degrees_of_freedom_of_rows(ws, strata, psu, d);
}

}  // namespace qel::estimation::taylor
