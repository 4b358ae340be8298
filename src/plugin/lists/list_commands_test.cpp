/*
 * Drives list and monitor-word commands through their handlers against a fake framework and a
 * store, then checks the reply text, the stored rows and the calls made. Each step goes through
 * run, which builds an event, offers the command to both handlers and reads the answer back from
 * the recorded calls. The steps within a test build on each other's rows, so their order is part
 * of the test.
 */
#include "plugin/lists/list_commands.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "plugin/dispatch/testing_manager.h"
#include "plugin/services/moderation_words.h"
#include "sdk/event.h"
#include "sdk/testing_events.h"

namespace plugin::lists {
namespace {

using nlohmann::json;

// Adds to the shared fixture an admin's event, a command runner and a compact view of stored rows.
class ListCommands : public testing::CommandFixture {
 protected:
  // A private chat is modelled by an empty group number together with the friend_message type.
  sdk::Event event(bool in_group = true) {
    return sdk::testing::GroupMessage("10001", in_group ? "20002" : "")
        .postType(in_group ? "group_message" : "friend_message")
        .from("32000", "admin");
  }
  // Runs the command; returns the text answered.
  std::string run(const std::string& canonical, const std::string& args, bool in_group = true) {
    const size_t before = fw_->CallCount(in_group ? "send_group_msg" : "send_friend_msg");
    services::ConfiguredCommand cmd{canonical, canonical, args, "", true};
    const auto ctx = base::Background();
    // The word handler is tried only when the list handler returns false, so one runner serves
    // both families of commands.
    EXPECT_TRUE(handleListCommand(*m_, ctx, event(in_group), cmd) ||
                handleModerationWordCommand(*m_, ctx, event(in_group), cmd))
        << canonical;
    std::string out;
    for (const auto& c : fw_->Calls()) {
      if (c.action != "send_group_msg" && c.action != "send_friend_msg") continue;
      // Each later message overwrites the earlier ones, so the last answer sent is returned. A
      // segmented message is joined from its text parts; segments without text add nothing.
      if (c.params.contains("message") && c.params["message"].is_array()) {
        out.clear();
        for (const auto& s : c.params["message"]) out += s["data"].value("text", "");
      } else {
        out = c.params.value("text", c.params.value("message", json("")).dump());
      }
    }
    EXPECT_GT(fw_->Calls().size(), before);
    return out;
  }
  // One line per row as type:qq:note. A row without list_type shows its pattern instead, and an
  // empty note leaves a trailing colon, as in "white:123456:".
  std::vector<std::string> rows(const std::string& collection) {
    std::vector<std::string> out;
    for (const auto& r : store_->Items(collection)) {
      out.push_back(r.Values().value("list_type", r.Values().value("pattern", "")) + ":" +
                    r.Values().value("qq", "") + ":" + r.Values().value("note", ""));
    }
    return out;
  }
};

TEST_F(ListCommands, AddCheckDeleteAndClear) {
  // The target is listed as an ordinary member, so the protection test lets the kick go ahead.
  fw_->Answer("get_group_member_list", json::array({{{"user_id", 123456}, {"role", "member"}}}));
  EXPECT_EQ(run("加黑", "123456#刷屏广告"), "本群黑名单已添加：123456；已踢出当前群，后续申请将由插件拒绝");
  EXPECT_EQ(fw_->CallCount("kick_group_member"), 1u);
  // The duplicate is refused without a reason given, and the next check shows that the first
  // reason is still stored.
  EXPECT_EQ(run("加黑", "123456"), "该 QQ 已在名单中");
  EXPECT_EQ(run("查黑", "0123456"), "QQ：123456\n本群黑名单状态：已加入\n理由：刷屏广告");
  // White wins and removes the black row of the same scope.
  EXPECT_EQ(run("加白", "123456"), "本群白名单已添加：123456（同范围黑名单记录已自动移除）");
  EXPECT_EQ(rows("lists"), (std::vector<std::string>{"white:123456:"}));
  EXPECT_EQ(run("删白", "0123456"), "本群白名单已删除：123456");
  EXPECT_EQ(run("删白", "123456"), "本群白名单中未找到该 QQ：123456");
  EXPECT_EQ(run("清空白名单", ""), "本群白名单已清空，共删除 0 条");
  // An argument after a command that takes none brings the usage text instead of the list.
  EXPECT_EQ(run("查看黑名单", "x"), "格式：查看黑名单");
  EXPECT_EQ(run("加黑", "abc"), "格式：加黑QQ号#理由，QQ号可使用 @成员");
}

TEST_F(ListCommands, ProtectedAndPrivateChats) {
  // Makes 31000 the owner of the group, which protects that number: the entry is stored but no
  // kick is sent.
  addRow("group-authorizations", {{"group_id", "20002"}, {"owner_qq", "31000"}, {"initialized", true}});
  EXPECT_EQ(run("加黑", "31000"), "本群黑名单已添加：31000；目标属于机器人、插件管理或群管理，已按安全规则跳过踢出");
  EXPECT_EQ(fw_->CallCount("kick_group_member"), 0u);
  // The same private chat refuses a local add and accepts a global one.
  EXPECT_EQ(run("加黑", "555555", false), "本群黑白名单只能在目标群内管理");
  EXPECT_EQ(run("加全局黑", "555555", false), "全局黑名单已添加：555555；成员后续发言、申请或加入群时将自动处理");
  EXPECT_EQ(rows("global-lists"), (std::vector<std::string>{"black:555555:"}));
}

TEST_F(ListCommands, MonitorWords) {
  ASSERT_TRUE(store_->UpdateSettings("advertising", {{"mute_minutes", 5}}));
  EXPECT_EQ(run("加禁言词", "刷单"), "监控词已添加");
  EXPECT_EQ(run("加撤回词", "刷单"), "监控词已添加");
  EXPECT_EQ(run("加全局禁言词", "代练"), "监控词已添加");
  auto local = store_->Items("advertising");
  ASSERT_EQ(local.size(), 2u);
  // The group's 5 minutes are stored as 5 × 60 = 300 seconds on both words; the global word below
  // gets 600, untouched by the group's setting.
  for (const auto& r : local) EXPECT_EQ(r.Values().value("mute_seconds", 0), 300);
  EXPECT_EQ(store_->Items("global-advertising")[0].Values().value("mute_seconds", 0), 600);
  // Deleting the mute word leaves the recall word with the same text, as the next line shows.
  EXPECT_EQ(run("删禁言词", "刷单"), "已删除 1 条监控词");
  EXPECT_EQ(run("查看撤回词", ""), "监控词：\n刷单");
  EXPECT_EQ(run("查看警告词", ""), "监控词：暂无数据");
  EXPECT_EQ(run("加警告词", "x", false), "本群监控词只能在目标群内设置");
  // A group length beyond 30 days is refused for a mute word and nothing is
  // stored; the words that never mute are added all the same.
  for (double minutes : {43201.0, 1e300}) {
    // 43201 minutes is one more than 30 × 24 × 60 = 43200; 1e300 is far beyond what a 64-bit
    // integer can hold.
    ASSERT_TRUE(store_->UpdateSettings("advertising", {{"mute_minutes", minutes}}));
    EXPECT_EQ(run("加禁言词", "超长"), "单次禁言最长为 30 天") << minutes;
    EXPECT_EQ(store_->Items("advertising").size(), 1u);
    for (const char* word : {"加撤回词", "加踢人词", "加警告词"}) {
      EXPECT_EQ(run(word, "不禁言"), "监控词已添加") << word << " " << minutes;
    }
    // The recall word 刷单 from before plus the three just added; the deletions below bring the
    // count back to 1 for the next pass.
    EXPECT_EQ(store_->Items("advertising").size(), 4u);
    for (const auto& r : store_->Items("advertising")) {
      if (r.Values().value("pattern", "") == "不禁言") EXPECT_EQ(r.Values().value("mute_seconds", 0), 600);
    }
    EXPECT_EQ(run("删撤回词", "不禁言"), "已删除 1 条监控词");
    EXPECT_EQ(run("删踢人词", "不禁言"), "已删除 1 条监控词");
    EXPECT_EQ(run("删警告词", "不禁言"), "已删除 1 条监控词");
  }
  // Exactly 30 days is still accepted: 43200 × 60 = 2592000 seconds.
  ASSERT_TRUE(store_->UpdateSettings("advertising", {{"mute_minutes", 43200}}));
  EXPECT_EQ(run("加禁言词", "三十天"), "监控词已添加");
  for (const auto& r : store_->Items("advertising")) {
    if (r.Values().value("pattern", "") == "三十天") EXPECT_EQ(r.Values().value("mute_seconds", 0), 2592000);
  }
  EXPECT_EQ(store_->Items("advertising").size(), 2u);
}

}  // namespace
}  // namespace plugin::lists
