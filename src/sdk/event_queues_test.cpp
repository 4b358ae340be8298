#include "sdk/event_queues.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing_log.h"
#include "base/testing_support.h"
#include "sdk/event_hold.h"

namespace sdk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

Event make(std::string post, std::string self, std::string group, std::string user = "", std::string sender = "") {
  Event e;
  e.PostType = std::move(post);
  e.SelfID = std::move(self);
  e.GroupID = std::move(group);
  e.UserID = std::move(user);
  e.Sender.UserID = std::move(sender);
  return e;
}

// Event in shard 0 (bot 123456789, group 987654321), tagged by MessageID.
Event shard0(std::string post, std::string tag) {
  Event e = make(std::move(post), "123456789", "987654321");
  e.MessageID = std::move(tag);
  return e;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using base::testing::Gate;

// Opens the gate on every way out of a test, so a failed assertion cannot
// leave a worker blocked and the queues' destructor waiting for it.
struct OpenOnExit {
  Gate& gate;
  ~OpenOnExit() { gate.Open(); }
};

class QueuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    spool_path = dir / "sdk-event-spool.json";
  }

  // Handled events' MessageIDs, in order.
  std::vector<std::string> handled() {
    std::lock_guard lk(mu);
    return seen;
  }
  EventQueueEnv env(std::shared_ptr<EventSpool> spool) {
    EventQueueEnv e;
    e.spool = std::move(spool);
    e.counters = &counters;
    e.replay_period = 5ms;
    e.dispatch = [this](Event ev) {
      if (hook) hook(ev);
      std::lock_guard lk(mu);
      seen.push_back(ev.MessageID);
    };
    return e;
  }
  std::shared_ptr<EventSpool> openSpool() {
    auto opened = EventSpool::Open(spool_path, nullptr);
    EXPECT_FALSE(opened.error.has_value());
    return opened.spool;
  }

  base::testing::TempDir tmp;
  fs::path dir = tmp.path();
  fs::path spool_path;
  EventQueueCounters counters;
  std::function<void(const Event&)> hook;
  std::mutex mu;
  std::vector<std::string> seen;
};

TEST(EventShardTest, KeysOfGroupAndPrivateEvents) {
  EXPECT_EQ(eventShard(make("group_message", "123456789", "987654321")), 0);
  EXPECT_EQ(eventShard(make("group_message", "123456789", "987654322")), 1);
  EXPECT_EQ(eventShard(make("group_message", "123456789", "987654323")), 6);
  // 123456789//55555/55555
  EXPECT_EQ(eventShard(make("friend_message", "123456789", "", "55555", "55555")), 1);
}

TEST_F(QueuesTest, FullRegularQueueDropsOrdinaryButNotCritical) {
  EventQueues q(env(EventSpool::Disabled()));
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(q.enqueue(shard0("group_message", "m" + std::to_string(i))));
  EXPECT_FALSE(q.enqueue(shard0("group_message", "dropped")));
  EXPECT_TRUE(q.enqueue(shard0("group_notice", "n")));  // priority queue
  // Another shard is unaffected.
  EXPECT_TRUE(q.enqueue(make("group_message", "123456789", "987654322")));
  EXPECT_EQ(counters.depth.load(), 130);
  EXPECT_EQ(counters.high_water.load(), 130u);
}

TEST_F(QueuesTest, CriticalTakesRegularWhenPriorityFullThenSpoolThenDrop) {
  EventQueues q(env(EventSpool::Disabled()));
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(q.enqueue(shard0("group_notice", "p" + std::to_string(i))));
  ASSERT_TRUE(q.enqueue(shard0("friend_notice", "r0")));  // regular queue
  for (int i = 1; i < 128; ++i) ASSERT_TRUE(q.enqueue(shard0("group_message", "r" + std::to_string(i))));
  // Both queues full and no spool: dropped.
  EXPECT_FALSE(q.enqueue(shard0("bot_offline", "x")));
  EXPECT_EQ(counters.spooled.load(), 0u);

  auto ctx = base::WithCancel(base::Background());
  q.start(ctx.first);
  ASSERT_TRUE(base::testing::Eventually([&] { return handled().size() == 160; }));
  auto order = handled();
  EXPECT_EQ(order[0], "p0");
  EXPECT_EQ(order[31], "p31");
  EXPECT_EQ(order[32], "r0");  // behind the priority events
  EXPECT_EQ(counters.depth.load(), 0);
  ctx.second();
}

TEST_F(QueuesTest, FullShardSpillsCriticalEventsToTheSpool) {
  auto spool = openSpool();
  EventQueues q(env(spool));
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(q.enqueue(shard0("group_notice", "p")));
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(q.enqueue(shard0("group_message", "r")));
  EXPECT_TRUE(q.enqueue(shard0("bot_offline", "s1")));
  EXPECT_EQ(counters.spooled.load(), 1u);
  EXPECT_EQ(spool->len(), 1u);
  // With the spool holding an event, a critical event of another (empty)
  // shard goes behind it.
  Event other = make("friend_notice", "123456789", "987654322");
  other.MessageID = "s2";
  EXPECT_TRUE(q.enqueue(other));
  EXPECT_EQ(spool->len(), 2u);
  ASSERT_TRUE(spool->Flush());
  EXPECT_EQ(EventSpool::Decode(readAll(spool_path))->size(), 2u);

  auto ctx = base::WithCancel(base::Background());
  q.start(ctx.first);
  ASSERT_TRUE(base::testing::Eventually([&] { return handled().size() == 162 && spool->len() == 0; }));
  // The replay thread counts an event after handing it over, so the worker
  // may have handled it before the count is in.
  EXPECT_TRUE(base::testing::Eventually([&] { return counters.replayed.load() == 2; }))
      << counters.replayed.load();
  ASSERT_TRUE(spool->Flush());
  EXPECT_EQ(readAll(spool_path), "null");
  ctx.second();
}

TEST_F(QueuesTest, SpoolDiscardsAreCountedAndWarnedOfOnceASecondPerGroup) {
  auto spool = openSpool();
  for (size_t i = 0; i < kSpoolLimit; ++i) spool->append(make("group_notice", "123456789", "987654322"));
  base::testing::LogCapture logs;
  auto clock = std::make_shared<base::FakeClock>(base::FromUnixSeconds(1'800'000'000));
  EventQueueEnv e = env(spool);
  e.log = logs.logger();
  e.clock = clock;
  EventQueues q(std::move(e));  // not started: the spool keeps what it holds
  const std::string warning = "关键 SDK 事件缓冲已满";
  auto lines = [&](const std::string& group) {
    std::vector<std::string> out;
    for (const std::string& line : logs.linesWith(warning)) {
      if (line.find("group_id=" + group + " ") != std::string::npos) out.push_back(line);
    }
    return out;
  };
  const Event other = make("group_notice", "123456789", "987654322");
  auto expectLines = [&](const std::string& group, std::vector<std::string> counts) {
    const auto got = lines(group);
    ASSERT_EQ(got.size(), counts.size()) << group;
    for (size_t i = 0; i < counts.size(); ++i) {
      EXPECT_THAT(got[i], ::testing::HasSubstr("discarded=" + counts[i])) << group << " " << i;
    }
  };
  // 987654321 has no events in the spool: the oldest of all goes, one of
  // 987654322's; from then on its own oldest go.
  ASSERT_TRUE(q.enqueue(shard0("group_notice", "n0")));
  expectLines("987654322", {"1"});
  ASSERT_TRUE(q.enqueue(shard0("group_notice", "n1")));
  // Its first line is not held back by the other group's.
  expectLines("987654321", {"1"});
  ASSERT_TRUE(q.enqueue(shard0("group_notice", "n2")));
  ASSERT_TRUE(q.enqueue(other));
  clock->Advance(999ms);
  ASSERT_TRUE(q.enqueue(shard0("group_notice", "n3")));
  expectLines("987654321", {"1"});
  expectLines("987654322", {"1"});
  clock->Advance(1ms);
  // A second on, each group's count held back goes out in a line of its
  // own, without a further discard.
  expectLines("987654321", {"1", "2"});
  expectLines("987654322", {"1", "1"});
  ASSERT_TRUE(q.enqueue(shard0("group_notice", "n4")));
  ASSERT_TRUE(q.enqueue(other));
  expectLines("987654321", {"1", "2"});
  expectLines("987654322", {"1", "1"});
  // Stopped, the queues write what they still held back.
  q.stop();
  expectLines("987654321", {"1", "2", "1"});
  expectLines("987654322", {"1", "1", "1"});
  EXPECT_EQ(logs.count(warning), 6u);
  EXPECT_EQ(counters.spool_discarded.load(), 7u);
}

// Each critical event of a flood is handled or counted as discarded, never
// both: the spool's limit also pushes out events already handed on, held by
// a later stage (as the picture lanes do) or queued behind a busy worker.
TEST_F(QueuesTest, AFullSpoolCountsNoEventItHandedOnAsDiscarded) {
  auto spool = openSpool();
  Gate gate;
  std::atomic<bool> busy{false};
  std::mutex holds_mu;
  std::vector<EventHold> holds;
  hook = [&](const Event& ev) {
    if (ev.MessageID == "busy") {
      busy = true;
      gate.Wait();
    } else if (ev.MessageID.starts_with("held")) {
      std::lock_guard lk(holds_mu);
      holds.push_back(HoldDispatchedEvent());
    }
  };
  auto held = [&] {
    std::lock_guard lk(holds_mu);
    return holds.size();
  };
  EventQueues q(env(spool));
  OpenOnExit opener{gate};
  auto ctx = base::WithCancel(base::Background());
  q.start(ctx.first);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(q.spoolEvent(shard0("group_notice", "held" + std::to_string(i))));
  ASSERT_TRUE(base::testing::Eventually([&] { return held() == 10; }));
  ASSERT_TRUE(q.enqueue(shard0("group_message", "busy")));
  ASSERT_TRUE(base::testing::Eventually([&] { return busy.load(); }));
  for (int i = 0; i < 990; ++i) ASSERT_TRUE(q.spoolEvent(shard0("group_notice", "w" + std::to_string(i))));
  // The shard's two queues full of replayed events.
  const uint64_t in_flight = kPriorityQueueCapacity + kRegularQueueCapacity;
  ASSERT_TRUE(base::testing::Eventually([&] { return counters.replayed.load() == 10 + in_flight; }));
  ASSERT_EQ(spool->len(), kSpoolLimit);

  // The flood goes on: the group's oldest events make room, the ten held
  // and ten in flight, and none of them is lost.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(q.spoolEvent(shard0("group_notice", "x" + std::to_string(i))));
  EXPECT_EQ(counters.spool_discarded.load(), 0u);
  gate.Open();
  ASSERT_TRUE(base::testing::Eventually([&] { return handled().size() == 1 + 10 + 990 + 20; }));
  const auto order = handled();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(std::count(order.begin(), order.end(), "w" + std::to_string(i)), 1) << i;
  }
  {
    std::lock_guard lk(holds_mu);
    for (EventHold& h : holds) h.handled();
  }
  ASSERT_TRUE(base::testing::Eventually([&] { return spool->len() == 0; }));
  EXPECT_EQ(counters.spool_discarded.load(), 0u);
  ctx.second();
}

TEST_F(QueuesTest, SpooledEventsReplayInOrderBeforeNewOnes) {
  auto spool = openSpool();
  spool->append(shard0("bot_offline", "old"));
  EventQueues q(env(spool));
  EXPECT_TRUE(q.enqueue(shard0("bot_offline", "new")));  // queues are empty, yet it spools
  EXPECT_EQ(spool->len(), 2u);
  auto ctx = base::WithCancel(base::Background());
  q.start(ctx.first);
  ASSERT_TRUE(base::testing::Eventually([&] { return handled().size() == 2; }));
  EXPECT_THAT(handled(), ElementsAre("old", "new"));
  ASSERT_TRUE(base::testing::Eventually([&] { return spool->len() == 0; }));
  ctx.second();
}

TEST_F(QueuesTest, CriticalEventOvertakesWaitingOrdinaryEvents) {
  Gate gate;
  EventQueues q(env(EventSpool::Disabled()));
  OpenOnExit opener{gate};
  hook = [&gate](const Event& ev) {
    if (ev.MessageID == "first") gate.Wait();
  };
  auto ctx = base::WithCancel(base::Background());
  q.start(ctx.first);
  ASSERT_TRUE(q.enqueue(shard0("group_message", "first")));
  ASSERT_TRUE(base::testing::Eventually([&] { return counters.depth.load() == 0; }));  // the worker holds it
  ASSERT_TRUE(q.enqueue(shard0("group_message", "a")));
  ASSERT_TRUE(q.enqueue(shard0("group_message", "b")));
  ASSERT_TRUE(q.enqueue(shard0("group_notice", "notice")));
  gate.Open();
  ASSERT_TRUE(base::testing::Eventually([&] { return handled().size() == 4; }));
  EXPECT_THAT(handled(), ElementsAre("first", "notice", "a", "b"));
  ctx.second();
}

TEST_F(QueuesTest, ThrowingHandlerDoesNotStopTheShard) {
  auto env_ = env(EventSpool::Disabled());
  auto inner = env_.dispatch;
  env_.dispatch = [inner](Event ev) {
    if (ev.MessageID == "boom") throw std::runtime_error("boom");
    inner(std::move(ev));
  };
  EventQueues q(env_);
  auto ctx = base::WithCancel(base::Background());
  q.start(ctx.first);
  ASSERT_TRUE(q.enqueue(shard0("group_message", "boom")));
  ASSERT_TRUE(q.enqueue(shard0("group_message", "after")));
  ASSERT_TRUE(base::testing::Eventually([&] { return handled().size() == 1; }));
  EXPECT_THAT(handled(), ElementsAre("after"));
  ctx.second();
}

TEST_F(QueuesTest, SpooledEventLeavesTheSpoolOnlyOnceHandled) {
  auto spool = openSpool();
  Gate gate;
  std::atomic<bool> busy_entered{false};
  hook = [&gate, &busy_entered](const Event& ev) {
    if (ev.MessageID != "busy") return;
    busy_entered = true;
    gate.Wait();
  };
  {
    EventQueues first(env(spool));
    OpenOnExit opener{gate};
    auto ctx = base::WithCancel(base::Background());
    // The shard's worker is held by "busy" before the event is spooled, so
    // the replayed event surely waits in memory behind it (a worker that
    // started late would take a replayed priority event first, and a
    // cancel before it took "busy" would drop that unhandled).
    ASSERT_TRUE(first.enqueue(shard0("group_message", "busy")));
    first.start(ctx.first);
    ASSERT_TRUE(base::testing::Eventually([&] { return busy_entered.load(); }));
    spool->append(shard0("group_notice", "spooled"));
    ASSERT_TRUE(base::testing::Eventually([&] { return counters.replayed.load() == 1; }));
    EXPECT_FALSE(spool->peek().has_value());  // in flight
    ctx.second();  // the connection ends before the event is handled
    gate.Open();
    first.stop();
  }
  EXPECT_THAT(handled(), ElementsAre("busy"));
  EXPECT_EQ(spool->len(), 1u);
  ASSERT_TRUE(spool->peek().has_value());

  // A restart reads it back from the file and the next connection handles it.
  ASSERT_TRUE(spool->Flush());
  spool.reset();
  auto reopened = openSpool();
  ASSERT_EQ(reopened->len(), 1u);
  EventQueues second(env(reopened));
  auto ctx = base::WithCancel(base::Background());
  second.start(ctx.first);
  ASSERT_TRUE(base::testing::Eventually([&] { return reopened->len() == 0; }));
  EXPECT_THAT(handled(), ElementsAre("busy", "spooled"));
  ctx.second();
}

TEST_F(QueuesTest, AHeldEventStaysInTheSpoolUntilHandledAndComesAgainWhenGivenBack) {
  auto spool = openSpool();
  std::mutex holds_mu;
  std::vector<EventHold> holds;
  hook = [&](const Event& ev) {
    EventHold hold = HoldDispatchedEvent();
    EXPECT_EQ(hold.holds(), ev.MessageID == "spooled" || ev.MessageID == "probe") << ev.MessageID;
    EXPECT_FALSE(HoldDispatchedEvent().holds());  // one hold per dispatch
    if (ev.MessageID == "probe") {
      hold.handled();
      return;
    }
    std::lock_guard lk(holds_mu);
    if (hold.holds()) holds.push_back(std::move(hold));
  };
  auto count = [&](const std::string& id) {
    const auto seen_now = handled();
    return std::count(seen_now.begin(), seen_now.end(), id);
  };
  spool->append(shard0("group_notice", "spooled"));
  {
    EventQueues first(env(spool));
    auto ctx = base::WithCancel(base::Background());
    first.start(ctx.first);
    ASSERT_TRUE(base::testing::Eventually([&] { return count("spooled") == 1; }));
    first.enqueue(shard0("group_message", "plain"));
    ASSERT_TRUE(base::testing::Eventually([&] { return count("plain") == 1; }));
    ctx.second();
  }
  // Handed on: still in the spool, and a later connection leaves it alone.
  EXPECT_EQ(spool->len(), 1u);
  EventQueues second(env(spool));
  auto ctx = base::WithCancel(base::Background());
  second.start(ctx.first);
  // A replay has passed the held event once one spooled after it is handled:
  // the replay takes the oldest first, and both go to one worker.
  spool->append(shard0("group_notice", "probe"));
  ASSERT_TRUE(base::testing::Eventually([&] { return count("probe") == 1; }));
  second.enqueue(shard0("group_message", "plain"));
  ASSERT_TRUE(base::testing::Eventually([&] { return count("plain") == 2; }));
  EXPECT_EQ(count("spooled"), 1);
  EXPECT_EQ(spool->len(), 1u);
  // Held, it waits no more: a new critical event is queued at once instead
  // of being spooled behind it.
  EXPECT_EQ(spool->waiting(), 0u);
  const uint64_t spooled = counters.spooled.load();
  ASSERT_TRUE(second.enqueue(shard0("group_notice", "later")));
  EXPECT_EQ(counters.spooled.load(), spooled);
  ASSERT_TRUE(base::testing::Eventually([&] { return count("later") == 1; }));

  // Given back (not handled after all): the replay queues it again.
  {
    std::lock_guard lk(holds_mu);
    ASSERT_EQ(holds.size(), 1u);
    holds[0].giveBack();
  }
  ASSERT_TRUE(base::testing::Eventually([&] { return count("spooled") == 2; }));
  EXPECT_EQ(spool->len(), 1u);
  // Handled: it leaves the spool.
  {
    std::lock_guard lk(holds_mu);
    ASSERT_EQ(holds.size(), 2u);
    holds[1].handled();
    EXPECT_FALSE(holds[1].holds());
  }
  EXPECT_EQ(spool->len(), 0u);
  ctx.second();
}

TEST(EventQueueCountersTest, DepthNeverBelowZero) {
  EventQueueCounters c;
  c.eventDequeued();
  EXPECT_EQ(c.depth.load(), 0);
  c.eventQueued();
  c.eventQueued();
  c.eventDequeued();
  c.depth.store(0);  // a new connection
  c.eventDequeued();
  EXPECT_EQ(c.depth.load(), 0);
  EXPECT_EQ(c.high_water.load(), 2u);
}

}  // namespace
}  // namespace sdk
