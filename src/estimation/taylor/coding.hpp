// The coding machinery behind design codes: first appearance, block-parallel, through a direct
// table for small key spaces and a hash map otherwise; and the pieces the codings of single
// columns and of (stratum, PSU) pairs share. Internal to the design codes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <tsl/robin_map.h>

#include "estimation/taylor/design_codes.hpp"
#include "frame/column.hpp"
#include "frame/hash.hpp"
#include "frame/error.hpp"
#include "parallel/memory.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::taylor::detail {

// Coding by first appearance, block-parallel: every fixed block of rows lists its distinct keys
// in the order they first appear in it; merging these lists in block order gives each key the
// code a sequential first-appearance pass would give it; a last parallel pass writes the codes.
// Runs of one key (sorted files) are met once per run: a row whose key equals the previous
// row's takes that row's code.
constexpr std::size_t kBlock = std::size_t{1} << 16;
// Key spaces up to this size are coded through a direct table instead of a hash map.
constexpr std::uint64_t kDenseLimit = std::uint64_t{1} << 20;
// The largest number of distinct values: real codes run from 0 to NULL_CODE - 1.
constexpr std::uint64_t kMaxLevels = NULL_CODE;

inline frame::Error too_many_levels() {
  return frame::Error::compute("design column has more than 4294967295 distinct values");
}

inline std::size_t n_blocks(std::size_t n) { return (n + kBlock - 1) / kBlock; }

// A coding and, for every code, the row where it first appears.
struct Coding {
  DesignCodes dc;
  std::vector<std::size_t> first_row;
};

// A key met for the first time in a block, and the row where that happened.
template <class Key>
struct Seen {
  Key key;
  std::size_t row;
};

// Row ranges of a chunked view: the first row of every chunk, to find where a block starts.
template <class Chunks>
std::vector<std::int64_t> chunk_starts(const Chunks& chunks) {
  std::vector<std::int64_t> starts;
  starts.reserve(chunks.size() + 1);
  std::int64_t s = 0;
  for (const auto& c : chunks) {
    starts.push_back(s);
    s += c.length;
  }
  starts.push_back(s);
  return starts;
}

// f(row, chunk, index_in_chunk) for the rows lo .. hi-1.
template <class Chunks, class F>
void walk_rows(const Chunks& chunks, const std::vector<std::int64_t>& starts, std::int64_t lo, std::int64_t hi,
               F&& f) {
  if (lo >= hi) return;
  auto it = std::upper_bound(starts.begin(), starts.end() - 1, lo);
  std::size_t ci = static_cast<std::size_t>(it - starts.begin()) - 1;
  std::int64_t row = lo;
  while (row < hi && ci < chunks.size()) {
    const auto& c = chunks[ci];
    std::int64_t i = row - starts[ci];
    const std::int64_t end = std::min(c.length, hi - starts[ci]);
    for (; i < end; ++i, ++row) f(row, c, i);
    ++ci;
  }
}

// A zeroed code vector of n entries; large storage is mapped in parallel before the zero fill.
inline std::vector<std::uint32_t> code_vector(std::size_t n) { return parallel::prefaulted_vector<std::uint32_t>(n); }

// The code vector: `buf` when it already has n entries (it may hold the keys' source, each
// entry read before it is overwritten), else a new one allocated beside `work`.
template <class Work>
std::vector<std::uint32_t> with_buffer(std::vector<std::uint32_t> buf, std::size_t n, Work&& work) {
  if (buf.size() == n) {
    work();
    return buf;
  }
  parallel::fork_join([&] { buf = code_vector(n); }, work);
  return buf;
}

// Dense keys come block by block: `fill(lo, hi, out)` writes the keys of rows lo .. hi-1 (at
// most kSub of them) to out, NULL_CODE for a missing row. The keys lie in [0, range).
constexpr std::size_t kSub = 512;

// f(row, key) for the rows lo .. hi-1 in order.
template <class Fill, class F>
void for_keys(const Fill& fill, std::size_t lo, std::size_t hi, F&& f) {
  std::uint32_t keys[kSub];
  for (std::size_t s = lo; s < hi; s += kSub) {
    const std::size_t e = std::min(hi, s + kSub);
    fill(s, e, keys);
    for (std::size_t i = s; i < e; ++i) f(i, keys[i - s]);
  }
}

// The distinct keys of a dense key space in order of first appearance: the code of every key
// (NULL_CODE for a key never met), the first row of every code and, when asked, the key of every
// code.
struct DenseTable {
  std::vector<std::uint32_t> code_of;
  std::uint32_t n_levels = 0;
  std::vector<std::size_t> first_row;
  std::vector<std::uint64_t> owner;
};

template <class Fill>
frame::Result<DenseTable> discover_dense(std::size_t n, std::uint64_t range, const Fill& fill, bool with_owner) {
  const std::size_t nb = n_blocks(n);
  std::vector<std::vector<Seen<std::uint32_t>>> local(nb);
  parallel::for_fixed_blocks(n, kBlock, [&](std::size_t b, std::size_t lo, std::size_t hi) {
    std::vector<std::uint64_t> seen((range + 63) / 64, 0);
    auto& list = local[b];
    std::uint32_t prev = NULL_CODE;
    for_keys(fill, lo, hi, [&](std::size_t i, std::uint32_t k) {
      if (k == prev || k == NULL_CODE) return;
      prev = k;
      std::uint64_t& word = seen[k >> 6];
      const std::uint64_t bit = std::uint64_t{1} << (k & 63);
      if (word & bit) return;
      word |= bit;
      list.push_back({k, i});
    });
  });
  DenseTable t;
  t.code_of.assign(static_cast<std::size_t>(range), NULL_CODE);
  std::uint64_t next = 0;
  for (const auto& list : local)
    for (const auto& [k, row] : list) {
      if (t.code_of[k] != NULL_CODE) continue;
      if (next >= kMaxLevels) return frame::fail(too_many_levels());
      t.code_of[k] = static_cast<std::uint32_t>(next++);
      t.first_row.push_back(row);
      if (with_owner) t.owner.push_back(k);
    }
  t.n_levels = static_cast<std::uint32_t>(next);
  return t;
}

// codes[i] = the code of row i's key, in parallel blocks.
template <class Fill>
void write_dense(std::uint32_t* codes, std::size_t n, const Fill& fill, const DenseTable& t) {
  const std::uint32_t* code_of = t.code_of.data();
  parallel::for_fixed_blocks(n, kBlock, [&fill, codes, code_of](std::size_t, std::size_t lo, std::size_t hi) {
    std::uint32_t prev = NULL_CODE, code = NULL_CODE;
    for_keys(fill, lo, hi, [&](std::size_t i, std::uint32_t k) {
      if (k != prev) {
        prev = k;
        code = k == NULL_CODE ? NULL_CODE : code_of[k];
      }
      codes[i] = code;
    });
  });
}

inline Coding coding_of(std::vector<std::uint32_t> codes, DenseTable t) {
  Coding out;
  out.dc.codes = std::move(codes);
  out.dc.n_levels = t.n_levels;
  out.first_row = std::move(t.first_row);
  return out;
}

// Dense keys: the distinct keys are found while the code vector is allocated, then the codes are
// written. `owner`, when given, receives for every code the key that got it.
template <class Fill>
frame::Result<Coding> code_dense(std::size_t n, std::uint64_t range, const Fill& fill,
                                 std::vector<std::uint64_t>* owner = nullptr, std::vector<std::uint32_t> buf = {}) {
  std::optional<frame::Result<DenseTable>> t;
  std::vector<std::uint32_t> codes =
      with_buffer(std::move(buf), n, [&] { t.emplace(discover_dense(n, range, fill, owner != nullptr)); });
  if (!*t) return frame::fail(std::move(*t).error());
  write_dense(codes.data(), n, fill, **t);
  if (owner) *owner = std::move((**t).owner);
  return coding_of(std::move(codes), std::move(**t));
}

// Hashed keys; `key(row, out)` returns false for a missing row.
template <class Key, class Hash, class KeyAt>
frame::Result<Coding> code_hashed(std::size_t n, KeyAt&& key, std::vector<Key>* owner = nullptr,
                                  std::vector<std::uint32_t> buf = {}) {
  const std::size_t nb = n_blocks(n);
  Coding out;
  out.dc.codes = std::move(buf);
  if (out.dc.codes.size() != n) out.dc.codes = code_vector(n);
  std::uint32_t* codes = out.dc.codes.data();
  std::vector<std::vector<Seen<Key>>> local(nb);
  parallel::for_fixed_blocks(n, kBlock, [&](std::size_t b, std::size_t lo, std::size_t hi) {
    tsl::robin_map<Key, std::uint32_t, Hash> map;
    auto& list = local[b];
    Key k{}, prev{};
    bool have_prev = false;
    std::uint32_t prev_code = 0;
    for (std::size_t i = lo; i < hi; ++i) {
      if (!key(i, k)) {
        codes[i] = NULL_CODE;
        continue;
      }
      if (have_prev && k == prev) {
        codes[i] = prev_code;
        continue;
      }
      auto [it, inserted] = map.try_emplace(k, static_cast<std::uint32_t>(list.size()));
      if (inserted) list.push_back({k, i});
      codes[i] = prev_code = it->second;
      prev = k;
      have_prev = true;
    }
  });
  tsl::robin_map<Key, std::uint32_t, Hash> global;
  std::vector<std::vector<std::uint32_t>> trans(nb);
  std::uint64_t next = 0;
  for (std::size_t b = 0; b < nb; ++b) {
    trans[b].reserve(local[b].size());
    for (const auto& [k, row] : local[b]) {
      auto it = global.find(k);
      if (it == global.end()) {
        if (next >= kMaxLevels) return frame::fail(too_many_levels());
        it = global.emplace(k, static_cast<std::uint32_t>(next++)).first;
        out.first_row.push_back(row);
        if (owner) owner->push_back(k);
      }
      trans[b].push_back(it->second);
    }
  }
  parallel::for_fixed_blocks(n, kBlock, [&](std::size_t b, std::size_t lo, std::size_t hi) {
    const auto& t = trans[b];
    for (std::size_t i = lo; i < hi; ++i)
      if (codes[i] != NULL_CODE) codes[i] = t[codes[i]];
  });
  out.dc.n_levels = static_cast<std::uint32_t>(next);
  return out;
}

// An integer column's present values as offsets from the smallest one (NULL_CODE where a value
// is missing), read block by block: the column's type stays behind `read`, so the codings built
// on offsets exist once for every integer type.
struct OffsetReader {
  std::size_t n = 0;
  std::uint64_t range = 0;  // the number of possible offsets
  std::function<void(std::size_t, std::size_t, std::uint32_t*)> read;
  void operator()(std::size_t lo, std::size_t hi, std::uint32_t* out) const { read(lo, hi, out); }
};

// An integer column after the pass over its range: its offsets when its present values span
// fewer than kDenseLimit values, else its hashed coding, still to be run.
struct IntColumn {
  std::size_t n = 0;
  std::optional<OffsetReader> dense;
  std::function<frame::Result<Coding>()> hashed;
};

// Integer columns are read in place at their width, Int128 through a stand-in of the same
// equalities (its cast to Int64 where every value fits, else its values numbered).
frame::Result<IntColumn> integer_column(const frame::Column& col);
frame::Result<Coding> code_integer(const IntColumn& c);

// Codes of a stratified design: the strata, their (stratum, PSU) pairs and the stratum of every
// pair code (the pairs empty without a PSU column).
struct StratifiedCodes {
  Coding strata;
  DesignCodes pairs;
  std::vector<std::uint32_t> psu_stratum;
};

// Integer values read block by block as Int64: read(lo, hi, out, present) writes rows lo .. hi-1
// (present 0 where a value is missing, out then 0; a UInt64 value as the Int64 of its bits, an
// Int128 one as its Int64 value where every value of the column fits, else as its number).
// The column's type stays behind `read`.
struct ValueReader {
  std::size_t n = 0;
  std::function<void(std::size_t, std::size_t, std::int64_t*, std::uint8_t*)> read;
};

frame::Result<ValueReader> integer_values(const frame::Column& col);

// Integer strata, and given a PSU column their (stratum, PSU) pairs, whose rows come in runs of
// equal values (sorted files). One pass over every fixed block lists its runs; the runs are coded
// in row order by first appearance (values first appear at the first row of a run), while the
// code vectors are allocated; every run's rows then take its codes. The codes are those of coding
// row by row. nullopt when some block holds more runs than a sixteenth of its rows (the first
// kProbeRows rows are looked at before anything else).
std::optional<frame::Result<StratifiedCodes>> code_by_runs(const ValueReader& s, const ValueReader* p);

frame::Error design_type_error(const frame::Column& col);

// Integer columns are read in place at their width (Int128 through its stand-in), String
// columns hashed on their text.
frame::Result<Coding> column_coding(const frame::Column& col);

frame::Result<DesignCodes> codes_only(frame::Result<Coding> r);

// The strata codes and, given a PSU column, the pair codes with the stratum of every pair code.
// The strata's error comes first; the pairs are not coded after it.
struct StrataAndPairs {
  std::optional<frame::Result<Coding>> strata;
  std::optional<frame::Result<DesignCodes>> pairs;
  std::vector<std::uint32_t> psu_stratum;
};
StrataAndPairs code_strata_and_pairs(const frame::Column& strata, const frame::Column* psu);

}  // namespace qel::estimation::taylor::detail
