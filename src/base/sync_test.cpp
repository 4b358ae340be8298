#include "base/sync.h"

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
