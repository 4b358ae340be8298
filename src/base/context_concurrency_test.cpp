#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/sync.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Registering while another thread cancels: every callback runs exactly once,
// either on the cancelling thread or at once in OnDone.
TEST(ContextConcurrencyTest, RegisterRacesCancel) {
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = WithCancel(Background());
    constexpr int kPerThread = 50;
    std::atomic<int> ran{0};
    std::vector<std::jthread> threads;
    std::vector<std::vector<Context::Registration>> regs(4);
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t, c = ctx] {
        for (int i = 0; i < kPerThread; ++i) regs[t].push_back(c->OnDone([&] { ++ran; }));
      });
    }
    std::this_thread::yield();
    cancel();
    threads.clear();
    EXPECT_EQ(ran.load(), 4 * kPerThread);
  }
}

// Once Reset returns, the callback is not running and will never run, so the
// caller may free what it uses.
TEST(ContextConcurrencyTest, ResetWaitsForARunningCallback) {
  for (int round = 0; round < 100; ++round) {
    auto [ctx, cancel] = WithCancel(Background());
    auto state = std::make_unique<std::atomic<int>>(0);
    std::atomic<int>* p = state.get();
    auto reg = ctx->OnDone([p] {
      p->store(1);
      std::this_thread::sleep_for(50us);
      p->store(2);
    });
    std::jthread canceller([c = cancel] { c(); });
    reg.Reset();
    int seen = state->load();
    EXPECT_TRUE(seen == 0 || seen == 2) << seen;
    state.reset();  // freed: the callback must be done with it
    canceller.join();
  }
}

// Children created, cancelled and dropped while the parent is cancelled from
// another thread.
TEST(ContextConcurrencyTest, ChildrenComeAndGoDuringParentCancel) {
  for (int round = 0; round < 20; ++round) {
    auto [parent, cancel_parent] = WithCancel(Background());
    std::atomic<int> ended{0};
    std::vector<std::jthread> workers;
    for (int t = 0; t < 4; ++t) {
      workers.emplace_back([&, p = parent] {
        for (int i = 0; i < 100; ++i) {
          auto [child, cancel_child] = WithCancel(p);
          auto [grand, cancel_grand] = WithTimeout(child, 1h);
          if (i % 3 == 0) cancel_child();
          if (grand->Done()) ++ended;
        }
      });
    }
    cancel_parent();
    workers.clear();
    EXPECT_TRUE(parent->Done());
    EXPECT_GT(ended.load(), 0);
  }
}

TEST(ContextConcurrencyTest, ManyDeadlinesFire) {
  std::vector<ContextPtr> ctxs;
  std::vector<CancelFunc> cancels;
  std::atomic<int> fired{0};
  std::vector<Context::Registration> regs;
  for (int i = 0; i < 200; ++i) {
    auto [c, cancel] = WithTimeout(Background(), std::chrono::milliseconds(1 + i % 20));
    regs.push_back(c->OnDone([&] { ++fired; }));
    ctxs.push_back(c);
    cancels.push_back(cancel);
  }
  for (auto& c : ctxs) {
    ASSERT_TRUE(c->WaitFor(10s));
    EXPECT_TRUE(c->Err()->Is(ErrorKind::DeadlineExceeded));
  }
  // Waiters wake when the context ends; its callbacks may still be running.
  auto limit = std::chrono::steady_clock::now() + 10s;
  while (fired.load() < 200 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(fired.load(), 200);
}

TEST(ContextConcurrencyTest, WaitersWakeOnCancel) {
  auto [ctx, cancel] = WithCancel(Background());
  Event event;
  Slot<int> slot;
  std::atomic<int> woke{0};
  std::vector<std::jthread> waiters;
  waiters.emplace_back([&, c = ctx] {
    if (!c->SleepFor(1h)) ++woke;
  });
  waiters.emplace_back([&, c = ctx] {
    if (!event.Wait(*c)) ++woke;
  });
  waiters.emplace_back([&, c = ctx] {
    if (!slot.Take(*c).has_value()) ++woke;
  });
  std::this_thread::sleep_for(10ms);  // most likely waiting by now; either way they must wake
  cancel();
  waiters.clear();  // joins: a waiter that missed the cancel hangs the test
  EXPECT_EQ(woke.load(), 3);
}

TEST(ContextConcurrencyTest, EventAndSlotHandOver) {
  Event event;
  Slot<int> slot;
  // A bound for a loaded machine; the producer gives up with it, so that a
  // failed Take ends the test instead of leaving the producer spinning.
  auto [ctx, cancel] = WithTimeout(Background(), 30s);
  std::jthread producer([&, give_up = ctx] {
    for (int i = 1; i <= 200; ++i) {
      while (!slot.Offer(i)) {
        if (give_up->Done()) return;
        std::this_thread::yield();
      }
    }
    event.Set();
  });
  int sum = 0;
  for (int i = 1; i <= 200; ++i) {
    auto v = slot.Take(*ctx);
    ASSERT_TRUE(v.has_value());
    sum += *v;
  }
  EXPECT_TRUE(event.Wait(*ctx));
  EXPECT_EQ(sum, 200 * 201 / 2);
  cancel();
}

}  // namespace
}  // namespace base
