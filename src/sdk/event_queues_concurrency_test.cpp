// Producers, workers, the replay task and the spool writer running together;
// built also under ThreadSanitizer.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing_support.h"
#include "sdk/event_queues.h"

namespace sdk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(EventQueuesConcurrencyTest, FloodKeepsOrderAndLosesNoCriticalEvent) {
  base::testing::TempDir tmp;
  const fs::path dir = tmp.path();
  auto opened = EventSpool::Open(dir / "sdk-event-spool.json", nullptr);
  ASSERT_FALSE(opened.error.has_value());
  auto spool = opened.spool;

  constexpr int kGroups = 40;
  constexpr int kPerGroup = 500;
  std::mutex mu;
  std::map<std::string, long> last_seq;  // ordinary events per group
  long out_of_order = 0;
  std::atomic<long> ordinary_handled{0};
  std::atomic<long> critical_handled{0};

  EventQueueCounters counters;
  EventQueueEnv env;
  env.spool = spool;
  env.counters = &counters;
  env.replay_period = 1ms;
  env.dispatch = [&](Event ev) {
    if (IsCriticalEvent(ev)) {
      critical_handled.fetch_add(1);
      return;
    }
    const long seq = std::stol(ev.MessageID);
    std::lock_guard lk(mu);
    auto [it, fresh] = last_seq.emplace(ev.GroupID, seq);
    if (!fresh) {
      if (seq <= it->second) ++out_of_order;
      it->second = seq;
    }
    ordinary_handled.fetch_add(1);
  };
  EventQueues q(env);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  q.start(ctx);

  std::atomic<bool> done{false};
  // A reader of the gauges, as the dashboard would be.
  std::thread observer([&] {
    while (!done.load()) {
      (void)spool->len();
      (void)counters.depth.load();
      (void)spool->peek();
      std::this_thread::sleep_for(100us);
    }
  });

  long ordinary_dropped = 0;
  long critical_sent = 0;
  long critical_refused = 0;
  for (int i = 0; i < kPerGroup; ++i) {
    for (int g = 0; g < kGroups; ++g) {
      Event ev;
      ev.SelfID = "10001";
      ev.GroupID = std::to_string(500000 + g);
      ev.MessageID = std::to_string(i);
      const bool critical = (i * kGroups + g) % 50 == 0;
      ev.PostType = critical ? "group_notice" : "group_message";
      const bool accepted = q.enqueue(std::move(ev));
      if (critical) {
        ++critical_sent;
        if (!accepted) ++critical_refused;
      } else if (!accepted) {
        ++ordinary_dropped;
      }
    }
  }
  const long ordinary_sent = long{kGroups} * kPerGroup - critical_sent;

  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((ordinary_handled.load() + ordinary_dropped < ordinary_sent || critical_handled.load() < critical_sent ||
          spool->len() != 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  done.store(true);
  observer.join();
  // Every queued event was taken: the gauge is back at zero (a worker's
  // decrement racing ahead of the producer's increment would leave it high).
  EXPECT_EQ(counters.depth.load(), 0);
  EXPECT_GT(counters.high_water.load(), 0u);
  cancel();
  q.stop();

  EXPECT_EQ(critical_refused, 0);
  EXPECT_EQ(critical_handled.load(), critical_sent);
  EXPECT_EQ(ordinary_handled.load() + ordinary_dropped, ordinary_sent);
  EXPECT_EQ(out_of_order, 0);
  EXPECT_EQ(spool->len(), 0u);
  EXPECT_TRUE(spool->Flush());
  EXPECT_EQ(counters.replayed.load(), counters.spooled.load());
  spool.reset();
}

// Workers sleep between events and are woken through the waker: a lone
// event, a burst to one shard and events from two producers at once must
// each reach a worker, whether the waker is awake, lingering or asleep.
TEST(EventQueuesConcurrencyTest, EveryEventReachesASleepingWorker) {
  std::atomic<long> handled{0};
  EventQueueCounters counters;
  EventQueueEnv env;
  env.counters = &counters;
  env.dispatch = [&](Event) { handled.fetch_add(1); };
  EventQueues q(env);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  q.start(ctx);

  auto waitFor = [&](long want) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (handled.load() < want && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return handled.load() >= want;
  };
  auto event = [](int group) {
    Event ev;
    ev.PostType = "group_message";
    ev.SelfID = "10001";
    ev.GroupID = std::to_string(600000 + group);
    return ev;
  };
  long sent = 0;
  for (int i = 0; i < 300; ++i) {
    const int burst = i % 10 == 0 ? 80 : 1;  // 80 passes the direct-wake depth
    for (int k = 0; k < burst; ++k) ASSERT_TRUE(q.enqueue(event(i)));
    sent += burst;
    ASSERT_TRUE(waitFor(sent)) << "event " << i << " stranded";
    // Now and then long enough for the waker to fall asleep.
    if (i % 3 == 0) std::this_thread::sleep_for(200us);
  }
  std::atomic<long> accepted{0};
  std::thread second([&] {
    for (int i = 0; i < 100; ++i) accepted.fetch_add(q.enqueue(event(i)) ? 1 : 0);
  });
  for (int i = 0; i < 100; ++i) accepted.fetch_add(q.enqueue(event(i + 7)) ? 1 : 0);
  second.join();
  EXPECT_GT(accepted.load(), 0);
  EXPECT_TRUE(waitFor(sent + accepted.load()));
  cancel();
  q.stop();
  EXPECT_EQ(handled.load(), sent + accepted.load());
}

TEST(EventQueuesConcurrencyTest, StopWhileReplayingKeepsUnhandledEventsSpooled) {
  base::testing::TempDir tmp;
  const fs::path dir = tmp.path();
  auto spool = EventSpool::Open(dir / "sdk-event-spool.json", nullptr).spool;
  constexpr size_t kEvents = 200;
  for (size_t i = 0; i < kEvents; ++i) {
    Event ev;
    ev.PostType = "bot_offline";
    ev.SelfID = std::to_string(i);
    ev.MessageID = std::to_string(i);
    spool->append(ev);
  }
  std::mutex mu;
  std::set<std::string> seen;  // guarded by mu
  std::atomic<long> handled{0};
  EventQueueCounters counters;
  // Connections that come and go while the spool drains: each stops as soon
  // as it has handled one event, with more queued from the spool behind it.
  // Every round handles at least one, so at most kEvents rounds run.
  for (size_t round = 0; round < kEvents && spool->len() > 0; ++round) {
    EventQueueEnv env;
    env.spool = spool;
    env.counters = &counters;
    env.replay_period = 1ms;
    env.dispatch = [&](Event ev) {
      {
        std::lock_guard lk(mu);
        seen.insert(ev.MessageID);
      }
      handled.fetch_add(1);
      std::this_thread::sleep_for(200us);
    };
    EventQueues q(env);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    const long before = handled.load();
    q.start(ctx);
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (handled.load() == before && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(100us);
    ASSERT_GT(handled.load(), before) << "round " << round << " handled nothing";
    cancel();
    q.stop();
    // Nothing lost at any stop: each event was handled or is still spooled.
    std::lock_guard lk(mu);
    ASSERT_EQ(seen.size() + spool->len(), kEvents) << "round " << round;
  }
  EXPECT_EQ(spool->len(), 0u);
  EXPECT_EQ(seen.size(), kEvents);
  EXPECT_GE(handled.load(), static_cast<long>(kEvents));
  spool.reset();
}

}  // namespace
}  // namespace sdk
