/*
 * Checks how rows and sign-in counters without a bot get their owner, using a store that the
 * fixture fills with rows of different shapes. Each test writes legacy data, runs a claim for a
 * bot and group, and then reads the store back to see who owns what. The steps inside a test build
 * on each other: later claims rely on what earlier ones stamped, so their order matters.
 */
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/dispatch/testing_manager.h"
#include "plugin/loose_values.h"
#include "plugin/services/legacy_scope.h"

namespace plugin::services {
namespace {

using nlohmann::json;

// The fixture supplies the manager, the store and the switch that makes saving fail. The helper's
// answers keep three cases apart: a bot's number, "-" for a row that has no self_id field, and
// "absent" when no row has that name.
class LegacyScopeTest : public plugin::testing::CommandFixture {
 protected:
  // The self_id of the one row of the collection whose marker is name.
  std::string owner(std::string_view collection, std::string_view name) {
    for (const auto& row : store_->Items(collection)) {
      const json& v = row.Values();
      if (str(v, "name") == name) return v.contains("self_id") ? looseText(v.at("self_id")) : "-";
    }
    return "absent";
  }
};

TEST_F(LegacyScopeTest, RowsGoToTheFirstBotOfTheirGroup) {
  addRow("global-qa", {{"name", "global"}});
  addRow("lists", {{"name", "this-group"}, {"groups", json::array({"20002"})}});
  addRow("lists", {{"name", "other-group"}, {"groups", json::array({"20003"})}});
  // The blanks around the group number must not keep the row from being found under "20002".
  addRow("feedback", {{"name", "blank-group-id"}, {"group_id", " 20002 "}});
  // Two loose shapes in one row: a self_id of blanks, which counts as no bot, and "groups" as a
  // plain string instead of an array.
  addRow("advertising", {{"name", "blank-self"}, {"self_id", "  "}, {"groups", "20002"}});
  addRow("qa", {{"name", "number-zero-self"}, {"self_id", 0}, {"groups", json::array({"20002"})}});
  addRow("checkin-records", {{"name", "owned"}, {"self_id", "10009"}, {"group_id", "20002"}});

  // An empty group claims only the global collections.
  claimLegacyScopedItems(*m_, "10001", "");
  EXPECT_EQ(owner("global-qa", "global"), "10001");
  // The row belongs to group 20002, and the claim named no group, so it must still be without a
  // bot.
  EXPECT_EQ(owner("lists", "this-group"), "-");

  // The blanks around the bot's number are deliberate: the rows must end up with "10001".
  claimLegacyScopedItems(*m_, " 10001 ", "20002");
  const std::vector<std::tuple<std::string_view, std::string_view, std::string>> want = {
      {"global-qa", "global", "10001"},
      {"lists", "this-group", "10001"},
      {"lists", "other-group", "-"},
      {"feedback", "blank-group-id", "10001"},
      {"advertising", "blank-self", "10001"},
      {"qa", "number-zero-self", "0"},  // a number is a bot, if an odd one
      {"checkin-records", "owned", "10009"},
  };
  for (const auto& [collection, name, bot] : want) EXPECT_EQ(owner(collection, name), bot) << name;

  // A second bot gets nothing that is claimed already.
  claimLegacyScopedItems(*m_, "10002", "20002");
  EXPECT_EQ(owner("global-qa", "global"), "10001");
  EXPECT_EQ(owner("lists", "this-group"), "10001");
  // Nobody has claimed for group 20003 yet, so the second bot is the first one there and gets its
  // row.
  claimLegacyScopedItems(*m_, "10002", "20003");
  EXPECT_EQ(owner("lists", "other-group"), "10002");

  // A row written later without a bot (from the console) goes at the next
  // claim of its group, however many claims found nothing before.
  addRow("checkin-records", {{"name", "later"}, {"group_id", "20002"}});
  // The new row belongs to 20002, so a claim for 20003 has to leave it alone.
  claimLegacyScopedItems(*m_, "10002", "20003");
  EXPECT_EQ(owner("checkin-records", "later"), "-");
  claimLegacyScopedItems(*m_, "10002", "20002");
  EXPECT_EQ(owner("checkin-records", "later"), "10002");
}

TEST_F(LegacyScopeTest, ClaimWritesOnlySelfIDAndAFailedWriteIsRetried) {
  addRow("lists", {{"name", "row"}, {"qq", "123456"}, {"groups", json::array({"20002"})}, {"note", "x"}});
  // With saving switched off the claim must leave the row without a bot and log exactly one
  // warning, as only one row was due.
  saveFails_ = true;
  claimLegacyScopedItems(*m_, "10001", "20002");
  EXPECT_EQ(owner("lists", "row"), "-");
  EXPECT_EQ(linesWith("旧数据账号隔离迁移失败").size(), 1u);
  saveFails_ = false;
  claimLegacyScopedItems(*m_, "10001", "20002");
  json v = store_->Items("lists").front().Values();
  // The whole row is compared, so a claim that dropped, changed or added anything besides self_id
  // would fail here.
  EXPECT_EQ(v, (json{{"name", "row"}, {"qq", "123456"}, {"groups", json::array({"20002"})}, {"note", "x"},
                     {"self_id", "10001"}}));
}

TEST_F(LegacyScopeTest, LegacySignInCounterMovesOnce) {
  // Member 30001 has only the legacy counter, while 30002 also has one under the bot's key, so the
  // two calls below cover a plain move and a clash.
  ASSERT_TRUE(store_->UpdateRuntimeSettings("points-sign/20002/30001", json{{"date", "old"}}));
  ASSERT_TRUE(store_->UpdateRuntimeSettings("points-sign/20002/30002", json{{"date", "old"}}));
  ASSERT_TRUE(store_->UpdateRuntimeSettings("points-sign/10001/20002/30002", json{{"date", "mine"}}));
  claimLegacyPointSign(*m_, "10001", "20002", "30001");
  claimLegacyPointSign(*m_, "10001", "20002", "30002");
  EXPECT_EQ(store_->Settings("points-sign/10001/20002/30001"), (json{{"date", "old"}}));
  // In a clash the bot's own counter stays and the legacy one does not overwrite it.
  EXPECT_EQ(store_->Settings("points-sign/10001/20002/30002"), (json{{"date", "mine"}}));
  // Both legacy keys must be gone, even where the value was not taken over, so that no other bot
  // can pick them up later.
  EXPECT_TRUE(store_->Settings("points-sign/20002/30001").empty());
  EXPECT_TRUE(store_->Settings("points-sign/20002/30002").empty());
}

}  // namespace
}  // namespace plugin::services
