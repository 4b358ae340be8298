// The throttles under threads (run under ThreadSanitizer as well).
#include "base/log_throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/testing_throttle.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using testing::KeyedThrottleTest;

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

TEST_F(KeyedThrottleTest, ConcurrentOccurrencesAndEntriesAccountForEachOccurrenceOnce) {
  constexpr int kThreads = 4;
  constexpr int kEach = 3000;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) record(std::string(1, static_cast<char>('a' + (i + t) % 3)));
      --running;
    });
  }
  // The entries run on this thread meanwhile, as the clock moves.
  while (running.load() > 0) clock_->Advance(100ms);
  for (auto& t : threads) t.join();
  // An entry set while the clock moved may be due a step later than an
  // interval from the end.
  for (int i = 0; i < 5 && timers_.Pending() > 0; ++i) clock_->Advance(1s);
  EXPECT_EQ(timers_.Pending(), 0u);
  uint64_t sum = 0;
  for (const Written& w : written()) sum += w.count;
  EXPECT_EQ(sum, static_cast<uint64_t>(kThreads * kEach));
  EXPECT_EQ(counts("a").size() + counts("b").size() + counts("c").size(), written().size());
}

}  // namespace
}  // namespace base
