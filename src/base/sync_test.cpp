#include "base/sync.h"

#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(EventTest, LevelTriggered) {
  Event e;
  EXPECT_FALSE(e.IsSet());
  EXPECT_FALSE(e.WaitFor(1ms));
  e.Set();
  e.Set();
  EXPECT_TRUE(e.IsSet());
  EXPECT_TRUE(e.WaitFor(0ns));
  EXPECT_TRUE(e.Wait(*Background()));  // stays raised until Reset
  e.Reset();
  EXPECT_FALSE(e.IsSet());

  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_FALSE(e.Wait(*ctx));
  e.Set();
  EXPECT_TRUE(e.Wait(*ctx));  // set wins over an ended context
}

TEST(WaitGroupTest, WaitsForEveryDone) {
  WaitGroup wg;
  EXPECT_TRUE(wg.WaitFor(0ns));  // nothing running
  wg.Add(2);
  EXPECT_FALSE(wg.WaitFor(1ms));
  std::thread a([&] { wg.Done(); });
  a.join();
  EXPECT_FALSE(wg.WaitFor(1ms));  // one still running
  std::thread b([&] { wg.Done(); });
  EXPECT_TRUE(wg.WaitFor(30s));
  b.join();
}

TEST(SlotTest, OneValue) {
  Slot<std::string> s;
  EXPECT_FALSE(s.TryTake().has_value());
  EXPECT_TRUE(s.Offer("a"));
  EXPECT_FALSE(s.Offer("b"));  // full: never blocks
  EXPECT_EQ(s.TryTake(), "a");
  EXPECT_FALSE(s.TryTake().has_value());

  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_FALSE(s.Take(*ctx).has_value());
  EXPECT_TRUE(s.Offer("c"));
  EXPECT_EQ(s.Take(*ctx), "c");  // a value already there is still delivered
}

}  // namespace
}  // namespace base
