#include "base/guarded.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(GuardedTest, CatchesLogsAndCounts) {
  std::vector<std::string> lines;
  Logger log(LogLevel::Error, [&](std::string_view l) { lines.emplace_back(l); });
  uint64_t before = GuardedPanicCount();

  bool ran = false;
  EXPECT_TRUE(RunGuarded("ok", [&] { ran = true; }, &log));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(RunGuarded("recall", [] { throw std::runtime_error("index out of range"); }, &log));
  EXPECT_FALSE(RunGuarded("odd", [] { throw 42; }, &log));

  EXPECT_EQ(GuardedPanicCount() - before, 2u);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=ERROR msg=后台任务异常 task=recall panic=\"index out of range\"\n"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("task=odd panic=\"unknown exception\"\n"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace base
