#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/dispatch/testing_manager.h"
#include "plugin/services/warnings.h"
#include "sdk/event.h"

namespace plugin::services {
namespace {

class WarningRaceTest : public plugin::testing::CommandFixture {};

// Warnings given at the same moment from several workers (commands, monitor
// words, other bots' shards) must all count: no read-then-write gap.
TEST_F(WarningRaceTest, ConcurrentWarningsAllCount) {
  ASSERT_TRUE(store_->UpdateSettings("advertising", {{"warning_threshold", 1000}}));
  sdk::Event ev;
  ev.SelfID = "10001";
  ev.GroupID = "20002";
  ev.Sender.UserID = "400";
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::vector<std::vector<int64_t>> seen(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) seen[t].push_back(addWarning(*m_, nullptr, "30003", ev));
      });
    }
  }
  std::vector<int64_t> all;
  for (const auto& s : seen) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  std::vector<int64_t> want(kThreads * kEach);
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<int64_t>(i) + 1;
  EXPECT_EQ(all, want);  // every warning saw its own count
  auto stored = store_->Settings(warningSettingsKey("10001", "20002", "30003"));
  EXPECT_EQ(stored.value("count", 0.0), kThreads * kEach);
  EXPECT_TRUE(stored.contains("updated_at"));
  EXPECT_EQ(fw_->CallCount("set_group_mute") + fw_->CallCount("kick_group_member"), 0u);
}

}  // namespace
}  // namespace plugin::services
