// The task, owner/deputy/super-admin and remote commands against a real data
// file and a scripted framework.
#include <gtest/gtest.h>

#include "plugin/dispatch/testing_manager.h"
#include "plugin/scheduled/remote_commands.h"
#include "plugin/scheduled/role_commands.h"
#include "plugin/scheduled/task_commands.h"
#include "sdk/event.h"
#include "sdk/testing_events.h"

namespace plugin::scheduled {
namespace {

using nlohmann::json;

// The ids are shared by all tests below. kOther is the foreign group in the task tests and the
// target group in the remote ones, and kActor has to agree with the numeric 40004 in the scripted
// member list.
constexpr const char* kBot = "10001";
constexpr const char* kGroup = "20002";
constexpr const char* kOther = "30003";
constexpr const char* kActor = "40004";

// Calls the command handlers directly and judges them from two sides: the answer, read back from
// the calls the scripted framework recorded, and the rows left in the store. task, role and remote
// only choose the handler; run does the work for all three.
class TimedCommandsTest : public plugin::testing::CommandFixture {
 protected:
  void SetUp() override {
    // The base set-up comes first because manageGroup already writes a row.
    CommandFixture::SetUp();
    manageGroup(kGroup);
  }
  // Stores an authorization record that switches the group on for kBot.
  void manageGroup(const std::string& group, json extra = json::object()) {
    json record = {{"group_id", group},
                   {"enabled", true},
                   {"initialized", true},
                   {"owner_qq", ""},
                   {"deputy_owner_qq", json::array()},
                   {"account_group_settings", {{kBot, {{"enabled", true}}}}}};
    // The update replaces whole top-level keys, so an account_group_settings passed in extra would
    // drop the default entry for kBot instead of merging with it.
    record.update(extra);
    addRow("group-authorizations", record);
  }
  sdk::Event event(std::string self = kBot, std::string group = kGroup, std::vector<std::string> mentions = {}) {
    // The type is chosen before group is moved from in the next line. An empty group makes the
    // event a private message.
    const char* type = group.empty() ? "private_message" : "group_message";
    auto ev = sdk::testing::GroupMessage(std::move(self), std::move(group)).postType(type);
    ev.from(kActor).user(kActor).text("x");
    for (const auto& qq : mentions) ev.at(qq);
    return ev;
  }
  // Runs the handler and returns what was answered ("" when nothing).
  template <class Handler>
  std::string run(Handler h, const std::string& canonical, const std::string& args, const sdk::Event& ev,
                  bool* taken = nullptr) {
    // The framework keeps the calls of the whole test, so only those recorded after this point
    // belong to the command.
    size_t before = fw_->Calls().size();
    services::ConfiguredCommand cmd{canonical, canonical, args, "", true};
    bool t = h(*m_, m_->runtimeContext(), ev, cmd);
    if (taken) *taken = t;
    auto calls = fw_->Calls();
    std::string out;
    for (size_t i = before; i < calls.size(); ++i) {
      const auto& c = calls[i];
      if (c.action != "send_group_msg" && c.action != "send_friend_msg") continue;
      // An empty group id is read as 0 because stoull throws on empty text. The group is compared
      // for group sends only; a private answer is accepted as it is.
      if (c.params.value("group_id", json()) != json(std::stoull(ev.GroupID.empty() ? "0" : ev.GroupID)) &&
          c.action == "send_group_msg") {
        continue;  // a remote send, not the answer
      }
      // Each answer replaces the one before, so the last one is returned. Within one message the
      // text segments are joined and other kinds are skipped.
      out.clear();
      for (const auto& seg : c.params.value("message", json::array())) {
        if (seg.value("type", "") == "text") out += seg["data"].value("text", "");
      }
    }
    return out;
  }
  std::string task(const std::string& c, const std::string& args, const sdk::Event& ev) {
    return run(handleTaskCommand, c, args, ev);
  }
  std::string role(const std::string& c, const std::string& args, const sdk::Event& ev, bool* taken = nullptr) {
    return run(handleRoleCommand, c, args, ev, taken);
  }
  std::string remote(const std::string& c, const std::string& args, const sdk::Event& ev) {
    return run(handleRemoteCommand, c, args, ev);
  }
  // A group without a record gives JSON null, so a missing record shows up as a failed comparison
  // in the caller.
  json record(const std::string& group = kGroup) {
    for (const auto& item : store_->Items("group-authorizations")) {
      if (item.Values().value("group_id", "") == group) return item.Values();
    }
    return nullptr;
  }
};

// One sequence on shared rows: each step depends on the rows that the earlier ones added or
// removed, so a row added in between changes the counts further down.
TEST_F(TimedCommandsTest, TaskCommandsAddListAndDelete) {
  const sdk::Event ev = event();
  EXPECT_EQ(task("加定时", "8时16分#早上好", ev), "定时任务已添加");
  // A blank separates time and content just as # does, and 8:16 is normalized to the same 08:16.
  EXPECT_EQ(task("加定时", "8:16 早上好", ev), "定时任务已添加");
  auto rows = store_->Items("scheduled");
  ASSERT_EQ(rows.size(), 2u);
  // Comparing the whole object also catches a field that is added or dropped by mistake.
  EXPECT_EQ(rows[0].Values(), json({{"name", "08:16"},
                                    {"task_type", "scheduled"},
                                    {"schedule", "08:16"},
                                    {"content", "早上好"},
                                    {"groups", {kGroup}},
                                    {"self_id", kBot},
                                    {"enabled", true}}));
  EXPECT_EQ(rows[0].Values(), rows[1].Values());

  // None of these may store a row; the single loop counted after the table confirms it for 加循环.
  struct Case {
    const char* cmd;
    const char* args;
    const char* answer;
  } cases[] = {
      {"加定时", "25:00#x", "时间必须在 00:00 到 23:59 之间"},
      {"加定时", "8.16#x", "时间格式应为 23时58分 或 23:58"},
      {"加定时", "8:16", "格式：加定时+8时16分#内容"},
      {"加循环", "14#x", "格式：加循环+秒数#内容（秒数至少为 15）"},
      {"加循环", "1e3#x", "格式：加循环+秒数#内容（秒数至少为 15）"},
      {"加循环", "99999999999999999999#x", "格式：加循环+秒数#内容（秒数至少为 15）"},
      {"加循环", "nan#x", "格式：加循环+秒数#内容（秒数至少为 15）"},
      {"设置全体禁言", "23点", "格式：设置全体禁言+23时58分；时间格式应为 23时58分 或 23:58"},
      {"删任务", "", "格式：删任务+ID"},
  };
  for (const auto& c : cases) EXPECT_EQ(task(c.cmd, c.args, ev), c.answer) << c.cmd << " " << c.args;

  // A plus sign is allowed, and 15 is the smallest accepted interval.
  EXPECT_EQ(task("加循环", "+15#喝水", ev), "循环任务已添加");
  auto loops = store_->Items("interval");
  ASSERT_EQ(loops.size(), 1u);
  EXPECT_EQ(loops[0].Values()["name"], "+15");
  EXPECT_EQ(loops[0].Values()["interval_seconds"], 15);
  EXPECT_EQ(task("设置全体禁言", "23:30", ev), "已设置每日 23:30 执行全体禁言");
  // An hour alone is refused, while 7点0 with its single minute digit becomes 07:00.
  EXPECT_EQ(task("设置全体解禁", "7点", ev), "格式：设置全体解禁+23时58分；时间格式应为 23时58分 或 23:58");
  EXPECT_EQ(task("设置全体解禁", "7点0", ev), "已设置每日 07:00 执行全体解禁");

  // A legacy row of the group, a row of another bot and one of another group.
  addRow("scheduled", {{"name", "old"}, {"schedule", "09:00"}, {"content", "旧"}, {"groups", {kGroup, kOther}}});
  // This row and the next carry the name 08:16 on purpose, so the deletion by name below has to
  // leave them alone.
  addRow("scheduled", {{"name", "08:16"}, {"content", "别的机器人"}, {"groups", {kGroup}}, {"self_id", "777"}});
  addRow("scheduled", {{"name", "08:16"}, {"content", "别的群"}, {"groups", {kOther}}, {"self_id", kBot}});
  // Items lists the newest rows first, so the legacy row, followed by two more, stands at index 2.
  // Another row added after it would shift this index.
  const std::string legacy_id = store_->Items("scheduled")[2].id;
  std::string list = task("查看任务", "", ev);
  EXPECT_TRUE(list.starts_with("任务列表：\n")) << list;
  EXPECT_NE(list.find(legacy_id + " [旧任务已隔离] old：旧（只能按 ID 删除）"), std::string::npos) << list;
  // The list shows the readable action and not the marker that is stored as content.
  EXPECT_NE(list.find(" 全体禁言 23:30：开启全体禁言"), std::string::npos) << list;
  EXPECT_NE(list.find(" +15：喝水"), std::string::npos) << list;
  // The contents of both foreign rows contain this text, so one search covers the other bot and
  // the other group.
  EXPECT_EQ(list.find("别的"), std::string::npos) << list;

  // Four rows are named 08:16 at this point, and only the two of this bot and group count.
  EXPECT_EQ(task("删任务", "08:16", ev), "已删除 2 个任务");
  EXPECT_EQ(task("删任务", "old", ev), "已删除 0 个任务");  // legacy rows go only by id
  EXPECT_EQ(task("删任务", legacy_id, ev), "已删除 1 个任务");
  // What remains is the daily mute, the daily unmute and the +15 loop, so one clearing reaches
  // both collections.
  EXPECT_EQ(task("清空任务", "", ev), "已清空 3 个任务");
  EXPECT_EQ(task("清空任务", "", ev), "已清空 0 个任务");
  EXPECT_EQ(store_->Items("scheduled").size(), 2u);  // the other bot's and the other group's
  EXPECT_EQ(task("查看任务", "", ev), "任务列表：暂无数据");
}

TEST_F(TimedCommandsTest, TwoBotsKeepSeparateTasksAndPrivateChatsAreRefused) {
  // Both bots add a task to the same group at the same time of day, so only self_id tells the rows
  // apart.
  EXPECT_EQ(task("加定时", "8:16#甲", event("10001")), "定时任务已添加");
  EXPECT_EQ(task("加定时", "8:16#乙", event("10002")), "定时任务已添加");
  EXPECT_NE(task("查看任务", "", event("10001")).find("甲"), std::string::npos);
  EXPECT_EQ(task("查看任务", "", event("10001")).find("乙"), std::string::npos);
  // Both rows match the name 08:16, yet the count is 1, and the next check shows that the first
  // bot's row is still there.
  EXPECT_EQ(task("删任务", "08:16", event("10002")), "已删除 1 个任务");
  EXPECT_NE(task("查看任务", "", event("10001")).find("甲"), std::string::npos);
  // The group check comes before the arguments are looked at, so adding, listing and clearing give
  // the same refusal.
  for (const char* c : {"加定时", "查看任务", "清空任务"}) {
    EXPECT_EQ(task(c, "8:16#x", event(kBot, "")), "定时任务只能在群聊中设置和管理") << c;
  }
  // It starts as true so that the false checked below must come from the handler.
  bool taken = true;
  run(handleTaskCommand, "加馒头", "", event(), &taken);
  EXPECT_FALSE(taken);
}

TEST_F(TimedCommandsTest, OwnerAndDeputyLists) {
  const sdk::Event ev = event();
  // The cases run in order on one record. The second owner replaces the first, which is why
  // deleting 111111 then finds nothing. Adding a deputy twice or deleting an absent one is still
  // answered as an update.
  struct Case {
    const char* cmd;
    std::string args;
    const char* answer;
  } cases[] = {
      {"添加群主", "111111", "权限名单已更新"},
      {"添加群主", "123456", "权限名单已更新"},  // replaces
      {"删除群主", "111111", "该 QQ 不在群主名单中"},
      {"查看群主", "", "群主QQ：123456"},
      {"添加群主", "abc", "格式：添加群主QQ号，或添加群主 @成员"},
      {"清空群主", "x", "格式：清空群主"},
      {"删除群主", "123456", "权限名单已更新"},
      {"查看群主", "", "群主QQ："},
      {"查看副群主", "", "副群主QQ：暂无数据"},
      {"添加副群主", "333333", "权限名单已更新"},
      {"添加副群主", "333333", "权限名单已更新"},
      {"删除副群主", "444444", "权限名单已更新"},
  };
  for (const auto& c : cases) EXPECT_EQ(role(c.cmd, c.args, ev), c.answer) << c.cmd << " " << c.args;
  // After the table the owner is blank again and the deputy added twice is stored once.
  EXPECT_EQ(record()["owner_qq"], "");
  EXPECT_EQ(record()["deputy_owner_qq"], json({"333333"}));

  // A deputy list stored as text is read and written back as a list.
  json values = record();
  // The deputy 222222 is already in this text, so adding it with blanks around it must not double
  // it, and 333333 goes to the end.
  values["deputy_owner_qq"] = "111111, 222222";
  ASSERT_TRUE(store_->UpsertItem("group-authorizations", store_->Items("group-authorizations")[0].id, values));
  EXPECT_EQ(role("添加副群主", " 222222 ", ev), "权限名单已更新");
  EXPECT_EQ(role("添加副群主", "333333", ev), "权限名单已更新");
  EXPECT_EQ(record()["deputy_owner_qq"], json({"111111", "222222", "333333"}));
  // Several entries start on a line of their own, unlike the single owner, which follows the colon
  // directly.
  EXPECT_EQ(role("查看副群主", "", ev), "副群主QQ：\n111111\n222222\n333333");
  EXPECT_EQ(role("清空副群主", "", ev), "权限名单已更新");
  EXPECT_EQ(record()["deputy_owner_qq"], json::array());

  // Not taken: a private chat or a group without record.
  bool taken = true;
  role("添加群主", "123456", event(kBot, ""), &taken);
  EXPECT_FALSE(taken);
  // The group id 55555 has no authorization record, so the handler declines instead of answering
  // with an error.
  role("添加群主", "123456", event(kBot, "55555"), &taken);
  EXPECT_FALSE(taken);
}

TEST_F(TimedCommandsTest, OwnerChangeKeepsAConsoleEditMadeMeanwhile) {
  // The record is changed from its committed value, not from an older copy.
  json values = record();
  // The edit goes straight to the store, past the handler. If the owner command wrote back
  // anything but the committed record, this name would be lost.
  values["group_name"] = "控制台改的名";
  ASSERT_TRUE(store_->UpsertItem("group-authorizations", store_->Items("group-authorizations")[0].id, values));
  EXPECT_EQ(role("添加群主", "123456", event()), "权限名单已更新");
  EXPECT_EQ(record()["group_name"], "控制台改的名");
  EXPECT_EQ(record()["owner_qq"], "123456");
}

TEST_F(TimedCommandsTest, SuperAdmins) {
  config::Config cfg;
  // The order and the blanks are deliberate: the answers below show these ids trimmed and sorted.
  cfg.SuperAdmins = {"222222", " 111111 "};
  start(cfg);
  // The profile repeats both ids from the configuration, so only 333333 is shown as dynamic. The
  // owner and the second bot's profile are there to prove that the commands leave them untouched.
  ASSERT_TRUE(store_->UpdateSettings(
      "plugin-home", {{"profiles",
                       {{kBot, {{"owner_qq", "999999"}, {"super_admin_qq", "111111 222222 333333"}}},
                        {"777", {{"super_admin_qq", "5"}}}}}}));
  const sdk::Event ev = event();
  EXPECT_EQ(role("查看超管", "", ev),
            "超管QQ：\n后台动态：333333\n配置文件固定：111111、222222（群内指令不可删除）");
  // Ids fixed in the configuration can be neither added nor deleted by command. For dynamic ids, a
  // repeated addition and the deletion of an absent id both answer as an update.
  struct Case {
    const char* cmd;
    std::string args;
    const char* answer;
  } cases[] = {
      {"添加超管", "222222", "该 QQ 已是配置文件固定超管，无需重复添加"},
      {"删除超管", "111111", "该 QQ 来自配置文件固定超管，群内指令无法删除；请修改服务器配置后重启"},
      {"添加超管", "444444", "动态超管名单已更新"},
      {"添加超管", "444444", "动态超管名单已更新"},
      {"删除超管", "555555", "动态超管名单已更新"},
      {"删除超管", "333333", "动态超管名单已更新"},
      {"查看超管", "1", "格式：查看超管"},
  };
  for (const auto& c : cases) EXPECT_EQ(role(c.cmd, c.args, ev), c.answer) << c.cmd << " " << c.args;
  json home = store_->Settings("plugin-home");
  // From 111111 222222 333333 the table added 444444 once and removed 333333. The two ids that are
  // also in the configuration stay in the stored text.
  EXPECT_EQ(home["profiles"][kBot]["super_admin_qq"], "111111 222222 444444");
  EXPECT_EQ(home["profiles"][kBot]["owner_qq"], "999999");
  EXPECT_EQ(home["profiles"]["777"]["super_admin_qq"], "5");
  // In a private chat, for that bot's profile only.
  EXPECT_EQ(role("清空超管", "", event("777", "")), "动态超管已清空；配置文件固定超管仍保留：111111、222222");
  home = store_->Settings("plugin-home");
  // Clearing empties only the profile of the bot that received the command; the other bot's list
  // is checked next.
  EXPECT_EQ(home["profiles"]["777"]["super_admin_qq"], "");
  EXPECT_EQ(home["profiles"][kBot]["super_admin_qq"], "111111 222222 444444");
  // An id in both lists is shown only as fixed, so 222 is missing from the dynamic line.
  auto lines = superAdminDisplayLines({"111", "222", "333"}, {"222"});
  EXPECT_EQ(lines.first, "后台动态：111、333");
  EXPECT_EQ(lines.second, "配置文件固定：222（群内指令不可删除）");
  EXPECT_EQ(superAdminDisplayLines({}, {}).first, "后台动态：（无）");
}

TEST_F(TimedCommandsTest, RemoteCommands) {
  config::Config cfg;
  // The actor is a super admin here, so the refusals in the table come from the arguments and the
  // target group, not from the actor's rank.
  cfg.SuperAdmins = {kActor};
  start(cfg);
  manageGroup(kGroup);
  manageGroup(kOther);
  // This group has a record but is switched off, which must give the same answer as a group with
  // no record.
  manageGroup("60006", {{"enabled", false}});
  const sdk::Event ev = event();
  // Every case must be refused: too few arguments, a bad or unmanaged group, a typed QQ that
  // conflicts with a mention, the bot itself as target, and an unreadable duration.
  struct Case {
    const char* cmd;
    std::string args;
    std::vector<std::string> mentions;
    const char* answer;
  } cases[] = {
      {"远程说", "30003", {}, "格式：远程说+群号 内容"},
      {"远程禁", "30003", {}, "格式：远程禁+群号 QQ 分钟"},
      {"远程踢", "abc 1234567", {}, "目标群号无效"},
      {"远程踢", "55555 1234567", {}, "目标群未开启群管"},  // no record
      {"远程说", "60006 你好", {}, "目标群未开启群管"},      // switched off
      {"远程解", "30003 1234567", {"7654321"}, "目标成员 QQ 无效，可直接填写 QQ 或使用 @成员"},
      {"远程踢", "30003 " + std::string(kBot), {}, "不能对机器人自身执行此操作"},
      {"远程禁", "30003 1234567 很久", {}, "操作失败：时长格式无效，请使用 10分钟、2小时 或 1天"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(remote(c.cmd, c.args, event(kBot, kGroup, c.mentions)), c.answer) << c.cmd << " " << c.args;
  }
  // The refusals must also leave no trace at the framework, not just answer with an error.
  EXPECT_EQ(fw_->CallCount("set_group_mute"), 0u);
  EXPECT_EQ(fw_->CallCount("kick_group_member"), 0u);

  // A bare number counts as minutes, so 30 gives 1800 seconds, and without a duration the mute
  // lasts 600. A mention can stand in for the typed QQ.
  struct Mute {
    std::string args;
    std::vector<std::string> mentions;
    int64_t seconds;
  } mutes[] = {
      {"30003 1234567 30", {}, 1800},
      {"30003", {"1234567"}, 600},
      {"30003 1234567", {}, 600},
  };
  for (const auto& mu : mutes) {
    size_t before = fw_->CallCount("set_group_mute");
    EXPECT_EQ(remote("远程禁", mu.args, event(kBot, kGroup, mu.mentions)), "远程操作已执行") << mu.args;
    ASSERT_EQ(fw_->CallCount("set_group_mute"), before + 1);
    json p = fw_->Calls().back().params;
    // The answer is sent after the mute, so the last recorded call is not the one wanted. The loop
    // leaves p with the newest mute, that of the current case.
    for (const auto& c : fw_->Calls()) {
      if (c.action == "set_group_mute") p = c.params;
    }
    // The ids are typed as text but must reach the framework as numbers.
    EXPECT_EQ(p["group_id"], 30003u);
    EXPECT_EQ(p["target_uin"], 1234567u);
    EXPECT_EQ(p["duration_sec"], mu.seconds) << mu.args;
  }
  // A remote mute is also recorded in the store, not only sent to the framework.
  auto mutes_left = store_->Items("runtime-mutes");
  EXPECT_FALSE(mutes_left.empty());

  EXPECT_EQ(remote("远程踢", "30003 1234567", ev), "远程操作已执行");
  EXPECT_EQ(fw_->CallCount("kick_group_member"), 1u);

  // 远程说 keeps the text's own lines; a silent target answers so.
  EXPECT_EQ(remote("远程说", "30003 第一行\n  第二行", ev), "远程操作已执行");
  bool found = false;
  for (const auto& c : fw_->Calls()) {
    if (c.action == "send_group_msg" && c.params["group_id"] == 30003u) {
      // A later send to the same group overwrites found, so the last one decides. The command's
      // own answer goes to kGroup and is not looked at here.
      found = c.params["message"][0]["data"]["text"] == "第一行\n  第二行";
    }
  }
  EXPECT_TRUE(found);
  // Silence is set in the target group's record for this bot, while the source group stays as it
  // was and can still receive the answer.
  json values = record(kOther);
  values["account_group_settings"][kBot]["modules"] = {{"behavior", {{"silent", true}}}};
  // record returns only the values, so the rows are searched again for the id that the update
  // needs.
  for (const auto& item : store_->Items("group-authorizations")) {
    if (item.Values().value("group_id", "") == kOther) {
      ASSERT_TRUE(store_->UpsertItem("group-authorizations", item.id, values));
    }
  }
  EXPECT_EQ(remote("远程说", "30003 你好", ev), "目标群已开启静默，消息未发送");
  EXPECT_EQ(remote("远程说", "30003 你好", event(kBot, "")), "远程操作只能在群聊中使用");
}

TEST_F(TimedCommandsTest, RemoteActorIsRankedInTheTargetGroup) {
  // The actor owns the source group but is an ordinary member of the target.
  manageGroup(kOther);
  json values = record();
  values["owner_qq"] = kActor;
  // With the newest rows first, the last one is the source group's record from the set-up. The
  // ownership therefore lands there and not in the target group added above.
  ASSERT_TRUE(store_->UpsertItem("group-authorizations", store_->Items("group-authorizations").back().id, values));
  // Both are ordinary members of the target group. Equal rank is enough for the refusal, because
  // the target has to rank below the actor.
  fw_->Answer("get_group_member_list", json::array({{{"user_id", 40004}, {"role", "member"}},
                                                     {{"user_id", 1234567}, {"role", "member"}}}));
  EXPECT_EQ(remote("远程踢", "30003 1234567", event()), "目标成员权限不低于你，无法执行此操作");
  // The rank is checked before the action, so no kick may have been sent.
  EXPECT_EQ(fw_->CallCount("kick_group_member"), 0u);
}

}  // namespace
}  // namespace plugin::scheduled
