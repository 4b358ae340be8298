#include "base/log_throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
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

TEST(KeyedLogThrottleTest, EachKeyHasItsOwnLineAndCount) {
  FakeClock clock(FromUnixSeconds(1'800'000'000));
  KeyedLogThrottle throttle;
  EXPECT_EQ(throttle.Pass("10001/20002", clock.Monotonic()), 1u);
  // Another group's first line is not held back by the flood of the first.
  EXPECT_EQ(throttle.Pass("10001/20003", clock.Monotonic()), 1u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(throttle.Pass("10001/20002", clock.Monotonic()), 0u);
  EXPECT_EQ(throttle.Pass("10001/20003", clock.Monotonic()), 0u);
  clock.Advance(999ms);
  EXPECT_EQ(throttle.Pass("10001/20002", clock.Monotonic()), 0u);
  clock.Advance(1ms);
  // Each line counts its own key's occurrences only.
  EXPECT_EQ(throttle.Pass("10001/20002", clock.Monotonic()), 7u);
  EXPECT_EQ(throttle.Pass("10001/20003", clock.Monotonic()), 2u);
  EXPECT_EQ(throttle.Pass("10001/20002", clock.Monotonic()), 0u);
}

TEST(KeyedLogThrottleTest, IdleKeysAreForgottenButNotWhatTheyHeldBack) {
  FakeClock clock(FromUnixSeconds(1'800'000'000));
  KeyedLogThrottle throttle;
  // One key holds an occurrence back; 63 more pass once.
  EXPECT_EQ(throttle.Pass("held", clock.Monotonic()), 1u);
  EXPECT_EQ(throttle.Pass("held", clock.Monotonic()), 0u);
  for (int i = 0; i < 63; ++i) EXPECT_EQ(throttle.Pass("quiet/" + std::to_string(i), clock.Monotonic()), 1u);
  clock.Advance(1s);
  EXPECT_EQ(throttle.Pass("quiet/0", clock.Monotonic()), 1u);
  EXPECT_EQ(throttle.keys(), 64u);
  // The 65th key sweeps: the keys idle for an interval with nothing held
  // back go; quiet/0 (a line just now) and held (a count to report) stay.
  EXPECT_EQ(throttle.Pass("new", clock.Monotonic()), 1u);
  EXPECT_EQ(throttle.keys(), 3u);
  EXPECT_EQ(throttle.Pass("held", clock.Monotonic()), 2u);
  EXPECT_EQ(throttle.Pass("quiet/0", clock.Monotonic()), 0u);
  EXPECT_EQ(throttle.Pass("quiet/1", clock.Monotonic()), 1u) << "forgotten: its line passes as it would have";
}

}  // namespace
}  // namespace base
