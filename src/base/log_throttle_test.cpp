#include "base/log_throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(LogThrottleTest, OneLineAnIntervalCarryingWhatWasHeldBack) {
  FakeClock clock(FromUnixSeconds(1'800'000'000));
  LogThrottle throttle;
  EXPECT_EQ(throttle.Pass(clock.Monotonic()), 1u) << "the first occurrence is logged at once";
  clock.Advance(400ms);
  EXPECT_EQ(throttle.Pass(clock.Monotonic()), 0u);
  EXPECT_EQ(throttle.Pass(clock.Monotonic()), 0u);
  clock.Advance(599ms);
  EXPECT_EQ(throttle.Pass(clock.Monotonic()), 0u) << "999 ms after the last line";
  clock.Advance(1ms);
  EXPECT_EQ(throttle.Pass(clock.Monotonic()), 4u) << "this one and the three held back";
  // The interval runs from the line let through, not from the last event.
  clock.Advance(999ms);
  EXPECT_EQ(throttle.Pass(clock.Monotonic()), 0u);
  clock.Advance(5s);
  EXPECT_EQ(throttle.Pass(clock.Monotonic()), 2u);
  EXPECT_EQ(throttle.Pass(clock.Monotonic()), 0u);
}

TEST(LogThrottleTest, ConcurrentOccurrencesAreAllAccountedForOnce) {
  FakeClock clock(FromUnixSeconds(1'800'000'000));
  LogThrottle throttle;
  std::atomic<uint64_t> reported{0};
  std::atomic<int> lines{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (uint64_t n = throttle.Pass(clock.Monotonic()); n > 0) {
          reported += n;
          ++lines;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(lines.load(), 1) << "the clock did not move";
  clock.Advance(1s);
  reported += throttle.Pass(clock.Monotonic());
  EXPECT_EQ(reported.load(), 4001u);
}

}  // namespace
}  // namespace base
