/*
 * Runs the inactive-member and level-review code against a scripted framework, a store and a clock
 * that the tests move by hand. The first tests call the selection, parsing and abnormality
 * functions directly with hand-made member lists. The two fixtures below them prepare group 20002
 * for bot 10001 and go through the command handlers, the console action and the join check.
 * Recorded framework calls add up over a test, so counts of kicks are totals since its start.
 */
#include "plugin/monitoring/inactive.h"
#include "plugin/monitoring/level_review.h"

#include <gtest/gtest.h>

#include "plugin/dispatch/testing_manager.h"
#include "sdk/event.h"
#include "sdk/lists.h"
#include "sdk/testing_events.h"

namespace plugin::monitoring {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int64_t kNow = 1'800'000'000;  // the fixture's clock
constexpr int64_t kDay = 86400;

// Takes both times as raw framework numbers, so a row can give seconds, milliseconds or 0 for not
// given.
sdk::Member member(std::string qq, int64_t join, int64_t last, std::string role = "member") {
  sdk::Member m;
  m.UIN = std::move(qq);
  m.Role = std::move(role);
  m.JoinTime = join;
  m.LastSpeakTime = last;
  return m;
}

// Covers how raw times are read, who is selected, in what order, and how the limit and the admin
// exclusion change the result.
TEST(InactiveSelection, OrderCutoffAndExclusions) {
  const auto now = base::FromUnixSeconds(kNow);
  EXPECT_EQ(unixTime(0), base::SystemTime::min());
  // The value is 1,799,999,995,000, above 10^12, and so is read as milliseconds; kNow itself lies
  // below that and is read as seconds.
  EXPECT_EQ(unixTime((kNow - 5) * 1000), base::FromUnixSeconds(kNow - 5));  // milliseconds
  EXPECT_EQ(unixTime(kNow), now);
  std::vector<sdk::Member> list = {
      member("101", kNow - 40 * kDay, (kNow - 35 * kDay) * 1000),
      member("102", kNow - 5 * kDay, 0),   // joined recently, never spoke: active
      member("103", kNow - 40 * kDay, 0),  // joined long ago, never spoke
      member("104", 0, 0),                 // nothing known
      member("105", kNow - 90 * kDay, kNow - 60 * kDay),
      member("106", kNow - 90 * kDay, kNow - 60 * kDay, "Admin"),
      member("10001", 0, 0),  // the bot
      member("mention:104", 0, 0),  // no number: nobody to name
      member("", 0, 0),
      member("107", kNow - 90 * kDay, kNow - 1 * kDay),
  };
  auto picked = inactiveMembers(list, "10001", now, 30, 50, true);
  std::vector<std::string> qqs;
  for (const auto& im : picked) qqs.push_back(im.member.UIN);
  // Never-spoken members come first in list order (103, 104), then the longest silent: 105 with 60
  // days before 101 with 35. Member 106 is left out although the role is written "Admin", so case
  // doesn't matter.
  EXPECT_EQ(qqs, (std::vector<std::string>{"103", "104", "105", "101"}));
  EXPECT_EQ(picked[0].last, base::SystemTime::min());  // the join time only served as reference
  EXPECT_EQ(inactiveMembers(list, "10001", now, 30, 2, true).size(), 2u);
  // Without the admin exclusion 106 joins the four others.
  EXPECT_EQ(inactiveMembers(list, "10001", now, 30, 50, false).size(), 5u);
  // A cutoff before the clock's range is the earliest time: only members
  // with no time at all stay inactive.
  auto all = inactiveMembers(list, "10001", now, int64_t{1} << 60, 50, true);
  // 2^60 days are about 10^23 seconds, more than int64_t holds, so the cutoff can't be had by
  // plain multiplication.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].member.UIN, "104");
}

// The query takes days and then a count, while the notify command takes a count alone and keeps
// the default of 30 days.
TEST(InactiveArguments, Forms) {
  struct Case {
    const char* canonical;
    const char* text;
    int64_t days, count;
    const char* err;
  } cases[] = {
      {"查未发言", "", 30, 10, ""},
      {"查未发言", "7 20", 7, 20, ""},
      {"查未发言", "+7+20", 7, 20, ""},
      {"查未发言", "0", 0, 0, "天数和人数必须是正整数"},
      {"查未发言", "1 2 3", 0, 0, "格式：查未发言+天数 人数"},
      {"查未发言", "4000", 0, 0, "最多查询 3650 天、50 人"},
      {"查未发言", "99999999999999999999", 0, 0, "天数和人数必须是正整数"},
      {"通知未发言", "5", 30, 5, ""},
      {"通知未发言", "5 6", 0, 0, "格式：通知未发言+人数"},
      {"通知未发言", "x", 0, 0, "通知人数必须是正整数"},
  };
  for (const auto& c : cases) {
    auto a = parseInactiveArguments(c.canonical, c.text, 30, 10);
    EXPECT_EQ(a.error, c.err) << c.text;
    // Days and count are compared only for accepted input; the zeros in the failing rows are never
    // checked.
    if (a.error.empty()) {
      EXPECT_EQ(a.days, c.days) << c.text;
      EXPECT_EQ(a.count, c.count) << c.text;
    }
  }
  // The limit of 50 people also applies to the configured default, not just to what the sender
  // typed.
  EXPECT_EQ(parseInactiveArguments("查未发言", "", 30, 60).error, "最多查询 3650 天、50 人");
}

// A repeat is reported on the second entry only, so the first 200 yields no line. 202 joins 60
// seconds in the future and is tolerated, while 201 at two hours ahead is reported for both times.
TEST(AbnormalMembers, ReasonsAndCap) {
  const auto now = base::FromUnixSeconds(kNow);
  std::vector<sdk::Member> list = {member("200", 0, 0), member("200", 0, 0, "成员"), member("abc", 0, 0),
                                   member("201", kNow + 7200, kNow + 7200), member("202", kNow + 60, 0)};
  auto lines = abnormalMemberLines(list, now);
  EXPECT_EQ(lines, (std::vector<std::string>{"200：QQ号重复、角色字段异常", "abc：QQ号无效",
                                             "201：入群时间在未来、最后发言时间在未来"}));
  std::vector<sdk::Member> many;
  // The numbers x0 to x39 are all invalid and all different, so 40 candidates meet the cap of 30.
  for (int i = 0; i < 40; ++i) many.push_back(member("x" + std::to_string(i), 0, 0));
  EXPECT_EQ(abnormalMembers(many, now).size(), 30u);
}

// Repeats and lines go by the number as the framework listed it: two forms
// of one number are two entries, a text listed twice is a repeat.
TEST(AbnormalMembers, NumbersAsListed) {
  const auto now = base::FromUnixSeconds(kNow);
  const auto list = sdk::ParseMembers(json::parse(R"([
      {"user_id": "abc", "role": "member"}, {"user_id": "abc", "role": "member"},
      {"user_id": "020035", "role": "member"}, {"user_id": 20035, "role": "member"},
      {"user_id": 20078.0, "role": "member"}, {"user_id": " 20079 ", "role": "member"},
      {"user_id": 20079, "role": "member"}])"));
  // 020035 and 20035 differ as texts and give no line. " 20079 " loses its blanks, so the plain
  // 20079 after it is a repeat, and 20078.0 keeps its fraction and is invalid.
  EXPECT_EQ(abnormalMemberLines(list, now), (std::vector<std::string>{"abc：QQ号无效", "abc：QQ号无效、QQ号重复",
                                                                      "20078.0：QQ号无效", "20079：QQ号重复"}));
}

// With the default 30 days two ordinary members are due: 601, who joined 90 days ago and never
// spoke, and 602, silent for 60 days. 603 spoke yesterday, and 400 and 500 stay out through their
// roles.
class CleanupTest : public plugin::testing::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    fw_->Answer("get_group_member_list", membersJSON());
    addRow("group-authorizations", {{"group_id", "20002"},
                                    {"initialized", true},
                                    {"account_group_settings", {{"10001", {{"enabled", true}}}}}});
  }
  // The parameter moves only the last message of 602, which lets a test have that member speak
  // between request and confirmation.
  json membersJSON(int64_t speaker_last = kNow - 60 * kDay) {
    return json::array({{{"user_id", "400"}, {"role", "owner"}},
                        {{"user_id", "500"}, {"role", "admin"}},
                        {{"user_id", "601"}, {"role", "member"}, {"join_time", kNow - 90 * kDay}},
                        {{"user_id", "602"}, {"role", "member"}, {"last_speak_time", speaker_last}},
                        {{"user_id", "603"}, {"role", "member"}, {"last_speak_time", kNow - kDay}}});
  }
  sdk::Event ev(std::string sender, std::string role) {
    return sdk::testing::GroupMessage("10001", "20002").from(std::move(sender), std::move(role));
  }
  // Offers the command to the cleanup handler first and to the member handler only if that
  // declines. Returns the text of the last message recorded in the test, so a command that sends
  // nothing would show the reply of an earlier one.
  std::string run(const sdk::Event& e, std::string canonical, std::string args = "") {
    ConfiguredCommand c{canonical, canonical, std::move(args), "", true};
    bool taken = handleInactiveCleanupCommand(*m_, nullptr, e, c) || handleInactiveMemberCommand(*m_, nullptr, e, c);
    EXPECT_TRUE(taken) << canonical;
    std::string text;
    for (const auto& call : fw_->Calls()) {
      if (call.action != "send_group_msg" && call.action != "send_friend_msg") continue;
      // Starting afresh at each message leaves just the last one, with its text segments joined.
      text.clear();
      for (const auto& seg : call.params["message"])
        if (seg.value("type", "") == "text") text += seg["data"].value("text", "");
    }
    return text;
  }
  // Gives the whole parameters as text, so a test looks for the member's number inside them.
  std::vector<std::string> kicked() {
    std::vector<std::string> out;
    for (const auto& c : fw_->Calls())
      if (c.action == "kick_group_member") out.push_back(c.params.dump());
    return out;
  }
};

// Follows one pending request through replacement, renewal and confirmation. The group holds a
// single request, which is tied to its sender.
TEST_F(CleanupTest, ConfirmedWithinSixtySecondsBySameSender) {
  std::string ask = run(ev("400", "owner"), "清理未发言");
  EXPECT_EQ(ask, "将清理连续 30 天未发言的 2 名普通成员：\n601、602\n请在 60 秒内再次发送“清理未发言+10”确认");
  // Another admin's request replaces the pending one.
  run(ev("500", "admin"), "清理未发言", "1");
  // Only 30 seconds have passed, so what keeps 400 from confirming here is the request of 500, not
  // expiry.
  clock_->Advance(30s);
  EXPECT_TRUE(run(ev("400", "owner"), "清理未发言").starts_with("将清理"));  // a new selection
  EXPECT_TRUE(kicked().empty());
  // 602 spoke meanwhile: only 601 goes.
  fw_->Answer("get_group_member_list", membersJSON(kNow));
  // 59 seconds after the renewed request is still in time although 89 have passed since the first,
  // so the window runs from the latest request.
  clock_->Advance(59s);
  // Members are checked again on confirmation. 602 drops out without being counted as a failure.
  EXPECT_EQ(run(ev("400", "owner"), "清理未发言"), "未发言成员清理完成：成功 1 人，失败 0 人");
  ASSERT_EQ(kicked().size(), 1u);
  EXPECT_NE(kicked()[0].find("601"), std::string::npos);
  // The used request is gone, so sending the command once more can't confirm it a second time.
  EXPECT_TRUE(store_->Settings("inactive-cleanup/10001/20002").empty());
}

TEST_F(CleanupTest, ExpiryArgumentsAndNoConfirmation) {
  run(ev("400", "owner"), "清理未发言");
  // One second past the window, the same sender gets a new selection instead of a cleanup.
  clock_->Advance(61s);
  EXPECT_TRUE(run(ev("400", "owner"), "清理未发言").starts_with("将清理"));
  EXPECT_TRUE(kicked().empty());
  // 0 and 51 lie just outside the accepted range of 1 to 50.
  for (const char* bad : {"0", "51", "x"})
    EXPECT_EQ(run(ev("400", "owner"), "清理未发言", bad), "格式：清理未发言+人数，人数范围 1 到 50") << bad;
  // With the second confirmation off, the next cleanup command removes members at once.
  ASSERT_TRUE(store_->UpdateSettings("inactive-members", {{"inactive_days", 30},
                                                          {"exclude_admins", true},
                                                          {"require_second_confirmation", false}}));
  // A deputy cannot remove what ranks with him; members below go at once.
  EXPECT_EQ(run(ev("500", "admin"), "清理未发言", "＋5"), "未发言成员清理完成：成功 2 人，失败 0 人");
  EXPECT_EQ(kicked().size(), 2u);

  // The scripted list doesn't shrink after a kick, so 601 is still found, and first, having never
  // spoken. The list gives no name, hence the blank before the bracket.
  EXPECT_EQ(run(ev("400", "owner"), "查未发言", "7 1"),
            "连续 7 天未发言成员：\n1. （601） 最后发言：从未发言");
  EXPECT_EQ(run(ev("400", "owner"), "查异常群成员"), "异常群成员：暂无数据");
  sdk::Event dm = ev("400", "owner");
  // Without a group number the command is still taken, but answered with a refusal.
  dm.GroupID.clear();
  EXPECT_EQ(run(dm, "清理未发言"), "潜水管理指令只能在群聊中使用");
}

TEST_F(CleanupTest, ConsoleAction) {
  // Zero for days and limit falls back to the configured values, which is why the result reports
  // 30 days.
  auto q = ExecuteInactiveMemberAction(*m_, nullptr, "10001", "20002", "query", 0, 0, false);
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ((*q)["count"], 2);
  EXPECT_EQ((*q)["days"], 30);
  EXPECT_EQ((*q)["items"][0]["qq"], "601");
  EXPECT_EQ((*q)["items"][0]["last_speak_at"], "");
  // The join time stands in for the missing last message when the days are counted, but
  // last_speak_at stays empty.
  EXPECT_EQ((*q)["items"][0]["inactive_days"], 90);
  EXPECT_EQ((*q)["message"], "共找到 2 名连续 30 天未发言的普通成员");
  // Unconfirmed, the cleanup only reports that it needs confirmation.
  auto c = ExecuteInactiveMemberAction(*m_, nullptr, "10001", "20002", "cleanup", 0, 0, false);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)["requires_confirmation"], true);
  EXPECT_TRUE(kicked().empty());
  // The limit of 1 holds for a confirmed cleanup too: two members are due and one is removed.
  c = ExecuteInactiveMemberAction(*m_, nullptr, "10001", "20002", "cleanup", 0, 1, true);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)["success"], 1);
  EXPECT_EQ(kicked().size(), 1u);
  EXPECT_EQ(ExecuteInactiveMemberAction(*m_, nullptr, "10001", "20002", "query", 4000, 0, false).error().message(),
            "未发言天数范围为 1 到 3650");
  EXPECT_EQ(ExecuteInactiveMemberAction(*m_, nullptr, "10001", "20002", "purge", 0, 0, false).error().message(),
            "不支持的潜水管理操作");
  EXPECT_EQ(ExecuteInactiveMemberAction(*m_, nullptr, " ", "20002", "query", 0, 0, false).error().message(),
            "请先选择当前 QQ 和当前群号");
  // The refused calls above leave the cleanup entry in front of the log.
  EXPECT_EQ(store_->Logs(10).front().action, "cleanup");
}

// The owner 400, the deputy 500 and the super admin 900 all have level 1, so nothing but their
// exemption can keep them in the group.
class LevelReviewTest : public plugin::testing::CommandFixture {
 protected:
  void SetUp() override {
    config::Config cfg;
    cfg.SuperAdmins = {"900"};
    // Starts with its own configuration because the super admin has to be in it.
    start(cfg);
    addRow("group-authorizations", {{"group_id", "20002"},
                                    {"initialized", true},
                                    {"owner_qq", "400"},
                                    {"deputy_owner_qq", {"500"}},
                                    {"account_group_settings", {{"10001", {{"enabled", true}}}}}});
    fw_->Answer("get_group_member_list", json::array({{{"user_id", "601"}, {"level", "5"}},
                                                      {{"user_id", "602"}, {"level", "10"}},
                                                      {{"user_id", "603"}, {"level", ""}},
                                                      {{"user_id", "400"}, {"level", "1"}},
                                                      {{"user_id", "500"}, {"level", "1"}},
                                                      {{"user_id", "900"}, {"level", "1"}}}));
  }
  // Fills in what the review reads (bot, group and newcomer) and leaves the sender empty.
  sdk::Event join(std::string qq) {
    sdk::Event e;
    e.PostType = "group_notice";
    e.NoticeType = "group_increase";
    e.SelfID = "10001";
    e.GroupID = "20002";
    e.UserID = std::move(qq);
    return e;
  }
  // Turns a join event of the owner into a group message and returns whether the handler took the
  // command, not whether it succeeded.
  bool command(std::string canonical, std::string args = "") {
    sdk::Event e = join("400");
    e.PostType = "group_message";
    e.Sender.UserID = "400";
    ConfiguredCommand c{canonical, canonical, std::move(args), "", true};
    return handleBatch6ReviewStatusCommand(*m_, nullptr, e, c);
  }
  size_t kicks() { return fw_->CallCount("kick_group_member"); }
};

// Goes from switched off to a removal, then through those who stay, and ends with a refused kick
// and a refused member list.
TEST_F(LevelReviewTest, BelowTheMinimumIsToldAndRemoved) {
  EXPECT_FALSE(enforceJoinLevelReview(*m_, nullptr, join("601")));  // off
  ASSERT_TRUE(command("设置入群等级", " 10 "));
  EXPECT_FALSE(enforceJoinLevelReview(*m_, nullptr, join("601")));  // a minimum alone does not switch it on
  ASSERT_TRUE(command("开启等级审核"));
  EXPECT_TRUE(enforceJoinLevelReview(*m_, nullptr, join("601")));
  EXPECT_EQ(kicks(), 1u);
  bool told = false;
  for (const auto& c : fw_->Calls())
    if (c.action == "send_group_msg" && c.params.dump().find("成员 601 的 QQ 等级为 5，低于本群最低入群等级 10") != std::string::npos)
      told = true;
  EXPECT_TRUE(told);
  EXPECT_EQ(store_->Logs(5).front().action, "等级审核移出");
  // At the minimum, unreadable, exempt: they stay.
  for (const char* qq : {"602", "603", "400", "500", "900", "10001", "777"})
    EXPECT_FALSE(enforceJoinLevelReview(*m_, nullptr, join(qq))) << qq;
  // Still the one kick of 601 from above.
  EXPECT_EQ(kicks(), 1u);
  // Exempt members and the bot itself are let through before the list is read, so they add no
  // warning.
  EXPECT_EQ(linesWith("框架未返回有效的新成员等级，已安全放行").size(), 2u);  // 603 and the unlisted 777
  // A failed kick still ends the pipeline; a failed list lets the member in.
  fw_->Refuse("kick_group_member", "denied");
  EXPECT_TRUE(enforceJoinLevelReview(*m_, nullptr, join("601")));
  EXPECT_EQ(linesWith("等级审核移出成员失败").size(), 1u);
  // Both calls are refused now, but the list is read first, so no further kick is tried.
  fw_->Refuse("get_group_member_list", "busy");
  EXPECT_FALSE(enforceJoinLevelReview(*m_, nullptr, join("601")));
  EXPECT_EQ(linesWith("读取新成员等级失败，已安全放行").size(), 1u);
}

TEST_F(LevelReviewTest, CommandsAndFractions) {
  for (const char* bad : {"0", "256", "高"}) {
    // A rejected value still counts as taken, since the sender gets the expected format as reply.
    ASSERT_TRUE(command("设置入群等级", bad));
  }
  // A rejected value must not reach the group's record, where an accepted one would be stored.
  EXPECT_FALSE(store_->Items("group-authorizations").front().Values().dump().find("min_level") != std::string::npos);
  // The group has no review settings of its own, so these module-wide ones apply to it.
  ASSERT_TRUE(store_->UpdateSettings("review", {{"level_check_enabled", "开启"}, {"min_level", 5.9}}));
  EXPECT_TRUE(enforceJoinLevelReview(*m_, nullptr, join("601")) == false);  // 5 is not below 5
  ASSERT_TRUE(store_->UpdateSettings("review", {{"level_check_enabled", true}, {"min_level", 0.5}}));
  EXPECT_FALSE(enforceJoinLevelReview(*m_, nullptr, join("601")));  // below 1: off
  EXPECT_FALSE(command("我的状态"));
}

}  // namespace
}  // namespace plugin::monitoring
