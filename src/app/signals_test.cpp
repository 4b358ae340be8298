#include "app/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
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
  std::atomic<pid_t> watcher_tid{0};
  {
    SignalWatcher watcher([&] {
      watcher_tid = ::gettid();
      calls.fetch_add(1);
    });
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_TRUE(waitUntil([&] { return calls.load() == 1; }));
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(waitUntil([&] { return calls.load() == 2; }));
  }
  // After the watcher is gone a signal stays pending instead of ending the
  // process. Its thread is gone (the kernel lets go of it just after the
  // join), so nothing can take the signal later.
  const std::string task = "/proc/self/task/" + std::to_string(watcher_tid.load());
  ASSERT_TRUE(waitUntil([&] { return !std::filesystem::exists(task); }));
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_TRUE(sigismember(&pending, SIGTERM));
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace app
