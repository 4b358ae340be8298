// The real-time queue: its own thread on steady time.
#include "base/timer_queue.h"

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Adding an entry ahead of the earliest one bumps the queue's generation and wakes its thread,
// which then waits for the new due time. The entry for value 2 goes in before the one for value 1,
// so insertion order would fail.
TEST(TimerQueueRealTimeTest, ThreadRunsEntriesInDueOrderAndEarlierEntryWakesIt) {
  TimerQueue q(DefaultClock());
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> done;
  auto push = [&](int v) {
    std::lock_guard lk(mu);
    order.push_back(v);
  };
  // Puts the thread into an hour-long wait that the later entries must break. It is also the one
  // entry still pending at the end.
  q.After(1h, [] {});
  // The lead must cover adding all three, or the thread runs one early.
  auto base = Steady::now() + 1s;
  q.At(base + 2ms, [&] { push(2); });
  q.At(base, [&] { push(1); });
  q.At(base + 4ms, [&] {
    push(3);
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  std::lock_guard lk(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(q.Pending(), 1u);
}

TEST(TimerQueueRealTimeTest, ManyThreadsAddAndCancelWhileTheQueueRuns) {
  TimerQueue q;
  std::atomic<int> ran{0};
  std::atomic<int> kept{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto id = q.After(std::chrono::microseconds(i % 7), [&] { ++ran; });
        // Cancel returns false once the thread has taken the entry out to run it, so such an entry
        // counts as kept. This makes ran equal to kept however the threads interleave.
        if (i % 2 == 0 && q.Cancel(id)) continue;
        ++kept;
      }
    });
  }
  // Destroying the jthreads joins them, so the last entry below is added after all the others.
  threads.clear();
  std::promise<void> done;
  q.After(1ms, [&] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  // Everything was due before the last entry and ran before it: no entry lost.
  EXPECT_EQ(q.Pending(), 0u);
  EXPECT_EQ(ran.load(), kept.load());
}

TEST(TimerQueueRealTimeTest, DestructorIsPromptAndDropsPending) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  {
    TimerQueue q;
    q.After(1h, [ran] { *ran = true; });
  }
  EXPECT_FALSE(*ran);
  // A count of one proves that the pending callback and its copy of the pointer were destroyed
  // with the queue, without waiting out the hour.
  EXPECT_EQ(ran.use_count(), 1);
}

TEST(TimerQueueRealTimeTest, FakeClockMovedFromManyThreadsRunsEachEntryOnce) {
  auto clock = std::make_shared<FakeClock>(FromUnixSeconds(1767348000));
  TimerQueue q(clock);
  std::atomic<int> ran{0};
  for (int i = 1; i <= 400; ++i) q.After(std::chrono::milliseconds(i), [&] { ++ran; });
  std::vector<std::jthread> movers;
  for (int t = 0; t < 4; ++t) {
    movers.emplace_back([&] {
      // Four threads of 100 steps make 400 ms, exactly the last due time. If one move overwrote
      // another, the clock would stop short and entries would stay pending.
      for (int i = 0; i < 100; ++i) clock->Advance(1ms);
    });
  }
  movers.clear();
  EXPECT_EQ(ran.load(), 400);
  EXPECT_EQ(q.Pending(), 0u);
}

}  // namespace
}  // namespace base
