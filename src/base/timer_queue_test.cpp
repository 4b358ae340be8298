#include "base/timer_queue.h"

#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/guarded.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(TimerQueueTest, RunsInDeadlineOrderAndCancelWorks) {
  TimerQueue q;
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> done;
  auto push = [&](int v) {
    std::lock_guard lk(mu);
    order.push_back(v);
  };
  auto base = Clock::now() + 30ms;
  // Added out of order; equal deadlines keep their insertion order.
  q.At(base + 20ms, [&] { push(3); });
  q.At(base, [&] { push(1); });
  auto cancelled = q.At(base + 10ms, [&] { push(99); });
  q.At(base + 10ms, [&] { push(2); });
  q.At(base + 30ms, [&] {
    push(4);
    done.set_value();
  });
  EXPECT_EQ(q.Pending(), 5u);
  EXPECT_TRUE(q.Cancel(cancelled));
  EXPECT_FALSE(q.Cancel(cancelled));
  EXPECT_FALSE(q.Cancel(12345));
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  std::lock_guard lk(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(q.Pending(), 0u);
}

TEST(TimerQueueTest, EarlierEntryWakesTheThread) {
  TimerQueue q;
  q.After(1h, [] {});
  std::promise<void> done;
  auto start = Clock::now();
  q.After(10ms, [&] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_LT(Clock::now() - start, 4s);
  EXPECT_EQ(q.Pending(), 1u);
}

TEST(TimerQueueTest, ThrowingCallbackIsGuardedAndQueueGoesOn) {
  std::vector<std::string> lines;
  std::mutex mu;
  Logger log(LogLevel::Info, [&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  TimerQueue q(&log);
  uint64_t before = GuardedPanicCount();
  std::promise<void> done;
  q.After(0ms, [] { throw std::runtime_error("boom"); });
  q.After(5ms, [&] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(GuardedPanicCount() - before, 1u);
  std::lock_guard lk(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("task=timer panic=boom"), std::string::npos);
}

TEST(TimerQueueTest, CallbackMayScheduleAndCancel) {
  TimerQueue q;
  std::promise<void> done;
  TimerQueue::Id victim = q.After(1h, [] {});
  q.After(0ms, [&] {
    EXPECT_TRUE(q.Cancel(victim));
    q.After(0ms, [&] { done.set_value(); });
  });
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
}

TEST(TimerQueueTest, DestructorIsPromptAndDropsPending) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto start = Clock::now();
  {
    TimerQueue q;
    q.After(1h, [ran] { *ran = true; });
    std::this_thread::sleep_for(5ms);  // let the thread start waiting
  }
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_FALSE(*ran);
  EXPECT_EQ(ran.use_count(), 1);  // the pending callback was destroyed
}

}  // namespace
}  // namespace base
