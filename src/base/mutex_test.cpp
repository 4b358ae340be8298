/*
 * Exercises the scoped locks with real threads: mutual exclusion, early release, and waiting
 * through both kinds of standard condition variable. Tests that start threads join them before the
 * shared locals go away, since the threads work on those by reference.
 */
#include "base/mutex.h"

#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

// Whether nobody holds mu (it is taken and let go again).
bool isFree(Mutex& mu) {
  if (!mu.try_lock()) return false;
  mu.unlock();
  return true;
}

struct Counter {
  Mutex mu;
  int64_t n GUARDED_BY(mu) = 0;
};

TEST(MutexTest, ScopedLocksExcludeEachOther) {
  Counter c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 10000; ++i) {
        if (t % 2 == 0) {
          MutexLock lock(c.mu);
          ++c.n;
        } else {
          UniqueLock lock(c.mu);
          ++c.n;
          lock.Unlock();
          lock.Lock();
          ++c.n;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // The threads are joined by now, but n is GUARDED_BY(mu), so the analysis still wants the lock
  // for this read. Two threads add 1 and two add 2 per round: 20000 + 40000 = 60000.
  MutexLock lock(c.mu);
  EXPECT_EQ(c.n, 2 * 10000 + 2 * 20000);
}

TEST(MutexTest, TryLockFailsWhileAnotherThreadHoldsIt) {
  Mutex mu;
  {
    MutexLock lock(mu);
    bool free = true;
    // Probed from a second thread because try_lock on a std::mutex the calling thread already
    // holds is undefined behaviour.
    std::thread([&] { free = isFree(mu); }).join();
    EXPECT_FALSE(free);
  }
  EXPECT_TRUE(isFree(mu));
}

TEST(MutexTest, UnlockedUniqueLockLeavesTheMutexAtItsEnd) {
  Mutex mu;
  {
    UniqueLock lock(mu);
    lock.Unlock();
  }
  // Neither left locked nor unlocked twice.
  EXPECT_TRUE(isFree(mu));
}

TEST(MutexTest, WaitLetsTheMutexGoUntilNotified) {
  Counter c;
  std::condition_variable cv;
  std::thread producer([&] {
    for (int i = 0; i < 3; ++i) {
      MutexLock lock(c.mu);
      ++c.n;
      cv.notify_all();
    }
  });
  {
    // If the producer has already counted to 3, the loop never waits, so a notification sent
    // before this point is not missed.
    UniqueLock lock(c.mu);
    while (c.n < 3) lock.Wait(cv);
    EXPECT_EQ(c.n, 3);
  }
  producer.join();
}

TEST(MutexTest, WorksWithConditionVariableAny) {
  Counter c;
  std::condition_variable_any cv;
  std::thread setter([&] {
    MutexLock lock(c.mu);
    c.n = 1;
    cv.notify_all();
  });
  {
    MutexLock lock(c.mu);
    // The analysis does not follow condition_variable_any's own locking.
    cv.wait(c.mu, [&]() NO_THREAD_SAFETY_ANALYSIS { return c.n == 1; });
    EXPECT_EQ(c.n, 1);
  }
  setter.join();
}

}  // namespace
}  // namespace base
