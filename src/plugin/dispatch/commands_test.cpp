#include "plugin/dispatch/commands.h"

#include <gtest/gtest.h>

#include "plugin/dispatch/resolve.h"
#include "plugin/dispatch/testing_manager.h"
#include "sdk/event.h"
#include "suite/menu_contracts.h"

namespace plugin::dispatch {
namespace {

using nlohmann::json;

class DispatchTest : public plugin::testing::CommandFixture {};

ConfiguredCommand cmd(std::string canonical, std::string args, std::string trigger = "") {
  if (trigger.empty()) trigger = canonical;
  return {std::move(canonical), std::move(trigger), std::move(args), "", true};
}

TEST_F(DispatchTest, ArgumentContracts) {
  ASSERT_TRUE(store_->UpdateSettings("command-runtime", {{"prefix", "/"}}));
  const suite::MenuCommandContract* needs = nullptr;
  const suite::MenuCommandContract* bare = nullptr;
  for (const auto& [name, c] : suite::DefaultMenuCommandContracts()) {
    if (!needs && c.RequiresArguments() && !c.PrimaryUsage.empty()) needs = &c;
    if (!bare && c.RejectsArguments()) bare = &c;
  }
  ASSERT_TRUE(needs && bare);
  // Usage texts show the group's trigger behind the prefix.
  auto [u1, ok1] = validateMenuCommandArguments(*m_, {}, cmd(needs->Command, "", "自定义"));
  EXPECT_FALSE(ok1);
  EXPECT_EQ(u1, "/自定义" + needs->PrimaryUsage);
  EXPECT_TRUE(validateMenuCommandArguments(*m_, {"123"}, cmd(needs->Command, "")).second);
  auto [u2, ok2] = validateMenuCommandArguments(*m_, {}, cmd(bare->Command, "x"));
  EXPECT_FALSE(ok2);
  EXPECT_EQ(u2, "/" + bare->Command);
  EXPECT_FALSE(validateMenuCommandArguments(*m_, {"1"}, cmd(bare->Command, "")).second);
  // Without a contract only the switch words refuse arguments.
  EXPECT_FALSE(validateMenuCommandArguments(*m_, {}, cmd("开启某某未知", "x")).second);
  EXPECT_TRUE(validateMenuCommandArguments(*m_, {}, cmd("开启指令", "x")).second);
  EXPECT_TRUE(validateMenuCommandArguments(*m_, {}, cmd("某某未知", "x")).second);
}

TEST_F(DispatchTest, ResolutionSeesSavedPrefixMenusAndCommands) {
  EXPECT_FALSE(resolveConfiguredCommand(*m_, "禁言 123"));
  addCommand("禁言", "禁言");
  EXPECT_TRUE(resolveConfiguredCommand(*m_, "禁言 123"));
  ASSERT_TRUE(store_->UpdateSettings("command-runtime", {{"prefix", "/"}}));
  EXPECT_FALSE(resolveConfiguredCommand(*m_, "禁言 123"));
  EXPECT_TRUE(resolveConfiguredCommand(*m_, "/禁言 123"));
  addRow("menu-management", {{"command", "禁言"}, {"enabled", true}});
  EXPECT_FALSE(resolveConfiguredCommand(*m_, "/禁言"));  // a menu name
  EXPECT_TRUE(resolveConfiguredCommand(*m_, "/禁言 123"));
}

TEST(CommandEvent, CarriesTheBuiltInWordAndMentions) {
  sdk::Event ev;
  ev.AltMessage = "头衔 x";
  ev.Message = {sdk::Segment("text", json{{"text", "头衔 x"}}), sdk::Segment("at", json{{"qq", "5"}}),
                sdk::Segment("image", json{{"url", "u"}})};
  auto out = commandEvent(ev, {"申请头衔", "头衔", "x", "", true});
  EXPECT_EQ(out.AltMessage, "申请头衔 x");
  ASSERT_EQ(out.Message.size(), 2u);
  EXPECT_EQ(out.Message[0].Type, "text");
  EXPECT_EQ(out.Message[1].Type, "at");
  EXPECT_EQ(commandEvent(ev, {"申请头衔", "头衔", "", "", true}).AltMessage, "申请头衔");
}

}  // namespace
}  // namespace plugin::dispatch
