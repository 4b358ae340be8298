/*
 * Checks that the command and prompt views mirror the store's rows and are rebuilt only when those
 * rows change. The fixture supplies a manager and a store; tests add or edit rows and then read
 * the views back through the public functions. Whether a view was kept or rebuilt is told by
 * comparing pointers, not contents. The last test uses a manager without a store.
 */
#include "plugin/services/configured.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/dispatch/testing_manager.h"

namespace plugin::services {
namespace {

using nlohmann::json;

class ConfiguredTest : public plugin::testing::CommandFixture {};

// The rows for 踢出 and 孤儿 each lack one word and must vanish. Of the rest, 禁言列表 has four characters
// and leads, and the three triggers of two characters follow newest first. The stored permission
// loses its outer blanks.
TEST_F(ConfiguredTest, CommandsSkipIncompleteRowsAndSortLongestFirst) {
  addCommand("禁言列表", "禁言列表");
  addCommand("禁言", "禁言");
  addCommand("踢出", "");
  addCommand("", "孤儿");
  addCommand("解禁", "解禁");  // created after 禁言: first among equals
  addCommand("签到", "打卡", {{"permission", " 群主 "}, {"enabled", "开启"}});
  auto list = configuredCommands(*m_);
  std::vector<std::string> triggers;
  for (const auto& c : *list) triggers.push_back(c.Trigger);
  EXPECT_EQ(triggers, (std::vector<std::string>{"禁言列表", "打卡", "解禁", "禁言"}));
  EXPECT_EQ((*list)[1].Canonical, "签到");
  EXPECT_EQ((*list)[1].Permission, "群主");
  EXPECT_TRUE((*list)[1].Enabled);
}

// The switch is compared as written, with no trimming or change of case, so "True" and " 1 " are
// off. A null is off too, but a row without the field is on.
TEST_F(ConfiguredTest, SwitchReadsExactly) {
  struct Case {
    json enabled;
    bool on;
  } cases[] = {{false, false}, {0, false},      {nullptr, false}, {"false", false}, {"0", false},
               {"off", false}, {"True", false}, {" 1 ", false},   {true, true},     {1, true},
               {"enabled", true}, {"开启", true}, {"1", true},     {"true", true}};
  // The index goes into both words, giving each case its own command to look up afterwards.
  int i = 0;
  for (const auto& c : cases) {
    addCommand("c" + std::to_string(i), "t" + std::to_string(i), {{"enabled", c.enabled}});
    ++i;
  }
  addCommand("missing", "missing");
  std::map<std::string, bool> got;
  for (const auto& c : *configuredCommands(*m_)) got[c.Canonical] = c.Enabled;
  for (i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    EXPECT_EQ(got["c" + std::to_string(i)], cases[i].on) << cases[i].enabled.dump();
  }
  EXPECT_TRUE(got["missing"]);
}

TEST_F(ConfiguredTest, KeptUntilItsRowsChange) {
  addCommand("禁言", "禁言");
  auto a = configuredCommands(*m_);
  auto b = configuredCommands(*m_);
  EXPECT_EQ(a.get(), b.get());  // no change: the same list, read once
  addCommand("解禁", "解禁");
  auto c = configuredCommands(*m_);
  // The first list is still held here, so its address cannot have been reused and differing
  // pointers do prove a rebuild.
  EXPECT_NE(a.get(), c.get());
  EXPECT_EQ(c->size(), 2u);
  EXPECT_EQ(a->size(), 1u);  // a reader's list never changes under it
}

// The two rows differ in text and in switch, so a mix of old and new fields would show. The row
// with an empty key must not add an entry.
TEST_F(ConfiguredTest, PromptsOldestRowOfAKeyStands) {
  addRow("prompt-customization", {{"command", "禁言"}, {"prompt", "旧"}, {"enabled", true}});
  addRow("prompt-customization", {{"command", "禁言"}, {"prompt", "新"}, {"enabled", false}});
  addRow("prompt-customization", {{"command", ""}, {"prompt", "无键"}});
  auto t = configuredPrompts(*m_);
  ASSERT_EQ(t->size(), 1u);
  EXPECT_EQ(t->at("禁言").Text, "旧");
  EXPECT_TRUE(t->at("禁言").Enabled);
  EXPECT_EQ(configuredPrompts(*m_).get(), t.get());
}

// Each view is read before every edit, so a stale one would be answered.
TEST_F(ConfiguredTest, ViewsFollowEveryEditOfTheirRows) {
  // Folds the switch into the text, so one comparison covers a command's trigger and its state.
  auto triggers = [&] {
    std::vector<std::string> out;
    for (const auto& c : *configuredCommands(*m_)) out.push_back(c.Trigger + (c.Enabled ? "" : " off"));
    return out;
  };
  // An absent key reads as "none", which keeps a deleted prompt apart from one that is switched
  // off.
  auto prompt = [&] {
    auto t = configuredPrompts(*m_);
    auto it = t->find("禁言");
    return it == t->end() ? std::string("none") : it->second.Text + (it->second.Enabled ? "" : " off");
  };
  // A failed ASSERT leaves only this lambda, so the step's own expectations still run and report
  // its name. The same holds for deleteAll.
  auto setAll = [&](std::string_view collection, const char* key, json value) {
    ASSERT_TRUE(store_->UpdateItems(collection, [&](json& v) {
      v[key] = value;
      return true;
    }));
  };
  auto deleteAll = [&](std::string_view collection) {
    ASSERT_TRUE(store_->DeleteItems(collection, [](const datastore::Item&) { return true; }));
  };
  // One edit and the complete state expected after it, including the view the edit should not
  // touch.
  struct Step {
    const char* name;
    std::function<void()> edit;
    std::vector<std::string> triggers;
    std::string prompt;
  };
  // The steps build on each other: the trigger renamed to 安静 is the one later switched off and
  // deleted, so their order matters.
  const std::vector<Step> steps = {
      {"command added", [&] { addCommand("禁言", "闭嘴"); }, {"闭嘴"}, "none"},
      {"prompt added",
       [&] {
         addRow("prompt-customization", {{"command", "禁言"}, {"prompt", "旧"}});
       },
       {"闭嘴"},
       "旧"},
      {"trigger renamed", [&] { setAll("command-customization", "custom_command", "安静"); }, {"安静"}, "旧"},
      {"command switched off", [&] { setAll("command-customization", "enabled", false); }, {"安静 off"}, "旧"},
      {"prompt edited", [&] { setAll("prompt-customization", "prompt", "新"); }, {"安静 off"}, "新"},
      {"prompt switched off", [&] { setAll("prompt-customization", "enabled", "关闭"); }, {"安静 off"}, "新 off"},
      {"another collection",
       [&] {
         addRow("menu-management", {{"command", "安静"}});
       },
       {"安静 off"},
       "新 off"},
      {"command deleted", [&] { deleteAll("command-customization"); }, {}, "新 off"},
      {"prompt deleted", [&] { deleteAll("prompt-customization"); }, {}, "none"},
  };
  for (const auto& s : steps) {
    (void)triggers();
    (void)prompt();
    s.edit();
    EXPECT_EQ(triggers(), s.triggers) << s.name;
    EXPECT_EQ(prompt(), s.prompt) << s.name;
  }
  // An edit elsewhere keeps the views themselves.
  const auto commands = configuredCommands(*m_);
  const auto prompts = configuredPrompts(*m_);
  // These two writes touch neither collection behind the views. The comparisons below are between
  // shared pointers, so an equal but rebuilt view would fail.
  ASSERT_TRUE(store_->UpdateSettings("command-runtime", {{"prefix", "/"}}));
  addRow("lists", {{"qq", "1"}});
  EXPECT_EQ(configuredCommands(*m_), commands);
  EXPECT_EQ(configuredPrompts(*m_), prompts);
}

// Without a store the caller still gets a table it can read, never null, and the shared state
// stays unset.
TEST(ConfiguredNoStore, EmptyAndNothingCached) {
  auto fw = std::make_shared<plugin::testing::ScriptedFramework>();
  auto m = Manager::NewManager(std::static_pointer_cast<Framework>(fw),
                               std::make_shared<base::Logger>(base::LogLevel::Error, [](std::string_view) {}),
                               config::Config{});
  ASSERT_TRUE(m);
  EXPECT_TRUE(configuredPrompts(**m)->empty());
  // A null pointer here shows that the empty table was made for this call and not published.
  EXPECT_FALSE((*m)->commandsState().promptConfig);
  (*m)->Close();
}

}  // namespace
}  // namespace plugin::services
