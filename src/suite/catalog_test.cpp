/*
 * Checks the catalog both as JSON and as a list of modules. The JSON tests go through catalogJSON,
 * which marshals and parses a new catalog, and pageOf, which picks a page by id; those about
 * defaults, copies and alignment use the modules directly. Positions and counts are fixed here, so
 * adding or moving a page means updating the expected id list, the counts and the indices
 * together.
 */
#include "suite/catalog.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "suite/group_defaults.h"

namespace suite {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

// A function that returns a value cannot use ASSERT, so a failed marshal is only recorded and
// parsing goes on with an empty array. The callers then fail on the size or the page lookup.
json catalogJSON() {
  auto text = MarshalCatalog(Catalog());
  EXPECT_TRUE(text.has_value());
  return json::parse(text.value_or("[]"));
}

const json& pageOf(const json& catalog, std::string_view id) {
  for (const auto& p : catalog) {
    if (p.at("id") == id) return p;
  }
  // The static null gives the returned reference something lasting to point to when no page
  // matches. The failure recorded here does not stop the test; a later at() on the null throws.
  static const json none;
  ADD_FAILURE() << "no page " << id;
  return none;
}

TEST(Catalog, PagesInOrder) {
  const json c = catalogJSON();
  ASSERT_EQ(c.size(), 34u);
  Strings ids;
  for (const auto& p : c) ids.push_back(p.at("id"));
  EXPECT_EQ(ids, (Strings{"dashboard", "plugin-home", "group-authorizations", "join-email", "menu-management",
                          "command-customization", "prompt-customization", "services", "accounts",
                          "online-update", "task-executions", "variables", "operation-logs", "join-switches",
                          "lists", "media-policy", "review", "card-management", "qa", "scheduled",
                          "advertising", "feedback-settings", "inactive-members", "voice-system", "hourly",
                          "self-recall", "points", "invites", "anti-spam", "recall-notice", "points-store",
                          "command-cooldown", "mantou", "entertainment"}));
  for (size_t i = 0; i < c.size(); ++i) {
    EXPECT_EQ(c[i].at("runtime"), "native");
    // The 13 system pages hold indices 0 to 12, so index 13, join-switches, is the first that must
    // have the feature section and group menus.
    EXPECT_EQ(c[i].at("section") == kFeatureSection, i >= 13) << ids[i];
    EXPECT_EQ(c[i].contains("group_menus"), i >= 13) << ids[i];
  }
  EXPECT_EQ(pageOf(c, "media-policy").at("description"),
            "只对应群内“撤回系统”菜单：配置二维码、消息类型及成员退群、被踢后的自动撤回规则；"
            "踢人、禁言等手动操作属于独立的“群管系统”菜单");
}

TEST(Catalog, EmptyMembersLeftOut) {
  const json c = catalogJSON();
  const json& logs = pageOf(c, "operation-logs");
  EXPECT_EQ(logs, (json{{"id", "operation-logs"},
                        {"section", "系统"},
                        {"title", "操作日志"},
                        {"description", "控制台配置与数据变更审计"},
                        {"kind", "logs"},
                        {"runtime", "native"}}));
  // Compares the raw text as well, since the parsed form above cannot show the order of members or
  // stray spaces.
  auto text = MarshalCatalog({Catalog().front()});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"([{"id":"dashboard","section":"概览","title":"运行概览","description":"机器人、群组、授权与功能运行状态",)"
            R"("kind":"dashboard","runtime":"native"}])");
  for (const auto& p : c) {
    EXPECT_FALSE(p.contains("settings_key"));
    EXPECT_FALSE(p.contains("SettingsKey"));
  }
}

TEST(Catalog, FieldsAndSecrets) {
  const json c = catalogJSON();
  int secrets = 0;
  for (const auto& p : c) {
    // A page without fields yields an empty array here, so the loop passes over it instead of
    // throwing.
    for (const auto& f : p.value("fields", json::array())) {
      if (f.contains("secret")) {
        ++secrets;
        EXPECT_EQ(p.at("id"), "join-email");
        EXPECT_EQ(f.at("key"), "password");
        EXPECT_EQ(f.at("secret"), true);
      }
      static const std::set<std::string> kTypes = {"switch", "number", "text", "textarea",
                                                   "tags",   "select", "password"};
      EXPECT_TRUE(kTypes.count(f.at("type").get<std::string>())) << f;
      // Holds in both directions: a select must have options, and no other type may have them.
      EXPECT_EQ(f.contains("options"), f.at("type") == "select") << f;
    }
  }
  EXPECT_EQ(secrets, 1);
  const json& email = pageOf(c, "join-email");
  EXPECT_EQ(email.at("fields").at(3), (json{{"key", "password"},
                                            {"label", "邮箱授权码"},
                                            {"type", "password"},
                                            {"placeholder", "留空保持现有授权码"},
                                            {"secret", true}}));
  EXPECT_EQ(pageOf(c, "review").at("fields").at(0).at("options"),
            (json{"ignore|忽略", "approve|同意", "ask|询问", "reject|拒绝"}));
  for (const char* id : {"scheduled", "invites", "points-store"}) EXPECT_FALSE(pageOf(c, id).contains("fields"));
}

// Every field of a feature page edits a key that has a default, except the
// join-switch key private_content.
TEST(Catalog, FeatureFieldsHaveDefaults) {
  const json defaults = DefaultFeatureModuleSettings();
  const json switches = DefaultJoinSwitchSettings();
  for (const auto& m : Catalog()) {
    if (m.Section != kFeatureSection) continue;
    // One arm is a named value and the other a temporary, so the conditional yields a temporary,
    // which the const reference keeps alive through the loop. A page without defaults gives an
    // empty object and fails on its first field.
    const json& d = m.ID == "join-switches" ? switches : defaults.value(m.ID, json::object());
    for (const auto& f : m.Fields) {
      if (m.ID == "join-switches" && f.Key == "private_content") continue;
      EXPECT_TRUE(d.contains(f.Key)) << m.ID << " " << f.Key;
    }
  }
}

TEST(Catalog, GroupMenusAndVariables) {
  const json c = catalogJSON();
  EXPECT_EQ(pageOf(c, "advertising").at("group_menus"), (json{"本群监控", "全局监控"}));
  EXPECT_EQ(pageOf(c, "join-switches").at("group_menus"), (json{"入群开关", "提示系统"}));
  // One string in braces builds an array with one element, not a plain string, which matches the
  // list form of group_menus.
  EXPECT_EQ(pageOf(c, "entertainment").at("group_menus"), (json{"娱乐互动"}));

  EXPECT_EQ(pageOf(c, "prompt-customization").at("variables").size(), 58u);
  const json& menu_vars = pageOf(c, "menu-management").at("variables");
  EXPECT_EQ(menu_vars.size(), 11u);
  // Arrays compare by position, so these pages must offer the same 11 variables as menu-management
  // in the same order.
  for (const char* id : {"qa", "feedback-settings", "inactive-members"}) {
    EXPECT_EQ(pageOf(c, id).at("variables"), menu_vars) << id;
  }
  EXPECT_EQ(menu_vars.at(0), (json{{"token", "{触发用户QQ}"}, {"description", "触发用户 QQ"}}));
  for (const char* id : {"variables", "dashboard", "services"}) {
    EXPECT_FALSE(pageOf(c, id).contains("variables")) << id;
  }
  EXPECT_EQ(pageOf(c, "scheduled").at("variables").at(0).at("token"), "[全体禁言]");
}

TEST(Catalog, EveryCallIsNew) {
  auto first = Catalog();
  // Index 20 is advertising, 0 dashboard, 3 join-email and 6 prompt-customization. If calls shared
  // their lists, these edits would show up in the second catalog.
  first[20].GroupMenus.push_back("x");
  first[0].Title = "changed";
  first[3].Fields.clear();
  first[6].Variables.clear();
  const auto second = Catalog();
  EXPECT_EQ(second[20].GroupMenus, (Strings{"本群监控", "全局监控"}));
  EXPECT_EQ(second[0].Title, "运行概览");
  EXPECT_EQ(second[3].Fields.size(), 6u);
  EXPECT_EQ(second[6].Variables.size(), 58u);
}

TEST(Catalog, AlignReplacesFeaturePages) {
  Module stale;
  stale.ID = "old-feature";
  stale.Section = std::string(kFeatureSection);
  // One stale page goes in and 21 come out, not 22: it is dropped before the feature pages are
  // appended.
  auto pages = alignMenuFeatureCatalog({stale});
  ASSERT_EQ(pages.size(), 21u);
  EXPECT_EQ(pages.front().ID, "join-switches");
  EXPECT_TRUE(featureGroupMenus("dashboard").empty());
}

}  // namespace
}  // namespace suite
