// Small column fixtures for the native tests of the linearization core.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/column.hpp"
#include "frame/frame.hpp"

namespace qel::test {

using OptD = std::optional<double>;
using OptS = std::optional<std::string>;
using OptB = std::optional<bool>;

inline frame::Column f64(const std::string& name, const std::vector<OptD>& v) {
  frame::Float64Builder b(v.size());
  for (const auto& x : v) {
    if (x)
      b.append(*x);
    else
      b.append_null();
  }
  return std::move(b).finish(name);
}

inline frame::Column f64v(const std::string& name, std::vector<double> v) {
  return frame::f64_column(name, std::move(v));
}

inline frame::Column strs(const std::string& name, const std::vector<OptS>& v) {
  frame::StringBuilder b(v.size());
  for (const auto& x : v) {
    if (x)
      b.append(*x);
    else
      b.append_null();
  }
  return std::move(b).finish(name);
}

inline frame::Column bools(const std::string& name, const std::vector<OptB>& v) {
  frame::BooleanBuilder b(v.size());
  for (const auto& x : v) {
    if (x)
      b.append(*x);
    else
      b.append_null();
  }
  return std::move(b).finish(name);
}

// An integer column of the given type, built through a Float64 column and the engine's cast.
inline frame::Column ints(const std::string& name, const std::vector<OptD>& v, frame::TypeId t) {
  auto c = frame::cast(f64(name, v), frame::DType::of(t));
  EXPECT_TRUE(c.has_value());
  return *c;
}

// One column whose chunks are the (single) chunks of the given parts, in order.
inline frame::Column chunked(const std::vector<frame::Column>& parts) {
  std::vector<frame::Chunk> chunks;
  for (const auto& p : parts)
    for (const auto& c : p.chunks()) chunks.push_back(c);
  return frame::Column(parts.at(0).name(), parts.at(0).dtype(), std::move(chunks));
}

// The same values cut into chunks of the given sizes (sizes must add up to the length).
inline frame::Column split_f64(const std::string& name, const std::vector<OptD>& v, const std::vector<std::size_t>& sizes) {
  std::vector<frame::Column> parts;
  std::size_t at = 0;
  for (const std::size_t s : sizes) {
    parts.push_back(f64(name, std::vector<OptD>(v.begin() + at, v.begin() + at + s)));
    at += s;
  }
  return chunked(parts);
}

inline frame::Float64View fview(const frame::Column& c) {
  auto v = c.f64();
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().display());
  return *v;
}

inline frame::BoolView bview(const frame::Column& c) {
  auto v = c.boolean();
  EXPECT_TRUE(v.has_value());
  return *v;
}

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same_bits(a[i], b[i])) return false;
  return true;
}

inline frame::Frame make_frame(std::vector<frame::Column> cols) {
  auto f = frame::Frame::make(std::move(cols));
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().display());
  return std::move(*f);
}

// Runs an R script (the text) and returns its standard output; empty when R is not available,
// which fails the test in CI (CI set and not empty): scripts/setup.sh installs R there.
inline std::optional<std::string> run_r(const std::string& script) {
  if (std::system("command -v Rscript > /dev/null 2>&1") != 0) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && *ci != '\0') ADD_FAILURE() << "Rscript is missing (scripts/setup.sh installs it)";
    return std::nullopt;
  }
  char path[] = "/tmp/qel_r_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return std::nullopt;
  FILE* f = fdopen(fd, "w");
  std::fputs(script.c_str(), f);
  std::fclose(f);
  const std::string cmd = std::string("Rscript --vanilla ") + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
  const int rc = pclose(p);
  std::remove(path);
  if (rc != 0) {
    ADD_FAILURE() << "R failed:\n" << out;
    return std::nullopt;
  }
  return out;
}

// The rows of a test frame placed in a chosen order (shuffled, or as generated), its Float64
// columns in one chunk or in three (n / 3 rows, 7 rows, the rest), its integer columns as Int64.
struct PlacedRows {
  std::vector<std::size_t> order;
  bool cut = false;
  PlacedRows(std::size_t n, bool shuffled, bool in_chunks, std::mt19937_64& rng) : order(n), cut(in_chunks) {
    std::iota(order.begin(), order.end(), 0);
    if (shuffled) std::shuffle(order.begin(), order.end(), rng);
  }
  template <class V>
  V pick(const V& v) const {
    V out;
    for (const auto i : order) out.push_back(v[i]);
    return out;
  }
  frame::Column num(const std::string& name, const std::vector<OptD>& v) const {
    const std::size_t n = order.size();
    return cut ? split_f64(name, pick(v), {n / 3, 7, n - n / 3 - 7}) : f64(name, pick(v));
  }
  frame::Column in(const std::string& name, const std::vector<OptD>& v) const {
    return ints(name, pick(v), frame::TypeId::Int64);
  }
};

}  // namespace qel::test
