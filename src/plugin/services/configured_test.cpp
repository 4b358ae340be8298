#include "plugin/services/configured.h"

#include <gtest/gtest.h>

#include "plugin/dispatch/testing_manager.h"

namespace plugin::services {
namespace {

using nlohmann::json;

class ConfiguredTest : public plugin::testing::CommandFixture {};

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

TEST_F(ConfiguredTest, SwitchReadsExactly) {
  struct Case {
    json enabled;
    bool on;
  } cases[] = {{false, false}, {0, false},      {nullptr, false}, {"false", false}, {"0", false},
               {"off", false}, {"True", false}, {" 1 ", false},   {true, true},     {1, true},
               {"enabled", true}, {"开启", true}, {"1", true},     {"true", true}};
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

TEST_F(ConfiguredTest, CachedPerRevision) {
  addCommand("禁言", "禁言");
  auto a = configuredCommands(*m_);
  auto b = configuredCommands(*m_);
  EXPECT_EQ(a.get(), b.get());  // no save: the same list, read once
  addCommand("解禁", "解禁");
  auto c = configuredCommands(*m_);
  EXPECT_NE(a.get(), c.get());
  EXPECT_EQ(c->size(), 2u);
  EXPECT_EQ(a->size(), 1u);  // a reader's list never changes under it
}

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

TEST(ConfiguredNoStore, EmptyAndNothingCached) {
  auto fw = std::make_shared<plugin::testing::ScriptedFramework>();
  auto m = Manager::NewManager(std::static_pointer_cast<Framework>(fw),
                               std::make_shared<base::Logger>(base::LogLevel::Error, [](std::string_view) {}),
                               config::Config{});
  ASSERT_TRUE(m);
  EXPECT_TRUE(configuredPrompts(**m)->empty());
  EXPECT_FALSE((*m)->commandsState().promptConfig);
  (*m)->Close();
}

}  // namespace
}  // namespace plugin::services
