#include "categorical/by_levels.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <string_view>

#include "categorical/two_sample.hpp"
#include "estimation/null_code.hpp"
#include "estimation/taylor_calls/levels.hpp"
#include "parallel/parallel.hpp"

namespace qel::categorical {
namespace {

using estimation::NULL_CODE;

constexpr std::size_t kBlock = std::size_t{1} << 16;
// Values within this many of the smallest are grouped by their offset from it.
constexpr std::uint64_t kFewOffsets = 4096;

// The chunks of an integer column with the row each starts at.
template <class T>
struct Chunks {
  const std::vector<frame::PrimitiveChunk<T>>* chunks;
  std::vector<std::size_t> first;
  std::size_t rows = 0;

  explicit Chunks(const frame::PrimitiveView<T>& v) : chunks(&v.chunks()) {
    for (const auto& c : *chunks) {
      first.push_back(rows);
      rows += static_cast<std::size_t>(c.length);
    }
  }
  // f(b, chunk, first row of the chunk, lo, hi) for the fixed blocks [lo, hi) of `block` rows of
  // every chunk, each chunk's blocks side by side, b numbering the blocks of all chunks in order.
  template <class F>
  void each_block(std::size_t block, F&& f) const {
    std::size_t b0 = 0;
    for (std::size_t k = 0; k < chunks->size(); ++k) {
      const auto& c = (*chunks)[k];
      const std::size_t base = first[k], len = static_cast<std::size_t>(c.length);
      parallel::for_fixed_blocks(len, block, [&](std::size_t b, std::size_t lo, std::size_t hi) { f(b0 + b, c, base, lo, hi); });
      b0 += (len + block - 1) / block;
    }
  }
  std::size_t n_blocks(std::size_t block) const {
    std::size_t nb = 0;
    for (const auto& c : *chunks) nb += (static_cast<std::size_t>(c.length) + block - 1) / block;
    return nb;
  }
};

template <class T>
bool present(const frame::PrimitiveChunk<T>& c, std::size_t i) {
  return c.null_count == 0 || c.validity.valid(static_cast<std::int64_t>(i));
}

// The decimal texts of the values, and their order by text (bytes).
template <class T>
std::vector<std::uint32_t> by_text(const std::vector<T>& values, std::vector<std::string>& texts) {
  texts.resize(values.size());
  for (std::size_t v = 0; v < values.size(); ++v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof(buf), values[v]);
    texts[v].assign(buf, r.ptr);
  }
  std::vector<std::uint32_t> order(values.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return std::string_view(texts[a]) < std::string_view(texts[b]); });
  return order;
}

// Integer values whose span max - min is at most about twice the rows coded from their values:
// within kFewOffsets of each other, each row's group is its value's offset from the smallest,
// the rows counted per (block, group) meanwhile where the column is one chunk; otherwise each
// distinct value met is flagged in a table over the span and every row's level looked up. None
// when the values spread wider.
template <class T>
std::optional<ByColumn> code_integers(const frame::PrimitiveView<T>& view) {
  const Chunks<T> ch(view);
  const std::size_t n = ch.rows;
  // The smallest and largest present value, per block, then over the blocks.
  struct Range {
    T lo = std::numeric_limits<T>::max(), hi = std::numeric_limits<T>::lowest();
    bool any = false;
  };
  std::vector<Range> parts(ch.n_blocks(kBlock));
  ch.each_block(kBlock, [&](std::size_t b, const frame::PrimitiveChunk<T>& c, std::size_t, std::size_t lo, std::size_t hi) {
    Range r;
    if (c.null_count == 0) {
      for (std::size_t i = lo; i < hi; ++i) {
        r.lo = std::min(r.lo, c.values[i]);
        r.hi = std::max(r.hi, c.values[i]);
      }
      r.any = hi > lo;
    } else {
      for (std::size_t i = lo; i < hi; ++i) {
        if (!present(c, i)) continue;
        r.lo = std::min(r.lo, c.values[i]);
        r.hi = std::max(r.hi, c.values[i]);
        r.any = true;
      }
    }
    parts[b] = r;
  });
  Range all;
  for (const Range& r : parts)
    if (r.any) all = Range{std::min(all.lo, r.lo), std::max(all.hi, r.hi), true};
  ByColumn out;
  if (!all.any) {
    out.groups.assign(n, NULL_CODE);
    return out;
  }
  // Offsets from the smallest value in unsigned arithmetic (the difference of two Int64 values
  // may not fit in one).
  const T lo_all = all.lo;
  const auto slot = [lo_all](T v) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)) -
           static_cast<std::uint64_t>(static_cast<std::int64_t>(lo_all));
  };
  const auto value_at = [lo_all](std::size_t s) {
    return static_cast<T>(static_cast<std::uint64_t>(static_cast<std::int64_t>(lo_all)) + s);
  };
  const std::uint64_t span = slot(all.hi);
  if (span > 2 * static_cast<std::uint64_t>(n) + 65536) return std::nullopt;
  const std::size_t width = static_cast<std::size_t>(span) + 1;
  out.groups.resize(n);
  std::vector<T> values;
  std::vector<std::string> texts;
  if (span < kFewOffsets) {
    // Each row's offset, the rows of every (block, offset) counted as they are coded: in the
    // blocks of the counting sort where the column is one chunk, else in a pass of their own.
    out.n_groups = width;
    out.block = count_block(width);
    const bool one_chunk = ch.chunks->size() == 1;
    const std::size_t nb = (n + out.block - 1) / out.block;
    out.counts.assign(nb * width, 0);
    ch.each_block(one_chunk ? out.block : kBlock,
                  [&](std::size_t b, const frame::PrimitiveChunk<T>& c, std::size_t base, std::size_t lo, std::size_t hi) {
                    std::uint32_t* g = out.groups.data() + base;
                    std::size_t* count = one_chunk ? out.counts.data() + b * width : nullptr;
                    if (c.null_count == 0 && count != nullptr) {
                      for (std::size_t i = lo; i < hi; ++i) {
                        const auto s = static_cast<std::uint32_t>(slot(c.values[i]));
                        g[i] = s;
                        ++count[s];
                      }
                      return;
                    }
                    for (std::size_t i = lo; i < hi; ++i) {
                      const std::uint32_t s = present(c, i) ? static_cast<std::uint32_t>(slot(c.values[i])) : NULL_CODE;
                      g[i] = s;
                      if (count != nullptr && s != NULL_CODE) ++count[s];
                    }
                  });
    if (!one_chunk)
      parallel::for_fixed_blocks(n, out.block, [&](std::size_t b, std::size_t lo, std::size_t hi) {
        std::size_t* count = out.counts.data() + b * width;
        for (std::size_t i = lo; i < hi; ++i)
          if (out.groups[i] != NULL_CODE) ++count[out.groups[i]];
      });
    // The offsets met, their values' texts in byte order.
    std::vector<char> met(width, 0);
    for (std::size_t b = 0; b < nb; ++b)
      for (std::size_t s = 0; s < width; ++s) met[s] |= out.counts[b * width + s] != 0;
    for (std::size_t s = 0; s < width; ++s)
      if (met[s]) values.push_back(value_at(s));
    const std::vector<std::uint32_t> order = by_text(values, texts);
    for (const std::uint32_t v : order) {
      out.levels.push_back(std::move(texts[v]));
      out.group_of_level.push_back(static_cast<std::uint32_t>(slot(values[v])));
    }
    return out;
  }
  const std::unique_ptr<std::atomic<std::uint8_t>[]> seen(new std::atomic<std::uint8_t>[width]());
  ch.each_block(kBlock, [&](std::size_t, const frame::PrimitiveChunk<T>& c, std::size_t, std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      if (!present(c, i)) continue;
      std::atomic<std::uint8_t>& s = seen[slot(c.values[i])];
      if (!s.load(std::memory_order_relaxed)) s.store(1, std::memory_order_relaxed);
    }
  });
  for (std::size_t s = 0; s < width; ++s)
    if (seen[s].load(std::memory_order_relaxed)) values.push_back(value_at(s));
  const std::vector<std::uint32_t> order = by_text(values, texts);
  std::vector<std::uint32_t> code(width, NULL_CODE);
  out.levels.reserve(values.size());
  for (std::size_t p = 0; p < order.size(); ++p) {
    code[slot(values[order[p]])] = static_cast<std::uint32_t>(p);
    out.levels.push_back(std::move(texts[order[p]]));
  }
  out.n_groups = out.levels.size();
  ch.each_block(kBlock, [&](std::size_t, const frame::PrimitiveChunk<T>& c, std::size_t base, std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) out.groups[base + i] = present(c, i) ? code[slot(c.values[i])] : NULL_CODE;
  });
  return out;
}

template <class T>
std::optional<ByColumn> code_view(const frame::Result<frame::PrimitiveView<T>>& view) {
  if (!view) return std::nullopt;
  return code_integers(*view);
}

}  // namespace

std::size_t count_block(std::size_t n_groups) { return std::max<std::size_t>(kBlock, n_groups / 4 + 1); }

frame::Result<ByColumn> code_by_column(const frame::Frame& frame, const std::string& name) {
  QEL_ASSIGN_OR_RETURN(const frame::Column* col, frame.column(name));
  std::optional<ByColumn> coded;
  switch (col->dtype().id) {
    case frame::TypeId::Int64: coded = code_view(col->i64()); break;
    case frame::TypeId::Int32: coded = code_view(col->i32()); break;
    case frame::TypeId::UInt32: coded = code_view(col->u32()); break;
    default: break;
  }
  if (coded) return std::move(*coded);
  QEL_ASSIGN_OR_RETURN(const frame::Column text, column_as_text(frame, name));
  QEL_ASSIGN_OR_RETURN(const frame::StringView view, text.str());
  estimation::taylor_calls::CodedCategory c = estimation::taylor_calls::code_category(view);
  ByColumn out;
  out.levels = std::move(c.levels);
  out.groups.assign(c.codes.begin(), c.codes.end());
  out.n_groups = out.levels.size();
  return out;
}

LevelOrder order_by_level(const ByColumn& by) {
  LevelOrder out;
  out.by = &by;
  const std::size_t n = by.groups.size(), n_groups = by.n_groups, n_levels = by.levels.size();
  out.block = count_block(n_groups);
  const std::size_t nb = (n + out.block - 1) / out.block;
  if (!by.counts.empty() && by.block == out.block) {
    out.block_start = by.counts;
  } else {
    const std::uint32_t* groups = by.groups.data();
    out.block_start.assign(nb * n_groups, 0);
    parallel::for_fixed_blocks(n, out.block, [&](std::size_t b, std::size_t lo, std::size_t hi) {
      std::size_t* c = out.block_start.data() + b * n_groups;
      for (std::size_t i = lo; i < hi; ++i)
        if (groups[i] < n_groups) ++c[groups[i]];
    });
  }
  // The places level by level, each level's rows block by block.
  out.start.assign(n_levels + 1, 0);
  std::size_t at = 0;
  for (std::size_t l = 0; l < n_levels; ++l) {
    const std::size_t g = by.group_of_level.empty() ? l : by.group_of_level[l];
    out.start[l] = at;
    for (std::size_t b = 0; b < nb; ++b) {
      std::size_t& c = out.block_start[b * n_groups + g];
      const std::size_t count = c;
      c = at;
      at += count;
    }
  }
  out.start[n_levels] = at;
  return out;
}

estimation::taylor::RowOrder LevelOrder::rows() const {
  return estimation::taylor::RowOrder{by->groups.data(), by->groups.size(), block, by->n_groups, start.back(),
                                      block_start};
}

}  // namespace qel::categorical
