#include "estimation/taylor/design.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include <tsl/robin_map.h>
#include <tsl/robin_set.h>

#include "estimation/readers.hpp"
#include "estimation/row_cursor.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::taylor {
namespace {

// Coding by first appearance, block-parallel: every fixed block of rows lists its distinct keys
// in the order they first appear in it; merging these lists in block order gives each key the
// code a sequential first-appearance pass would give it; a last parallel pass writes the codes.
constexpr std::size_t kBlock = std::size_t{1} << 16;
// Key spaces up to this size are coded through a direct table instead of a hash map.
constexpr std::uint64_t kDenseLimit = std::uint64_t{1} << 20;
// The largest number of distinct values: real codes run from 0 to NULL_CODE - 1.
constexpr std::uint64_t kMaxLevels = NULL_CODE;

frame::Error too_many_levels() {
  return frame::Error::compute("design column has more than 4294967295 distinct values");
}

std::size_t n_blocks(std::size_t n) { return (n + kBlock - 1) / kBlock; }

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

// The code vector: `buf` when it already has n entries (it may hold the keys' source, each
// entry read before it is overwritten), else a new one allocated beside `work`.
template <class Work>
std::vector<std::uint32_t> with_buffer(std::vector<std::uint32_t> buf, std::size_t n, Work&& work) {
  if (buf.size() == n) {
    work();
    return buf;
  }
  parallel::fork_join([&] { buf = std::vector<std::uint32_t>(n); }, work);
  return buf;
}

// Dense keys in [0, range), `key(row)` < 0 for a missing row. `owner`, when given, receives for
// every code the key that got it.
template <class KeyAt>
frame::Result<DesignCodes> code_dense(std::size_t n, std::uint64_t range, KeyAt&& key,
                                      std::vector<std::uint64_t>* owner = nullptr,
                                      std::vector<std::uint32_t> buf = {}) {
  const std::size_t nb = n_blocks(n);
  std::vector<std::vector<std::uint32_t>> local(nb);
  DesignCodes out;
  out.codes = with_buffer(std::move(buf), n, [&] {
    parallel::for_fixed_blocks(n, kBlock, [&](std::size_t b, std::size_t lo, std::size_t hi) {
      std::vector<std::uint64_t> seen((range + 63) / 64, 0);
      auto& list = local[b];
      for (std::size_t i = lo; i < hi; ++i) {
        const std::int64_t k = key(i);
        if (k < 0) continue;
        const auto u = static_cast<std::uint64_t>(k);
        std::uint64_t& word = seen[u >> 6];
        const std::uint64_t bit = std::uint64_t{1} << (u & 63);
        if (word & bit) continue;
        word |= bit;
        list.push_back(static_cast<std::uint32_t>(u));
      }
    });
  });
  std::vector<std::uint32_t> table(static_cast<std::size_t>(range), NULL_CODE);
  std::uint64_t next = 0;
  for (const auto& list : local)
    for (const std::uint32_t k : list) {
      if (table[k] != NULL_CODE) continue;
      if (next >= kMaxLevels) return frame::fail(too_many_levels());
      table[k] = static_cast<std::uint32_t>(next++);
      if (owner) owner->push_back(k);
    }
  local.clear();
  parallel::for_fixed_blocks(n, kBlock, [&](std::size_t, std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const std::int64_t k = key(i);
      out.codes[i] = k < 0 ? NULL_CODE : table[static_cast<std::size_t>(k)];
    }
  });
  out.n_levels = static_cast<std::uint32_t>(next);
  return out;
}

// Hashed keys; `key(row, out)` returns false for a missing row.
template <class Key, class Hash, class KeyAt>
frame::Result<DesignCodes> code_hashed(std::size_t n, KeyAt&& key, std::vector<Key>* owner = nullptr,
                                       std::vector<std::uint32_t> buf = {}) {
  const std::size_t nb = n_blocks(n);
  DesignCodes out;
  out.codes = std::move(buf);
  if (out.codes.size() != n) out.codes = std::vector<std::uint32_t>(n);
  std::vector<std::vector<Key>> local(nb);
  parallel::for_fixed_blocks(n, kBlock, [&](std::size_t b, std::size_t lo, std::size_t hi) {
    tsl::robin_map<Key, std::uint32_t, Hash> map;
    auto& list = local[b];
    Key k{};
    for (std::size_t i = lo; i < hi; ++i) {
      if (!key(i, k)) {
        out.codes[i] = NULL_CODE;
        continue;
      }
      auto [it, inserted] = map.try_emplace(k, static_cast<std::uint32_t>(list.size()));
      if (inserted) list.push_back(k);
      out.codes[i] = it->second;
    }
  });
  tsl::robin_map<Key, std::uint32_t, Hash> global;
  std::vector<std::vector<std::uint32_t>> trans(nb);
  std::uint64_t next = 0;
  for (std::size_t b = 0; b < nb; ++b) {
    trans[b].reserve(local[b].size());
    for (const Key& k : local[b]) {
      auto it = global.find(k);
      if (it == global.end()) {
        if (next >= kMaxLevels) return frame::fail(too_many_levels());
        it = global.emplace(k, static_cast<std::uint32_t>(next++)).first;
        if (owner) owner->push_back(k);
      }
      trans[b].push_back(it->second);
    }
  }
  parallel::for_fixed_blocks(n, kBlock, [&](std::size_t b, std::size_t lo, std::size_t hi) {
    const auto& t = trans[b];
    for (std::size_t i = lo; i < hi; ++i)
      if (out.codes[i] != NULL_CODE) out.codes[i] = t[out.codes[i]];
  });
  out.n_levels = static_cast<std::uint32_t>(next);
  return out;
}

struct U64Hash {
  std::size_t operator()(std::uint64_t x) const noexcept {
    // splitmix64 finaliser: consecutive integers spread over the table
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return static_cast<std::size_t>(x);
  }
};

frame::Result<DesignCodes> code_int64(const frame::Int64View& v) {
  const auto n = static_cast<std::size_t>(v.length());
  const auto& chunks = v.chunks();
  // Range of the present values, per block then combined.
  const std::size_t nb = n_blocks(n);
  std::vector<std::int64_t> mins(nb, std::numeric_limits<std::int64_t>::max());
  std::vector<std::int64_t> maxs(nb, std::numeric_limits<std::int64_t>::min());
  std::vector<char> any(nb, 0);
  const auto starts = chunk_starts(chunks);
  // The code vector is allocated beside the pass over the values.
  std::vector<std::uint32_t> buf;
  parallel::fork_join([&] { buf = std::vector<std::uint32_t>(n); }, [&] {
    parallel::for_fixed_blocks(n, kBlock, [&](std::size_t b, std::size_t lo, std::size_t hi) {
      std::int64_t mn = mins[b], mx = maxs[b];
      bool a = false;
      walk_rows(chunks, starts, static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi),
                [&](std::int64_t, const auto& c, std::int64_t i) {
                  if (!c.validity.valid(i)) return;
                  const std::int64_t x = c.values[i];
                  mn = std::min(mn, x);
                  mx = std::max(mx, x);
                  a = true;
                });
      mins[b] = mn;
      maxs[b] = mx;
      any[b] = a;
    });
  });
  bool has_any = false;
  std::int64_t mn = std::numeric_limits<std::int64_t>::max(), mx = std::numeric_limits<std::int64_t>::min();
  for (std::size_t b = 0; b < nb; ++b)
    if (any[b]) {
      has_any = true;
      mn = std::min(mn, mins[b]);
      mx = std::max(mx, maxs[b]);
    }
  if (!has_any) {
    DesignCodes out;
    std::fill(buf.begin(), buf.end(), NULL_CODE);
    out.codes = std::move(buf);
    return out;
  }
  // mx - mn computed in unsigned arithmetic: the span of two int64 values always fits.
  const std::uint64_t span = static_cast<std::uint64_t>(mx) - static_cast<std::uint64_t>(mn);
  const bool one_chunk = chunks.size() == 1;
  if (span < kDenseLimit) {
    const std::uint64_t range = span + 1;
    if (one_chunk) {
      const auto& c = chunks[0];
      return code_dense(
          n, range,
          [&](std::size_t i) -> std::int64_t {
            if (!c.validity.valid(static_cast<std::int64_t>(i))) return -1;
            return static_cast<std::int64_t>(static_cast<std::uint64_t>(c.values[i]) - static_cast<std::uint64_t>(mn));
          },
          nullptr, std::move(buf));
    }
    // Several chunks: the keys are gathered into the code vector first (each entry is read
    // before it is overwritten), so that rows are addressed directly.
    parallel::for_fixed_blocks(n, kBlock, [&](std::size_t, std::size_t lo, std::size_t hi) {
      walk_rows(chunks, starts, static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi),
                [&](std::int64_t row, const auto& c, std::int64_t i) {
                  buf[static_cast<std::size_t>(row)] =
                      c.validity.valid(i)
                          ? static_cast<std::uint32_t>(static_cast<std::uint64_t>(c.values[i]) -
                                                       static_cast<std::uint64_t>(mn))
                          : NULL_CODE;
                });
    });
    const std::uint32_t* keys = buf.data();
    auto key = [keys](std::size_t i) -> std::int64_t {
      return keys[i] == NULL_CODE ? std::int64_t{-1} : std::int64_t{keys[i]};
    };
    return code_dense(n, range, key, nullptr, std::move(buf));
  }
  // Sparse values: hashed on the value.
  std::vector<std::uint64_t> keys;
  std::vector<char> present;
  if (!one_chunk) {
    keys.resize(n);
    present.resize(n);
    parallel::for_fixed_blocks(n, kBlock, [&](std::size_t, std::size_t lo, std::size_t hi) {
      walk_rows(chunks, starts, static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi),
                [&](std::int64_t row, const auto& c, std::int64_t i) {
                  const auto r = static_cast<std::size_t>(row);
                  present[r] = c.validity.valid(i);
                  keys[r] = present[r] ? static_cast<std::uint64_t>(c.values[i]) : 0;
                });
    });
    return code_hashed<std::uint64_t, U64Hash>(
        n,
        [&](std::size_t i, std::uint64_t& k) {
          if (!present[i]) return false;
          k = keys[i];
          return true;
        },
        nullptr, std::move(buf));
  }
  const auto& c = chunks[0];
  return code_hashed<std::uint64_t, U64Hash>(
      n,
      [&](std::size_t i, std::uint64_t& k) {
        if (!c.validity.valid(static_cast<std::int64_t>(i))) return false;
        k = static_cast<std::uint64_t>(c.values[i]);
        return true;
      },
      nullptr, std::move(buf));
}

frame::Result<DesignCodes> code_strings(const frame::StringView& v) {
  const auto n = static_cast<std::size_t>(v.length());
  const auto& chunks = v.chunks();
  if (chunks.size() == 1) {
    const auto& c = chunks[0];
    return code_hashed<std::string_view, std::hash<std::string_view>>(
        n, [&](std::size_t i, std::string_view& k) {
          const auto r = static_cast<std::int64_t>(i);
          if (!c.validity.valid(r)) return false;
          k = c.value(r);
          return true;
        });
  }
  // Several chunks: where each row's text lives, so that rows are addressed directly.
  std::vector<std::uint32_t> chunk_of(n);
  std::vector<std::int64_t> starts = chunk_starts(chunks);
  for (std::size_t ci = 0; ci < chunks.size(); ++ci)
    std::fill(chunk_of.begin() + starts[ci], chunk_of.begin() + starts[ci + 1], static_cast<std::uint32_t>(ci));
  return code_hashed<std::string_view, std::hash<std::string_view>>(n, [&](std::size_t i, std::string_view& k) {
    const auto ci = chunk_of[i];
    const auto& c = chunks[ci];
    const std::int64_t r = static_cast<std::int64_t>(i) - starts[ci];
    if (!c.validity.valid(r)) return false;
    k = c.value(r);
    return true;
  });
}

frame::Error design_type_error(const frame::Column& col) {
  return frame::Error::compute("design column must be String or integer, got " + col.dtype().long_name());
}

// The pairs (stratum code, PSU value code) coded by first appearance, written over the PSU value
// codes; `psu_stratum` receives the stratum of every pair code.
frame::Result<DesignCodes> code_pairs(const DesignCodes& strata, DesignCodes psu,
                                      std::vector<std::uint32_t>* psu_stratum) {
  const std::size_t n = std::min(strata.codes.size(), psu.codes.size());
  const std::uint64_t ns = strata.n_levels, np = psu.n_levels;
  const std::uint32_t* s = strata.codes.data();
  const std::uint32_t* p = psu.codes.data();
  if (ns == 0 || np == 0) {
    DesignCodes out;
    out.codes = std::move(psu.codes);
    out.codes.assign(n, NULL_CODE);
    return out;
  }
  if (ns <= kDenseLimit / np) {
    std::vector<std::uint64_t> owner;
    QEL_ASSIGN_OR_RETURN(
        auto codes, code_dense(
                        n, ns * np,
                        [&](std::size_t i) -> std::int64_t {
                          if (s[i] == NULL_CODE || p[i] == NULL_CODE) return -1;
                          return static_cast<std::int64_t>(std::uint64_t{s[i]} * np + p[i]);
                        },
                        psu_stratum ? &owner : nullptr, std::move(psu.codes)));
    if (psu_stratum) {
      psu_stratum->resize(owner.size());
      for (std::size_t c = 0; c < owner.size(); ++c) (*psu_stratum)[c] = static_cast<std::uint32_t>(owner[c] / np);
    }
    return codes;
  }
  std::vector<std::uint64_t> owner;
  QEL_ASSIGN_OR_RETURN(auto codes, (code_hashed<std::uint64_t, U64Hash>(
                                       n,
                                       [&](std::size_t i, std::uint64_t& k) {
                                         if (s[i] == NULL_CODE || p[i] == NULL_CODE) return false;
                                         k = (std::uint64_t{s[i]} << 32) | p[i];
                                         return true;
                                       },
                                       psu_stratum ? &owner : nullptr, std::move(psu.codes))));
  if (psu_stratum) {
    psu_stratum->resize(owner.size());
    for (std::size_t c = 0; c < owner.size(); ++c) (*psu_stratum)[c] = static_cast<std::uint32_t>(owner[c] >> 32);
  }
  return codes;
}

// The PSU values of a stratified design coded on their own, after the type checks of the pair
// coding: an integer PSU takes a strata column of any codable type, a String PSU a String one.
frame::Result<DesignCodes> psu_value_codes(const frame::Column& strata, const frame::Column& psu) {
  if (psu.dtype().is_integer()) {
    if (!strata.dtype().is_integer() && strata.dtype().id != frame::TypeId::String)
      return frame::fail(design_type_error(strata));
    return design_col_codes(psu);
  }
  if (psu.dtype().id == frame::TypeId::String) {
    QEL_TRY(strata.str());
    return design_col_codes(psu);
  }
  return frame::fail(
      frame::Error::compute("psu column must be String or integer, got " + psu.dtype().long_name()));
}

}  // namespace

frame::Result<DesignCodes> design_col_codes(const frame::Column& col) {
  if (col.dtype().is_integer()) {
    QEL_ASSIGN_OR_RETURN(const frame::Column as64, frame::cast(col, frame::DType::of(frame::TypeId::Int64)));
    QEL_ASSIGN_OR_RETURN(const frame::Int64View v, as64.i64());
    return code_int64(v);
  }
  if (col.dtype().id == frame::TypeId::String) {
    QEL_ASSIGN_OR_RETURN(const frame::StringView v, col.str());
    return code_strings(v);
  }
  return frame::fail(design_type_error(col));
}

frame::Result<DesignCodes> design_pair_codes(const frame::Column& strata, const frame::Column& psu) {
  std::optional<frame::Result<DesignCodes>> pv, sc;
  parallel::fork_join([&] { pv.emplace(psu_value_codes(strata, psu)); },
                      [&] { sc.emplace(design_col_codes(strata)); });
  if (!*pv) return frame::fail(std::move(*pv).error());
  if (!*sc) return frame::fail(std::move(*sc).error());
  return code_pairs(**sc, std::move(**pv), nullptr);
}

StratumPsuMap build_stratum_psu_map(const std::vector<std::uint32_t>& strata, std::uint32_t n_strata,
                                    const std::vector<std::uint32_t>& psu) {
  StratumPsuMap out;
  out.psus.resize(n_strata);
  out.n_psu.assign(n_strata, 0);
  const std::size_t n = std::min(strata.size(), psu.size());
  std::vector<tsl::robin_set<std::uint32_t>> sets(n_strata);
  std::uint32_t last_s = NULL_CODE, last_p = NULL_CODE;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t s = strata[i], p = psu[i];
    if (s == NULL_CODE || p == NULL_CODE || s >= n_strata) continue;
    if (s == last_s && p == last_p) continue;  // runs of one PSU are common in sorted files
    last_s = s;
    last_p = p;
    sets[s].insert(p);
  }
  for (std::uint32_t h = 0; h < n_strata; ++h) {
    auto& v = out.psus[h];
    v.assign(sets[h].begin(), sets[h].end());
    std::sort(v.begin(), v.end());
    out.n_psu[h] = static_cast<std::uint32_t>(v.size());
  }
  return out;
}

std::uint32_t reindex_within_subset(std::vector<std::uint32_t>& codes) {
  tsl::robin_map<std::uint32_t, std::uint32_t> map;
  std::uint32_t next = 0;
  for (auto& c : codes) {
    if (c == NULL_CODE) continue;
    auto [it, inserted] = map.try_emplace(c, next);
    if (inserted) ++next;
    c = it->second;
  }
  return next;
}

TaylorDesign TaylorDesign::with_calib(std::optional<CalibSweep> sweep) && {
  calib = std::move(sweep);
  return std::move(*this);
}

bool singleton_adjust_from(const std::optional<std::string>& singleton_method) {
  if (!singleton_method || singleton_method->size() != 6) return false;
  auto eq = [&](std::string_view word) {
    for (std::size_t i = 0; i < 6; ++i) {
      char c = (*singleton_method)[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) return false;
    }
    return true;
  };
  return eq("adjust") || eq("center");
}

frame::Result<TaylorDesign> build_taylor_design(const frame::Column* strata, const frame::Column* psu,
                                                const frame::Column* ssu, const frame::Float64View* fpc,
                                                const frame::Float64View* fpc_ssu,
                                                const std::optional<std::string>& singleton_method) {
  TaylorDesign d;
  d.singleton_adjust = singleton_adjust_from(singleton_method);
  if (fpc_ssu) d.fpc_ssu = collect_f64_or_one(*fpc_ssu);

  if (strata) {
    // The columns are coded side by side; their errors are reported in the order strata, ssu,
    // psu, as a coding one after the other would meet them.
    std::optional<frame::Result<DesignCodes>> sr, ur, pr;
    parallel::fork_join([&] { sr.emplace(design_col_codes(*strata)); },
                        [&] {
                          if (!psu) return;
                          parallel::fork_join([&] { if (ssu) ur.emplace(design_col_codes(*ssu)); },
                                              [&] { pr.emplace(psu_value_codes(*strata, *psu)); });
                        });
    if (!*sr) return frame::fail(std::move(*sr).error());
    DesignCodes sc = std::move(**sr);
    d.n_strata = sc.n_levels;
    if (fpc) {
      // A stratum's factor is the fpc value of its first row (a missing value reads as 1.0).
      std::vector<double> f(d.n_strata, 1.0);
      std::vector<char> set(d.n_strata, 0);
      std::uint32_t left = d.n_strata;
      F64Cursor cur(*fpc);
      const std::size_t n = std::min(sc.codes.size(), static_cast<std::size_t>(fpc->length()));
      for (std::size_t i = 0; i < n && left > 0; ++i) {
        double v = 1.0;
        if (!cur.next(v)) v = 1.0;
        const std::uint32_t h = sc.codes[i];
        if (h == NULL_CODE || set[h]) continue;
        set[h] = 1;
        f[h] = v;
        --left;
      }
      d.stratum_fpc = std::move(f);
    }
    if (psu) {
      if (ssu) {
        if (!*ur) return frame::fail(std::move(*ur).error());
        d.ssu_codes = std::move((**ur).codes);
        d.has_ssu = true;
      }
      if (!*pr) return frame::fail(std::move(*pr).error());
      std::vector<std::uint32_t> owner_stratum;
      QEL_ASSIGN_OR_RETURN(DesignCodes pc, code_pairs(sc, std::move(**pr), &owner_stratum));
      // PSU codes are (stratum, PSU) pairs, so each code lies in exactly one stratum and the
      // strata's PSU lists follow from the stratum of each code, in ascending code order.
      std::vector<std::vector<std::uint32_t>> lists(d.n_strata);
      std::vector<std::uint32_t> counts(d.n_strata, 0);
      for (const std::uint32_t h : owner_stratum) ++counts[h];
      for (std::uint32_t h = 0; h < d.n_strata; ++h) lists[h].reserve(counts[h]);
      for (std::size_t p = 0; p < owner_stratum.size(); ++p)
        lists[owner_stratum[p]].push_back(static_cast<std::uint32_t>(p));
      if (owner_stratum.empty()) owner_stratum.assign(1, 0);
      d.psu_codes = std::move(pc.codes);
      d.stratum_psus = std::move(lists);
      d.stratum_n_psu = std::move(counts);
      d.psu_stratum = std::move(owner_stratum);
    }
    d.strata_codes = std::move(sc.codes);
    d.fpc0 = 1.0;
    d.n_psu = 0;
    return d;
  }

  d.fpc0 = 1.0;
  if (fpc && fpc->length() > 0) {
    F64Cursor cur(*fpc);
    double v = 1.0;
    if (cur.next(v)) d.fpc0 = v;
  }
  d.stratum_fpc = std::vector<double>{d.fpc0};
  if (psu) {
    std::optional<frame::Result<DesignCodes>> pr, ur;
    parallel::fork_join([&] { pr.emplace(design_col_codes(*psu)); },
                        [&] { if (ssu) ur.emplace(design_col_codes(*ssu)); });
    if (!*pr) return frame::fail(std::move(*pr).error());
    d.n_psu = (**pr).n_levels;
    d.psu_codes = std::move((**pr).codes);
    if (ssu) {
      if (!*ur) return frame::fail(std::move(*ur).error());
      d.ssu_codes = std::move((**ur).codes);
      d.has_ssu = true;
    }
  }
  return d;
}

}  // namespace qel::estimation::taylor
