/*
 * Drives the chat-configuration handlers against a fake bot framework and a test store, then
 * compares the replies and the stored data with what is expected. The fixture builds a message,
 * passes it with a hand-made ConfiguredCommand straight to one handler, and reads the answer back
 * from the calls the fake framework recorded. Cases in a table share one store, so a later case
 * can depend on what an earlier one wrote. Per-group settings live in the group's authorization
 * record under the bot's own entry, so tests that write them add that record first. The last test
 * makes saves fail and expects the data file to stay as it was.
 */
#include "plugin/chatconfig/links.h"

#include <gtest/gtest.h>

#include "datastore/store.h"
#include "datastore/testing_store.h"
#include "plugin/dispatch/testing_manager.h"
#include "plugin/loose_values.h"
#include "plugin/services/group_record.h"
#include "plugin/services/speech_stats.h"
#include "sdk/event.h"
#include "sdk/testing_events.h"
#include "suite/defaults_merge.h"

namespace plugin::chatconfig {
namespace {

using nlohmann::json;

// Also the key of this bot's entry in "account_group_settings" and "profiles"; tests put other
// bots' keys next to it to see that those entries survive a write.
constexpr const char* kBot = "10001";
constexpr const char* kGroup = "20002";
// A second group: source of a clone, target of a removal, and owner of rows that commands sent in
// kGroup must leave alone.
constexpr const char* kOther = "20003";

using Handler = bool (*)(Manager&, const base::ContextPtr&, const sdk::Event&, const ConfiguredCommand&);

// Takes the manager, the store, the fake framework and the saveFails_ switch from CommandFixture,
// and adds ways to send one command and to read back what it said and stored.
class ChatConfigTest : public plugin::testing::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    // Member-list lookups get an empty array, so no expectation here can rest on a name or role
    // taken from that list.
    fw_->Answer("get_group_member_list", json::array());
  }
  // A message outside a group is the same event with an empty group id. The default role "admin"
  // is what the 查权限 test later reads back as 副群主.
  sdk::Event event(std::string text, std::vector<std::string> mentions, bool in_group, std::string sender = "30001",
                   std::string role = "admin") {
    auto ev = sdk::testing::GroupMessage(kBot, in_group ? kGroup : "").postType("message");
    ev.from(sender, std::move(role)).user(sender).text(text);
    // Mentions are added to the event after the text and are not part of the argument string, so a
    // handler has to take them from the event.
    for (auto& qq : mentions) ev.at(qq);
    return ev;
  }
  // Runs the handler and returns what it said (all replies joined by "|").
  std::string run(Handler h, std::string canonical, std::string args, std::vector<std::string> mentions = {},
                  bool in_group = true, bool* taken = nullptr, std::string trigger = "") {
    // The framework keeps the calls of the whole test, so the number of messages before the
    // handler runs marks where its own replies begin: with 3 sent earlier, reading starts at index
    // 3.
    const size_t before = sent().size();
    sdk::Event ev = event(canonical + args, std::move(mentions), in_group);
    // The handler is called directly, without looking the word up in the stored command rows. The
    // trigger equals the canonical word unless a test passes another one to check that format
    // hints quote the word the user typed.
    ConfiguredCommand cmd{canonical, trigger.empty() ? canonical : trigger, args, "", true};
    bool took = h(*m_, nullptr, ev, cmd);
    if (taken) *taken = took;
    auto all = sent();
    std::string out;
    for (size_t i = before; i < all.size(); ++i) out += (i > before ? "|" : "") + all[i];
    return out;
  }
  // Rebuilds the visible text of each message sent so far: text segments are joined, a mention
  // becomes "@" and its number, other segments add nothing. A message without either still yields
  // an empty string, so indexes keep matching the order of sending.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& c : fw_->Calls()) {
      if (c.action != "send_group_msg" && c.action != "send_friend_msg") continue;
      std::string t;
      for (const auto& seg : c.params.value("message", json::array())) {
        if (seg.value("type", "") == "text") t += seg["data"].value("text", "");
        // The number is fetched as raw JSON and converted by looseText, so it may be stored as a
        // number or as text without causing a type error.
        if (seg.value("type", "") == "at") t += "@" + looseText(seg["data"].value("qq", json()));
      }
      out.push_back(t);
    }
    return out;
  }
  // Adds a record for an initialized, enabled group owned by 31000. Keys in extra replace the
  // defaults one by one, so {"enabled": false} gives a disabled group; a nested object replaces
  // the old value whole, without merging.
  void addRecord(std::string group, json extra = json::object()) {
    json v = {{"group_id", group}, {"owner_qq", "31000"}, {"initialized", true}, {"enabled", true}};
    for (auto& [k, val] : extra.items()) v[k] = val;
    addRow("group-authorizations", v);
  }
  // Returns a copy of one module's overrides for kBot in the group, or null JSON when there is no
  // record or no such module. Callers therefore check is_object before they rely on a key.
  json overrides(std::string_view module, std::string group = kGroup) {
    auto rec = services::groupAuthorization(*m_, group);
    if (!rec) return nullptr;
    const json& v = rec->Values();
    try {
      // at() throws on a missing key and on a value that is not an object, so one catch covers
      // every step of the path.
      return v.at("account_group_settings").at(kBot).at("modules").at(std::string(module));
    } catch (...) {
      return nullptr;
    }
  }
  // The file without the speech counts: the bot's own replies are counted,
  // and every 25th is written by a background job at a moment of its own.
  std::string dataFile() {
    // Parsing and dumping again compares content instead of file layout; json objects keep their
    // keys sorted, so equal documents give equal text.
    json doc = json::parse(datastore::testing::committedFileText(*store_));
    // Erasing an absent key does nothing, so this also works before any speech has been counted.
    if (auto it = doc.find("settings"); it != doc.end() && it->is_object()) it->erase(std::string(services::kSpeechSettingsKey));
    return doc.dump(2);
  }
};

// ---- pure helpers ----

TEST(ChatConfigPure, PositiveIntegerRange) {
  // A single number stands for both ends, blanks around each number are ignored, and both ends
  // must be at least 1 and in order: " 3 | 8 " gives 3 and 8, while "8|3" and "0" give nothing.
  // The last entry does not fit int64 and has to be refused, not wrapped.
  struct Case {
    const char* text;
    bool ok;
    int64_t low, high;
  } cases[] = {{"5", true, 5, 5},      {"3|8", true, 3, 8},  {" 3 | 8 ", true, 3, 8},
               {"4|4", true, 4, 4},    {"8|3", false, 0, 0}, {"0", false, 0, 0},
               {"1|2|3", false, 0, 0}, {"|", false, 0, 0},   {"", false, 0, 0},
               {"-1|3", false, 0, 0},  {"a", false, 0, 0},   {"99999999999999999999", false, 0, 0}};
  for (const auto& c : cases) {
    auto r = parsePositiveIntegerRange(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    // The result is opened only when it exists, so a case that wrongly fails to parse is reported
    // above without reading an empty optional.
    if (r && c.ok) {
      EXPECT_EQ(r->low, c.low) << c.text;
      EXPECT_EQ(r->high, c.high) << c.text;
    }
  }
}

TEST(ChatConfigPure, CodingAndDecoding) {
  EXPECT_EQ(encodeCharacterReferences("abc"), "&#97;&#98;&#99;");
  // The semicolon is encoded like any other character (it is 59), so text that already looks like
  // a reference survives a round trip.
  EXPECT_EQ(encodeCharacterReferences("a;b"), "&#97;&#59;&#98;");
  // Encoding goes by code point, not by byte: 群 takes three bytes in UTF-8 but is the one code
  // point U+7FA4, which is 32676.
  EXPECT_EQ(encodeCharacterReferences("群"), "&#32676;");
  // A byte that is not valid UTF-8 is encoded as the replacement character U+FFFD, 65533.
  EXPECT_EQ(encodeCharacterReferences("\xff"), "&#65533;");
  // Decoding follows the HTML rules: 128 maps to the euro sign, 0 becomes U+FFFD, and unknown
  // names or a bare "&" stay as written. The last entry uses 61440 and 61441, U+F000 and U+F001,
  // which must vanish from the result.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"&lt;b&gt;", "<b>"},
      {"&#97;&#98;&#99;", "abc"},
      {"&#x4e2d;", "中"},
      {"&NotNestedGreaterGreater;", "\xe2\xaa\xa2\xcc\xb8"},  // two code points
      {"&Aacute;&aacute", "Áá"},                                // legacy name without ";"
      {"&notit;", "¬it;"},                                       // longest legacy prefix
      {"&unknown; & &", "&unknown; & &"},
      {"&#128;", "€"},
      {"&#0;", "\xef\xbf\xbd"},
      // A member cannot build a mention marker.
      {"&#61440;mention:123&#61441;", "mention:123"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeCharacterReferences(c.in), c.out) << c.in;
}

// ---- command and prompt customisation ----

TEST_F(ChatConfigTest, RenameCommandRules) {
  addCommand("禁言", "禁言");
  addCommand("签到", "签到");
  // The mixed-case trigger lets the sIGN case below show that a clash is found regardless of
  // letter case.
  addCommand("打卡", "Sign");
  addCommand("踢出", "踢出");
  addCommand("踢出", "踢人");  // two rows of one command
  addRow("menu-management", {{"command", "群管菜单"}, {"enabled", true}});
  // Order matters: the refusals leave 禁言 untouched, the sixth case renames it to 闭嘴, and the
  // seventh can then find it by that trigger and rename it back.
  struct Case {
    const char* args;
    const char* reply;
  } cases[] = {
      {"禁言", "格式：设置指令+旧指令#新指令"},
      {"禁言#签到", "设置指令失败：新指令已被其他指令使用"},
      {"禁言#sIGN", "设置指令失败：新指令已被其他指令使用"},
      {"禁言#群管菜单", "设置指令失败：新指令与已有菜单重名"},
      {"不存在#x", "设置指令失败：原指令不存在或名称存在冲突"},
      {"禁言#闭嘴", "指令已更新"},
      {"闭嘴 禁言", "指令已更新"},  // named by its trigger, blank as separator
  };
  for (const auto& c : cases) EXPECT_EQ(run(handleCommandCustomization, "设置指令", c.args), c.reply) << c.args;
  // A name two rows answer to is ambiguous.
  EXPECT_EQ(run(handleCommandCustomization, "设置指令", "踢出#踢"), "设置指令失败：原指令不存在或名称存在冲突");
  // The table ended with the trigger set back to 禁言, so this rename fixes the value that the loop
  // below expects.
  EXPECT_EQ(run(handleCommandCustomization, "设置指令", "禁言#闭嘴"), "指令已更新");
  int renamed = 0;
  // Counting the rows shows that a rename edits the row in place; a rename that added a second row
  // for 禁言 would make the count 2.
  for (const auto& row : store_->Items("command-customization")) {
    if (str(row.Values(), "original_command") == "禁言") {
      EXPECT_EQ(str(row.Values(), "custom_command"), "闭嘴");
      ++renamed;
    }
  }
  EXPECT_EQ(renamed, 1);
}

TEST_F(ChatConfigTest, PermissionsSwitchesAndLists) {
  addCommand("禁言", "闭嘴");
  addCommand("开启指令", "开启指令");
  // The permission word is normalised before it is stored, so ADMIN comes back as 副群主, and the
  // later listing shows the same label.
  EXPECT_EQ(run(handleCommandCustomization, "设置权限", "禁言#ADMIN"), "指令 禁言 的权限已设置为 副群主");
  EXPECT_EQ(run(handleCommandCustomization, "设置权限", "禁言#管理"),
            "权限名仅支持：插件主人、超管、群主、副群主、普通成员");
  // The arguments have no separator, so the format hint is sent, and it quotes the trigger 改权限
  // instead of the canonical word.
  EXPECT_EQ(run(handleCommandCustomization, "设置权限", "禁言", {}, true, nullptr, "改权限"),
            "格式：改权限+指令#权限名");
  // The bytes after x are U+F000, a mention marker; the reply has to echo the name without it.
  EXPECT_EQ(run(handleCommandCustomization, "设置权限", "x\xEF\x80\x80#超管"), "未找到指令：x");
  EXPECT_EQ(run(handleCommandCustomization, "关闭指令", "开启指令"), "指令状态已更新");
  EXPECT_EQ(run(handleCommandCustomization, "关闭指令", "没有"), "未找到指令：没有");
  // Lines are sorted by their bytes, which puts 开启指令 before 禁言 although 禁言 was added first.
  EXPECT_EQ(run(handleCommandCustomization, "查看指令", ""),
            "指令配置：\n开启指令 → 开启指令（关闭，默认权限）\n禁言 → 闭嘴（开启，副群主）");
  // 闭 matches the trigger 闭嘴. The other row is shown as 关闭, which also contains 闭, but the search
  // looks at the names and not at the finished line.
  EXPECT_EQ(run(handleCommandCustomization, "搜索指令", "闭"), "指令配置：\n禁言 → 闭嘴（开启，副群主）");
  EXPECT_EQ(run(handleCommandCustomization, "搜索指令", "zz"), "指令配置：暂无数据");
  bool taken = true;
  // 禁言 is a row in the store but not one of this handler's own words, so the handler has to return
  // false.
  run(handleCommandCustomization, "禁言", "", {}, true, &taken);
  EXPECT_FALSE(taken);
}

TEST_F(ChatConfigTest, ListsAreCut) {
  // Creates c100 to c134. With 30 lines kept after sorting, c129 is the last one shown and c130
  // the first one cut.
  for (int i = 0; i < 35; ++i) addCommand("c" + std::to_string(100 + i), "t");
  // Creates p100 to p124. With 20 lines kept from the newest down, the list runs from p124 to
  // p105.
  for (int i = 0; i < 25; ++i)
    addRow("prompt-customization", {{"command", "p" + std::to_string(100 + i)}, {"prompt", "x"}});
  std::string commands = run(handleCommandCustomization, "查看指令", "");
  EXPECT_NE(commands.find("c129 → t"), std::string::npos);
  EXPECT_EQ(commands.find("c130"), std::string::npos);
  std::string prompts = run(handlePromptCustomization, "查看提示", "");
  // rfind with position 0 can match only at the start, so this tests that the reply begins with
  // the heading and the two newest prompts.
  EXPECT_EQ(prompts.rfind("提示配置：\np124（开启）：x\np123", 0), 0u) << prompts;  // newest first
  EXPECT_NE(prompts.find("p105"), std::string::npos);
  EXPECT_EQ(prompts.find("p104"), std::string::npos);
}

TEST_F(ChatConfigTest, PromptEdits) {
  addRow("prompt-customization", {{"command", "禁言"}, {"prompt", ""}, {"enabled", true}});
  // 【换行】 is stored as a real newline, while placeholders in braces are stored as written.
  EXPECT_EQ(run(handlePromptCustomization, "设置提示", "禁言#已禁言{target_id}【换行】时长{mute_duration}"),
            "提示内容已更新");
  EXPECT_EQ(str(store_->Items("prompt-customization")[0].Values(), "prompt"), "已禁言{target_id}\n时长{mute_duration}");
  EXPECT_EQ(run(handlePromptCustomization, "设置提示", "没有#x"), "未找到提示：没有");
  EXPECT_EQ(run(handlePromptCustomization, "设置提示", "x", {}, true, nullptr, "改提示"), "格式：改提示+指令名#新提示");
  EXPECT_EQ(run(handlePromptCustomization, "关闭提示", "禁言"), "提示状态已更新");
  EXPECT_FALSE(boolv(store_->Items("prompt-customization")[0].Values(), "enabled"));
  EXPECT_EQ(run(handlePromptCustomization, "开启提示", "没有"), "未找到提示：没有");
}

TEST_F(ChatConfigTest, ResetRestoresDefaultsInOneSave) {
  addCommand("禁言", "闭嘴");
  addCommand("自制", "自制");
  // One step of the revision means that removing the old rows and writing the defaults went into
  // the same save, so no reader can see a half-reset collection.
  const uint64_t before = store_->Revision();
  EXPECT_EQ(run(handleCommandCustomization, "清空所有指令", ""), "指令自定义已恢复为内置全局默认");
  EXPECT_EQ(store_->Revision(), before + 1);
  auto rows = store_->Items("command-customization");
  // Checks only a lower bound, so the test does not have to change with each added default
  // command.
  EXPECT_GT(rows.size(), 50u);
  for (const auto& row : rows) {
    EXPECT_NE(str(row.Values(), "original_command"), "自制");
    // The changed trigger 闭嘴 has to be gone: a reset replaces edits to built-in commands as well
    // as removing rows that have no default.
    if (str(row.Values(), "original_command") == "禁言") {
      EXPECT_EQ(str(row.Values(), "custom_command"), "禁言");
    }
  }
  addRow("prompt-customization", {{"command", "自制"}, {"prompt", "x"}});
  EXPECT_EQ(run(handlePromptCustomization, "清空所有提示", ""), "提示自定义已恢复为内置全局默认");
  for (const auto& row : store_->Items("prompt-customization")) EXPECT_NE(str(row.Values(), "command"), "自制");
}

// ---- utility commands ----

TEST_F(ChatConfigTest, UtilityCommands) {
  addRecord(kGroup, {{"deputy_owner_qq", json::array({"32000", "32001"})},
                     {"account_group_settings", {{kBot, {{"enabled", true}}}}}});
  addRecord(kOther, {{"enabled", false}});
  EXPECT_EQ(run(handleUtilityCommand, "取码", "a;b"), "&#97;&#59;&#98;");
  EXPECT_EQ(run(handleUtilityCommand, "反码", "&lt;b&gt;"), "<b>");
  // Two mentions do not name one member, so the format hint is sent instead of an answer for the
  // first of them.
  EXPECT_EQ(run(handleUtilityCommand, "查权限", "", {"5001", "5002"}), "格式：查权限，或查权限+QQ / @一名成员");
  EXPECT_EQ(run(handleUtilityCommand, "查权限", ""), "QQ：30001\n权限：副群主");  // the sender's own role
  // The bot's own number is reported as 机器人 and not as a group role.
  EXPECT_EQ(run(handleUtilityCommand, "查权限", kBot), std::string("QQ：") + kBot + "\n权限：机器人");
  EXPECT_EQ(run(handleUtilityCommand, "查权限", "", {}, false), "查询群权限只能在目标群内使用");
  EXPECT_EQ(run(handleUtilityCommand, "刷新权限", "", {}, false), "刷新群权限只能在目标群内使用");
  EXPECT_EQ(run(handleUtilityCommand, "刷新权限", ""), "权限缓存已刷新");
  // The record supplies the owner, both deputies and the authorization state, while the last line
  // comes from the entry kept for this bot.
  EXPECT_EQ(run(handleUtilityCommand, "本群设置", ""),
            "当前QQ：10001\n群号：20002\n群主：31000\n副群主：32000、32001\n群授权：已启用\n本QQ群管：已开启");
  EXPECT_EQ(run(handleUtilityCommand, "本群设置", "", {}, false), "本群设置只能在目标群内查看");
  EXPECT_EQ(run(handleUtilityCommand, "设置前缀", "/"), "指令前缀已更新为：/");
  EXPECT_EQ(store_->Settings("command-runtime")["prefix"], "/");
  // An empty prefix is a valid setting: it is stored as an empty text and not refused as a missing
  // argument.
  EXPECT_EQ(run(handleUtilityCommand, "设置前缀", ""), "指令前缀已更新为：");
  EXPECT_EQ(store_->Settings("command-runtime")["prefix"], "");
  // The default menus are filled in first, so the repair that follows has nothing to add or move
  // and reports 0.
  ASSERT_TRUE(suite::EnsureDefaultGlobalMenus(*store_).second);
  EXPECT_EQ(run(handleUtilityCommand, "修复默认菜单", ""), "默认菜单修复完成，补充或迁移 0 项");
}

TEST_F(ChatConfigTest, GroupSummaryReadsTheSwitchTest) {
  // A missing key counts as on, and so does the word 开启, while false, "yes" and 0 count as off.
  struct Case {
    json enabled;  // null: no key
    const char* line;
  } cases[] = {{nullptr, "群授权：已启用"}, {false, "群授权：已停用"}, {"开启", "群授权：已启用"},
               {"yes", "群授权：已停用"}, {0, "群授权：已停用"}};
  for (const auto& c : cases) {
    // Clears the record left by the previous case, so that only the value under test can decide
    // the line.
    ASSERT_TRUE(store_->DeleteItems("group-authorizations", [](const datastore::Item&) { return true; }));
    json extra = json::object();
    if (!c.enabled.is_null()) extra["enabled"] = c.enabled;
    addRecord(kGroup, extra);
    // addRecord writes "enabled" as true by default, so the case without the key has to erase it
    // and store the row again under the same id.
    if (c.enabled.is_null()) {
      auto rec = services::groupAuthorization(*m_, kGroup);
      json v = rec->Values();
      v.erase("enabled");
      ASSERT_TRUE(store_->UpsertItem("group-authorizations", rec->id, v));
    }
    std::string out = run(handleUtilityCommand, "本群设置", "");
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    // A record without deputies still gets the line, with nothing after the colon.
    EXPECT_NE(out.find("\n副群主：\n"), std::string::npos);
  }
}

// ---- feature switches and settings ----

TEST_F(ChatConfigTest, FeatureTable) {
  addRecord(kGroup);
  // Mute time is limited to 43200 minutes, which is 30 days of 1440 minutes. 9007199254740992 is
  // 2^53, one more than the largest whole number kept exactly. 150119987579017 minutes is refused
  // too: in seconds it is 9007199254741020, past the same limit.
  struct Case {
    const char* cmd;
    const char* args;
    const char* reply;
    const char* module;  // null: nothing written
    const char* key;
    // Held as JSON so that switches, numbers, texts and lists fit one table and the stored type is
    // compared too. Sign-in points are text kept as typed, blanks included, so "3 | 8" is stored
    // while the reply says 3-8.
    json value;
  } cases[] = {
      {"开启刷屏监控", "", "功能开关已更新", "anti-spam", "enabled", true},
      {"关闭刷屏监控", "", "功能开关已更新", "anti-spam", "enabled", false},
      {"开启入群验证码", "", "功能开关已更新", "review", "captcha_enabled", true},
      {"关闭改名提醒", "", "功能开关已更新", "card-management", "rename_notice", false},
      {"开启整点报时", "", "功能开关已更新", "hourly", "enabled", true},
      {"开启本群商店", "", "功能开关已更新", "points-store", "enabled", true},
      {"关闭冷却", "", "功能开关已更新", "command-cooldown", "enabled", false},
      {"关闭静默", "", "功能开关已更新", "behavior", "silent", false},
      {"开启引用模式", "", "本群引用模式已开启", "behavior", "quote_reply", true},
      {"关闭引用模式", "", "本群引用模式已关闭", "behavior", "quote_reply", false},
      {"开启入群欢迎", "", "功能开关已更新", "join-switches", "join_welcome", true},
      {"关闭入群私聊", "", "功能开关已更新", "join-switches", "join_private", false},
      {"开启退群提示", "", "功能开关已更新", "join-switches", "leave_tip", true},
      {"开启被踢提示", "", "功能开关已更新", "join-switches", "kick_tip", true},
      {"开启上管提示", "", "功能开关已更新", "join-switches", "admin_set_tip", true},
      {"关闭下管提示", "", "功能开关已更新", "join-switches", "admin_unset_tip", false},
      {"开启退群拉黑", "", "功能开关已更新", "lists", "leave_blacklist", true},
      {"关闭被踢拉黑", "", "功能开关已更新", "lists", "kick_blacklist", false},
      {"开启防撤通知", "", "功能开关已更新", "recall-notice", "anti_recall_enabled", true},
      {"关闭撤回通知", "", "功能开关已更新", "recall-notice", "enabled", false},
      {"设置刷屏时间", "10", "功能参数已更新", "anti-spam", "window_seconds", 10},
      {"设置刷屏时间", "0", "请填写大于 0 的有效数字", nullptr, nullptr, nullptr},
      {"设置刷屏时间", "-3", "请填写大于 0 的有效数字", nullptr, nullptr, nullptr},
      {"设置刷屏时间", "abc", "请填写大于 0 的有效数字", nullptr, nullptr, nullptr},
      {"设置刷屏时间", "9007199254740992", "请填写大于 0 的有效数字", nullptr, nullptr, nullptr},
      {"设置刷屏时间", "99999999999999999999", "请填写大于 0 的有效数字", nullptr, nullptr, nullptr},
      {"设置刷屏数量", "8", "功能参数已更新", "anti-spam", "max_messages", 8},
      {"设置刷屏禁言", "43200", "功能参数已更新", "anti-spam", "mute_minutes", 43200},
      {"设置刷屏禁言", "43201", "单次禁言最长为 30 天", nullptr, nullptr, nullptr},
      {"设置验证码限时", "5", "功能参数已更新", "review", "timeout_minutes", 5},
      {"设置验证码限时", "150119987579017", "请填写大于 0 的有效数字", nullptr, nullptr, nullptr},
      {"设置冷却", "30", "功能参数已更新", "command-cooldown", "seconds", 30},
      {"设置签到金币", "5", "签到金币已设置为 5", "points", "sign_points", "5"},
      {"设置签到金币", "3 | 8", "签到金币已设置为 3-8 随机", "points", "sign_points", "3 | 8"},
      {"设置签到金币", "8|3", "格式：设置签到金币+正整数，或设置签到金币+最小值|最大值", nullptr, nullptr, nullptr},
      {"设置刷屏处理", "撤回禁言", "刷屏处理方式已更新", "anti-spam", "action", "recall_mute"},
      {"设置刷屏处理", "踢出", "刷屏处理方式已更新", "anti-spam", "action", "kick"},
      {"设置刷屏处理", "KICK", "刷屏处理方式已更新", "anti-spam", "action", "kick"},
      {"设置刷屏处理", "拉黑", "处理方式支持：警告、禁言、踢出", nullptr, nullptr, nullptr},
      {"设置入群询问", "", "入群审核方式已更新", "review", "action", "ask"},
      {"设置拒绝理由", " 无 ", "入群拒绝理由已更新", "review", "reject_reason", "无"},
      {"设置拒绝理由", "", "请填写拒绝理由", nullptr, nullptr, nullptr},
      {"免验证", "abc", "格式：免验证QQ号，或免验证 @成员", nullptr, nullptr, nullptr},
      {"设置撤回通知", "50001", "撤回通知人已添加", "recall-notice", "notify_qqs", json::array({"50001"})},
      {"开启被踢撤回", "", "被踢撤回状态已更新", "media-policy", "kick_recall", true},
      {"关闭退群撤回", "", "退群撤回状态已更新", "media-policy", "leave_recall", false},
      {"开启红包撤回", "", "红包撤回状态已更新", "media-policy", "recall_redpacket", true},
      {"设置新人欢迎", "欢迎【换行】新人", "群事件提示内容已更新", "join-switches", "welcome_content", "欢迎\n新人"},
      {"设置下管提示", "  ", "请填写提示内容", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // Taken afresh for each case, because earlier cases have already changed the file; a refused
    // value must leave it equal to this snapshot.
    const std::string before = dataFile();
    EXPECT_EQ(run(handleFeatureSettingCommand, c.cmd, c.args), c.reply) << c.cmd << " " << c.args;
    if (c.module == nullptr) {
      EXPECT_EQ(dataFile(), before) << c.cmd << " " << c.args;
      continue;
    }
    json o = overrides(c.module);
    // Stops the test here, since the lines below read keys from the object.
    ASSERT_TRUE(o.is_object()) << c.cmd;
    EXPECT_EQ(o.value(c.key, json()), c.value) << c.cmd << " " << c.args;
    // Integers stay integers: the console shows the same JSON type.
    if (c.value.is_number_integer()) {
      EXPECT_TRUE(o.at(c.key).is_number()) << c.cmd;
    }
  }
}

TEST_F(ChatConfigTest, FeatureSpecialCases) {
  addRecord(kGroup);
  // Switching sign-in on also enables the points module. Switching it off clears only "sign_in",
  // so other uses of points keep working.
  run(handleFeatureSettingCommand, "开启签到", "");
  EXPECT_EQ(overrides("points")["sign_in"], true);
  EXPECT_EQ(overrides("points")["enabled"], true);
  run(handleFeatureSettingCommand, "关闭签到", "");
  EXPECT_EQ(overrides("points")["sign_in"], false);
  EXPECT_EQ(overrides("points")["enabled"], true);

  // Review actions drop the legacy switch.
  ASSERT_TRUE(
      services::updateGroupModuleSettingsFor(*m_, kBot, kGroup, "review", [](json& o) { o["enabled"] = true; }));
  run(handleFeatureSettingCommand, "设置入群拒绝", "");
  // Setting a review action has to remove the "enabled" key stored just above, leaving "action"
  // alone to describe the behaviour.
  EXPECT_FALSE(overrides("review").contains("enabled"));
  EXPECT_EQ(overrides("review")["action"], "reject");

  // Lists: a stored text becomes a list; an entry with blanks counts as present.
  ASSERT_TRUE(services::updateGroupModuleSettingsFor(*m_, kBot, kGroup, "review",
                                                     [](json& o) { o["exempt_qqs"] = "50001 50002"; }));
  EXPECT_EQ(run(handleFeatureSettingCommand, "免验证", "", {"50003"}), "该 QQ 已加入免验证名单");
  // The stored text was split at the blank into two entries before the new number was appended.
  EXPECT_EQ(overrides("review")["exempt_qqs"], json::array({"50001", "50002", "50003"}));
  ASSERT_TRUE(services::updateGroupModuleSettingsFor(*m_, kBot, kGroup, "review",
                                                     [](json& o) { o["exempt_qqs"] = json::array({" 50001 "}); }));
  // The stored entry " 50001 " is compared without its blanks, so the number counts as listed: the
  // reply is the usual one and the size stays 1.
  EXPECT_EQ(run(handleFeatureSettingCommand, "免验证", "50001"), "该 QQ 已加入免验证名单");
  EXPECT_EQ(overrides("review")["exempt_qqs"].size(), 1u);

  // This command takes no arguments, and a mention counts as one.
  EXPECT_EQ(run(handleFeatureSettingCommand, "清空撤回通知", "", {"50001"}), "格式：清空撤回通知");
  EXPECT_EQ(run(handleFeatureSettingCommand, "清空撤回通知", ""), "撤回通知人已清空，将默认通知群主");
  // Clearing leaves an empty list in the record and does not remove the key.
  EXPECT_EQ(overrides("recall-notice")["notify_qqs"], json::array());

  // Starts from settings in another shape, a "blocked_types" list with an "enabled" switch. Using
  // one media switch has to write "recall_image" and "action" and drop both of those keys.
  ASSERT_TRUE(services::updateGroupModuleSettingsFor(*m_, kBot, kGroup, "media-policy", [](json& o) {
    o["blocked_types"] = json::array({"image"});
    o["enabled"] = true;
  }));
  EXPECT_EQ(run(handleFeatureSettingCommand, "关闭图片撤回", ""), "图片撤回状态已更新");
  json media = overrides("media-policy");
  EXPECT_EQ(media["recall_image"], false);
  EXPECT_EQ(media["action"], "recall");
  EXPECT_FALSE(media.contains("blocked_types"));
  EXPECT_FALSE(media.contains("enabled"));

  // Private chats are not this handler's; unknown words neither.
  bool taken = true;
  run(handleFeatureSettingCommand, "开启静默", "", {}, false, &taken);
  EXPECT_FALSE(taken);
  // The word has the 开启…撤回 form but names no known media type, so the handler must not claim it.
  run(handleFeatureSettingCommand, "开启某某撤回", "", {}, true, &taken);
  EXPECT_FALSE(taken);
}

TEST_F(ChatConfigTest, FeatureWritesNeedARecord) {
  // No record is added in this test, so the switch has nowhere to be stored; the handler must say
  // so and must not create a record.
  const std::string before = dataFile();
  EXPECT_EQ(run(handleFeatureSettingCommand, "开启静默", ""), "操作失败：当前群尚未初始化");
  EXPECT_EQ(dataFile(), before);
}

TEST_F(ChatConfigTest, WordMuteMinutes) {
  addRecord(kGroup);
  // Rows a and b are this bot's mute words for this group, under the two spellings of the action.
  // Row c has another action, d another group, e another bot, and f is global, so the command may
  // change exactly two rows.
  addRow("advertising", {{"self_id", kBot}, {"groups", {kGroup}}, {"action", "mute"}, {"word", "a"}});
  addRow("advertising", {{"self_id", kBot}, {"groups", {kGroup}}, {"action", "禁言"}, {"word", "b"}});
  addRow("advertising", {{"self_id", kBot}, {"groups", {kGroup}}, {"action", "recall_mute"}, {"word", "c"}});
  addRow("advertising", {{"self_id", kBot}, {"groups", {kOther}}, {"action", "mute"}, {"word", "d"}});
  addRow("advertising", {{"self_id", "999"}, {"groups", {kGroup}}, {"action", "mute"}, {"word", "e"}});
  addRow("global-advertising", {{"self_id", kBot}, {"action", "mute"}, {"word", "f"}});
  EXPECT_EQ(run(handleFeatureSettingCommand, "设定禁言词时间", "x"), "格式：设定禁言词时间+分钟数");
  EXPECT_EQ(run(handleFeatureSettingCommand, "设定禁言词时间", "50000"), "单次禁言最长为 30 天");
  EXPECT_EQ(run(handleFeatureSettingCommand, "设定禁言词时间", "3"), "已更新 2 条本群禁言词，禁言时间为 3 分钟");
  for (const auto& row : store_->Items("advertising")) {
    const std::string w = str(row.Values(), "word");
    EXPECT_EQ(row.Values().contains("mute_seconds"), w == "a" || w == "b") << w;
    if (w == "a") {
      // Word rows keep seconds, so 3 minutes become 180, while the group override checked at the
      // end keeps the 3 minutes.
      EXPECT_EQ(num(row.Values(), "mute_seconds"), 180);
    }
  }
  EXPECT_FALSE(store_->Items("global-advertising")[0].Values().contains("mute_seconds"));
  EXPECT_EQ(overrides("advertising")["mute_minutes"], 3);
}

// ---- invitations ----

TEST_F(ChatConfigTest, InvitationChoicePerBot) {
  // The second profile belongs to another bot and the "owner_qq" key to this one; both must
  // survive when one nested key is written.
  ASSERT_TRUE(
      store_->UpdateSettings("plugin-home", {{"profiles", {{kBot, {{"owner_qq", "1"}}}, {"777", {{"x", 1}}}}}}));
  // A leading plus is accepted before the choice, 忽略 is taken as another word for 不处理, and the
  // command works outside a group.
  EXPECT_EQ(run(handleAutomaticProcessingCommand, "设置被邀", "+忽略", {}, false), "被邀进群处理配置：不处理");
  json home = store_->Settings("plugin-home");
  EXPECT_EQ(home["profiles"][kBot]["group_invite_action"], "ignore");
  EXPECT_EQ(home["profiles"][kBot]["owner_qq"], "1");
  EXPECT_EQ(home["profiles"]["777"], json({{"x", 1}}));
  EXPECT_EQ(run(handleAutomaticProcessingCommand, "设置被邀", "有授权同意"), "被邀进群处理配置：有授权同意");
  EXPECT_EQ(store_->Settings("plugin-home")["profiles"][kBot]["group_invite_action"], "authorized_approve");
  // 拒绝 is not among the accepted choices, so the format hint is sent.
  EXPECT_EQ(run(handleAutomaticProcessingCommand, "设置被邀", "拒绝"), "格式：设置被邀同意/不处理/有授权同意");
}

// ---- group records ----

TEST_F(ChatConfigTest, CloneUpdateAndDelete) {
  addRecord(kOther, {{"account_group_settings",
                      {{kBot, {{"enabled", true}, {"modules", {{"qa", {{"cooldown_seconds", 9}}}}}}}}}});
  // The target has its own switch turned off and an entry for bot 555; cloning may replace this
  // bot's modules but neither of these.
  addRecord(kGroup, {{"account_group_settings", {{kBot, {{"enabled", false}}}, {"555", {{"enabled", true}}}}}});
  // This source keeps its modules under "group_settings" and has no entry for the bot, so the
  // later clone has to fall back to those shared settings.
  addRecord("20004", {{"group_settings", {{"modules", {{"points", {{"sign_in", true}}}}}}}});
  EXPECT_EQ(run(handleAuthorizationCommand, "克隆群", "abc"), "格式：克隆群+来源群号");
  EXPECT_EQ(run(handleAuthorizationCommand, "克隆群", "20009"), "未找到来源群配置：20009");
  EXPECT_EQ(run(handleAuthorizationCommand, "克隆群", kOther), "当前 QQ 的群配置已克隆");
  auto rec = services::groupAuthorization(*m_, kGroup);
  const json& entry = rec->Values()["account_group_settings"][kBot];
  EXPECT_EQ(entry["modules"]["qa"]["cooldown_seconds"], 9);
  EXPECT_EQ(entry["enabled"], false);  // the switch stays as it was
  EXPECT_TRUE(rec->Values()["account_group_settings"].contains("555"));
  EXPECT_EQ(run(handleAuthorizationCommand, "克隆群", "20004"), "当前 QQ 的群配置已克隆");
  EXPECT_EQ(overrides("points")["sign_in"], true);

  ASSERT_TRUE(
      services::updateGroupModuleSettingsFor(*m_, kBot, kGroup, "behavior", [](json& o) { o["silent"] = true; }));
  // The global value 42 has to reach the group's own settings through the synchronisation that
  // follows.
  ASSERT_TRUE(store_->UpdateSettings("qa", {{"cooldown_seconds", 42}}));
  // The first answer goes to a silent group; the second no longer is.
  EXPECT_EQ(run(handleAuthorizationCommand, "更新设置", ""), "当前 QQ、当前群的设置已同步完成");
  EXPECT_EQ(overrides("qa")["cooldown_seconds"], 42);
  // The group's silent override must not survive the synchronisation, since the global settings
  // replace it.
  EXPECT_NE(overrides("behavior")["silent"], true);
  // The bot was switched off in this group before the clone, and neither cloning nor synchronising
  // may switch it on.
  EXPECT_FALSE(services::runtimeAccountGroupEnabled(services::groupAuthorization(*m_, kGroup)->Values(), kBot));

  EXPECT_EQ(run(handleAuthorizationCommand, "删群授权", "", {}, false), "该指令需要在群聊中执行，或按菜单填写目标群号");
  EXPECT_EQ(run(handleAuthorizationCommand, "删群授权", "12a", {}, false, nullptr, "删授权"), "格式：删授权，或删授权+群号");
  EXPECT_EQ(run(handleAuthorizationCommand, "删群授权", "20009", {}, false), "未找到群授权：20009");
  // With a group number the removal works from a private chat; without one it needs the current
  // group, as the first call shows.
  EXPECT_EQ(run(handleAuthorizationCommand, "删群授权", kOther, {}, false), "群 20003 的授权已删除");
  EXPECT_FALSE(services::groupAuthorization(*m_, kOther));
}

// ---- questions and answers ----

TEST_F(ChatConfigTest, QARules) {
  addRecord(kGroup);
  EXPECT_EQ(run(handleQACommand, "精确问", "你好#欢迎"), "问答规则已添加");
  // The same question with the same match type replaces the answer, so one row remains.
  EXPECT_EQ(run(handleQACommand, "精确问", "你好#欢迎光临"), "相同问答规则已更新");
  EXPECT_EQ(store_->Items("qa").size(), 1u);
  // Another match type makes this a separate rule although the question is the same.
  EXPECT_EQ(run(handleQACommand, "模糊问", "你好#B"), "问答规则已添加");
  // There is no "#" here: 答 separates the two parts, giving the question 早 and the answer 早上好.
  EXPECT_EQ(run(handleQACommand, "精确问", "早答早上好"), "问答规则已添加");
  EXPECT_EQ(run(handleQACommand, "精确问", "", {}, true, nullptr, "问"), "格式：问+问题#回答");
  std::string bad = run(handleQACommand, "正则问", "(#x");
  EXPECT_EQ(bad.rfind("正则表达式无效：", 0), 0u) << bad;
  // Compiles only with more memory than the matcher gives a pattern: refused
  // rather than stored to never answer.
  std::string huge = run(handleQACommand, "正则问", R"(^\pL{200}$#好)");
  EXPECT_EQ(huge.rfind("正则表达式无效：", 0), 0u) << huge;
  // The three accepted rules are the exact and the fuzzy 你好 and 早; neither refused pattern was
  // stored.
  EXPECT_EQ(store_->Items("qa").size(), 3u);
  EXPECT_EQ(run(handleQACommand, "精确问", "a#b", {}, false), "本群问答只能在目标群内配置");
  EXPECT_EQ(run(handleQACommand, "全局精确问", "a#b", {}, false), "问答规则已添加");
  json global = store_->Items("global-qa")[0].Values();
  // A global rule has no "groups" key, and it may be added outside a group because it belongs to
  // none.
  EXPECT_EQ(global, json({{"question", "a"}, {"match_type", "exact"}, {"response", "b"}, {"self_id", kBot}}));
  json local = store_->Items("qa")[0].Values();
  EXPECT_EQ(local["groups"], json::array({kGroup}));
  addRow("qa",
         {{"question", "别的群"}, {"match_type", "exact"}, {"response", "x"}, {"self_id", kBot}, {"groups", {kOther}}});
  std::string list = run(handleQACommand, "查看本群问答", "");
  // The list must leave out both the other group's rule and the global one, although they belong
  // to the same bot.
  EXPECT_EQ(list.find("别的群"), std::string::npos);
  EXPECT_EQ(list.find("a → b"), std::string::npos);
  EXPECT_NE(list.find("查看本群问答：\n"), std::string::npos);
  EXPECT_NE(list.find("早 → 早上好"), std::string::npos);
  // Deleting goes by the question alone, so the exact and the fuzzy rule for 你好 go together, and
  // one rule is left for the clearing command.
  EXPECT_EQ(run(handleQACommand, "删除问答", "你好"), "已删除 2 条问答");
  EXPECT_EQ(run(handleQACommand, "清空本群问答", ""), "已清空 1 条问答");
  EXPECT_EQ(run(handleQACommand, "查看本群问答", ""), "查看本群问答：暂无数据");
  EXPECT_EQ(store_->Items("qa").size(), 1u);  // the other group's rule
}

TEST_F(ChatConfigTest, QASettings) {
  EXPECT_EQ(run(handleQACommand, "设置回复冷却", "5"), "操作失败：当前群尚未初始化");
  addRecord(kGroup);
  // Zero is allowed here, unlike in the anti-spam settings, because it turns the cooldown off.
  EXPECT_EQ(run(handleQACommand, "设置回复冷却", "0"), "问答回复冷却已设置为 0 秒");
  EXPECT_EQ(overrides("qa")["cooldown_seconds"], 0);
  EXPECT_EQ(run(handleQACommand, "设置回复冷却", "-1"), "格式：设置回复冷却+秒数，0 表示关闭");
  EXPECT_EQ(run(handleQACommand, "设置回复冷却", "9007199254740992"), "格式：设置回复冷却+秒数，0 表示关闭");
  EXPECT_EQ(run(handleQACommand, "添加跳过问答", "x"), "格式：添加跳过问答QQ号，或添加跳过问答 @成员");
  EXPECT_EQ(run(handleQACommand, "添加跳过问答", "50001"), "跳过问答名单已更新");
  // The mention names the number already added as text, so the reply is the usual one but the list
  // must not gain a second copy.
  EXPECT_EQ(run(handleQACommand, "添加跳过问答", "", {"50001"}), "跳过问答名单已更新");
  EXPECT_EQ(run(handleQACommand, "添加跳过问答", "50002"), "跳过问答名单已更新");
  EXPECT_EQ(overrides("qa")["skip_qqs"], json::array({"50001", "50002"}));
  EXPECT_EQ(run(handleQACommand, "查看跳过问答", "x"), "格式：查看跳过问答");
  EXPECT_EQ(run(handleQACommand, "查看跳过问答", ""), "跳过问答名单：\n50001\n50002");
  EXPECT_EQ(run(handleQACommand, "删除跳过问答", "50001"), "跳过问答名单已更新");
  EXPECT_EQ(run(handleQACommand, "删除跳过问答", "50002"), "跳过问答名单已更新");
  EXPECT_EQ(run(handleQACommand, "查看跳过问答", ""), "跳过问答名单：暂无数据");
}

// ---- failed saves ----

TEST_F(ChatConfigTest, FailedSavesChangeNothing) {
  // All records and rows have to be stored before saveFails_ is set, because adding them needs
  // saves that succeed.
  addRecord(kGroup);
  addRecord(kOther);
  addCommand("禁言", "禁言");
  addRow("prompt-customization", {{"command", "禁言"}, {"prompt", "x"}});
  saveFails_ = true;
  const std::string before = dataFile();
  // Two kinds of answer are expected. Handlers that test the result and the number of changed rows
  // together report a failed save as "not found"; the others pass on the store's own message 磁盘已满.
  struct Case {
    Handler h;
    const char* cmd;
    const char* args;
    const char* reply;
  } cases[] = {
      {handleCommandCustomization, "设置指令", "禁言#闭嘴", "设置指令失败：未找到原指令"},
      {handleCommandCustomization, "设置权限", "禁言#超管", "未找到指令：禁言"},
      {handleCommandCustomization, "关闭指令", "禁言", "未找到指令：禁言"},
      {handleCommandCustomization, "清空所有指令", "", "操作失败：磁盘已满"},
      {handlePromptCustomization, "设置提示", "禁言#y", "未找到提示：禁言"},
      {handlePromptCustomization, "清空所有提示", "", "操作失败：磁盘已满"},
      {handleUtilityCommand, "设置前缀", "/", "操作失败：磁盘已满"},
      {handleFeatureSettingCommand, "开启静默", "", "操作失败：磁盘已满"},
      {handleFeatureSettingCommand, "设定禁言词时间", "3", "操作失败：磁盘已满"},
      {handleAutomaticProcessingCommand, "设置被邀", "同意", "操作失败：磁盘已满"},
      {handleAuthorizationCommand, "克隆群", kOther, "操作失败：磁盘已满"},
      {handleAuthorizationCommand, "更新设置", "", "正在同步当前 QQ、当前群的全局设置……|更新设置失败：磁盘已满"},
      {handleAuthorizationCommand, "删群授权", "", "操作失败：磁盘已满"},
      {handleQACommand, "精确问", "a#b", "操作失败：磁盘已满"},
      {handleQACommand, "设置回复冷却", "3", "操作失败：磁盘已满"},
  };
  for (const auto& c : cases) {
    std::string got = run(c.h, c.cmd, c.args);
    // Searches within the joined replies instead of comparing them whole, so extra text around the
    // expected part does not fail the case.
    EXPECT_NE(got.find(c.reply), std::string::npos) << c.cmd << ": " << got;
  }
  // Compared once after all cases, so a change left behind by any one of them would show here.
  EXPECT_EQ(dataFile(), before);
}

}  // namespace
}  // namespace plugin::chatconfig
