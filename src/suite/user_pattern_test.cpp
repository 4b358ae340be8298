/*
 * Checks that CompileUserPattern returns an object even for a refused pattern, with the refusal
 * shown by ok(), and that an accepted one matches.
 */
#include "suite/user_pattern.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace suite {
namespace {

TEST(UserPattern, MemoryBoundDecidesAndMatchesWhatItAccepts) {
  // Compiles with RE2's default memory but not within the bound.
  EXPECT_TRUE(RE2(R"(^\pL{200}$)", RE2::Quiet).ok());
  auto huge = CompileUserPattern(R"(^\pL{200}$)");
  ASSERT_NE(huge, nullptr);
  EXPECT_FALSE(huge->ok());
  EXPECT_FALSE(huge->error().empty());

  auto fine = CompileUserPattern(R"(^\pL{20}$)");
  ASSERT_TRUE(fine->ok()) << fine->error();
  // Twenty characters but sixty UTF-8 bytes: the repeat counts letters, not bytes.
  EXPECT_TRUE(RE2::FullMatch("一二三四五六七八九十一二三四五六七八九十", *fine));
  EXPECT_FALSE(CompileUserPattern("(abc")->ok());
  EXPECT_TRUE(CompileUserPattern("(?P<n>a+)")->ok());
}

}  // namespace
}  // namespace suite
