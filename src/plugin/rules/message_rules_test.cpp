/*
 * Drives the message rules directly, without the pipeline that normally calls them. Rows and
 * settings go into the fixture's store, groupMessage builds the events, and results are read from
 * the return value and from the calls the fake framework recorded. Window and cool-down edges are
 * reached by advancing the fixture's clock, so order matters within a test: stamps, rows and
 * recorded calls pile up from one step to the next. The last test needs no fixture and checks the
 * word tables alone.
 */
#include <chrono>
#include <ctime>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "plugin/dispatch/fallback.h"
#include "plugin/dispatch/testing_manager.h"
#include "plugin/event_context.h"
#include "plugin/loose_values.h"
#include "plugin/rules/rule_index.h"
#include "plugin/rules/steps.h"
#include "plugin/services/moderation_words.h"
#include "plugin/services/rules_state.h"
#include "plugin/services/suite_actions.h"
#include "sdk/event.h"
#include "sdk/testing_events.h"

namespace plugin::rules {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Numeric text, because antiSpam ignores messages whose bot, group or member is not a number.
constexpr const char* kBot = "10001";
constexpr const char* kGroup = "20002";

// CPU time of the calling thread: unlike the wall clock, it does not grow
// with the other work of a busy machine.
std::chrono::nanoseconds threadCpuTime() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The counter gives each message its own id and its own recall numbers. These must not be zero, or
// a recall is refused, as SuiteActionPromptKeys shows.
sdk::Event groupMessage(const std::string& user, const std::string& text, const std::string& role = "member") {
  static int n = 0;
  ++n;
  return sdk::testing::GroupMessage(kBot, kGroup)
      .id("m" + std::to_string(n))
      .from(user, role)
      .text(text)
      .recallable(100 + n, 200 + n);
}

class MessageRules : public testing::CommandFixture {
 protected:
  // The text of every group message sent so far.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    // One entry per message in call order. A message without text segments adds an empty string,
    // so the size still counts messages.
    for (const auto& c : fw_->Calls()) {
      if (c.action != "send_group_msg") continue;
      std::string t;
      for (const auto& seg : c.params.value("message", json::array())) {
        if (seg.value("type", "") == "text") t += seg["data"].value("text", "");
      }
      out.push_back(t);
    }
    return out;
  }
  // True only says that the message was taken; whether an answer went out has to be read from
  // sent().
  bool answer(const std::string& text, const std::string& user = "33000") {
    EventContext ctx;
    return answerRules(*m_, ctx, groupMessage(user, text));
  }
  // The text is the same each time, as antiSpam counts messages and does not look at their
  // content.
  bool spam(const std::string& user, const json& settings) {
    EventContext ctx;
    return antiSpam(*m_, ctx, settings, groupMessage(user, "hi"));
  }
};

TEST_F(MessageRules, AntiSpamWindowEdges) {
  const json settings = {{"enabled", true}, {"window_seconds", 10}, {"max_messages", 6}, {"action", "mute"}};
  // Five messages, the sixth exactly 10 s after the first: it counts.
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(spam("33000", settings));
    // The five messages fall at 0, 1, 2, 3 and 4 s; the last advance of 6 s puts the sixth at 10
    // s.
    clock_->Advance(i == 4 ? 6s : 1s);
  }
  EXPECT_TRUE(spam("33000", settings));
  EXPECT_EQ(fw_->CallCount("set_group_mute"), 1u);
  // Every further message within the window acts again.
  EXPECT_TRUE(spam("33000", settings));
  EXPECT_EQ(fw_->CallCount("set_group_mute"), 2u);

  // 10.001 s: the first has left the window.
  for (int i = 0; i < 5; ++i) {
    // A different member, whose count starts empty although the first one is over the limit.
    EXPECT_FALSE(spam("33001", settings));
    clock_->Advance(i == 4 ? 6001ms : 1s);
  }
  EXPECT_FALSE(spam("33001", settings));
  // Mute length: 600 s by default.
  for (const auto& c : fw_->Calls()) {
    if (c.action == "set_group_mute") {
      // The settings name no mute length, so antiSpam passes 0 and the action fills in the 600. A
      // call without the field would read as 0 and fail here.
      EXPECT_EQ(c.params.value("duration_sec", 0), 600);
    }
  }
}

TEST_F(MessageRules, AntiSpamSkipsProtectedAndSweepsQuietMembers) {
  const json settings = {{"enabled", true}, {"window_seconds", 10}, {"max_messages", 2}, {"action", "kick"}};
  EXPECT_FALSE(spam("33000", settings));
  for (int i = 0; i < 3; ++i) {
    EventContext ctx;
    // The second message reaches the limit of 2, but the admin is exempt and his count is erased;
    // the third then starts again at one.
    EXPECT_FALSE(antiSpam(*m_, ctx, settings, groupMessage("32000", "hi", "admin")));
  }
  EXPECT_EQ(fw_->CallCount("kick_group_member"), 0u);
  // The clock has not moved, so this is the second message in the window, and the admin's messages
  // did not count towards it.
  EXPECT_TRUE(spam("33000", settings));
  EXPECT_EQ(fw_->CallCount("kick_group_member"), 1u);

  // One message each stays below the limit of 2, so these members leave only activity entries
  // behind.
  for (int i = 0; i < 100000; ++i) spam(std::to_string(1000000 + i), settings);
  EXPECT_GE(m_->rulesState().activity.size(), 100000u);
  // Beyond both the 10 s window and the 60 s between sweeps. The next message first sweeps out all
  // the old entries and then adds its own, which is the one left.
  clock_->Advance(61s);
  spam("33009", settings);
  EXPECT_EQ(m_->rulesState().activity.size(), 1u);
}

TEST_F(MessageRules, AnswerRanking) {
  addRow("qa", {{"question", "你好"}, {"match_type", "contains"}, {"response", "local"}, {"self_id", kBot},
                {"groups", {kGroup}}});
  addRow("global-qa", {{"question", "你好"}, {"match_type", "exact"}, {"response", "global"}, {"self_id", kBot}});
  addRow("qa", {{"question", "价格"}, {"match_type", "contains"}, {"response", "short"}, {"self_id", kBot},
                {"groups", {kGroup}}});
  addRow("qa", {{"question", "会员价格"}, {"match_type", "contains"}, {"response", "long"}, {"self_id", kBot},
                {"groups", {kGroup}}});
  // A blank response: the row matches but has nothing to say, so the message is not taken.
  addRow("qa", {{"question", "空"}, {"match_type", "exact"}, {"response", "  "}, {"self_id", kBot},
                {"groups", {kGroup}}});
  addRow("qa", {{"question", "别的机器人"}, {"response", "x"}, {"self_id", "10002"}, {"groups", {kGroup}}});
  addRow("qa", {{"question", "精确"}, {"match_type", "exact "}, {"response", "contains"}, {"self_id", kBot},
                {"groups", {kGroup}}});

  // The global row is exact and the local one matches by containment; rank is compared before
  // scope, so global answers.
  EXPECT_TRUE(answer("你好"));
  // Both 价格 and 会员价格 are contained, with equal rank and scope, so the longer pattern wins.
  EXPECT_TRUE(answer("会员价格多少"));
  EXPECT_FALSE(answer("空"));
  EXPECT_FALSE(answer("别的机器人"));
  EXPECT_TRUE(answer("要精确些"));  // "exact " with a blank matches by containment
  EXPECT_EQ(sent(), (std::vector<std::string>{"global", "long", "contains"}));

  // An edited row is seen by the next message.
  addRow("qa", {{"question", "你好"}, {"match_type", "exact"}, {"response", "newer local"}, {"self_id", kBot},
                {"groups", {kGroup}}});
  // Now a local and a global row are both exact, and the tie goes to the local one.
  EXPECT_TRUE(answer("你好"));
  EXPECT_EQ(sent().back(), "newer local");
}

TEST_F(MessageRules, ManyContainmentRowsKeepTheirOrder) {
  for (int i = 0; i < 10; ++i) {
    addRow("qa", {{"question", "词" + std::to_string(i)}, {"response", "r" + std::to_string(i)}, {"self_id", kBot},
                  {"groups", {kGroup}}});
  }
  addRow("qa", {{"question", "词12"}, {"response", "r12"}, {"self_id", kBot}, {"groups", {kGroup}}});
  // Three rows match: 词1 (inside 词12), 词12 and 词5. The three-character pattern beats the
  // two-character ones.
  EXPECT_TRUE(answer("说词12和词5"));
  EXPECT_TRUE(answer("只有词5"));
  EXPECT_FALSE(answer("没有"));
  EXPECT_EQ(sent(), (std::vector<std::string>{"r12", "r5"}));

  // Monitor words: an invalid action is skipped, the next matching row acts.
  for (int i = 0; i < 9; ++i) {
    addRow("advertising", {{"pattern", "坏" + std::to_string(i)}, {"action", "recall"}, {"self_id", kBot},
                           {"groups", {kGroup}}});
  }
  // Added last but expected to be tried first: the single warning counted below appears only if
  // this row is reached before the valid 坏5 row, which ends the scan.
  addRow("advertising", {{"pattern", "坏5"}, {"action", "ban"}, {"self_id", kBot}, {"groups", {kGroup}}});
  // Lets the role lookup succeed with the sender as an ordinary member. A failed lookup would make
  // ruleModeration return false.
  fw_->Answer("get_group_member_list", json::array());
  EventContext ctx;
  EXPECT_TRUE(ruleModeration(*m_, ctx, true, groupMessage("33000", "好坏5")));
  // The loop stops at 坏8, so no row matches this text.
  EXPECT_FALSE(ruleModeration(*m_, ctx, true, groupMessage("33000", "好坏9")));
  EXPECT_EQ(fw_->CallCount("recall_group_msg"), 1u);
  EXPECT_EQ(linesWith("监控词动作无效，已跳过该规则").size(), 1u);
}

TEST_F(MessageRules, SilentGroupAndCooldown) {
  addRow("qa", {{"question", "规则"}, {"response", "看公告"}, {"self_id", kBot}, {"groups", {kGroup}}});
  ASSERT_TRUE(store_->UpdateSettings("qa", {{"cooldown_seconds", 30}}));
  EXPECT_TRUE(answer("规则"));
  clock_->Advance(10s);
  EXPECT_TRUE(answer("规则"));  // taken without an answer
  EXPECT_EQ(sent().size(), 1u);
  clock_->Advance(20s);
  // Exactly 30 s after the first answer, which is no longer inside the cool-down. It also shows
  // that the blocked message at 10 s did not renew the stamp, or 10 s would still remain.
  EXPECT_TRUE(answer("规则"));
  EXPECT_EQ(sent().size(), 2u);

  ASSERT_TRUE(store_->UpdateSettings("behavior", {{"silent", true}}));
  // A silent group returns false, whereas a cool-down returns true. The other member has no stamp,
  // so only the setting is tested.
  EXPECT_FALSE(answer("规则", "33001"));
}

TEST_F(MessageRules, HostilePatternsNeverMatchAndOthersStillAnswer) {
  const std::string huge = "(" + std::string(1 << 20, 'a') + ")";
  // An unclosed group, a repeat above RE2's limit of 1000, nested stars that make backtracking
  // engines explode, and a literal of 1 MiB.
  for (const std::string& p : {std::string("("), std::string("a{1001}"), std::string("(a*)*c$"), huge}) {
    addRow("qa", {{"question", p}, {"match_type", "regex"}, {"response", "bad"}, {"self_id", kBot},
                  {"groups", {kGroup}}});
  }
  // A containment row has the weakest rank, so a single regex row that matched would win and send
  // bad instead.
  addRow("qa", {{"question", "end"}, {"response", "good"}, {"self_id", kBot}, {"groups", {kGroup}}});
  // The 102,400 letters would satisfy a{1001} if it were accepted, and they give the nested stars
  // a long run to work on. The closing end is there for the good row.
  const std::string text = std::string(100 * 1024, 'a') + "b end";
  const auto started = threadCpuTime();
  EXPECT_TRUE(answer(text));
  EXPECT_EQ(sent(), (std::vector<std::string>{"good"}));
  // Linear time: far below what a backtracking engine would need.
  EXPECT_LT(threadCpuTime() - started, 5s);
}

TEST_F(MessageRules, MediaPolicyKinds) {
  EventContext ctx;
  auto withNumber = groupMessage("33000", "加我好友123456");
  auto latinNumber = groupMessage("33000", "qq123456");
  auto link = groupMessage("33000", "看 http://example.com");
  // Only the switch that is on counts: the text has a number, but links alone are recalled.
  EXPECT_FALSE(mediaPolicy(*m_, ctx, json{{"recall_link", true}}, withNumber));
  // The q before the digits is a word character, so there is no word boundary and no number.
  EXPECT_FALSE(mediaPolicy(*m_, ctx, json{{"recall_number", true}}, latinNumber));
  EXPECT_FALSE(mediaPolicy(*m_, ctx, json{{"recall_number", true}}, link));
  EXPECT_EQ(fw_->CallCount("recall_group_msg"), 0u);
  EXPECT_TRUE(mediaPolicy(*m_, ctx, json{{"recall_number", true}}, withNumber));
  EXPECT_TRUE(mediaPolicy(*m_, ctx, json{{"recall_link", true}}, link));
  auto card = groupMessage("33000", "");
  // The Chinese type word has to be normalized to ark before it meets the switch, whose value 开启
  // must in turn be read as true.
  card.Message = {sdk::Segment("卡片", json::object())};
  EXPECT_TRUE(mediaPolicy(*m_, ctx, json{{"recall_ark", "开启"}}, card));
  // One each for the number, the link and the card; the refused cases above added none.
  EXPECT_EQ(fw_->CallCount("recall_group_msg"), 3u);
  // An admin is never recalled.
  EXPECT_FALSE(mediaPolicy(*m_, ctx, json{{"recall_link", true}}, groupMessage("32000", "http://x", "admin")));
}

TEST_F(MessageRules, SuiteActionPromptKeys) {
  const char* keys[] = {"触发本群踢人词", "触发全局踢人词", "触发本群禁言词", "触发全局禁言词", "触发本群撤回词",
                        "触发全局撤回词", "号码撤回检测",   "链接撤回检测"};
  // Each prompt's text is its own key, so the message sent tells which key was looked up.
  for (const char* k : keys) addRow("prompt-customization", {{"command", k}, {"prompt", k}, {"enabled", true}});
  struct Case {
    const char* action;
    const char* rule;
    const char* pattern;
    const char* prompt;  // "" none
  } cases[] = {
      {"踢", "local:1", "w", "触发本群踢人词"},          {"kick", "global:1", "w", "触发全局踢人词"},
      {"禁言", "local:1", "w", "触发本群禁言词"},        {"撤回禁言", "global:1", "w", "触发全局禁言词"},
      {"recall", "local:1", "w", "触发本群撤回词"},      {"撤回", "global:1", "w", "触发全局撤回词"},
      {"recall", "media-policy", "number", "号码撤回检测"}, {"recall", "media-policy", "link", "链接撤回检测"},
      {"recall", "media-policy", "image", ""},         {"mute", "anti-spam", "刷屏", ""},
  };
  for (const auto& c : cases) {
    // Messages pile up over the cases, so each one is judged by how many it adds: one with a
    // prompt, none without.
    const size_t before = sent().size();
    EXPECT_TRUE(
        services::applySuiteAction(*m_, base::Background(), c.action, 0, c.rule, groupMessage("33000", "x"), c.pattern))
        << c.action << " " << c.rule;
    auto now = sent();
    if (*c.prompt == 0) {
      EXPECT_EQ(now.size(), before) << c.action << " " << c.rule;
    } else {
      ASSERT_EQ(now.size(), before + 1) << c.action << " " << c.rule;
      EXPECT_EQ(now.back(), c.prompt);
    }
  }
  // A refused mute leaves the recall's key; a message without its numbers
  // cannot be recalled and is audited.
  fw_->Refuse("set_group_mute", "no");
  // The recall succeeds and only the mute is refused. The action still counts as done, and its
  // prompt is the one for a recall, not for a mute.
  EXPECT_TRUE(services::applySuiteAction(*m_, base::Background(), "recall_mute", 0, "local:1",
                                         groupMessage("33000", "x"), "w"));
  EXPECT_EQ(sent().back(), "触发本群撤回词");
  auto bare = groupMessage("33000", "x");
  // Takes away one of the two numbers a recall needs.
  bare.MsgSeq = 0;
  EXPECT_FALSE(services::applySuiteAction(*m_, base::Background(), "recall", 0, "local:1", bare, "w"));
  auto logs = store_->Logs(5);
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs[0].action, "监控动作失败");
  EXPECT_EQ(logs[0].detail->value("error", ""), "消息缺少 msg_seq/msg_random，无法撤回");
  // An unknown action fails without a framework call being needed and leaves a log line instead.
  EXPECT_FALSE(
      services::applySuiteAction(*m_, base::Background(), "ban", 0, "local:1", groupMessage("33000", "x"), "w"));
  EXPECT_FALSE(linesWith("监控动作无效，未执行").empty());
}

TEST(RuleTables, Words) {
  struct {
    const char* in;
    const char* out;
  } actions[] = {{"KICK", "kick"},  {"撤回并禁言", "recall_mute"}, {"recall_mute", "recall_mute"},
                 {"mute", "mute"},  {"muted", ""},               {"撤回", "recall"},
                 {"警告一次", "warn"}, {"踢出", "kick"},          {" Recall ", "recall"}};
  // The table pins that muted is not taken for mute, while longer Chinese phrases such as 警告一次 and
  // 踢出 are still recognised.
  for (const auto& c : actions) EXPECT_EQ(services::normalizeModerationAction(c.in), c.out) << c.in;

  EXPECT_EQ(normalizeForwardMessageType("卡片"), "ark");
  EXPECT_EQ(normalizeForwardMessageType(" Image "), "image");
  EXPECT_EQ(normalizeForwardMessageType("红包"), "red_packet");
  EXPECT_EQ(normalizeForwardMessageType("sign"), "sign");
  // The keys are tried in the order given: url is empty and file_path absent, so path supplies the
  // value. A null, as in the next check, counts as empty too.
  EXPECT_EQ(firstForwardValue(json{{"url", ""}, {"path", "/a.png"}}, {"url", "file_path", "path", "src"}), "/a.png");
  EXPECT_EQ(firstForwardValue(json{{"url", nullptr}}, {"url"}), "");

  EXPECT_EQ(questionAnswerMatchRank("精确"), 0);
  EXPECT_EQ(questionAnswerMatchRank("exact "), 0);
  EXPECT_EQ(questionAnswerMatchRank("正则"), 1);
  EXPECT_EQ(questionAnswerMatchRank(""), 2);

  for (const char* yes : {"全体禁言", "撤回", "撤回 10", "禁言123456", "禁言 123456 10", "设置头衔123 头衔", "解禁"}) {
    EXPECT_TRUE(dispatch::isManagementCommand(yes)) << yes;
  }
  // Near misses: 撤回了 begins with a command word but goes on with other text, and a title command
  // with @某人 has no number where the accepted form has 123.
  for (const char* no : {"禁言列表", "设置头衔 @某人 头衔", "撤回了", "群管帮助"}) {
    EXPECT_FALSE(dispatch::isManagementCommand(no)) << no;
  }
}

}  // namespace
}  // namespace plugin::rules
