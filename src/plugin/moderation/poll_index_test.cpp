#include "plugin/moderation/poll_index.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/joins/admission.h"
#include "plugin/joins/testing_joins.h"
#include "plugin/loose_values.h"
#include "plugin/services/group_record.h"
#include "plugin/services/lists.h"
#include "suite/group_defaults.h"

namespace plugin::moderation {
namespace {

using nlohmann::json;
using plugin::testing::kBot;
using plugin::testing::kGroup;

class PollIndexTest : public plugin::testing::JoinsFixture {
 protected:
  // The flags the plan should hold, from the store-wide settings reader.
  GroupPlan planFromStoreReader(std::string_view group) {
    const json s = services::groupModuleSettingsFor(*m_, kBot, group, "join-switches");
    GroupPlan p;
    p.join = boolv(s, "join_welcome") || boolv(s, "join_private") || boolv(s, "join_voice") || boolv(s, "join_email");
    p.admin = boolv(s, "admin_set_tip") || boolv(s, "admin_unset_tip");
    return p;
  }
  GroupPlan planOf(const std::string& group) {
    auto plan = pollPlan(*m_, kBot);
    EXPECT_TRUE(plan);
    auto it = plan->find(group);
    return it == plan->end() ? GroupPlan{} : it->second;
  }
};

// The plan's flags read as the store-wide settings reader does.
TEST_F(PollIndexTest, PlanFlagsMatchTheStoreReader) {
  const json cases[] = {
      json::object(),                                                         // no overrides
      {{"join-switches", {{"join_welcome", false}, {"join_email", "开启"}}}},  // partial overrides
      {{"join-switches", {{"join_welcome", false}, {"join_private", false}, {"join_voice", false},
                          {"join_email", false}, {"admin_set_tip", "关闭"}, {"admin_unset_tip", false}}}},
      {{"join-switches", "not an object"}},
  };
  auto check = [&](const std::string& what) {
    const GroupPlan want = planFromStoreReader(kGroup);
    const GroupPlan got = planOf(kGroup);
    EXPECT_EQ(got.join, want.join) << what;
    EXPECT_EQ(got.admin, want.admin) << what;
  };
  for (const json& modules : cases) {
    (void)store_->DeleteItems(services::kGroupAuthorizations, [](const datastore::Item&) { return true; });
    addRecord(modules);
    check(modules.dump());
  }
  // A stored global document replaces the defaults.
  ASSERT_TRUE(store_->UpdateSettings("join-switches", {{"join_welcome", true}, {"admin_set_tip", false}}));
  check("stored globals");
  ASSERT_TRUE(store_->UpdateSettings("join-switches", {{"join_welcome", false}}));
  check("stored globals, all off");
}

// The plan follows every store change: switches, records, black lists.
TEST_F(PollIndexTest, PlanFollowsTheStore) {
  ASSERT_TRUE(store_->UpdateSettings("join-switches", suite::DefaultJoinSwitchSettings()));
  EXPECT_FALSE(pollPlan(*m_, kBot)->count(kGroup));  // no record yet
  addRecord();
  GroupPlan p = planOf(kGroup);
  EXPECT_TRUE(p.join);
  EXPECT_TRUE(p.admin);
  EXPECT_FALSE(p.blacklist);
  EXPECT_EQ(pollPlan(*m_, kBot), pollPlan(*m_, kBot));  // kept while nothing changes

  setModules({{"join-switches", {{"join_welcome", false}, {"admin_set_tip", false}, {"admin_unset_tip", false}}}});
  EXPECT_FALSE(pollPlan(*m_, kBot)->count(kGroup));  // nothing to do for it
  addRow("lists", {{"qq", "30000"}, {"list_type", "black"}, {"self_id", kBot}, {"groups", {kGroup}}});
  p = planOf(kGroup);
  EXPECT_FALSE(p.join);
  EXPECT_TRUE(p.blacklist);
  // Another bot manages no group here.
  EXPECT_TRUE(pollPlan(*m_, "10009")->empty());
}

// The plan and the black lists are kept between rounds: each edit of what
// they read shows in the next round. Every step reads both first, so a
// stale copy would answer.
TEST_F(PollIndexTest, PlanAndBlackListsFollowEveryInputTheyRead) {
  ASSERT_TRUE(store_->UpdateSettings("join-switches", suite::DefaultJoinSwitchSettings()));
  const std::string record = addRecord();
  auto setAll = [&](std::string_view collection, const char* key, json value) {
    ASSERT_TRUE(store_->UpdateItems(collection, [&](json& v) {
      v[key] = value;
      return true;
    }));
  };
  auto black = [&](const char* collection, const char* qq) {
    json v = {{"qq", qq}, {"list_type", "black"}, {"self_id", kBot}};
    if (std::string_view(collection) == "lists") v["groups"] = json::array({kGroup});
    addRow(collection, v);
  };
  struct Step {
    const char* name;
    std::function<void()> edit;
    bool join, blacklist;
    bool listed30000, listed30008;
  };
  const std::vector<Step> steps = {
      {"a group black row", [&] { black("lists", "30000"); }, true, true, true, false},
      {"the row moved to another group", [&] { setAll("lists", "groups", json::array({"29999"})); }, true, false, false,
       false},
      {"a global black row", [&] { black("global-lists", "30008"); }, true, true, false, true},
      {"the global row switched off", [&] { setAll("global-lists", "enabled", false); }, true, false, false, false},
      {"join switches stored off",
       [&] {
         json off = suite::DefaultJoinSwitchSettings();
         for (const char* k : {"join_welcome", "join_private", "join_voice", "join_email"}) off[k] = false;
         ASSERT_TRUE(store_->UpdateSettings("join-switches", off));
       },
       false, false, false, false},
      {"the group row back in the group", [&] { setAll("lists", "groups", json::array({kGroup})); }, false, true, true,
       false},
      {"the record switched off for the bot",
       [&] {
         ASSERT_TRUE(store_->UpdateItem(services::kGroupAuthorizations, record, [](const json& v) {
           json next = v;
           next["account_group_settings"][kBot]["enabled"] = false;
           return base::Result<std::optional<json>>(std::optional<json>(std::move(next)));
         }));
       },
       false, false, true, false},
  };
  for (const auto& s : steps) {
    (void)pollPlan(*m_, kBot);
    (void)botBlackLists(*m_, kBot, kGroup);
    s.edit();
    const auto plan = pollPlan(*m_, kBot);
    ASSERT_TRUE(plan) << s.name;
    auto it = plan->find(kGroup);
    EXPECT_EQ(it != plan->end() && it->second.join, s.join) << s.name;
    EXPECT_EQ(it != plan->end() && it->second.blacklist, s.blacklist) << s.name;
    const auto lists = botBlackLists(*m_, kBot, kGroup);
    ASSERT_TRUE(lists) << s.name;
    EXPECT_EQ(lists->candidate(kGroup, 30000), s.listed30000) << s.name;
    EXPECT_EQ(lists->candidate(kGroup, 30008), s.listed30008) << s.name;
  }
  // An edit elsewhere keeps them.
  const auto plan = pollPlan(*m_, kBot);
  addRow("qa", {{"question", "q"}});
  ASSERT_TRUE(store_->UpdateSettings("advertising", {{"enabled", true}}));
  EXPECT_EQ(pollPlan(*m_, kBot), plan);
}

// A row written before rows were kept per bot is claimed for the polling
// bot, and then counts for it.
TEST_F(PollIndexTest, LegacyListRowsAreClaimedBeforeTheFlags) {
  ASSERT_TRUE(store_->UpdateSettings("join-switches", suite::DefaultJoinSwitchSettings()));
  addRecord();
  addRow("lists", {{"qq", "30000"}, {"list_type", "black"}, {"groups", {kGroup}}});
  EXPECT_TRUE(planOf(kGroup).blacklist);
  auto rows = store_->Items("lists");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Values()["self_id"], kBot);
}

// The per-group sets answer as the row walk of blacklistMembership does
// (before white entries, which the caller still asks about).
TEST_F(PollIndexTest, CandidatesAgreeWithTheRowWalk) {
  addRecord();
  auto row = [&](std::string collection, std::string qq, json extra = json::object()) {
    json v = {{"qq", qq}, {"list_type", "black"}, {"self_id", kBot}};
    if (collection == "lists") v["groups"] = json::array({kGroup});
    v.update(extra);
    addRow(collection, v);
  };
  row("lists", "30000");
  row("lists", " 030001 ");                               // read as 30001
  row("lists", "30002", {{"groups", "20003, 20002"}});    // a text of groups
  row("lists", "30003", {{"groups", {"29999"}}});         // another group
  row("lists", "30004", {{"enabled", false}});
  row("lists", "30005", {{"self_id", "10009"}});          // another bot
  row("lists", "30006", {{"list_type", "黑名单"}});
  row("lists", "30007", {{"groups", json::array()}});     // no group
  row("global-lists", "30008");
  row("global-lists", "30009", {{"enabled", nullptr}});
  row("lists", "not a number");
  auto lists = botBlackLists(*m_, kBot, kGroup);
  ASSERT_TRUE(lists);
  for (uint64_t qq = 30000; qq <= 30010; ++qq) {
    const std::string text = std::to_string(qq);
    EXPECT_EQ(lists->candidate(kGroup, qq), services::blacklistMembership(*m_, kBot, kGroup, text).listed) << qq;
  }
  EXPECT_TRUE(lists->candidate("29999", 30003));
  EXPECT_FALSE(lists->candidate("", 30000));
  EXPECT_TRUE(lists->candidate("", 30008));  // global rows reach every group
  EXPECT_TRUE(lists->scope(kGroup));
  EXPECT_TRUE(lists->scope("20003"));
}

}  // namespace
}  // namespace plugin::moderation
