#include "estimation/taylor/groups.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>

#include <tsl/robin_set.h>

#include "estimation/taylor/flat_values.hpp"
#include "estimation/text_codes.hpp"
#include "frame/hash.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::taylor {
namespace {

using detail::FlatValues;

constexpr std::size_t kBlock = std::size_t{1} << 16;
// Dense (group, key) marks up to this many bytes, or a few bytes per row; a hash set of the pairs
// beyond.
constexpr std::size_t kMaxDenseMarks = std::size_t{1} << 26;

std::uint32_t clamp_u32(std::uint64_t x) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(x, std::numeric_limits<std::uint32_t>::max()));
}

// The distinct (group, key) pairs among the active rows whose key is present (below n_keys), as a
// set: `each(g, key)` is called once per pair, in no fixed order; and the active rows of every
// group whose key is present (every active row without keys).
template <class Active, class Each>
std::vector<std::uint64_t> distinct_keys(std::size_t n, const std::uint32_t* groups, std::uint32_t n_groups,
                                         const std::uint32_t* keys, std::size_t n_keys, Active&& active,
                                         Each&& each) {
  const std::size_t nb = (n + kBlock - 1) / kBlock;
  std::vector<std::vector<std::uint64_t>> part(nb);
  auto key_of = [&](std::size_t i) -> std::size_t { return keys ? keys[i] : 0; };
  auto counted = [&](std::size_t i) {
    const std::uint32_t g = groups[i];
    return g < n_groups && (!keys || keys[i] < n_keys) && active(i);
  };
  std::size_t cells = 0;
  const bool dense = !__builtin_mul_overflow(std::size_t{n_groups}, n_keys, &cells) &&
                     cells <= std::max(kMaxDenseMarks, 4 * n);
  std::unique_ptr<std::atomic<std::uint8_t>[]> seen(dense ? new std::atomic<std::uint8_t>[cells]() : nullptr);
  parallel::for_fixed_blocks(n, kBlock, [&](std::size_t b, std::size_t lo, std::size_t hi) {
    std::vector<std::uint64_t> c(n_groups, 0);
    std::size_t last = std::numeric_limits<std::size_t>::max();
    for (std::size_t i = lo; i < hi; ++i) {
      if (!counted(i)) continue;
      const std::uint32_t g = groups[i];
      ++c[g];
      if (!dense) continue;
      // Rows of the cell marked last add nothing: runs of one cell are passed over.
      const std::size_t cell = std::size_t{g} * n_keys + key_of(i);
      if (cell == last) continue;
      last = cell;
      if (!seen[cell].load(std::memory_order_relaxed)) seen[cell].store(1, std::memory_order_relaxed);
    }
    part[b] = std::move(c);
  });
  std::vector<std::uint64_t> rows(n_groups, 0);
  for (const auto& c : part)
    for (std::uint32_t g = 0; g < n_groups; ++g) rows[g] += c[g];
  if (dense) {
    for (std::size_t cell = 0; cell < cells; ++cell)
      if (seen[cell].load(std::memory_order_relaxed)) each(static_cast<std::uint32_t>(cell / n_keys), cell % n_keys);
    return rows;
  }
  tsl::robin_set<std::uint64_t, frame::Hash64> pairs;
  for (std::size_t i = 0; i < n; ++i)
    if (counted(i) && pairs.insert((std::uint64_t{groups[i]} << 32) | key_of(i)).second)
      each(groups[i], key_of(i));
  return rows;
}

}  // namespace

frame::Result<GroupIndex> index_groups(const frame::Column& by) {
  QEL_ASSIGN_OR_RETURN(const frame::StringView view, by.str());
  QEL_ASSIGN_OR_RETURN(TextCodes coded, code_texts(view, true));
  GroupIndex out;
  out.codes = std::move(coded.codes);
  out.labels.assign(coded.texts.begin(), coded.texts.end());
  return out;
}

frame::Column group_mask(std::span<const std::uint32_t> groups, std::uint32_t g) {
  frame::BooleanBuilder b(groups.size());
  for (const std::uint32_t c : groups) b.append(c == g);
  return std::move(b).finish("mask");
}

std::vector<std::uint64_t> rows_per_group(std::span<const std::uint32_t> groups, std::uint32_t n_groups) {
  const std::size_t n = groups.size();
  const std::size_t nb = (n + kBlock - 1) / kBlock;
  std::vector<std::vector<std::uint64_t>> part(nb);
  parallel::for_fixed_blocks(n, kBlock, [&](std::size_t b, std::size_t lo, std::size_t hi) {
    std::vector<std::uint64_t> c(n_groups, 0);
    for (std::size_t i = lo; i < hi; ++i)
      if (groups[i] < n_groups) ++c[groups[i]];
    part[b] = std::move(c);
  });
  std::vector<std::uint64_t> out(n_groups, 0);
  for (const auto& c : part)
    for (std::uint32_t g = 0; g < n_groups; ++g) out[g] += c[g];
  return out;
}

// The design's rule over the rows of each group with a present weight above 0: PSUs minus strata
// (Σ_h max(PSUs of h - 1, 0)), rows minus strata without PSUs, PSUs - 1 without strata, rows - 1
// without either. Σ_h max(c_h - 1, 0) = Σ_h c_h - (strata with c_h > 0).
std::vector<std::uint32_t> degrees_of_freedom_by_group(const frame::Float64View& weights, const TaylorDesign& design,
                                                       std::span<const std::uint32_t> groups,
                                                       std::uint32_t n_groups) {
  std::vector<std::uint32_t> out(n_groups, 0);
  if (weights.length() == 0 || n_groups == 0) return out;
  const TaylorDesign& d = design;
  const auto* strata = d.strata_codes ? d.strata_codes->data() : nullptr;
  const auto* psu = d.psu_codes ? d.psu_codes->data() : nullptr;
  std::size_t n = std::min(static_cast<std::size_t>(weights.length()), groups.size());
  if (strata) n = std::min(n, d.strata_codes->size());
  if (psu) n = std::min(n, d.psu_codes->size());
  const FlatValues w(weights);
  const double* wv = w.values();
  auto active = [&](std::size_t i) { return w.present(i) && wv[i] > 0; };
  auto active_plain = [wv](std::size_t i) { return wv[i] > 0; };
  auto run = [&](const std::uint32_t* keys, std::size_t n_keys, auto&& each) {
    return w.all_present() ? distinct_keys(n, groups.data(), n_groups, keys, n_keys, active_plain, each)
                           : distinct_keys(n, groups.data(), n_groups, keys, n_keys, active, each);
  };
  std::vector<std::uint64_t> distinct(n_groups, 0);
  if (strata && psu) {
    // PSU codes are nested in strata (a design with both lists the stratum of every PSU code): a
    // group's strata are those of its PSUs.
    const auto& ps = d.psu_stratum.value();
    const std::uint32_t ns = d.n_strata;
    std::vector<std::vector<std::uint32_t>> psus(n_groups);
    run(psu, ps.size(), [&](std::uint32_t g, std::size_t p) {
      if (ps[p] < ns) psus[g].push_back(static_cast<std::uint32_t>(p));
    });
    std::vector<char> met(ns, 0);
    for (std::uint32_t g = 0; g < n_groups; ++g) {
      std::uint64_t strata_met = 0;
      for (const std::uint32_t p : psus[g]) {
        strata_met += met[ps[p]] ? 0 : 1;
        met[ps[p]] = 1;
      }
      for (const std::uint32_t p : psus[g]) met[ps[p]] = 0;
      out[g] = clamp_u32(psus[g].size() - strata_met);
    }
    return out;
  }
  if (strata || psu) {
    const std::uint32_t* keys = strata ? strata : psu;
    const std::size_t n_keys = strata ? d.n_strata : d.n_psu;
    const auto rows = run(keys, n_keys, [&](std::uint32_t g, std::size_t) { ++distinct[g]; });
    for (std::uint32_t g = 0; g < n_groups; ++g)
      out[g] = clamp_u32(strata ? rows[g] - distinct[g] : (distinct[g] > 0 ? distinct[g] - 1 : 0));
    return out;
  }
  const auto rows = run(nullptr, 1, [](std::uint32_t, std::size_t) {});
  for (std::uint32_t g = 0; g < n_groups; ++g) out[g] = clamp_u32(rows[g] > 0 ? rows[g] - 1 : 0);
  return out;
}

GroupCounts count_groups(const frame::Float64View& weights, const TaylorDesign& design, const GroupIndex& groups) {
  GroupCounts out;
  parallel::fork_join([&] { out.rows = rows_per_group(groups.codes, groups.size()); },
                      [&] { out.df = degrees_of_freedom_by_group(weights, design, groups.codes, groups.size()); });
  return out;
}

}  // namespace qel::estimation::taylor
