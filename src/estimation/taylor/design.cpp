#include "estimation/taylor/design.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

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
// Runs of one key (sorted files) are met once per run: a row whose key equals the previous
// row's takes that row's code.
constexpr std::size_t kBlock = std::size_t{1} << 16;
// Key spaces up to this size are coded through a direct table instead of a hash map.
constexpr std::uint64_t kDenseLimit = std::uint64_t{1} << 20;
// The largest number of distinct values: real codes run from 0 to NULL_CODE - 1.
constexpr std::uint64_t kMaxLevels = NULL_CODE;

frame::Error too_many_levels() {
  return frame::Error::compute("design column has more than 4294967295 distinct values");
}

std::size_t n_blocks(std::size_t n) { return (n + kBlock - 1) / kBlock; }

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

// Storage beyond this size is faulted in by several threads before it is zero-filled.
constexpr std::size_t kPrefaultBytes = std::size_t{1} << 20;

// Maps the pages of [p, p + bytes) in parallel slices (Linux: the kernel populates them; the
// memory is neither read nor written). Large fresh storage otherwise takes one page fault per
// page in whichever single thread first writes it. Without the facility this does nothing.
void prefault(void* p, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  if (page == 0 || (page & (page - 1)) != 0) return;
  const std::uintptr_t lo = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
  const std::uintptr_t hi = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(page - 1);
  if (hi <= lo) return;
  constexpr std::size_t kSlice = std::size_t{1} << 18;
  parallel::for_fixed_blocks(hi - lo, kSlice, [lo](std::size_t, std::size_t a, std::size_t b) {
    madvise(reinterpret_cast<void*>(lo + a), b - a, MADV_POPULATE_WRITE);
  });
#else
  (void)p;
  (void)bytes;
#endif
}

// A zeroed code vector of n entries; large storage is mapped in parallel before the zero fill.
std::vector<std::uint32_t> code_vector(std::size_t n) {
  std::vector<std::uint32_t> v;
  v.reserve(n);
  if (n * sizeof(std::uint32_t) >= kPrefaultBytes) prefault(v.data(), n * sizeof(std::uint32_t));
  v.resize(n);
  return v;
}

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

Coding coding_of(std::vector<std::uint32_t> codes, DenseTable t) {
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

// An integer column read in place at its own width. Values are read as the non-strict cast to
// Int64 reads them: a UInt64 value beyond the Int64 range is missing.
template <class T>
std::vector<frame::PrimitiveChunk<T>> int_chunks(const frame::Column& col) {
  std::vector<frame::PrimitiveChunk<T>> out;
  out.reserve(col.n_chunks());
  for (const frame::Chunk& c : col.chunks()) {
    if (c.length() == 0) continue;
    out.push_back({static_cast<const T*>(c.buffer(1)) + c.offset(), c.validity(), c.length(), c.null_count()});
  }
  return out;
}

template <class T>
bool as_int64(const frame::PrimitiveChunk<T>& c, std::int64_t i, std::int64_t& out) {
  if (!c.validity.valid(i)) return false;
  const T v = c.values[i];
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  }
  out = static_cast<std::int64_t>(v);
  return true;
}

// The smallest and largest present value (as Int64), per block then combined; nullopt when no
// value is present.
template <class T>
std::optional<std::pair<std::int64_t, std::int64_t>> int_range(const std::vector<frame::PrimitiveChunk<T>>& chunks,
                                                               const std::vector<std::int64_t>& starts, std::size_t n) {
  const std::size_t nb = n_blocks(n);
  std::vector<std::int64_t> mins(nb, std::numeric_limits<std::int64_t>::max());
  std::vector<std::int64_t> maxs(nb, std::numeric_limits<std::int64_t>::min());
  std::vector<char> any(nb, 0);
  parallel::for_fixed_blocks(n, kBlock, [&](std::size_t b, std::size_t lo, std::size_t hi) {
    std::int64_t mn = mins[b], mx = maxs[b];
    bool a = false;
    if (chunks.size() == 1 && chunks[0].null_count == 0 && !std::is_same_v<T, std::uint64_t>) {
      const T* v = chunks[0].values;
      for (std::size_t i = lo; i < hi; ++i) {
        const auto x = static_cast<std::int64_t>(v[i]);
        mn = std::min(mn, x);
        mx = std::max(mx, x);
      }
      a = hi > lo;
    } else {
      walk_rows(chunks, starts, static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi),
                [&](std::int64_t, const auto& c, std::int64_t i) {
                  std::int64_t x;
                  if (!as_int64(c, i, x)) return;
                  mn = std::min(mn, x);
                  mx = std::max(mx, x);
                  a = true;
                });
    }
    mins[b] = mn;
    maxs[b] = mx;
    any[b] = a;
  });
  bool has_any = false;
  std::int64_t mn = std::numeric_limits<std::int64_t>::max(), mx = std::numeric_limits<std::int64_t>::min();
  for (std::size_t b = 0; b < nb; ++b)
    if (any[b]) {
      has_any = true;
      mn = std::min(mn, mins[b]);
      mx = std::max(mx, maxs[b]);
    }
  if (!has_any) return std::nullopt;
  return std::make_pair(mn, mx);
}

// x - mn for mn <= x, in unsigned arithmetic: the span of two Int64 values always fits.
inline std::uint64_t offset_of(std::int64_t x, std::int64_t mn) {
  return static_cast<std::uint64_t>(x) - static_cast<std::uint64_t>(mn);
}

// An integer column read in place and the range of its present values. `held` keeps a column
// made for the reading (a cast) alive as long as its chunks are read.
template <class T>
struct IntPrep {
  std::vector<frame::PrimitiveChunk<T>> chunks;
  std::vector<std::int64_t> starts;
  std::size_t n = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> range;
  frame::Column held;
};

template <class T>
IntPrep<T> prepare_integer(const frame::Column& col, frame::Column held = {}) {
  IntPrep<T> p;
  p.held = std::move(held);
  p.chunks = int_chunks<T>(col);
  p.n = static_cast<std::size_t>(col.length());
  p.starts = chunk_starts(p.chunks);
  p.range = int_range(p.chunks, p.starts, p.n);
  return p;
}

// The offsets of an integer column's present values from the smallest one (NULL_CODE where a
// value is missing), read block by block: the column's type stays behind `read`, so the codings
// built on offsets exist once for every integer type.
struct OffsetReader {
  std::size_t n = 0;
  std::uint64_t range = 0;  // the number of possible offsets
  std::function<void(std::size_t, std::size_t, std::uint32_t*)> read;
  void operator()(std::size_t lo, std::size_t hi, std::uint32_t* out) const { read(lo, hi, out); }
};

template <class T>
OffsetReader offset_reader(IntPrep<T> p) {
  OffsetReader r;
  r.n = p.n;
  r.range = offset_of(p.range->second, p.range->first) + 1;
  r.read = [p = std::move(p)](std::size_t lo, std::size_t hi, std::uint32_t* out) {
    const std::int64_t mn = p.range->first;
    auto put = [&](std::size_t row, const auto& c, std::int64_t i) {
      std::int64_t x;
      out[row - lo] = as_int64(c, i, x) ? static_cast<std::uint32_t>(offset_of(x, mn)) : NULL_CODE;
    };
    if (p.chunks.size() == 1) {
      const auto& c = p.chunks[0];
      if (c.null_count == 0 && !std::is_same_v<T, std::uint64_t>) {
        // Every value present and representable: a plain conversion loop.
        for (std::size_t i = lo; i < hi; ++i)
          out[i - lo] = static_cast<std::uint32_t>(offset_of(static_cast<std::int64_t>(c.values[i]), mn));
        return;
      }
      for (std::size_t i = lo; i < hi; ++i) put(i, c, static_cast<std::int64_t>(i));
      return;
    }
    walk_rows(p.chunks, p.starts, static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi),
              [&](std::int64_t row, const auto& c, std::int64_t i) { put(static_cast<std::size_t>(row), c, i); });
  };
  return r;
}

// Sparse values (or none present): hashed on the value.
template <class T>
frame::Result<Coding> code_integer_hashed(const IntPrep<T>& p) {
  const std::size_t n = p.n;
  if (!p.range) {
    Coding out;
    out.dc.codes.assign(n, NULL_CODE);
    return out;
  }
  if (p.chunks.size() != 1) {
    std::vector<std::uint64_t> keys(n);
    std::vector<char> present(n);
    parallel::for_fixed_blocks(n, kBlock, [&](std::size_t, std::size_t lo, std::size_t hi) {
      walk_rows(p.chunks, p.starts, static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi),
                [&](std::int64_t row, const auto& c, std::int64_t i) {
                  const auto r = static_cast<std::size_t>(row);
                  std::int64_t x = 0;
                  present[r] = as_int64(c, i, x);
                  keys[r] = present[r] ? static_cast<std::uint64_t>(x) : 0;
                });
    });
    return code_hashed<std::uint64_t, U64Hash>(n, [&](std::size_t i, std::uint64_t& k) {
      if (!present[i]) return false;
      k = keys[i];
      return true;
    });
  }
  const auto& c = p.chunks[0];
  return code_hashed<std::uint64_t, U64Hash>(n, [&](std::size_t i, std::uint64_t& k) {
    std::int64_t x;
    if (!as_int64(c, static_cast<std::int64_t>(i), x)) return false;
    k = static_cast<std::uint64_t>(x);
    return true;
  });
}

// An integer column after the pass over its range: its offsets when its present values span
// fewer than kDenseLimit values, else its hashed coding, still to be run.
struct IntColumn {
  std::size_t n = 0;
  std::optional<OffsetReader> dense;
  std::function<frame::Result<Coding>()> hashed;
};

// f(T{}) for the integer types read in place (every width but Int128); false for the others.
template <class F>
bool with_int_type(frame::TypeId id, F&& f) {
  using frame::TypeId;
  switch (id) {
    case TypeId::Int8: f(std::int8_t{}); return true;
    case TypeId::Int16: f(std::int16_t{}); return true;
    case TypeId::Int32: f(std::int32_t{}); return true;
    case TypeId::Int64: f(std::int64_t{}); return true;
    case TypeId::UInt8: f(std::uint8_t{}); return true;
    case TypeId::UInt16: f(std::uint16_t{}); return true;
    case TypeId::UInt32: f(std::uint32_t{}); return true;
    case TypeId::UInt64: f(std::uint64_t{}); return true;
    default: return false;
  }
}

template <class T>
IntColumn int_column_of(const frame::Column& col, frame::Column held = {}) {
  IntPrep<T> p = prepare_integer<T>(col, std::move(held));
  IntColumn c;
  c.n = p.n;
  if (p.range && offset_of(p.range->second, p.range->first) < kDenseLimit)
    c.dense = offset_reader(std::move(p));
  else
    c.hashed = [p = std::move(p)] { return code_integer_hashed(p); };
  return c;
}

// Integer columns are read in place at their width, Int128 through the cast to Int64.
frame::Result<IntColumn> integer_column(const frame::Column& col) {
  std::optional<IntColumn> out;
  if (with_int_type(col.dtype().id, [&](auto tag) { out.emplace(int_column_of<decltype(tag)>(col)); }))
    return std::move(*out);
  QEL_ASSIGN_OR_RETURN(const frame::Column as64, frame::cast(col, frame::DType::of(frame::TypeId::Int64)));
  return int_column_of<std::int64_t>(as64, as64);
}

frame::Result<Coding> code_integer(const IntColumn& c) {
  if (c.dense) return code_dense(c.n, c.dense->range, *c.dense);
  return c.hashed();
}

// Codes of a stratified design: the strata, their (stratum, PSU) pairs and the stratum of every
// pair code (the pairs empty without a PSU column).
struct StratifiedCodes {
  Coding strata;
  DesignCodes pairs;
  std::vector<std::uint32_t> psu_stratum;
};

// Integer values read block by block as Int64: read(lo, hi, out, present) writes rows lo .. hi-1
// (present 0 where a value is missing, as the non-strict cast to Int64 reads it; out is then 0).
// The column's type stays behind `read`.
struct ValueReader {
  std::size_t n = 0;
  std::function<void(std::size_t, std::size_t, std::int64_t*, std::uint8_t*)> read;
};

template <class T>
ValueReader value_reader_of(const frame::Column& col, frame::Column held) {
  struct Source {
    std::vector<frame::PrimitiveChunk<T>> chunks;
    std::vector<std::int64_t> starts;
    frame::Column held;
  };
  auto src = std::make_shared<Source>();
  src->chunks = int_chunks<T>(col);
  src->starts = chunk_starts(src->chunks);
  src->held = std::move(held);
  ValueReader r;
  r.n = static_cast<std::size_t>(col.length());
  r.read = [src](std::size_t lo, std::size_t hi, std::int64_t* out, std::uint8_t* present) {
    auto put = [&](std::size_t row, const auto& c, std::int64_t i) {
      std::int64_t x = 0;
      present[row - lo] = as_int64(c, i, x) ? 1 : 0;
      out[row - lo] = present[row - lo] ? x : 0;
    };
    if (src->chunks.size() == 1) {
      const auto& c = src->chunks[0];
      for (std::size_t i = lo; i < hi; ++i) put(i, c, static_cast<std::int64_t>(i));
      return;
    }
    walk_rows(src->chunks, src->starts, static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi),
              [&](std::int64_t row, const auto& c, std::int64_t i) { put(static_cast<std::size_t>(row), c, i); });
  };
  return r;
}

frame::Result<ValueReader> integer_values(const frame::Column& col) {
  std::optional<ValueReader> out;
  if (with_int_type(col.dtype().id, [&](auto tag) { out.emplace(value_reader_of<decltype(tag)>(col, {})); }))
    return std::move(*out);
  QEL_ASSIGN_OR_RETURN(const frame::Column as64, frame::cast(col, frame::DType::of(frame::TypeId::Int64)));
  return value_reader_of<std::int64_t>(as64, as64);
}

struct PairKey {
  std::uint32_t s;
  std::int64_t p;
  bool operator==(const PairKey&) const = default;
};
struct PairKeyHash {
  std::size_t operator()(const PairKey& k) const noexcept {
    return U64Hash{}(static_cast<std::uint64_t>(k.p) ^ (std::uint64_t{k.s} * 0x9e3779b97f4a7c15ULL));
  }
};

constexpr std::size_t kProbeRows = 4096;

// Integer strata, and given a PSU column their (stratum, PSU) pairs, whose rows come in runs of
// equal values (sorted files). One pass over every fixed block lists its runs; the runs are coded
// in row order by first appearance (values first appear at the first row of a run), while the
// code vectors are allocated; every run's rows then take its codes. The codes are those of coding
// row by row. nullopt when some block holds more runs than a sixteenth of its rows (the first
// kProbeRows rows are looked at before anything else).
std::optional<frame::Result<StratifiedCodes>> code_by_runs(const ValueReader& s, const ValueReader* p) {
  struct Run {
    std::size_t lo;
    std::int64_t s, p;
    std::uint8_t has_s, has_p;
  };
  const std::size_t n = p ? std::min(s.n, p->n) : s.n;
  const std::size_t nb = n_blocks(n);
  std::vector<std::vector<Run>> local(nb);
  std::vector<char> too_many(nb, 0);
  // The runs of rows lo .. hi-1 into `runs`; false when they hold more than a sixteenth of the rows.
  auto find_runs = [&](std::size_t lo, std::size_t hi, std::vector<Run>& runs) {
    const std::size_t cap = (hi - lo) / 16 + 1;
    std::int64_t sv[kSub], pv[kSub] = {};
    std::uint8_t sp[kSub], pp[kSub] = {};
    for (std::size_t a = lo; a < hi; a += kSub) {
      const std::size_t e = std::min(hi, a + kSub);
      s.read(a, e, sv, sp);
      if (p) p->read(a, e, pv, pp);
      for (std::size_t k = 0; k < e - a; ++k) {
        if (!runs.empty()) {
          const Run& last = runs.back();
          if (last.s == sv[k] && last.p == pv[k] && last.has_s == sp[k] && last.has_p == pp[k]) continue;
        }
        if (runs.size() >= cap) return false;
        runs.push_back({a + k, sv[k], pv[k], sp[k], pp[k]});
      }
    }
    return true;
  };
  // The first rows decide before any storage is allocated: most files either come in runs or not.
  if (std::vector<Run> probe; n == 0 || !find_runs(0, std::min(n, kProbeRows), probe)) return std::nullopt;
  // The codes of every run, by first appearance over the runs in row order.
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> codes(nb);
  StratifiedCodes out;
  auto code_runs = [&]() -> bool {
    tsl::robin_map<std::uint64_t, std::uint32_t, U64Hash> strata;
    tsl::robin_map<PairKey, std::uint32_t, PairKeyHash> pairs;
    for (std::size_t b = 0; b < nb; ++b) {
      codes[b].reserve(local[b].size());
      for (const Run& r : local[b]) {
        std::uint32_t sc = NULL_CODE, pc = NULL_CODE;
        if (r.has_s) {
          if (strata.size() >= kMaxLevels) return false;
          auto [it, fresh] = strata.try_emplace(static_cast<std::uint64_t>(r.s), static_cast<std::uint32_t>(strata.size()));
          if (fresh) out.strata.first_row.push_back(r.lo);
          sc = it->second;
          if (p && r.has_p) {
            if (pairs.size() >= kMaxLevels) return false;
            auto [pt, pfresh] = pairs.try_emplace(PairKey{sc, r.p}, static_cast<std::uint32_t>(pairs.size()));
            if (pfresh) out.psu_stratum.push_back(sc);
            pc = pt->second;
          }
        }
        codes[b].emplace_back(sc, pc);
      }
    }
    out.strata.dc.n_levels = static_cast<std::uint32_t>(strata.size());
    out.pairs.n_levels = static_cast<std::uint32_t>(pairs.size());
    return true;
  };
  std::vector<std::uint32_t> strata_codes, pair_codes;
  bool in_runs = false, coded = false;
  parallel::fork_join(
      [&] {
        parallel::fork_join([&] { strata_codes = code_vector(n); }, [&] { if (p) pair_codes = code_vector(n); });
      },
      [&] {
        parallel::for_fixed_blocks(n, kBlock, [&](std::size_t b, std::size_t lo, std::size_t hi) {
          if (!find_runs(lo, hi, local[b])) too_many[b] = 1;
        });
        in_runs = std::find(too_many.begin(), too_many.end(), 1) == too_many.end();
        if (in_runs) coded = code_runs();
      });
  if (!in_runs) return std::nullopt;
  if (!coded) return frame::fail(too_many_levels());
  std::uint32_t* sc = strata_codes.data();
  std::uint32_t* pc = pair_codes.data();
  parallel::for_fixed_blocks(n, kBlock, [&](std::size_t b, std::size_t, std::size_t hi) {
    const auto& runs = local[b];
    for (std::size_t r = 0; r < runs.size(); ++r) {
      const std::size_t lo = runs[r].lo, end = r + 1 < runs.size() ? runs[r + 1].lo : hi;
      std::fill(sc + lo, sc + end, codes[b][r].first);
      if (p) std::fill(pc + lo, pc + end, codes[b][r].second);
    }
  });
  out.strata.dc.codes = std::move(strata_codes);
  out.pairs.codes = std::move(pair_codes);
  return out;
}

frame::Result<Coding> code_strings(const frame::StringView& v) {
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

// Integer columns are read in place at their width (Int128 through the cast to Int64), String
// columns hashed on their text.
frame::Result<Coding> column_coding(const frame::Column& col) {
  if (col.dtype().is_integer()) {
    QEL_ASSIGN_OR_RETURN(const ValueReader v, integer_values(col));
    if (auto runs = code_by_runs(v, nullptr)) {
      if (!*runs) return frame::fail(std::move(*runs).error());
      return std::move((**runs).strata);
    }
    QEL_ASSIGN_OR_RETURN(const IntColumn c, integer_column(col));
    return code_integer(c);
  }
  if (col.dtype().id == frame::TypeId::String) {
    QEL_ASSIGN_OR_RETURN(const frame::StringView v, col.str());
    return code_strings(v);
  }
  return frame::fail(design_type_error(col));
}

// The pairs (stratum code, PSU value code) coded by first appearance, written over the PSU value
// codes; `psu_stratum` receives the stratum of every pair code.
frame::Result<DesignCodes> code_pairs(const DesignCodes& strata, DesignCodes psu,
                                      std::vector<std::uint32_t>* psu_stratum) {
  const std::size_t n = std::min(strata.codes.size(), psu.codes.size());
  // The PSU codes are read while the pair codes are written over them: both n long.
  psu.codes.resize(n);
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
    auto fill = [s, p, np](std::size_t lo, std::size_t hi, std::uint32_t* out) {
      for (std::size_t i = lo; i < hi; ++i)
        out[i - lo] = s[i] == NULL_CODE || p[i] == NULL_CODE ? NULL_CODE
                                                              : static_cast<std::uint32_t>(s[i] * np + p[i]);
    };
    QEL_ASSIGN_OR_RETURN(Coding codes, code_dense(n, ns * np, fill, psu_stratum ? &owner : nullptr,
                                                  std::move(psu.codes)));
    if (psu_stratum) {
      psu_stratum->resize(owner.size());
      for (std::size_t c = 0; c < owner.size(); ++c) (*psu_stratum)[c] = static_cast<std::uint32_t>(owner[c] / np);
    }
    return std::move(codes.dc);
  }
  std::vector<std::uint64_t> owner;
  QEL_ASSIGN_OR_RETURN(Coding codes, (code_hashed<std::uint64_t, U64Hash>(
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
  return std::move(codes.dc);
}

// The type checks of the pair coding: an integer PSU takes a strata column of any codable type,
// a String PSU a String one.
frame::Status check_pair_types(const frame::Column& strata, const frame::Column& psu) {
  if (psu.dtype().is_integer()) {
    if (!strata.dtype().is_integer() && strata.dtype().id != frame::TypeId::String)
      return frame::fail(design_type_error(strata));
    return {};
  }
  if (psu.dtype().id == frame::TypeId::String) {
    QEL_TRY(strata.str());
    return {};
  }
  return frame::fail(
      frame::Error::compute("psu column must be String or integer, got " + psu.dtype().long_name()));
}

frame::Result<DesignCodes> codes_only(frame::Result<Coding> r) {
  if (!r) return frame::fail(std::move(r).error());
  return std::move(r->dc);
}

// The PSU side of the pair coding, done before the strata codes are known. An integer PSU whose
// values span a small range waits as its offsets: its pairs are then coded straight from
// (stratum code, PSU value). Any other PSU column is coded on its own.
struct PsuPrep {
  std::optional<OffsetReader> dense;
  std::optional<frame::Result<DesignCodes>> values;
};

PsuPrep psu_prep_of(frame::Result<IntColumn> c) {
  PsuPrep out;
  if (!c)
    out.values.emplace(frame::fail(std::move(c).error()));
  else if (c->dense)
    out.dense = std::move(c->dense);
  else
    out.values.emplace(codes_only(c->hashed()));
  return out;
}

PsuPrep prepare_psu(const frame::Column& strata, const frame::Column& psu) {
  if (auto st = check_pair_types(strata, psu); !st) {
    PsuPrep out;
    out.values.emplace(frame::fail(std::move(st).error()));
    return out;
  }
  if (psu.dtype().is_integer()) return psu_prep_of(integer_column(psu));
  PsuPrep out;
  out.values.emplace(codes_only(column_coding(psu)));
  return out;
}

// Pairs keyed by (stratum code, PSU value - smallest PSU value) through a direct table: the same
// pairs, hence the same first-appearance codes, as code_pairs over the PSU value codes.
frame::Result<DesignCodes> code_pairs_direct(const DesignCodes& strata, const OffsetReader& p,
                                             std::vector<std::uint32_t>* psu_stratum) {
  const std::uint64_t ns = strata.n_levels;
  const std::uint64_t np = p.range;
  const std::size_t n = std::min(strata.codes.size(), p.n);
  if (ns > kDenseLimit / np || n != p.n) {
    QEL_ASSIGN_OR_RETURN(Coding values, code_dense(p.n, np, p));
    return code_pairs(strata, std::move(values.dc), psu_stratum);
  }
  const std::uint32_t* s = strata.codes.data();
  auto fill = [&p, s, np](std::size_t lo, std::size_t hi, std::uint32_t* out) {
    p(lo, hi, out);
    for (std::size_t i = lo; i < hi; ++i) {
      std::uint32_t& k = out[i - lo];
      k = s[i] == NULL_CODE || k == NULL_CODE ? NULL_CODE : static_cast<std::uint32_t>(s[i] * np + k);
    }
  };
  std::vector<std::uint64_t> owner;
  QEL_ASSIGN_OR_RETURN(Coding r, code_dense(n, ns * np, fill, psu_stratum ? &owner : nullptr));
  if (psu_stratum) {
    psu_stratum->resize(owner.size());
    for (std::size_t c = 0; c < owner.size(); ++c) (*psu_stratum)[c] = static_cast<std::uint32_t>(owner[c] / np);
  }
  return std::move(r.dc);
}

// The strata and their (stratum, PSU) pairs at once, for integer strata and PSU columns whose
// values span small ranges. A pair is keyed by the two value offsets, (s - s_min) * n_p +
// (p - p_min), so the distinct strata and the distinct pairs are found side by side while the two
// code vectors are allocated, and both codes are then written side by side. The pair codes are
// those of coding the pairs (stratum code, PSU value): the same pairs, met in the same order.

std::optional<StratifiedCodes> code_stratified_dense(const OffsetReader& s, const OffsetReader& p) {
  const std::uint64_t ns = s.range, np = p.range;
  if (ns > kDenseLimit / np || s.n != p.n) return std::nullopt;
  const std::size_t n = s.n;
  auto pair_fill = [&s, &p, np](std::size_t lo, std::size_t hi, std::uint32_t* out) {
    std::uint32_t b[kSub];
    s(lo, hi, out);
    p(lo, hi, b);
    for (std::size_t k = 0; k < hi - lo; ++k)
      out[k] = out[k] == NULL_CODE || b[k] == NULL_CODE ? NULL_CODE : static_cast<std::uint32_t>(out[k] * np + b[k]);
  };
  std::vector<std::uint32_t> strata_codes, pair_codes;
  std::optional<frame::Result<DenseTable>> st, pt;
  parallel::fork_join(
      [&] {
        parallel::fork_join([&] { strata_codes = code_vector(n); }, [&] { pair_codes = code_vector(n); });
      },
      [&] {
        parallel::fork_join([&] { st.emplace(discover_dense(n, ns, s, false)); },
                            [&] { pt.emplace(discover_dense(n, ns * np, pair_fill, true)); });
      });
  // Key spaces this small never run out of codes.
  if (!*st || !*pt) return std::nullopt;
  parallel::fork_join([&] { write_dense(strata_codes.data(), n, s, **st); },
                      [&] { write_dense(pair_codes.data(), n, pair_fill, **pt); });
  StratifiedCodes out;
  const auto& owner = (**pt).owner;
  out.psu_stratum.resize(owner.size());
  for (std::size_t c = 0; c < owner.size(); ++c) out.psu_stratum[c] = (**st).code_of[owner[c] / np];
  out.pairs.codes = std::move(pair_codes);
  out.pairs.n_levels = (**pt).n_levels;
  out.strata = coding_of(std::move(strata_codes), std::move(**st));
  return out;
}

frame::Result<DesignCodes> finish_pairs(const DesignCodes& strata, PsuPrep prep,
                                        std::vector<std::uint32_t>* psu_stratum) {
  if (prep.values) {
    if (!*prep.values) return frame::fail(std::move(*prep.values).error());
    return code_pairs(strata, std::move(**prep.values), psu_stratum);
  }
  return code_pairs_direct(strata, *prep.dense, psu_stratum);
}

// A stratum's factor is the fpc value of its first row (a missing value reads as 1.0).
std::vector<double> stratum_fpc_of(const frame::Float64View& fpc, const std::vector<std::size_t>& first_row) {
  const auto& chunks = fpc.chunks();
  const auto starts = chunk_starts(chunks);
  std::vector<double> f(first_row.size(), 1.0);
  for (std::size_t h = 0; h < first_row.size(); ++h) {
    const auto row = static_cast<std::int64_t>(first_row[h]);
    if (row >= starts.back()) continue;
    const auto it = std::upper_bound(starts.begin(), starts.end() - 1, row);
    const std::size_t ci = static_cast<std::size_t>(it - starts.begin()) - 1;
    const auto& c = chunks[ci];
    const std::int64_t i = row - starts[ci];
    if (c.validity.valid(i)) f[h] = c.values[i];
  }
  return f;
}

// The strata codes and, given a PSU column, the pair codes with the stratum of every pair code.
// The strata's error comes first; the pairs are not coded after it.
struct StrataAndPairs {
  std::optional<frame::Result<Coding>> strata;
  std::optional<frame::Result<DesignCodes>> pairs;
  std::vector<std::uint32_t> psu_stratum;
};

StrataAndPairs code_strata_and_pairs(const frame::Column& strata, const frame::Column* psu) {
  StrataAndPairs out;
  auto pairs_after = [&](PsuPrep pr) {
    if (!*out.strata) return;
    if (pr.values && !*pr.values) {
      out.pairs.emplace(frame::fail(std::move(*pr.values).error()));
      return;
    }
    out.pairs.emplace(finish_pairs((**out.strata).dc, std::move(pr), &out.psu_stratum));
  };
  if (psu && strata.dtype().is_integer() && psu->dtype().is_integer()) {
    // Both integer: by their runs when the rows come in runs; else their ranges first, side by
    // side, then the fused coding when both are dense.
    auto sv = integer_values(strata);
    auto pv = integer_values(*psu);
    if (sv && pv) {
      if (auto runs = code_by_runs(*sv, &*pv)) {
        if (!*runs) {
          out.strata.emplace(frame::fail(std::move(*runs).error()));
          return out;
        }
        out.strata.emplace(std::move((**runs).strata));
        out.pairs.emplace(std::move((**runs).pairs));
        out.psu_stratum = std::move((**runs).psu_stratum);
        return out;
      }
    }
    std::optional<frame::Result<IntColumn>> s, p;
    parallel::fork_join([&] { s.emplace(integer_column(strata)); }, [&] { p.emplace(integer_column(*psu)); });
    if (*s && *p && (**s).dense && (**p).dense) {
      if (auto fused = code_stratified_dense(*(**s).dense, *(**p).dense)) {
        out.strata.emplace(std::move(fused->strata));
        out.pairs.emplace(std::move(fused->pairs));
        out.psu_stratum = std::move(fused->psu_stratum);
        return out;
      }
    }
    PsuPrep pr;
    parallel::fork_join(
        [&] {
          if (*s)
            out.strata.emplace(code_integer(**s));
          else
            out.strata.emplace(frame::fail(std::move(*s).error()));
        },
        [&] { pr = psu_prep_of(std::move(*p)); });
    pairs_after(std::move(pr));
    return out;
  }
  std::optional<PsuPrep> pr;
  parallel::fork_join([&] { out.strata.emplace(column_coding(strata)); },
                      [&] { if (psu) pr.emplace(prepare_psu(strata, *psu)); });
  if (psu) pairs_after(std::move(*pr));
  return out;
}

}  // namespace

frame::Result<DesignCodes> design_col_codes(const frame::Column& col) { return codes_only(column_coding(col)); }

frame::Result<DesignCodes> design_pair_codes(const frame::Column& strata, const frame::Column& psu) {
  if (strata.dtype().is_integer() && psu.dtype().is_integer()) {
    StrataAndPairs sp = code_strata_and_pairs(strata, &psu);
    if (!*sp.strata) return frame::fail(std::move(*sp.strata).error());
    return std::move(*sp.pairs);
  }
  std::optional<PsuPrep> pv;
  std::optional<frame::Result<Coding>> sc;
  parallel::fork_join([&] { pv.emplace(prepare_psu(strata, psu)); }, [&] { sc.emplace(column_coding(strata)); });
  if (pv->values && !*pv->values) return frame::fail(std::move(*pv->values).error());
  if (!*sc) return frame::fail(std::move(*sc).error());
  return finish_pairs((**sc).dc, std::move(*pv), nullptr);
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
    std::optional<StrataAndPairs> sp;
    std::optional<frame::Result<DesignCodes>> ur;
    parallel::fork_join([&] { sp.emplace(code_strata_and_pairs(*strata, psu)); },
                        [&] { if (psu && ssu) ur.emplace(design_col_codes(*ssu)); });
    auto& sr = sp->strata;
    if (!*sr) return frame::fail(std::move(*sr).error());
    Coding sc = std::move(**sr);
    d.n_strata = sc.dc.n_levels;
    if (fpc) d.stratum_fpc = stratum_fpc_of(*fpc, sc.first_row);
    if (psu) {
      if (ssu) {
        if (!*ur) return frame::fail(std::move(*ur).error());
        d.ssu_codes = std::move((**ur).codes);
        d.has_ssu = true;
      }
      if (!*sp->pairs) return frame::fail(std::move(*sp->pairs).error());
      DesignCodes pc = std::move(**sp->pairs);
      std::vector<std::uint32_t> owner_stratum = std::move(sp->psu_stratum);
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
    d.strata_codes = std::move(sc.dc.codes);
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
