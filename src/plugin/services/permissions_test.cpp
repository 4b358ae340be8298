/*
 * Tests the permission decision, the alias words and the privilege lookups behind them. The
 * fixture stores one owner and two super admins for bot 10001 and one more super admin in the
 * configuration. Most decision tests replace the group checks with fixed answers, so they need no
 * member list. The cache test instead drives the real lookups against a fake framework and a
 * manual clock, counting fetches to tell a cached answer from a fresh one.
 */
#include "plugin/services/permissions.h"

#include <gtest/gtest.h>

#include "plugin/dispatch/testing_manager.h"
#include "plugin/services/privileges.h"
#include "sdk/event.h"
#include "sdk/testing_events.h"
#include "suite/default_commands.h"

namespace plugin::services {
namespace {

using nlohmann::json;

class PermissionTest : public plugin::testing::CommandFixture {
 protected:
  // The cast for the tests: 100 is the plugin owner, 200 and 300 are super admins from the bot's
  // profile, and 900 is a super admin from the configuration. Other numbers hold no plugin
  // identity.
  void SetUp() override {
    config::Config cfg;
    cfg.SuperAdmins = {"900"};
    start(cfg);
    ASSERT_TRUE(store_->UpdateSettings(
        "plugin-home", {{"profiles", {{"10001", {{"owner_qq", "100"}, {"super_admin_qq", {"200", "300"}}}}}}}));
  }
  sdk::Event ev(std::string sender, std::string group = "20002") {
    return sdk::testing::GroupMessage("10001", std::move(group)).postType("").from(std::move(sender));
  }
  // Group owner: 400; managers: 400 and 500; 600's lookup fails.
  GroupRoleChecks checks() {
    return {[](const sdk::Event& e) -> base::Result<bool> {
              if (e.Sender.UserID == "600") return base::Fail("list failed");
              return e.Sender.UserID == "400";
            },
            [](const sdk::Event& e) -> base::Result<bool> {
              if (e.Sender.UserID == "600") return base::Fail("list failed");
              return e.Sender.UserID == "400" || e.Sender.UserID == "500";
            }};
  }
  // Returns "ok" or the refusal key, and on the way checks for every case that a key is present
  // exactly when the command is refused. An empty group turns the event into a private chat.
  std::string decide(std::string permission, std::string sender, std::string group = "20002",
                     std::string canonical = "x") {
    services::ConfiguredCommand c{canonical, canonical, "", std::move(permission), true};
    auto d = commandPermission(*m_, ev(std::move(sender), std::move(group)), c, checks());
    EXPECT_EQ(d.allowed, d.key.empty());
    return d.allowed ? "ok" : d.key;
  }
};

TEST_F(PermissionTest, LevelsInAGroup) {
  struct Case {
    const char* permission;
    const char* sender;
    const char* want;
  } cases[] = {
      {"普通成员", "1", "ok"},        {"all", "1", "ok"},
      {"主人", "100", "ok"},          {"owner", "200", "<内置>主人"},
      {"超管", "200", "ok"},          {"super_admin", "100", "ok"},
      {"superadmin", " 900", "<内置>超管"},  // the sender is compared as it is
      {"超管", "900", "ok"},          {"超管", "1", "<内置>超管"},
      {"群主", "400", "ok"},          {"group_owner", "500", "<内置>群主"},
      {" Admin ", "500", "ok"},       {"副群主", "1", "<内置>副群主"},
      {"manager", "600", "<内置>副群主"},  // a failed lookup refuses
      {"版主", "100", "<内置>未知权限"},
  };
  for (const auto& c : cases) EXPECT_EQ(decide(c.permission, c.sender), c.want) << c.permission << " " << c.sender;
  // Only the 版主 row names no level, so exactly one warning is expected. Its sender is the plugin
  // owner, which shows that no identity gets past an unknown word in a group.
  EXPECT_EQ(linesWith("拒绝未知指令权限").size(), 1u);
}

// The group checks would accept 400 as group owner, yet he is refused here because they are not
// consulted without a group. The unknown word 版主 lets the configured super admin through and
// refuses others with the 副群主 key, not the unknown-permission key.
TEST_F(PermissionTest, PrivateChatUsesTheSuperAdminCheck) {
  EXPECT_EQ(decide("群主", "400", ""), "<内置>副群主");
  EXPECT_EQ(decide("群主", "200", ""), "ok");
  EXPECT_EQ(decide("版主", "900", ""), "ok");
  EXPECT_EQ(decide("版主", "1", ""), "<内置>副群主");
}

TEST_F(PermissionTest, EmptyPermissionTakesTheBuiltInDefault) {
  services::ConfiguredCommand c{"禁言", "禁言", "", "", true};
  EXPECT_EQ(defaultCommandPermission(c), suite::DefaultCommandPermissionFor("禁言"));
  EXPECT_EQ(commandPermissionLabel(""), "默认权限");
  EXPECT_EQ(commandPermissionLabel(" 群主 "), "群主");
  auto d = commandPermission(*m_, ev("1"), c, checks());
  EXPECT_FALSE(d.allowed);
  // A command missing from the built-in defaults falls to the plugin owner level, as the refusal
  // key shows.
  EXPECT_EQ(decide("", "1", "20002", "no-such-command"), "<内置>主人");
}

// Follows one cache entry through its life: filled, read, dropped, expired and refilled. The clock
// moves only by the explicit steps, so the fetch counts are exact. The padded " 500 " and the
// capitalized "Admin" also check that numbers and roles are normalized on the way into the cache.
TEST_F(PermissionTest, ListedRolesComeFromTheAdminCache) {
  fw_->Answer("get_group_member_list", json::array({{{"user_id", "400"}, {"role", "owner"}},
                                                    {{"user_id", " 500 "}, {"role", "Admin"}},
                                                    {{"user_id", "700"}, {"role", "member"}}}));
  auto level = [&](std::string qq) {
    auto l = memberPrivilege(*m_, nullptr, "10001", "20002", qq, "");
    EXPECT_TRUE(l) << qq;
    return l ? *l : -1;
  };
  auto fetches = [&] { return fw_->CallCount("get_group_member_list"); };
  EXPECT_EQ(level("400"), kLevelGroupOwner);
  EXPECT_EQ(level("500"), kLevelDeputy);
  EXPECT_EQ(level("700"), kLevelMember);
  EXPECT_EQ(level("999"), kLevelMember);  // not listed
  EXPECT_EQ(level("100"), kLevelPluginOwner);
  EXPECT_EQ(level("10001"), kLevelBot);
  // Six lookups cost one fetch: 400 fills the entry, the next three read it, and the plugin owner
  // and the bot are recognized before the cache is reached.
  EXPECT_EQ(fetches(), 1u);
  // isManager reads the same entry.
  EXPECT_TRUE(*isManager(*m_, nullptr, ev("500")));
  EXPECT_FALSE(*isManager(*m_, nullptr, ev("700")));
  clock_->Advance(std::chrono::seconds(30));
  EXPECT_EQ(level("500"), kLevelDeputy);
  EXPECT_EQ(fetches(), 1u);

  // A promotion made by the program drops the entry at once.
  fw_->Answer("get_group_member_list", json::array({{{"user_id", "400"}, {"role", "owner"}},
                                                    {{"user_id", "700"}, {"role", "admin"}}}));
  // The new list is already in place, but the old entry still answers until it is invalidated.
  EXPECT_EQ(level("700"), kLevelMember);
  invalidateAdminCache(*m_, "10001", "20002");
  EXPECT_EQ(level("700"), kLevelDeputy);
  EXPECT_EQ(level("500"), kLevelMember);
  EXPECT_EQ(fetches(), 2u);

  // Expiry after 60 s; a failed list is not cached.
  clock_->Advance(std::chrono::seconds(60));
  fw_->Refuse("get_group_member_list", "busy");
  EXPECT_FALSE(memberPrivilege(*m_, nullptr, "10001", "20002", "700", ""));
  EXPECT_FALSE(isManager(*m_, nullptr, ev("700")));
  // Both failed calls went to the framework, taking the count from 2 to 4; had the failure been
  // cached, it would be 3.
  EXPECT_EQ(fetches(), 4u);
  fw_->Answer("get_group_member_list", json::array({{{"user_id", "700"}, {"role", "member"}}}));
  EXPECT_EQ(level("700"), kLevelMember);
  EXPECT_EQ(level("700"), kLevelMember);
  // The first call after the failures fetches and the second reads the new entry, hence 5.
  EXPECT_EQ(fetches(), 5u);
  // Other groups have their own entry; a role the caller knows needs no list.
  EXPECT_EQ(*memberPrivilege(*m_, nullptr, "10001", "30003", "700", "admin"), kLevelDeputy);
  EXPECT_EQ(fetches(), 5u);
}

TEST(PermissionWords, Normalize) {
  EXPECT_EQ(normalizeCommandPermissionInput("ADMIN"), "副群主");
  EXPECT_EQ(normalizeCommandPermissionInput(" all "), "普通成员");
  EXPECT_EQ(normalizeCommandPermissionInput("主人"), "插件主人");
  EXPECT_EQ(normalizeCommandPermissionInput("Super_Admin"), "超管");
  // 管理 is merely part of the alias 管理员, and aliases match as whole words.
  EXPECT_EQ(normalizeCommandPermissionInput("管理"), "");
}

}  // namespace
}  // namespace plugin::services
