#include "estimation/taylor/design_codes.hpp"

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include <tsl/robin_map.h>

#include "estimation/taylor/coding.hpp"
#include "frame/visit_type.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::taylor {
namespace detail {
namespace {

// An integer column read in place at its own width. A UInt64 value is read as the Int64 of the
// same bits: one-to-one over the whole unsigned range, and the identity below 2^63, so ids made
// by hashing keep one code per value. Codes depend on equality only, never on the order, so an
// Int128 column is read through a stand-in of narrower integers with the same equalities.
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
  out = static_cast<std::int64_t>(c.values[i]);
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
    if (chunks.size() == 1 && chunks[0].null_count == 0) {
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
      if (c.null_count == 0) {
        // Every value present: a plain conversion loop.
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
    return code_hashed<std::uint64_t, frame::Hash64>(n, [&](std::size_t i, std::uint64_t& k) {
      if (!present[i]) return false;
      k = keys[i];
      return true;
    });
  }
  const auto& c = p.chunks[0];
  return code_hashed<std::uint64_t, frame::Hash64>(n, [&](std::size_t i, std::uint64_t& k) {
    std::int64_t x;
    if (!as_int64(c, static_cast<std::int64_t>(i), x)) return false;
    k = static_cast<std::uint64_t>(x);
    return true;
  });
}

// f(T{}) for the integer types read in place (every width but Int128); false for the others.
template <class F>
bool with_int_type(frame::TypeId id, F&& f) {
  return frame::visit_type(id, [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (frame::kIsInteger<T> && !std::is_same_v<T, frame::i128>) {
      f(T{});
      return true;
    } else {
      return false;
    }
  });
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

// An Int128 column as integers read in place, one-to-one with its values. Where every value
// fits in Int64, its cast to Int64: such columns are coded as Int64 ones are. Otherwise its values
// numbered by first appearance (UInt32, missing where the value is missing): numbers that keep
// the equalities and the first appearances of the values keep their codes too.
frame::Result<frame::Column> int128_keys(const frame::Column& col) {
  QEL_ASSIGN_OR_RETURN(frame::Column as64, frame::cast(col, frame::DType::of(frame::TypeId::Int64)));
  // The cast never turns a missing value into a present one: equal counts mean that every value fit.
  if (as64.null_count() == col.null_count()) return as64;
  using Key = frame::Hash128::Key;
  const frame::Column one = col.rechunk();
  const frame::Chunk& c = one.chunks().front();
  const frame::Validity valid = c.validity();
  const auto* bytes = static_cast<const std::uint8_t*>(c.buffer(1)) + c.offset() * std::int64_t{sizeof(Key)};
  const auto n = static_cast<std::size_t>(c.length());
  QEL_ASSIGN_OR_RETURN(const Coding numbered, (code_hashed<Key, frame::Hash128>(n, [&](std::size_t i, Key& k) {
                         if (!valid.valid(static_cast<std::int64_t>(i))) return false;
                         // by memcpy: 128-bit values need not be 16-byte aligned
                         std::memcpy(&k, bytes + i * sizeof(Key), sizeof(Key));
                         return true;
                       })));
  frame::UInt32Builder b(n);
  for (const std::uint32_t code : numbered.dc.codes) {
    if (code == NULL_CODE)
      b.append_null();
    else
      b.append(code);
  }
  return std::move(b).finish(col.name());
}

// f(T{}, column) for the column read in place: `col` itself, or the stand-in of an Int128 column.
template <class F>
frame::Status with_integers(const frame::Column& col, F&& f) {
  if (with_int_type(col.dtype().id, [&](auto tag) { f(tag, col, frame::Column{}); })) return {};
  QEL_ASSIGN_OR_RETURN(const frame::Column keys, int128_keys(col));
  with_int_type(keys.dtype().id, [&](auto tag) { f(tag, keys, keys); });
  return {};
}

}  // namespace

frame::Result<IntColumn> integer_column(const frame::Column& col) {
  std::optional<IntColumn> out;
  QEL_TRY(with_integers(col, [&](auto tag, const frame::Column& c, frame::Column held) {
    out.emplace(int_column_of<decltype(tag)>(c, std::move(held)));
  }));
  return std::move(*out);
}

frame::Result<Coding> code_integer(const IntColumn& c) {
  if (c.dense) return code_dense(c.n, c.dense->range, *c.dense);
  return c.hashed();
}

namespace {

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

}  // namespace

frame::Result<ValueReader> integer_values(const frame::Column& col) {
  std::optional<ValueReader> out;
  QEL_TRY(with_integers(col, [&](auto tag, const frame::Column& c, frame::Column held) {
    out.emplace(value_reader_of<decltype(tag)>(c, std::move(held)));
  }));
  return std::move(*out);
}

namespace {

struct PairKey {
  std::uint32_t s;
  std::int64_t p;
  bool operator==(const PairKey&) const = default;
};
struct PairKeyHash {
  std::size_t operator()(const PairKey& k) const noexcept {
    return frame::Hash64{}(static_cast<std::uint64_t>(k.p) ^ (std::uint64_t{k.s} * 0x9e3779b97f4a7c15ULL));
  }
};

constexpr std::size_t kProbeRows = 4096;

}  // namespace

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
    tsl::robin_map<std::uint64_t, std::uint32_t, frame::Hash64> strata;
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

namespace {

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

}  // namespace

frame::Error design_type_error(const frame::Column& col) {
  return frame::Error::compute("design column must be String or integer, got " + col.dtype().long_name());
}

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

frame::Result<DesignCodes> codes_only(frame::Result<Coding> r) {
  if (!r) return frame::fail(std::move(r).error());
  return std::move(r->dc);
}

}  // namespace detail

frame::Result<DesignCodes> design_col_codes(const frame::Column& col) {
  return detail::codes_only(detail::column_coding(col));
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

}  // namespace qel::estimation::taylor
