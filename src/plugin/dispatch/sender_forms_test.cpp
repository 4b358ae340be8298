// Senders whose number is unusable (a sign, a fraction, a uid, nothing) go
// through the real intake and the group pipeline like anybody else: menus and
// configured commands open to every member answer them, and nothing is done
// against an empty member.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "plugin/dispatch/testing_manager.h"
#include "sdk/event.h"
#include "suite/default_commands.h"
#include "suite/default_menus.h"

namespace plugin::dispatch {
namespace {

using nlohmann::json;

struct SenderForm {
  const char* name;
  const char* sender;  // the "sender" member of the frame, JSON text
};

// The forms that reach the handlers with no number; a numbered member is the
// control.
const SenderForm kForms[] = {
    {"plus sign", R"({"user_id":"+20071","nickname":"n"})"},
    {"float", R"({"user_id":20078.0,"nickname":"n"})"},
    {"uid", R"({"user_id":"u_x","nickname":"n"})"},
    {"missing", R"({"nickname":"n"})"},
    {"numbered", R"({"user_id":30003,"nickname":"n"})"},
};

class SenderFormsTest : public plugin::testing::CommandFixture {
 protected:
  void SetUp() override {
    config::Config cfg;
    cfg.EnabledGroups = {"20002"};
    start(std::move(cfg));
    addRow("group-authorizations", {{"group_id", "20002"},
                                    {"enabled", true},
                                    {"initialized", true},
                                    {"owner_qq", "40004"},
                                    {"deputy_owner_qq", json::array()},
                                    {"account_group_settings", {{"10001", {{"enabled", true}}}}}});
    // Nobody in the member list is an admin of the group.
    fw_->Answer("get_group_member_list", json::array({{{"user_id", 40004}, {"role", "owner"}}}));
  }

  // Sends text from the form's sender through the manager's intake and
  // returns the texts the bot sent to the group.
  std::vector<std::string> send(const SenderForm& form, const std::string& text) {
    const size_t before = fw_->Calls().size();
    const std::string frame = R"({"post_type":"message","message_type":"group","self_id":10001,"group_id":20002,)"
                              R"("message_id":"m)" + std::to_string(++sent_) + R"(","msg_seq":7,"msg_random":9,"sender":)" + form.sender +
                              R"(,"message":[{"type":"text","data":{"text":)" + json(text).dump() + "}}]}";
    auto ev = sdk::ParseEvent(frame);
    EXPECT_TRUE(ev) << frame;
    if (!ev) return {};
    m_->HandleEvent(*ev);
    std::vector<std::string> out;
    auto calls = fw_->Calls();
    for (size_t i = before; i < calls.size(); ++i) {
      const auto& c = calls[i];
      EXPECT_NE(c.action, "set_group_mute") << form.name << ": " << c.params.dump();
      EXPECT_NE(c.action, "kick_group_member") << form.name << ": " << c.params.dump();
      if (c.action != "send_group_msg") continue;
      std::string t;
      for (const auto& seg : c.params.value("message", json::array())) {
        if (seg.value("type", "") == "text") t += seg["data"].value("text", "");
      }
      out.push_back(std::move(t));
    }
    return out;
  }

  int sent_ = 0;
};

std::string firstMemberCommand() {
  for (const json& row : suite::DefaultGlobalCommands()) {
    const std::string word = row.value("original_command", "");
    if (suite::DefaultCommandPermissionFor(word) == suite::kPermissionMember) return word;
  }
  return {};
}

TEST_F(SenderFormsTest, MenusOpenToEveryMemberAnswerEveryForm) {
  addRow("menu-management", {{"command", "成员菜单"}, {"permission", "普通成员"}, {"response", "成员菜单内容"}});
  addRow("menu-management", {{"command", "主人菜单"}, {"permission", "插件主人"}, {"response", "主人菜单内容"}});
  // An empty permission is the default of a command of the menu's name.
  const std::string member_word = firstMemberCommand();
  ASSERT_FALSE(member_word.empty());
  addRow("menu-management", {{"command", member_word}, {"permission", ""}, {"response", "默认权限菜单内容"}});
  for (const SenderForm& form : kForms) {
    SCOPED_TRACE(form.name);
    const bool numbered = std::string(form.name) == "numbered";
    EXPECT_EQ(send(form, "成员菜单"), std::vector<std::string>{"成员菜单内容"});
    EXPECT_EQ(send(form, " " + member_word + " "), std::vector<std::string>{"默认权限菜单内容"});
    // A refusal is told only to a member whose rank could be checked.
    EXPECT_EQ(send(form, "主人菜单"),
              numbered ? std::vector<std::string>{"没有执行此菜单的权限"} : std::vector<std::string>{});
  }
}

TEST_F(SenderFormsTest, ConfiguredCommandsCheckThePermissionForEveryForm) {
  // A member command that acts on nobody's record, and an admin one.
  addCommand("更新日志", "日志", {{"permission", "普通成员"}});
  addCommand("禁言列表", "禁言列表", {{"permission", "副群主"}});
  for (const SenderForm& form : kForms) {
    SCOPED_TRACE(form.name);
    const bool numbered = std::string(form.name) == "numbered";
    auto log = send(form, "日志");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0], "没有执行该指令的权限");
    EXPECT_EQ(send(form, "禁言列表"),
              numbered ? std::vector<std::string>{"没有执行该指令的权限"} : std::vector<std::string>{});
  }
}

TEST_F(SenderFormsTest, CommandsAboutTheSenderHimselfDoNothingWithoutANumber) {
  ASSERT_TRUE(store_->UpdateSettings("command-cooldown", {{"enabled", true}, {"seconds", 60}}));
  addCommand("我的警告", "我的警告", {{"permission", "普通成员"}});
  addCommand("查权限", "查权限", {{"permission", "普通成员"}});
  for (const SenderForm& form : kForms) {
    SCOPED_TRACE(form.name);
    const bool numbered = std::string(form.name) == "numbered";
    // Taken (no later rule sees it), answered only for a member with a number.
    EXPECT_EQ(send(form, "我的警告").size(), numbered ? 1u : 0u);
    // Looking at someone else needs no number of his own.
    EXPECT_EQ(send(form, "查权限 40004").size(), 1u);
  }
  // No stamp for an empty member: only the numbered one cools down.
  EXPECT_EQ(send(kForms[0], "我的警告").size(), 0u);
  auto again = send(kForms[4], "我的警告");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(again[0].starts_with("指令冷却中")) << again[0];
}

TEST_F(SenderFormsTest, RulesReachHimAndLeaveOutWhatNeedsHisNumber) {
  ASSERT_TRUE(store_->UpdateSettings("qa", {{"cooldown_seconds", 600}}));
  addRow("qa", {{"question", "几点开会"}, {"match_type", "exact"}, {"response", "三点"}, {"self_id", "10001"},
                {"groups", {"20002"}}});
  // No number, no cool-down stamp: he is answered each time, and one such
  // sender does not silence another.
  for (const SenderForm& form : {kForms[0], kForms[2], kForms[2]}) {
    SCOPED_TRACE(form.name);
    EXPECT_EQ(send(form, "几点开会"), std::vector<std::string>{"三点"});
  }
  EXPECT_EQ(send(kForms[4], "几点开会"), std::vector<std::string>{"三点"});
  EXPECT_EQ(send(kForms[4], "几点开会"), std::vector<std::string>{});

  // A forbidden card takes his message (the question goes unanswered), but
  // there is nobody to kick.
  ASSERT_TRUE(store_->UpdateSettings("card-management",
                                     {{"forbidden_words", json::array({"广告"})}, {"violation_action", "kick"}}));
  for (const SenderForm& form : {SenderForm{"uid with card", R"({"user_id":"u_x","card":"广告位招租"})"},
                                 SenderForm{"missing with card", R"({"card":"广告位招租"})"}}) {
    SCOPED_TRACE(form.name);
    EXPECT_EQ(send(form, "几点开会"), std::vector<std::string>{});
  }
  EXPECT_EQ(fw_->CallCount("kick_group_member"), 0u);
  EXPECT_EQ(fw_->CallCount("set_group_mute"), 0u);
}

}  // namespace
}  // namespace plugin::dispatch
