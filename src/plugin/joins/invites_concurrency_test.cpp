/*
 * Drives invite recording and blacklist reservation from several threads on one shared manager and
 * checks that concurrent reports merge into one row and that a key is granted once.
 */
#include <thread>

#include <gtest/gtest.h>

#include "plugin/joins/admission.h"
#include "plugin/joins/testing_joins.h"
#include "plugin/manager.h"
#include "plugin/moderation/blacklist_actions.h"

namespace plugin::joins {
namespace {

using nlohmann::json;

class InvitesConcurrencyTest : public testing::JoinsFixture {};

TEST_F(InvitesConcurrencyTest, TwoBotsRecordingOneJoinLeaveOneRow) {
  constexpr int kJoins = 20;
  auto record = [&](std::string bot) {
    for (int i = 0; i < kJoins; ++i) {
      sdk::Event ev = notice("group_increase", "increase", std::to_string(30000 + i));
      ev.SelfID = bot;
      recordInviteObservation(*m_, ev);
    }
  };
  std::thread a(record, "10001");
  std::thread b(record, "10002");
  a.join();
  b.join();
  auto rows = store_->Items("invites");
  ASSERT_EQ(rows.size(), static_cast<size_t>(kJoins));
  // Both bots must be named in each row; if one thread overwrote the other's update, a row would
  // hold a single id.
  for (const auto& row : rows) EXPECT_EQ(row.Values()["self_ids"].size(), 2u) << row.Values().dump();
}

TEST_F(InvitesConcurrencyTest, OneReservationWinsPerKey) {
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        // The four threads try the same 50 keys, 200 calls in all, and exactly 50 may win.
        if (moderation::reserveBlacklistAction(*m_, "blacklist/join/10001/20002/" + std::to_string(k))) ++won;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 50);
}

}  // namespace
}  // namespace plugin::joins
