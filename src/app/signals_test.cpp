#include "app/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace app {
namespace {

// Polls until cond holds; the generous limit only turns a lost signal into a
// failure instead of a hang.
bool waitUntil(const std::function<bool()>& cond) {
  for (int i = 0; i < 6000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

TEST(SignalWatcher, EveryStopSignalCallsTheHandlerAndTheWatcherEndsCleanly) {
  // This test's process has no other threads yet, so the mask reaches all.
  blockStopSignals();
  std::atomic<int> calls{0};
  {
    SignalWatcher watcher([&] { calls.fetch_add(1); });
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_TRUE(waitUntil([&] { return calls.load() == 1; }));
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(waitUntil([&] { return calls.load() == 2; }));
  }
  // After the watcher is gone a signal stays pending instead of ending the process.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls.load(), 2);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_TRUE(sigismember(&pending, SIGTERM));
}

}  // namespace
}  // namespace app
