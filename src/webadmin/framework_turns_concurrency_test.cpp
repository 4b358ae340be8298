// Places at the framework taken and given back by many threads at once: the
// line hands every place on, wakes each waiter once, and never lets more
// requests hold places than there are.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "webadmin/framework_turns.h"

namespace webadmin {
namespace {

TEST(FrameworkAdmissionConcurrency, ManyThreadsNeverHoldMoreThanThePlaces) {
  // The clock stands still: a waiter's deadline never passes, and the line
  // holds every thread, so every request ends up with a place.
  auto clock = std::make_shared<base::FakeClock>(base::SystemTime(std::chrono::hours(1000)));
  constexpr int kPlaces = 2, kThreads = 8, kRounds = 300;
  auto admission = FrameworkAdmission::New(kPlaces, kThreads, clock);
  std::atomic<int> holding{0}, most{0}, waited{0};
  // Every place is taken until each thread is in line: the threads start
  // by waiting, and compete from then on.
  std::vector<std::unique_ptr<FrameworkAdmission::Claim>> first;
  for (int i = 0; i < kPlaces; ++i) {
    first.push_back(admission->NewClaim(std::chrono::seconds(20)));
    ASSERT_EQ(first.back()->Ask(), FrameworkAdmission::Verdict::kPlace);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto claim = admission->NewClaim(std::chrono::seconds(20));
        FrameworkAdmission::Verdict v = claim->Ask();
        ASSERT_TRUE(v == FrameworkAdmission::Verdict::kPlace || v == FrameworkAdmission::Verdict::kWait);
        if (v == FrameworkAdmission::Verdict::kWait) {
          ++waited;
          std::mutex mu;
          std::condition_variable cv;
          bool woken = false;
          claim->OnPlace([&] {
            std::lock_guard lk(mu);
            woken = true;
            cv.notify_all();
          });
          std::unique_lock lk(mu);
          cv.wait(lk, [&] { return woken; });
          lk.unlock();
          ASSERT_EQ(claim->Ask(), FrameworkAdmission::Verdict::kPlace);
        }
        const int now = ++holding;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --holding;
        claim.reset();
      }
    });
  }
  while (admission->Current().waiting < kThreads) std::this_thread::yield();
  first.clear();
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), kPlaces);
  EXPECT_GE(waited.load(), kThreads);
  EXPECT_EQ(admission->Current().held, 0);
  EXPECT_EQ(admission->Current().waiting, 0);
}

}  // namespace
}  // namespace webadmin
