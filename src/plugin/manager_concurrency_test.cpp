// The job pool, guarded tasks, Close and concurrent intake; also run under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testing_log.h"
#include "base/testing_support.h"
#include "base/timer_queue.h"
#include "datastore/store.h"
#include "plugin/manager.h"
#include "plugin/testing_framework.h"
#include "sdk/event.h"

namespace plugin {
namespace {

using base::testing::Eventually;
using namespace std::chrono_literals;

using base::testing::Gate;

// Each test gets a manager on a fake clock, with a scripted framework, a store in a temporary
// directory and a captured log. Jobs park on gate_, so a test can keep workers busy for as long as
// it needs. Members are destroyed in reverse order, logs_ and gate_ before m_, so the tasks have
// to end in TearDown and not in a destructor.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto log = logs_.logger(base::LogLevel::Info);
    ManagerOptions opts;
    opts.clock = std::make_shared<base::FakeClock>(base::FromUnixSeconds(1'800'000'000));
    auto made = Manager::NewManager(std::static_pointer_cast<Framework>(fw_), log, config::Config{}, opts);
    ASSERT_TRUE(made);
    m_ = *made;
    auto store = datastore::Store::Open(tmp_.path() / "suite.json");
    ASSERT_TRUE(store);
    m_->AttachSuiteStore(*store);
    // The store's start-up job has run: every count below is the test's own.
    ASSERT_TRUE(testing::TasksIdle(*m_));
  }
  // The gate opens first, because a job still parked on it would hold up CloseAndWait. m_ is null
  // when SetUp stopped at an early assertion; gtest calls TearDown even then.
  void TearDown() override {
    gate_.Open();
    if (m_) EXPECT_TRUE(testing::CloseAndWait(*m_));
  }
  size_t linesWith(std::string_view needle) { return logs_.count(needle); }

  base::testing::TempDir tmp_;
  std::shared_ptr<testing::ScriptedFramework> fw_ = std::make_shared<testing::ScriptedFramework>();
  std::shared_ptr<Manager> m_;
  Gate gate_;
  base::testing::LogCapture logs_;
};

// A key is held from the accepted offer until its job has finished, so a second offer fails
// meanwhile. A blank key and an empty function are refused too and leave no trace in task_running,
// which stays at 1.
TEST_F(PoolTest, OneJobPerKeyAndTheKeyIsFreeAgainAfterItRan) {
  std::atomic<int> runs{0};
  ASSERT_TRUE(m_->queueRuntimeTask("k", "定时任务 a", [&] {
    gate_.Wait();
    ++runs;
  }));
  EXPECT_FALSE(m_->queueRuntimeTask("k", "定时任务 a", [&] { ++runs; }));  // running
  EXPECT_FALSE(m_->queueRuntimeTask("   ", "blank", [&] { ++runs; }));
  EXPECT_FALSE(m_->queueRuntimeTask("x", "no body", nullptr));
  EXPECT_EQ(m_->WebStatus()["overview"]["stability"]["task_running"], 1);
  gate_.Open();
  // The key comes free on the worker's thread some time after the gate opens, so the offer is
  // repeated until it is taken. The first success ends the polling, which is why runs ends at
  // exactly 2.
  ASSERT_TRUE(Eventually([&] { return m_->queueRuntimeTask("k", "定时任务 a", [&] { ++runs; }); }));
  ASSERT_TRUE(Eventually([&] { return runs == 2; }));
}

TEST_F(PoolTest, AFullQueueRefusesWithAWarningAndFreesTheKey) {
  std::atomic<int> started{0};
  for (int i = 0; i < kRuntimeTaskWorkers; ++i) {
    ASSERT_TRUE(m_->queueRuntimeTask("busy" + std::to_string(i), "busy", [&] {
      ++started;
      gate_.Wait();
    }));
  }
  // Without this wait some busy jobs could still sit in the queue and take slots from the fill
  // below, which has to find all 512 free.
  ASSERT_TRUE(Eventually([&] { return started == kRuntimeTaskWorkers; }));
  for (size_t i = 0; i < kRuntimeTaskQueueSize; ++i) {
    ASSERT_TRUE(m_->queueRuntimeTask("wait" + std::to_string(i), "wait", [] {})) << i;
  }
  EXPECT_EQ(m_->WebStatus()["overview"]["stability"]["task_queue_depth"], 512);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(m_->queueRuntimeTask("one-more", "定时任务 多余", [] {}));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);  // never waits
  EXPECT_EQ(linesWith("msg=后台任务队列已满，本轮稍后重试 task=\"定时任务 多余\" capacity=512"), 1u);
  // task_running counts queued jobs as well as running ones, here 520. A key left behind by the
  // refused offer would make it 521.
  EXPECT_EQ(m_->WebStatus()["overview"]["stability"]["task_running"], 8 + 512);  // the refused key is not kept
  gate_.Open();
  ASSERT_TRUE(Eventually([&] { return m_->WebStatus()["overview"]["stability"]["task_running"] == 0; }));
  EXPECT_TRUE(m_->queueRuntimeTask("one-more", "定时任务 多余", [] {}));
}

// Scheduled and one-off work have separate workers and separate limits. The test blocks both sets
// of workers, queues work behind both, then opens the gates one after the other to show that
// neither side needs the other to move.
TEST_F(PoolTest, OneOffWorkNeverWaitsBehindScheduledJobsNorTheOtherWayRound) {
  std::atomic<int> started{0};
  for (int i = 0; i < kRuntimeTaskWorkers; ++i) {
    ASSERT_TRUE(m_->queueRuntimeTask("busy" + std::to_string(i), "busy", [&] {
      ++started;
      gate_.Wait();
    }));
  }
  ASSERT_TRUE(Eventually([&] { return started == kRuntimeTaskWorkers; }));
  // Every scheduled job is stuck: a recall still runs at once.
  std::atomic<bool> recalled{false};
  ASSERT_TRUE(m_->queueBackgroundTask("机器人消息自动撤回", [&] { recalled = true; }));
  ASSERT_TRUE(Eventually([&] { return recalled.load(); }));

  // Now every one-off worker is stuck too.
  Gate one_off_gate;
  std::atomic<int> one_off_started{0};
  for (int i = 0; i < kBackgroundTaskWorkers; ++i) {
    ASSERT_TRUE(m_->queueBackgroundTask("入群验证超时", [&] {
      ++one_off_started;
      one_off_gate.Wait();
    }));
  }
  ASSERT_TRUE(Eventually([&] { return one_off_started == kBackgroundTaskWorkers; }));
  // Recalls and time-outs beyond the 512 slots wait instead of being lost...
  constexpr int kOneOff = 1000;
  std::atomic<int> one_off_ran{0}, keyed_ran{0}, running{0}, peak{0};
  for (int i = 0; i < kOneOff; ++i) {
    ASSERT_TRUE(m_->queueBackgroundTask("机器人消息自动撤回", [&] {
      int now = ++running;
      int p = peak.load();
      // A failed exchange reloads p with the current peak, so the loop ends once this job has
      // raised the peak or another has raised it at least as high.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      ++one_off_ran;
      --running;
    })) << i;
  }
  // ...and leave the slots to the scheduled jobs.
  for (size_t i = 0; i < kRuntimeTaskQueueSize; ++i) {
    ASSERT_TRUE(m_->queueRuntimeTask("wait" + std::to_string(i), "wait", [&] { ++keyed_ran; })) << i;
  }
  EXPECT_FALSE(m_->queueRuntimeTask("one-more", "定时任务 多余", [] {}));
  auto stability = m_->WebStatus()["overview"]["stability"];
  // 1000 one-off tasks and 512 scheduled jobs give a depth of 1512. The jobs already on workers
  // are not part of it; they appear in task_running below.
  EXPECT_EQ(stability["task_queue_depth"], kOneOff + 512);
  EXPECT_EQ(stability["task_running"], kRuntimeTaskWorkers + kBackgroundTaskWorkers + kOneOff + 512);
  // The scheduled jobs run while the one-off workers are still stuck.
  gate_.Open();
  ASSERT_TRUE(Eventually([&] { return keyed_ran == 512; }));
  EXPECT_EQ(one_off_ran.load(), 0);
  one_off_gate.Open();
  ASSERT_TRUE(Eventually([&] { return one_off_ran == kOneOff; }));
  EXPECT_LE(peak.load(), kBackgroundTaskWorkers);
  ASSERT_TRUE(Eventually([&] { return m_->WebStatus()["overview"]["stability"]["task_running"] == 0; }));
  EXPECT_EQ(m_->WebStatus()["overview"]["stability"]["task_queue_depth"], 0);
  EXPECT_EQ(linesWith("后台任务队列已满，任务未执行"), 0u);
}

TEST_F(PoolTest, CloseDropsTheWaitingJobsWithOneLineAndRefusesLaterOnes) {
  std::atomic<int> started{0}, ran{0};
  // Close ends this context, so the jobs parked on it return and free their workers. Each job
  // holds its own copy of the pointer, while the counters are captured by reference.
  const base::ContextPtr ctx = m_->runtimeContext();
  for (int i = 0; i < kRuntimeTaskWorkers; ++i) {
    ASSERT_TRUE(m_->queueRuntimeTask("busy" + std::to_string(i), "busy", [&, ctx] {
      ++started;
      ctx->Wait();
    }));
  }
  for (int i = 0; i < kBackgroundTaskWorkers; ++i) {
    ASSERT_TRUE(m_->queueBackgroundTask("入群验证超时", [&, ctx] {
      ++started;
      ctx->Wait();
    }));
  }
  // All workers must be taken before the next offers. Only then are the 3 scheduled and 5 one-off
  // jobs sure to be still waiting when Close drops them and logs both numbers.
  ASSERT_TRUE(Eventually([&] { return started == kRuntimeTaskWorkers + kBackgroundTaskWorkers; }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(m_->queueRuntimeTask("k" + std::to_string(i), "wait", [&] { ++ran; }));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(m_->queueBackgroundTask("退群消息撤回", [&] { ++ran; }));
  EXPECT_TRUE(m_->Close());
  EXPECT_EQ(linesWith("msg=程序关闭，未执行的后台任务已放弃 scheduled=3 one_off=5"), 1u);
  EXPECT_FALSE(m_->queueBackgroundTask("退群消息撤回", [&] { ++ran; }));
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(m_->WebStatus()["overview"]["stability"]["task_running"], 0);
}

// The throwing job is offered first, and the 40 jobs after it must still finish. peak records the
// highest number of jobs seen inside the body at once, which may not pass the worker count.
TEST_F(PoolTest, AtMostEightJobsRunAtOnceAndAPanicFreesItsWorker) {
  std::atomic<int> running{0}, peak{0}, done{0};
  ASSERT_TRUE(m_->queueRuntimeTask("bad", "定时任务 坏", [] { throw std::runtime_error("炸了"); }));
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(m_->queueRuntimeTask("j" + std::to_string(i), "job", [&] {
      int now = ++running;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      // A loaded machine may start the other workers late: the first job
      // waits (bounded) for a second one, so that two surely overlap.
      (void)Eventually([&] { return peak.load() >= 2; });
      std::this_thread::sleep_for(2ms);
      --running;
      ++done;
    }));
  }
  ASSERT_TRUE(Eventually([&] { return done == 40; }));
  EXPECT_LE(peak.load(), kRuntimeTaskWorkers);
  EXPECT_GE(peak.load(), 2);
  // The bad job's guard counts and logs after the job ends: wait for both.
  ASSERT_TRUE(Eventually([&] { return linesWith("task=\"定时任务 坏\" panic=炸了") == 1u; }));
  EXPECT_EQ(m_->backgroundPanics(), 1u);
  EXPECT_EQ(m_->WebStatus()["overview"]["stability"]["last_failure"], "定时任务 坏：炸了");
}

// Mixes offers, events and status reads from 8 threads. The results of the offers are ignored,
// since 16 shared keys make refusals normal; exact figures are expected only for bots, stored
// identities and panics.
TEST_F(PoolTest, OffersFromManyThreadsAndEventsAtOnce) {
  std::atomic<int> ran{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        m_->queueRuntimeTask("k" + std::to_string(i % 16), "job", [&] { ++ran; });
        sdk::Event ev;
        ev.PostType = "group_message";
        // t % 3 gives the bots 10000, 10001 and 10002. The bot is part of an event's identity, so
        // one message id is stored once for each bot, however many threads send it.
        ev.SelfID = "1000" + std::to_string(t % 3);
        ev.GroupID = "20002";
        ev.MessageID = std::to_string(i % 50);  // repeats across threads
        ev.Sender.UserID = "30003";
        m_->HandleEvent(ev);
        if (i % 50 == 0) m_->WebStatus();
      }
    });
  }
  for (auto& t : threads) t.join();
  // The workers run the jobs on their own threads, perhaps not yet.
  EXPECT_TRUE(Eventually([&] { return ran.load() > 0; }));
  EXPECT_EQ(m_->onlineBotCount(), 3u);
  EXPECT_EQ(m_->dedupEntries(), 150u);  // 3 bots x 50 ids
  EXPECT_EQ(m_->backgroundPanics(), 0u);
}

TEST_F(PoolTest, CloseGivesUpOnAStuckJobAfterThreeSecondsAndRefusesLaterJobs) {
  std::atomic<bool> saw_end{false};
  fw_->Script("get_group_list", [&](const base::ContextPtr&, const nlohmann::json&) -> base::Result<nlohmann::json> {
    gate_.Wait();  // a framework call that ignores its context
    return nlohmann::json::array();
  });
  std::atomic<bool> entered{false};
  // The context is read after the blocked call returns, so saw_end tells whether Close had ended
  // it even though the framework call took no notice.
  ASSERT_TRUE(m_->queueRuntimeTask("stuck", "stuck", [&] {
    entered = true;
    auto ctx = m_->runtimeContext();
    (void)m_->sdk().Groups(ctx, "10001");
    saw_end = ctx->Done();
  }));
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  // Puts one bot into the online set, so that the count of 0 after Close is a real change.
  m_->HandleEvent([] {
    sdk::Event ev;
    ev.PostType = "group_message";
    ev.SelfID = "10001";
    ev.GroupID = "1";
    ev.MessageID = "1";
    return ev;
  }());
  ASSERT_EQ(m_->onlineBotCount(), 1u);

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(m_->Close());
  const auto took = std::chrono::steady_clock::now() - t0;
  // The wait is measured in real time, not on the fake clock. The lower bound leaves 100 ms of
  // slack under the 3 seconds, the upper one 1.5 seconds for a loaded machine.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 4500ms);
  EXPECT_EQ(linesWith("后台任务未在 3 秒内全部退出，继续执行安全关闭"), 1u);
  EXPECT_EQ(m_->onlineBotCount(), 0u);
  EXPECT_FALSE(m_->queueRuntimeTask("late", "late", [] {}));
  EXPECT_EQ(m_->after(1s, [] {}), 0u);

  // The stuck job still finishes on a live manager, then every task ends.
  gate_.Open();
  EXPECT_TRUE(m_->WaitBackgroundTasks(30s));
  EXPECT_TRUE(saw_end.load());
}

TEST_F(PoolTest, CloseReturnsAtOnceWhenTheWorkersAreIdle) {
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(m_->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(m_->WaitBackgroundTasks(30s));
  EXPECT_EQ(linesWith("后台任务未在 3 秒内全部退出"), 0u);
}

// The increments differ so that a wrong callback shows in the sum: 1 for ordinary entries, 100 for
// the cancelled one, 1000 for the entry of the destroyed manager. fired is read straight after
// Advance, so due entries must have run before it returns.
TEST(ManagerTimers, DelayedWorkRunsOnTheInjectedClockUntilClose) {
  auto clock = std::make_shared<base::FakeClock>(base::FromUnixSeconds(1'800'000'000));
  auto timers = std::make_shared<base::TimerQueue>(clock);
  ManagerOptions opts;
  opts.clock = clock;
  opts.timers = timers;
  auto m = *Manager::NewManager(std::shared_ptr<Framework>(), nullptr, config::Config{}, opts);
  std::atomic<int> fired{0};
  m->after(10s, [&] { ++fired; });
  const uint64_t cancelled = m->after(10s, [&] { fired += 100; });
  m->after(20s, [&] { ++fired; });
  EXPECT_TRUE(m->cancelAfter(cancelled));
  clock->Advance(10s);
  EXPECT_EQ(fired.load(), 1);
  m->Close();
  clock->Advance(10s);  // due, but the manager is closed
  EXPECT_EQ(fired.load(), 1);

  // Entries of a manager that is gone never run.
  auto gone = *Manager::NewManager(std::shared_ptr<Framework>(), nullptr, config::Config{}, opts);
  gone->after(1s, [&] { fired += 1000; });
  // Drops the test's handle before the entry is due. A timer that ran the entry anyway would leave
  // fired at 1001.
  gone.reset();
  clock->Advance(1s);
  EXPECT_EQ(fired.load(), 1);
}

}  // namespace
}  // namespace plugin
