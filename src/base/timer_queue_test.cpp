/*
 * Drives timer queues by a fake clock, so every callback runs on the test's own thread inside
 * Advance or Set and no test has to wait. Callbacks append their name and the clock's reading to a
 * shared log, and comparing that log checks both order and due time. The cases cover cancelling,
 * repeating, several queues on one clock, backward moves, callbacks that move the clock or destroy
 * their queue, exceptions and destruction with work pending.
 */
#include "base/timer_queue.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/guarded.h"

namespace base {
namespace {

using namespace std::chrono_literals;

class TimerQueueTest : public ::testing::Test {
 protected:
  // Must stay declared before clock_, whose initializer reads it.
  SystemTime start_ = FromUnixSeconds(1767348000);
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(start_);
  std::vector<std::string> log_;
  // Each entry records its name and the clock's time when it ran.
  std::function<void()> record(std::string name) {
    // The time is in whole milliseconds since start_, negative when the clock was set before it.
    // The name is copied because the callback outlives the call to record.
    return [this, name] { log_.push_back(name + "@" + std::to_string((clock_->Now() - start_) / 1ms)); };
  }
};

TEST_F(TimerQueueTest, AdvanceRunsDueEntriesInDueOrderAtTheirTime) {
  TimerQueue q(clock_);
  // Added out of order; equal due times keep their insertion order.
  q.After(30ms, record("c"));
  q.After(10ms, record("a"));
  auto cancelled = q.After(20ms, record("x"));
  q.After(20ms, record("b"));
  q.After(1h, record("late"));
  EXPECT_EQ(q.Pending(), 5u);
  EXPECT_TRUE(q.Cancel(cancelled));
  EXPECT_FALSE(q.Cancel(cancelled));
  EXPECT_FALSE(q.Cancel(12345));

  clock_->Advance(9ms);
  EXPECT_TRUE(log_.empty());
  // The clock goes from 9 ms to 109 ms but stops at 10, 20 and 30 on the way, so each entry sees
  // its own due time rather than the target.
  clock_->Advance(100ms);
  EXPECT_EQ(log_, (std::vector<std::string>{"a@10", "b@20", "c@30"}));
  EXPECT_EQ(clock_->Now() - start_, 109ms);
  EXPECT_EQ(q.Pending(), 1u);

  clock_->Set(start_ + 2h);
  EXPECT_EQ(log_.back(), "late@3600000");
  EXPECT_EQ(q.Pending(), 0u);
}

TEST_F(TimerQueueTest, RepeatingEntryFiresOncePerPeriodWithinOneAdvance) {
  TimerQueue q(clock_);
  int ticks = 0;
  std::function<void()> tick = [&] {
    ++ticks;
    // While a callback runs, Now() is its due time, so the next tick is counted from there: 5, 10,
    // up to 60 s, the end included, makes 12. The tick due at 65 s stays pending.
    q.After(5s, tick);
  };
  q.After(5s, tick);
  clock_->Advance(1min);
  EXPECT_EQ(ticks, 12);
  // A zero delay from inside a callback runs within the same Advance.
  q.After(1s, [&] { q.After(0s, record("now")); });
  clock_->Advance(1s);
  EXPECT_EQ(log_, (std::vector<std::string>{"now@61000"}));
}

// The clock has to choose the earliest entry across both queues each time; emptying one queue
// before the other would put q1-2 ahead of q2-1.
TEST_F(TimerQueueTest, QueuesOnOneClockRunInCommonDueOrder) {
  TimerQueue q1(clock_), q2(clock_);
  q1.After(3s, record("q1-3"));
  q2.After(1s, record("q2-1"));
  q1.After(2s, record("q1-2"));
  clock_->Advance(5s);
  EXPECT_EQ(log_, (std::vector<std::string>{"q2-1@1000", "q1-2@2000", "q1-3@3000"}));
}

TEST_F(TimerQueueTest, SetBackwardsRunsNothingAndZeroDelayWaitsForTheNextMove) {
  TimerQueue q(clock_);
  q.After(10s, record("a"));
  // Due times are fixed when an entry is added, so a step back does not shift "a": it stays due at
  // start_ + 10s.
  clock_->Set(start_ - 1h);
  EXPECT_TRUE(log_.empty());
  q.After(0s, record("zero"));  // due now, run by the next move
  EXPECT_TRUE(log_.empty());
  clock_->Advance(0s);
  EXPECT_EQ(log_, (std::vector<std::string>{"zero@-3600000"}));
  clock_->Set(start_ + 10s);
  EXPECT_EQ(log_.back(), "a@10000");
}

TEST_F(TimerQueueTest, CallbackMayMoveTheClockCancelAndDestroy) {
  TimerQueue q(clock_);
  auto victim = q.After(1h, record("victim"));
  q.After(1s, [&] {
    EXPECT_TRUE(q.Cancel(victim));
    // The queue is already running entries on this thread, so the nested move reaches 2 s without
    // running "two". The zero-delay entry added next is also due at 2 s and follows "two" by
    // insertion order.
    clock_->Advance(1s);  // nested move: the outer one goes on with what became due
    q.After(0s, record("after-nested"));
  });
  q.After(2s, record("two"));
  clock_->Advance(2h);
  EXPECT_EQ(log_, (std::vector<std::string>{"two@2000", "after-nested@2000"}));

  auto owned = std::make_unique<TimerQueue>(clock_);
  // The destructor runs inside the queue's own callback, so it must not wait for that callback to
  // end. It marks the queue stopped, and "never", due at the same instant, is dropped.
  owned->After(1s, [&] { owned.reset(); });
  owned->After(1s, record("never"));
  clock_->Advance(1s);
  EXPECT_EQ(owned, nullptr);
  EXPECT_EQ(log_.size(), 2u);
}

TEST_F(TimerQueueTest, ThrowingCallbackIsGuardedAndQueueGoesOn) {
  std::vector<std::string> lines;
  Logger log(LogLevel::Info, [&](std::string_view l) { lines.emplace_back(l); });
  TimerQueue q(clock_, &log);
  // Only the difference is checked, so panics counted before this test do not matter.
  uint64_t before = GuardedPanicCount();
  q.After(0ms, [] { throw std::runtime_error("boom"); });
  q.After(5ms, record("next"));
  clock_->Advance(5ms);
  EXPECT_EQ(GuardedPanicCount() - before, 1u);
  EXPECT_EQ(log_, (std::vector<std::string>{"next@5"}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("task=timer panic=boom"), std::string::npos);
}

TEST_F(TimerQueueTest, DestroyedQueueDropsPendingAndLeavesTheClock) {
  auto ran = std::make_shared<bool>(false);
  {
    TimerQueue q(clock_);
    q.After(1s, [ran] { *ran = true; });
  }
  EXPECT_EQ(ran.use_count(), 1);  // the pending callback was destroyed
  // Passes the old due time to show that the clock copes with a subscriber that is gone.
  clock_->Advance(1h);
  EXPECT_FALSE(*ran);
}

}  // namespace
}  // namespace base
