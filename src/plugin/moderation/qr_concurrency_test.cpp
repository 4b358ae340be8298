/*
 * Runs real threads against the scan slots and the byte scanner, which draw on the same slots. The
 * tests check the cap on simultaneous scans, the answers of scans running side by side, and the
 * end of a scan that is still waiting. The last test holds slots itself, so it must give them back
 * before it joins its thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing_support.h"
#include "plugin/moderation/qr_detect.h"
#include "plugin/moderation/qr_internal.h"
#include "plugin/moderation/testing_qr.h"

namespace plugin::moderation {
namespace {

using namespace std::chrono_literals;

TEST(QRConcurrency, NoMoreThanTwoScansAtOnce) {
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      auto slot = moderation::qrinternal::ScanSlot::Acquire(*base::Background());
      ASSERT_TRUE(slot);
      // The decrement below comes before slot is destroyed, so inside never counts a thread that
      // has already given its slot back.
      const int now = ++inside;
      int seen = most.load();
      // Raises most to now unless another thread stored a higher value; a failed exchange reloads
      // seen.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Holding the slot for a while makes the threads overlap, so a missing cap would show.
      std::this_thread::sleep_for(10ms);
      --inside;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), moderation::qrinternal::kScanSlots);
  EXPECT_GE(most.load(), 1);
}

TEST(QRConcurrency, ParallelScansAgree) {
  const std::string code = moderation::qrtesting::fixture("code.png");
  const std::string none = moderation::qrtesting::fixture("nocode_text.png");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 3; ++k) {
        // Neighbouring threads start with different pictures, so an answer leaking between scans
        // would be counted as wrong.
        const bool want = (i + k) % 2 == 0;
        const auto r = detectQRCodeBytes(base::Background(), want ? code : none);
        if ((r && *r) != want) ++wrong;  // a reported binarisation failure is no hit
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(QRConcurrency, WaitingScanEndsWithItsContext) {
  // The optionals let the test release both slots early, before the join.
  std::optional<base::Result<moderation::qrinternal::ScanSlot>> a(
      moderation::qrinternal::ScanSlot::Acquire(*base::Background()));
  std::optional<base::Result<moderation::qrinternal::ScanSlot>> b(
      moderation::qrinternal::ScanSlot::Acquire(*base::Background()));
  ASSERT_TRUE(*a && *b);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::atomic<bool> done{false};
  std::thread waiter([&, c = ctx] {
    const auto r = detectQRCodeBytes(c, moderation::qrtesting::fixture("code.png"));
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().message(), "识别二维码: context canceled");
    }
    done = true;
  });
  // The context ends only once the scan waits for a slot.
  EXPECT_TRUE(base::testing::Eventually([] { return moderation::qrinternal::ScanSlot::Waiting() == 1; }));
  cancel();
  EXPECT_TRUE(base::testing::Eventually([&] { return done.load(); }));
  // A waiter that missed the end of its context gets a slot now and ends.
  a.reset();
  b.reset();
  waiter.join();
}

}  // namespace
}  // namespace plugin::moderation
