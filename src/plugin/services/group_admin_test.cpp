/*
 * Checks the parsing and formatting helpers directly, then the group commands against a scripted
 * framework. The fixture answers the member list with fixed roles, run sends a command through
 * handleFrameworkGroupCommand, and the helpers read the outcome back from the recorded calls.
 * Calls pile up within a test, so counts are running totals and lastText looks at the newest
 * message only.
 */
#include "plugin/services/group_admin.h"

#include <gtest/gtest.h>

#include "plugin/dispatch/testing_manager.h"
#include "sdk/event.h"
#include "sdk/testing_events.h"

namespace plugin::services {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The rows sit on the edges: 43200 minutes pass and 43201 fail. 9223372036854775807 still fits 64
// bits and meets the 30-day bound, while a longer number is a format error when bare and a "must
// be above 0" error before a unit. "20天 20天" passes the limit per term and fails on the sum.
TEST(MuteDuration, Grammar) {
  struct Case {
    const char* in;
    int64_t secs;  // -1: error
    const char* err;
  } cases[] = {
      {"", 600, ""},
      {"30", 1800, ""},
      {"43200", 43200 * 60, ""},
      {"43201", -1, "单次禁言最长为 30 天"},
      {"0", -1, "禁言时长必须大于 0"},
      {"-5", -1, "禁言时长必须大于 0"},
      {"99999999999999999999", -1, "时长格式无效，请使用 10分钟、2小时 或 1天"},  // past 64 bits
      {"-99999999999999999999", -1, "时长格式无效，请使用 10分钟、2小时 或 1天"},
      {"9223372036854775807", -1, "单次禁言最长为 30 天"},  // readable, over the bound
      {"9223372036854775807分钟", -1, "单次禁言最长为 30 天"},
      {"10分钟", 600, ""},
      {"2小时", 7200, ""},
      {"1天2h 30S", 86400 + 7200 + 30, ""},
      {"31天", -1, "单次禁言最长为 30 天"},
      {"20天 20天", -1, "单次禁言时长必须在 1 秒到 30 天之间"},
      {"99999999999999999999秒", -1, "禁言时长必须大于 0"},  // past 64 bits
      {"很久", -1, "时长格式无效，请使用 10分钟、2小时 或 1天"},
  };
  for (const auto& c : cases) {
    // The fallback of ten minutes is what the empty row expects as 600.
    auto r = parseMuteDuration(c.in, 10min);
    if (c.secs < 0) {
      // ASSERT, because reading the error of a successful result on the next line would make no
      // sense.
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*r).count(), c.secs) << c.in;
    }
  }
}

// The two formatters differ on purpose-made values: formatDuration keeps 90 seconds in one unit,
// while formatMuteRemaining splits 61 seconds into "1分钟1秒" and rounds 200 ms and 59.5 s up.
TEST(DurationTexts, Forms) {
  EXPECT_EQ(formatDuration(3600s), "1小时");
  EXPECT_EQ(formatDuration(90s), "90秒");
  EXPECT_EQ(formatDuration(48h), "2天");
  EXPECT_EQ(formatDuration(600s), "10分钟");
  EXPECT_EQ(formatMuteRemaining(600s), "10分钟");
  EXPECT_EQ(formatMuteRemaining(3661s), "1小时1分钟1秒");
  EXPECT_EQ(formatMuteRemaining(86400s), "1天");
  EXPECT_EQ(formatMuteRemaining(200ms), "1秒");
  EXPECT_EQ(formatMuteRemaining(59500ms), "1分钟");
  EXPECT_EQ(formatMuteRemaining(61s), "1分钟1秒");
}

TEST(CommandTarget, Forms) {
  auto a = commandTarget("禁言 123456 10", {"禁言"}, {});
  EXPECT_EQ(a.target, "123456");
  EXPECT_EQ(a.rest, "10");
  // With a mention, "30" remains the rest and is not taken for a member number.
  auto b = commandTarget("禁言 30", {"禁言"}, {"777"});
  EXPECT_EQ(b.target, "777");
  EXPECT_EQ(b.rest, "30");
  auto c = commandTarget("通知 123456#开会", {"通知"}, {});
  EXPECT_EQ(c.target, "123456");
  EXPECT_EQ(c.rest, "开会");
  EXPECT_EQ(commandTarget("禁言 ", {"禁言"}, {}).error, "请 @目标成员，或在命令后填写成员 QQ");
  EXPECT_EQ(commandTarget("禁言 abc", {"禁言"}, {}).error, "目标成员 QQ 无效");
}

class GroupAdminTest : public plugin::testing::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    // The bot, 10001, is an admin in this list, next to an owner, a second admin and two plain
    // members; the counts in the tests below follow from these five.
    fw_->Answer("get_group_member_list", json::array({{{"user_id", "10001"}, {"role", "admin"}},
                                                      {{"user_id", "400"}, {"role", "owner"}},
                                                      {{"user_id", "500"}, {"role", "admin"}},
                                                      {{"user_id", "600"}, {"role", "member"}},
                                                      {{"user_id", "700"}, {"role", "member"}}}));
  }
  sdk::Event ev(std::string sender, std::string role) {
    // The first id is the bot's own and matches the 10001 in the member list, so the handler's
    // check for itself takes effect.
    return sdk::testing::GroupMessage("10001", "20002").from(std::move(sender), std::move(role));
  }
  bool run(const sdk::Event& e, std::string canonical, std::string args) {
    ConfiguredCommand c{canonical, canonical, std::move(args), "", true};
    // The event's group and sender decide the rights; the context is null, as no test here cancels
    // a call.
    return handleFrameworkGroupCommand(*m_, nullptr, e, c);
  }
  // The messages sent to the group, each as its segments.
  std::vector<json> sent() {
    std::vector<json> out;
    for (const auto& c : fw_->Calls()) {
      if (c.action == "send_group_msg") out.push_back(c.params.value("message", json()));
    }
    return out;
  }
  std::string lastText() {
    auto msgs = sent();
    if (msgs.empty()) return "";
    std::string text;
    for (const auto& seg : msgs.back()) {
      if (seg.value("type", "") == "text") text += seg["data"].value("text", "");
    }
    return text;
  }
  std::vector<std::string> mutedTargets() {
    std::vector<std::string> out;
    for (const auto& c : fw_->Calls()) {
      // dump works for a number as well as a string, which may come with quotes; the tests
      // therefore search the text instead of comparing it.
      if (c.action == "set_group_mute") out.push_back(c.params["target_uin"].dump());
    }
    return out;
  }
};

TEST_F(GroupAdminTest, UnmuteAllReachesEveryoneBelowTheActor) {
  ASSERT_TRUE(run(ev("400", "owner"), "一键解禁", ""));
  // Not the bot, not the actor himself; the admin is below the owner.
  EXPECT_EQ(mutedTargets().size(), 3u);
  EXPECT_EQ(lastText(), "已解除所有成员禁言");
  for (const auto& c : fw_->Calls()) {
    if (c.action == "set_group_mute") {
      EXPECT_EQ(c.params["duration_sec"], 0);
    }
  }
}

TEST_F(GroupAdminTest, UnmuteAllKeepsGoingPastFailures) {
  // Refuses both plain members with different messages, so the reply shows which failure was kept.
  fw_->Script("set_group_mute", [](const base::ContextPtr&, const json& p) -> base::Result<json> {
    std::string who = p["target_uin"].dump();
    if (who.find("600") != std::string::npos) return base::Fail("first refused");
    if (who.find("700") != std::string::npos) return base::Fail("second refused");
    return json(nullptr);
  });
  // An admin acts: the owner and the other admin are not below him.
  ASSERT_TRUE(run(ev("500", "admin"), "一键解禁", ""));
  EXPECT_EQ(mutedTargets().size(), 2u);  // both failures attempted
  // 600 comes before 700 in the member list, so its error is the first and the one reported.
  EXPECT_EQ(lastText(), "操作失败：first refused");

  ASSERT_TRUE(run(ev("500", "admin"), "一键解禁", "x"));
  EXPECT_EQ(lastText(), "格式：一键解禁");
  // Still two: the stray argument was refused before any further mute call.
  EXPECT_EQ(mutedTargets().size(), 2u);
}

TEST_F(GroupAdminTest, NoticeAndSummons) {
  // A deputy may notify the owner: no rank check.
  ASSERT_TRUE(run(ev("500", "admin"), "通知", "400#开会"));
  auto msgs = sent();
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_EQ(msgs[0].size(), 2u);
  EXPECT_EQ(msgs[0][0]["type"], "at");
  EXPECT_NE(msgs[0][0]["data"].dump().find("400"), std::string::npos);
  // The blank in front comes from the handler, not from the command's text.
  EXPECT_EQ(msgs[0][1]["data"]["text"], " 开会");
  ASSERT_TRUE(run(ev("500", "admin"), "通知", "400"));
  EXPECT_EQ(lastText(), "格式：通知 QQ#内容");

  ASSERT_TRUE(run(ev("500", "admin"), "召唤全体", "  集合 "));
  msgs = sent();
  EXPECT_EQ(msgs.back()[0]["type"], "at");
  EXPECT_NE(msgs.back()[0]["data"].dump().find("all"), std::string::npos);
  // The blanks around the argument are trimmed and a single one is added after the mention.
  EXPECT_EQ(msgs.back()[1]["data"]["text"], " 集合");

  // Owner and admins in list order, the bot included, then the text.
  ASSERT_TRUE(run(ev("500", "admin"), "召唤管理", "开会"));
  msgs = sent();
  std::vector<std::string> ats;
  for (const auto& seg : msgs.back()) {
    if (seg["type"] == "at") ats.push_back(seg["data"].dump());
  }
  // The three managers are the bot, the owner and the acting admin himself; neither the bot nor
  // the actor is left out.
  ASSERT_EQ(ats.size(), 3u);
  EXPECT_NE(ats[0].find("10001"), std::string::npos);
  EXPECT_NE(ats[1].find("400"), std::string::npos);
  EXPECT_NE(ats[2].find("500"), std::string::npos);
  EXPECT_EQ(msgs.back().back()["data"]["text"], "开会");

  for (const char* c : {"召唤全体", "召唤管理"}) {
    // An argument of blanks counts as no text once trimmed.
    ASSERT_TRUE(run(ev("500", "admin"), c, " "));
    EXPECT_EQ(lastText(), "请填写召唤内容");
  }
  fw_->Refuse("get_group_member_list", "busy");
  ASSERT_TRUE(run(ev("500", "admin"), "召唤管理", "开会"));
  // Finding the prefix at position 0 means the reply starts with it; the error text after it is
  // left open.
  EXPECT_EQ(lastText().rfind("读取群管理失败：", 0), 0u);

  sdk::Event dm = ev("500", "admin");
  dm.GroupID.clear();
  // Without a group the handler declines the command instead of answering.
  EXPECT_FALSE(run(dm, "召唤全体", "x"));
}

}  // namespace
}  // namespace plugin::services
