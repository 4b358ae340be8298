// Two threads changing one group record at once through the atomic update:
// every change of both survives.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "base/testing_support.h"
#include "datastore/store.h"
#include "plugin/manager.h"
#include "plugin/services/group_record.h"
#include "plugin/testing_framework.h"

namespace plugin::services {
namespace {

using nlohmann::json;

// Both bots' overrides sit in one row, under account_group_settings, so a writer that stored a
// record read before the other's commit would wipe out that one's keys.
TEST(GroupRecordConcurrency, TwoWritersOfOneRecordBothSurvive) {
  base::testing::TempDir tmp;
  auto store = datastore::Store::Open(tmp.path() / "suite.json");
  ASSERT_TRUE(store);
  auto fw = std::make_shared<testing::ScriptedFramework>();
  auto m = Manager::NewManager(std::static_pointer_cast<Framework>(fw), nullptr, config::Config{});
  ASSERT_TRUE(m);
  (*m)->AttachSuiteStore(*store);
  ASSERT_TRUE((*store)->UpsertItem(services::kGroupAuthorizations, "", json{{"group_id", "20002"}}));

  constexpr int kRounds = 25;
  auto writer = [&](const char* bot, const char* module) {
    for (int i = 0; i < kRounds; ++i) {
      // Each round adds a key of its own and leaves the earlier ones, so one lost update shows as
      // a missing key between k0 and k24.
      auto st = services::updateGroupModuleSettingsFor(**m, bot, "20002", module,
                                                       [i](json& o) { o["k" + std::to_string(i)] = i; });
      EXPECT_TRUE(st) << st.error().message();
    }
  };
  std::thread a(writer, "10001", "behavior");
  std::thread b(writer, "10002", "self-recall");
  a.join();
  b.join();

  // Read after both joins, each bot through its own effective settings. These can hold defaults
  // too, so the test asks for the k keys and does not compare whole objects.
  for (auto [bot, module] : {std::pair{"10001", "behavior"}, std::pair{"10002", "self-recall"}}) {
    json settings = services::groupModuleSettingsFor(**m, bot, "20002", module);
    for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(settings.contains("k" + std::to_string(i))) << bot << " " << i;
  }
  EXPECT_TRUE(testing::CloseAndWait(**m));
}

}  // namespace
}  // namespace plugin::services
