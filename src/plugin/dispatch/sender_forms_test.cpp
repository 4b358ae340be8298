// Senders whose number is unusable (a sign, a fraction, a uid, nothing) go
// through the real intake and the group pipeline like anybody else: menus and
// configured commands answer them as they answer a numbered member, refusals
// included; only a step that needs the sender's number is left out (a
// cool-down stamp, a record kept under it, a mute or kick of him), and a
// punishment left out for that is reported as a failed one.
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "datastore/testing_store.h"
#include "plugin/dispatch/testing_manager.h"
#include "plugin/services/commands_state.h"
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
const SenderForm& kNumbered = kForms[4];

bool numbered(const SenderForm& form) { return &form == &kNumbered; }

// Whether a key made of parts joined by sep leaves a part empty (the part an
// empty member's number would fill).
bool emptyPart(std::string_view key, char sep) {
  for (size_t start = 0;;) {
    size_t end = key.find(sep, start);
    if (end == std::string_view::npos) end = key.size();
    if (end == start) return true;
    if (end == key.size()) return false;
    start = end + 1;
  }
}

class SenderFormsTest : public plugin::testing::CommandFixture {
 protected:
  void SetUp() override { open({}); }

  // A manager on config.json's keyword moderation mod, with a new store.
  void open(config::Moderation mod) {
    config::Config cfg;
    cfg.EnabledGroups = {"20002"};
    cfg.Moderation = std::move(mod);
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
      // Without a target the framework shows the bot's own card.
      if (c.action == "get_summary_card") EXPECT_TRUE(c.params.contains("target_uin")) << form.name << ": " << text;
      if (c.action != "send_group_msg") continue;
      std::string t;
      for (const auto& seg : c.params.value("message", json::array())) {
        if (seg.value("type", "") == "text") t += seg["data"].value("text", "");
      }
      out.push_back(std::move(t));
    }
    return out;
  }

  // What the data file and the cool-down stamps keep under an empty
  // member: rows whose member field is empty (outside the collections in
  // naming, whose rows only name their author), settings keys and keys
  // inside settings with an empty part, stamps with an empty part.
  std::vector<std::string> keptForNobody(std::initializer_list<std::string_view> naming = {}) {
    std::vector<std::string> out;
    EXPECT_TRUE(datastore::testing::checkpoint(*store_));
    std::ifstream in(store_->Path());
    const json doc = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    const json items = doc.value("items", json::object());
    for (const auto& [collection, rows] : items.items()) {
      if (std::find(naming.begin(), naming.end(), collection) != naming.end()) continue;
      for (const json& row : rows) {
        const json values = row.value("values", json::object());
        for (const char* field : {"qq", "user_id", "inviter", "requester"}) {
          if (values.value(field, json()) == "") out.push_back(collection + " " + values.dump());
        }
      }
    }
    const json settings = doc.value("settings", json::object());
    for (const auto& [key, value] : settings.items()) {
      if (emptyPart(key, '/')) out.push_back("settings " + key);
      if (!value.is_object()) continue;
      for (const auto& [inner, _] : value.items()) {
        if (inner.find('|') != std::string::npos && emptyPart(inner, '|')) out.push_back(key + " " + inner);
      }
    }
    auto& st = m_->commandsState();
    std::lock_guard lock(st.commandMu);
    for (const auto& [key, _] : st.commandLast) {
      if (emptyPart(key, key.starts_with("qa|") ? '|' : '/')) out.push_back("stamp " + key);
    }
    return out;
  }

  // Every member command switched on, with what it reads to get as far as
  // it can: a good to buy, a notification list, a price for a title.
  void openEverything() {
    ASSERT_TRUE(store_->UpdateSettings("entertainment", {{"enabled", true}, {"cooldown_seconds", 60}}));
    ASSERT_TRUE(store_->UpdateSettings("points", {{"sign_in", true}, {"sign_points", "5"}, {"title_cost", 1}}));
    ASSERT_TRUE(store_->UpdateSettings("feedback-settings", {{"enabled", true}, {"notify_qqs", {"40004"}}}));
    ASSERT_TRUE(store_->UpdateSettings("points-store", {{"enabled", true}}));
    ASSERT_TRUE(store_->UpdateSettings(
        "mantou", {{"coin_exchange_enabled", true}, {"exchange_points", 1}, {"exchange_mantou", 1}}));
    ASSERT_TRUE(store_->UpdateSettings("card-management", {{"like_enabled", true}}));
    ASSERT_TRUE(store_->UpdateSettings("command-cooldown", {{"enabled", true}, {"seconds", 60}}));
    addRow("points-store", {{"self_id", "10001"},
                            {"groups", {"20002"}},
                            {"display_id", 1},
                            {"name", "月卡"},
                            {"price", 1},
                            {"cards", {"C1", "C2", "C3", "C4"}},
                            {"card_count", 4},
                            {"enabled", true}});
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

TEST_F(SenderFormsTest, MenusAnswerEveryFormAsTheyAnswerANumberedMember) {
  addRow("menu-management", {{"command", "成员菜单"}, {"permission", "普通成员"}, {"response", "成员菜单内容"}});
  addRow("menu-management", {{"command", "主人菜单"}, {"permission", "插件主人"}, {"response", "主人菜单内容"}});
  // An empty permission is the default of a command of the menu's name.
  const std::string member_word = firstMemberCommand();
  ASSERT_FALSE(member_word.empty());
  addRow("menu-management", {{"command", member_word}, {"permission", ""}, {"response", "默认权限菜单内容"}});
  for (const SenderForm& form : kForms) {
    SCOPED_TRACE(form.name);
    EXPECT_EQ(send(form, "成员菜单"), std::vector<std::string>{"成员菜单内容"});
    EXPECT_EQ(send(form, " " + member_word + " "), std::vector<std::string>{"默认权限菜单内容"});
    // A rank that cannot be checked is refused, and told so.
    EXPECT_EQ(send(form, "主人菜单"), std::vector<std::string>{"没有执行此菜单的权限"});
  }
}

TEST_F(SenderFormsTest, ConfiguredCommandsRefuseEveryFormAloud) {
  // A member command that acts on nobody's record.
  addCommand("更新日志", "日志", {{"permission", "普通成员"}});
  // One command of each rank a plain member lacks, and a word naming none.
  const std::pair<const char*, const char*> ranks[] = {
      {"禁言列表", "副群主"}, {"查看留言", "群主"}, {"清空留言", "超管"}, {"设置前缀", "插件主人"}, {"查看通知人", "神仙"},
  };
  for (const auto& [word, rank] : ranks) addCommand(word, word, {{"permission", rank}});
  for (const SenderForm& form : kForms) {
    SCOPED_TRACE(form.name);
    auto log = send(form, "日志");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0], "没有执行该指令的权限");
    for (const auto& [word, rank] : ranks) {
      EXPECT_EQ(send(form, word), std::vector<std::string>{"没有执行该指令的权限"}) << rank;
    }
  }
  EXPECT_EQ(logs_.count("拒绝未知指令权限"), std::size(kForms));
}

TEST_F(SenderFormsTest, CommandsThatNeedNoNumberOfHisAnswerEveryForm) {
  ASSERT_TRUE(store_->UpdateSettings("entertainment", {{"enabled", true}, {"cooldown_seconds", 60}}));
  ASSERT_TRUE(store_->UpdateSettings("feedback-settings", {{"enabled", true}, {"notify_qqs", {"40004", "40005"}}}));
  for (const char* word : {"猜拳", "我要留言", "重发兑换"}) addCommand(word, word, {{"permission", "普通成员"}});
  const std::regex played("你出石头，我出(石头|剪刀|布)，(平局|你赢了|你输了)");
  int n = 0;
  for (const SenderForm& form : kForms) {
    SCOPED_TRACE(form.name);
    auto first = send(form, "猜拳+石头");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(std::regex_match(first[0], played)) << first[0];
    // Only a numbered member has a stamp to cool down on.
    auto again = send(form, "猜拳+石头");
    ASSERT_EQ(again.size(), 1u);
    if (numbered(form)) {
      EXPECT_EQ(again[0], "娱乐冷却中，请 60.0 秒后再试");
    } else {
      EXPECT_TRUE(std::regex_match(again[0], played)) << again[0];
    }

    const size_t notices = fw_->CallCount("send_friend_msg");
    const std::string content = "第" + std::to_string(++n) + "条";
    EXPECT_EQ(send(form, "我要留言+" + content), std::vector<std::string>{"留言已提交"});
    EXPECT_EQ(fw_->CallCount("send_friend_msg"), notices + 2);
    // The row keeps the author as the event gave him.
    std::vector<std::string> authors;
    for (const auto& row : store_->Items("feedback")) {
      if (row.Values().value("content", "") == content) authors.push_back(row.Values().value("qq", "?"));
    }
    EXPECT_EQ(authors, std::vector<std::string>{numbered(form) ? "30003" : ""});

    EXPECT_EQ(send(form, "重发兑换"), std::vector<std::string>{"请私聊机器人发送“重发兑换”"});
  }
  EXPECT_EQ(keptForNobody({"feedback"}), std::vector<std::string>{});
}

TEST_F(SenderFormsTest, CommandsAboutHisOwnRecordsAnswerOnlyANumberedMember) {
  openEverything();
  ASSERT_TRUE(store_->ChangeCoinsFor("10001", "20002", "30003", 100).status);
  // Reports of what is kept under his number, and the commands that keep
  // something under it: without a number there is nothing to show or keep.
  const char* commands[] = {"我的签到", "我的状态", "我的警告", "我的发言",  "我的邀请",   "我的馒头",
                            "查看钱包", "兑换历史", "查询名片", "名片点赞",  "签到",       "打劫+40004",
                            "兑换商品+1", "兑换馒头", "兑换头衔+新人"};
  for (const char* text : commands) {
    std::string word(text);
    word = word.substr(0, word.find('+'));
    addCommand(word, word, {{"permission", "普通成员"}});
  }
  for (const SenderForm& form : kForms) {
    for (const char* text : commands) {
      clock_->Advance(std::chrono::seconds(61));
      auto said = send(form, text);
      if (numbered(form)) {
        EXPECT_FALSE(said.empty()) << text;
      } else {
        EXPECT_EQ(said, std::vector<std::string>{}) << form.name << ": " << text;
      }
    }
  }
  // Looking at someone else needs no number of his own.
  addCommand("查权限", "查权限", {{"permission", "普通成员"}});
  for (const SenderForm& form : kForms) EXPECT_EQ(send(form, "查权限 40004").size(), 1u) << form.name;
  // Used again at once: only the numbered member has a stamp to cool down on.
  for (const SenderForm& form : kForms) {
    SCOPED_TRACE(form.name);
    EXPECT_EQ(send(form, "我的警告").size(), numbered(form) ? 1u : 0u);
    auto again = send(form, "我的警告");
    if (numbered(form)) {
      ASSERT_EQ(again.size(), 1u);
      EXPECT_TRUE(again[0].starts_with("指令冷却中")) << again[0];
    } else {
      EXPECT_EQ(again, std::vector<std::string>{});
    }
  }
  EXPECT_EQ(keptForNobody(), std::vector<std::string>{});
}

// Every command open to members, with a few kinds of argument, from senders
// without a number: whatever a command does, it keeps nothing under an
// empty member, and no refusal of an empty number by the store or the
// framework reaches him as an answer. A command added later is swept too.
TEST_F(SenderFormsTest, NoMemberCommandKeepsAnythingForAnEmptyMember) {
  openEverything();
  ASSERT_TRUE(store_->ChangeCoinsFor("10001", "20002", "30003", 100).status);
  std::vector<std::string> words;
  for (const json& row : suite::DefaultGlobalCommands()) {
    const std::string word = row.value("original_command", "");
    // The ping commands probe the network.
    if (suite::DefaultCommandPermissionFor(word) != suite::kPermissionMember || word.ends_with("ping")) continue;
    words.push_back(word);
    addCommand(word, word, {{"permission", "普通成员"}});
  }
  ASSERT_GE(words.size(), 30u);
  std::vector<std::string> answers;
  auto sweep = [&](const SenderForm& form) {
    for (const std::string& word : words) {
      for (const char* arguments : {"", "+40004", "+石头", "+1"}) {
        // Past every cool-down, so each use gets as far as it can.
        clock_->Advance(std::chrono::seconds(61));
        for (auto& said : send(form, word + arguments)) answers.push_back(word + arguments + " -> " + said);
      }
    }
  };
  // Every form reaches the handlers as the same sender with no number (the
  // tests above show that); two of them keep the sweep short.
  sweep(kForms[2]);
  sweep(kForms[3]);
  EXPECT_EQ(keptForNobody({"feedback"}), std::vector<std::string>{});
  for (const std::string& said : answers) {
    EXPECT_EQ(said.find("不能为空"), std::string::npos) << said;
    EXPECT_EQ(said.find("无效 QQ"), std::string::npos) << said;
  }
  EXPECT_EQ(logs_.linesWith("不能为空"), std::vector<std::string>{});

  // The same sweep by a numbered member reaches the steps that keep
  // something under his number, so the sweep above went as deep.
  sweep(kNumbered);
  EXPECT_FALSE(store_->Settings("points-sign/10001/20002/30003").empty());
  bool ordered = false;
  for (const auto& row : store_->Items("coin-store-orders")) ordered |= row.Values().value("qq", "") == "30003";
  EXPECT_TRUE(ordered);
  auto& st = m_->commandsState();
  std::lock_guard lock(st.commandMu);
  EXPECT_TRUE(st.commandLast.contains("entertainment/10001/20002/30003"));
  EXPECT_TRUE(st.commandLast.contains("10001/20002/30003/签到"));
}

TEST_F(SenderFormsTest, RulesReachHimAndReportWhatNeedsHisNumber) {
  ASSERT_TRUE(store_->UpdateSettings("qa", {{"cooldown_seconds", 600}}));
  addRow("qa", {{"question", "几点开会"}, {"match_type", "exact"}, {"response", "三点"}, {"self_id", "10001"},
                {"groups", {"20002"}}});
  // No number, no cool-down stamp: he is answered each time, and one such
  // sender does not silence another.
  for (const SenderForm& form : {kForms[0], kForms[2], kForms[2]}) {
    SCOPED_TRACE(form.name);
    EXPECT_EQ(send(form, "几点开会"), std::vector<std::string>{"三点"});
  }
  EXPECT_EQ(send(kNumbered, "几点开会"), std::vector<std::string>{"三点"});
  EXPECT_EQ(send(kNumbered, "几点开会"), std::vector<std::string>{});

  // A forbidden card takes his message (the question goes unanswered), but
  // there is nobody to kick: the kick failed, and is logged and audited so.
  ASSERT_TRUE(store_->UpdateSettings("card-management",
                                     {{"forbidden_words", json::array({"广告"})}, {"violation_action", "kick"}}));
  for (const SenderForm& form : {SenderForm{"uid with card", R"({"user_id":"u_x","card":"广告位招租"})"},
                                 SenderForm{"missing with card", R"({"card":"广告位招租"})"}}) {
    SCOPED_TRACE(form.name);
    EXPECT_EQ(send(form, "几点开会"), std::vector<std::string>{});
  }
  EXPECT_EQ(fw_->CallCount("kick_group_member"), 0u);
  EXPECT_EQ(fw_->CallCount("set_group_mute"), 0u);
  auto failed = logs_.linesWith("监控词命中但动作未全部成功");
  ASSERT_EQ(failed.size(), 2u);
  for (const auto& line : failed) {
    EXPECT_NE(line.find("rule_id=card-management"), std::string::npos) << line;
    EXPECT_NE(line.find("踢出失败：发送者没有 QQ 号"), std::string::npos) << line;
  }
  EXPECT_EQ(logs_.count("监控词动作已执行"), 0u);
  int audited = 0;
  for (const auto& entry : store_->Logs(500)) {
    if (entry.action != "监控动作失败") continue;
    ++audited;
    EXPECT_EQ(entry.module, "advertising");
    ASSERT_TRUE(entry.detail);
    EXPECT_EQ(entry.detail->value("user_id", "?"), "");
    EXPECT_EQ(entry.detail->value("action", ""), "kick");
    EXPECT_EQ(entry.detail->value("error", ""), "踢出失败：发送者没有 QQ 号");
  }
  EXPECT_EQ(audited, 2);
}

// config.json's keyword moderation recalls his message, but the mute that
// needs his number is a failed one: no line says he was punished. Without a
// mute configured the recall is the whole punishment, for him as for anyone.
TEST_F(SenderFormsTest, KeywordModerationReportsTheMuteLeftOut) {
  for (int64_t mute : {120, 0}) {
    SCOPED_TRACE(mute);
    config::Moderation mod;
    mod.Enabled = true;
    mod.ForbiddenWords = {"违禁词"};
    mod.MuteDurationSec = mute;
    open(mod);
    const size_t recalls = fw_->CallCount("recall_group_msg");
    const size_t from = logs_.size();
    size_t sent = 0;
    for (const SenderForm& form : kForms) {
      // send() fails the test on any mute: the numbered member is muted.
      if (mute > 0 && numbered(form)) continue;
      SCOPED_TRACE(form.name);
      ++sent;
      EXPECT_EQ(send(form, "这里有违禁词"), std::vector<std::string>{});
    }
    EXPECT_EQ(fw_->CallCount("recall_group_msg"), recalls + sent);
    std::vector<std::string> failed, done;
    const auto lines = logs_.lines();
    for (size_t i = from; i < lines.size(); ++i) {
      if (lines[i].find("违规成员禁言失败") != std::string::npos) failed.push_back(lines[i]);
      if (lines[i].find("已处理关键词违规消息") != std::string::npos) done.push_back(lines[i]);
    }
    if (mute > 0) {
      EXPECT_EQ(done, std::vector<std::string>{});
      ASSERT_EQ(failed.size(), sent);
      for (const auto& line : failed) {
        EXPECT_NE(line.find(R"(level=WARN msg=违规成员禁言失败 group_id=20002 user_id="" error="发送者没有 QQ 号")"),
                  std::string::npos)
            << line;
      }
    } else {
      EXPECT_EQ(failed, std::vector<std::string>{});
      ASSERT_EQ(done.size(), sent);
      for (size_t i = 0; i < done.size(); ++i) {
        // The numbered member comes last.
        const std::string user = i + 1 == done.size() ? "30003" : R"("")";
        EXPECT_NE(done[i].find("level=INFO msg=已处理关键词违规消息 group_id=20002 user_id=" + user), std::string::npos)
            << done[i];
      }
    }
  }
}

}  // namespace
}  // namespace plugin::dispatch
