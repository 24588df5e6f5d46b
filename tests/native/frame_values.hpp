// The values of a result frame's columns read back as vectors, for the native tests of the
// estimators.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/frame.hpp"
#include "taylor_util.hpp"

namespace qel::test {

inline std::vector<double> f64_of(const frame::Frame& f, const std::string& name) {
  std::vector<double> out;
  fview(**f.column(name)).for_each([&](std::int64_t, double v, bool) { out.push_back(v); });
  return out;
}

inline std::vector<std::uint32_t> u32_of(const frame::Frame& f, const std::string& name) {
  std::vector<std::uint32_t> out;
  auto v = (*f.column(name))->u32();
  EXPECT_TRUE(v.has_value());
  if (v) v->for_each([&](std::int64_t, std::uint32_t x, bool) { out.push_back(x); });
  return out;
}

inline std::vector<std::string> str_of(const frame::Frame& f, const std::string& name) {
  std::vector<std::string> out;
  auto v = (*f.column(name))->str();
  EXPECT_TRUE(v.has_value());
  if (v) v->for_each([&](std::int64_t, std::string_view x, bool) { out.emplace_back(x); });
  return out;
}

}  // namespace qel::test
