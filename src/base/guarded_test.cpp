/*
 * Exercises the exception guard, its retrying loop and ScopeExit. The guard tests collect log
 * lines in a vector through the logger's callback and watch the count of caught exceptions. The
 * ScopeExit test counts runs and finally uses a real cancel function.
 */
#include "base/guarded.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "base/scope.h"

namespace base {
namespace {

TEST(GuardedTest, CatchesLogsAndCounts) {
  std::vector<std::string> lines;
  Logger log(LogLevel::Error, [&](std::string_view l) { lines.emplace_back(l); });
  // The count belongs to the whole process and other tests add to it, so only the difference is
  // checked.
  uint64_t before = GuardedPanicCount();

  bool ran = false;
  EXPECT_TRUE(RunGuarded("ok", [&] { ran = true; }, &log));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(RunGuarded("recall", [] { throw std::runtime_error("index out of range"); }, &log));
  // An int is not a std::exception, so this takes the guard's catch-all path and its fixed text.
  EXPECT_FALSE(RunGuarded("odd", [] { throw 42; }, &log));

  EXPECT_EQ(GuardedPanicCount() - before, 2u);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=ERROR msg=后台任务异常 task=recall panic=\"index out of range\"\n"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("task=odd panic=\"unknown exception\"\n"), std::string::npos) << lines[1];
}

TEST(GuardedTest, LoopEntersTheBodyAgainAfterAThrowUntilItReturns) {
  std::vector<std::string> lines;
  Logger log(LogLevel::Error, [&](std::string_view l) { lines.emplace_back(l); });
  const uint64_t before = GuardedPanicCount();
  int entered = 0;
  RunGuardedLoop("loop", [&] {
    // Entries one and two throw and the third returns, which makes two log lines and two counted
    // exceptions.
    if (++entered < 3) throw std::runtime_error("boom");
  }, &log);
  EXPECT_EQ(entered, 3);
  EXPECT_EQ(GuardedPanicCount() - before, 2u);
  EXPECT_EQ(lines.size(), 2u);
}

TEST(ScopeExitTest, RunsOnEveryWayOutUnlessDismissed) {
  int runs = 0;
  {
    ScopeExit done([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);
  try {
    ScopeExit done([&] { ++runs; });
    // The guard object must run while the exception unwinds the block, before the handler is
    // entered.
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(runs, 2);
  {
    ScopeExit done([&] { ++runs; });
    done.Dismiss();
  }
  EXPECT_EQ(runs, 2);
  {
    std::function<void()> empty;  // a cancel function never set
    ScopeExit done(empty);
  }
  auto [ctx, cancel] = WithCancel(Background());
  {
    ScopeExit end_ctx(cancel);
    EXPECT_FALSE(ctx->Done());
  }
  EXPECT_TRUE(ctx->Done());
}

}  // namespace
}  // namespace base
