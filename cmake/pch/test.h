// Precompiled for every test file of a clang build: the common header plus
// gtest and gmock, with the assertion templates the tests use most.
#pragma once

#include "common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zv_pch_warm {
inline void assertions() {
  std::string str;
  int i = 0;
  long l = 0;
  long long ll = 0;
  unsigned u = 0;
  std::size_t sz = 0;
  double d = 0;
  bool b = false;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  std::vector<std::string> vs;
  nlohmann::json j;
  EXPECT_EQ(str, str);
  EXPECT_EQ(str, "x");
  EXPECT_EQ(i, i);
  EXPECT_EQ(l, l);
  EXPECT_EQ(ll, ll);
  EXPECT_EQ(u, u);
  EXPECT_EQ(sz, sz);
  EXPECT_EQ(sz, 1u);
  EXPECT_EQ(d, d);
  EXPECT_EQ(b, b);
  EXPECT_EQ(i64, i64);
  EXPECT_EQ(u64, u64);
  EXPECT_EQ(vs, vs);
  EXPECT_EQ(j, j);
  EXPECT_EQ(j["a"], 1);
  EXPECT_EQ(j["a"], "x");
  EXPECT_EQ(j["a"].get<std::string>(), "x");
  EXPECT_NE(str, str);
  EXPECT_NE(i, i);
  EXPECT_LT(i, i);
  EXPECT_LE(i, i);
  EXPECT_GT(i, i);
  EXPECT_GE(i, i);
  EXPECT_LT(i64, i64);
  EXPECT_TRUE(b);
  EXPECT_FALSE(b);
  EXPECT_THAT(str, ::testing::HasSubstr("x"));
  EXPECT_THAT(vs, ::testing::ElementsAre("a"));
  EXPECT_THAT(vs, ::testing::IsEmpty());
}
}  // namespace zv_pch_warm
