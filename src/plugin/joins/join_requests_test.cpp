/*
 * Plays join requests, invitations and joins through handleNotice against a scripted framework and
 * checks the calls, log lines and audit entries that result. Retries run on background jobs but
 * wait on a clock the tests move by hand. A test therefore first waits for the log line showing
 * that a wait was set, and only then advances the clock. Moving it earlier would leave the new
 * wait counting from the later time.
 */
#include "plugin/joins/join_requests.h"

#include <gtest/gtest.h>

#include "base/testing_support.h"
#include "plugin/event_context.h"
#include "plugin/joins/testing_joins.h"
#include "plugin/manager.h"
#include "plugin/services/dispatch_state.h"

namespace plugin::joins {
namespace {

using nlohmann::json;
using testing::kBot;
using testing::kGroup;
using namespace std::chrono_literals;

constexpr const char* kTemporary = "apply failed: code 120161001";

// Adds request events, scripted refusals and clock steps to the shared joins fixture.
class JoinRequestsTest : public testing::JoinsFixture {
 protected:
  static sdk::Event request(std::string id = "77", std::string comment = "") {
    sdk::Event ev = notice("group_request", "apply", "30000");
    ev.RequestID = std::move(id);
    ev.RequestType = "1";
    ev.Comment = std::move(comment);
    return ev;
  }
  void handle(const sdk::Event& ev) {
    // The event context ends with this call, while retries go on after it.
    EventContext ctx;
    handleNotice(*m_, ctx, ev);
  }
  // The framework refuses the action refusals times with msg, then accepts.
  void refuseThenAccept(const std::string& action, int refusals, std::string msg) {
    // Shared because the scripted handler outlives this function, and atomic because the calls
    // come from the event's thread and from background jobs.
    auto left = std::make_shared<std::atomic<int>>(refusals);
    fw_->Script(action, [left, action, msg](const base::ContextPtr&, const json&) -> base::Result<json> {
      // fetch_sub returns the old value: with 2 refusals the calls see 2, 1 and 0, so the third is
      // accepted, as are later ones at negative counts.
      if (left->fetch_sub(1) > 0) return base::Fail(sdk::ActionError::Make(action, msg));
      return json(nullptr);
    });
  }
  // Moves the clock by d and waits for the n-th line. A retry's timer can fire
  // while the step that armed it is still leaving the pool; the step is then
  // offered again 250 ms later on the same clock, so the clock moves on by that.
  // Each wait is long enough that a slow machine seldom moves it on needlessly.
  bool advanceUntilLines(base::Nanos d, std::string_view needle, size_t n) {
    clock_->Advance(d);
    // Gives up after 40 rounds, which may move the clock by up to 10 s beyond d.
    for (int i = 0; i < 40; ++i) {
      if (base::testing::Eventually([&] { return linesWith(needle).size() >= n; }, 2s)) return true;
      clock_->Advance(250ms);
    }
    return false;
  }
  std::vector<datastore::OperationLog> audits(std::string_view action) {
    std::vector<datastore::OperationLog> out;
    for (auto& l : store_->Logs(500)) {
      if (l.action == action) out.push_back(l);
    }
    return out;
  }
};

TEST_F(JoinRequestsTest, ReviewIgnoreWinsOverConfigApproval) {
  config::Config cfg;
  cfg.AutoApprove.Enabled = true;
  start(cfg);
  addRecord();
  // The record has no review settings of its own, and the request is still left alone although
  // config.json would approve it.
  handle(request());
  EXPECT_TRUE(calls("approve_group_apply").empty());
  EXPECT_TRUE(calls("reject_group_apply").empty());
  // An empty review action leaves the request to config.json.
  setModules({{"review", {{"action", ""}}}});
  handle(request());
  ASSERT_EQ(calls("approve_group_apply").size(), 1u);
  // The event carries the id as text, but the framework receives the number 77.
  EXPECT_EQ(calls("approve_group_apply")[0].params["request_id"], 77);
  EXPECT_EQ(linesWith("已自动同意入群申请").size(), 1u);
}

TEST_F(JoinRequestsTest, ConfigRejectWordsIgnoreLatinCase) {
  config::Config cfg;
  cfg.AutoApprove.Enabled = true;
  cfg.AutoApprove.RejectWords = {"ad", "广告"};
  cfg.AutoApprove.RejectReason = "不收广告";
  start(cfg);
  // "unknown" is no action the review module handles, so config.json's words decide.
  addRecord({{"review", {{"action", "unknown"}}}});
  // The comment is lowercased before the search, so "AD" meets the word "ad"; the third request
  // below matches no word and is approved.
  handle(request("77", "我是AD小号"));
  handle(request("78", "打广告"));
  handle(request("79", "你好"));
  auto rejects = calls("reject_group_apply");
  ASSERT_EQ(rejects.size(), 2u);
  EXPECT_EQ(rejects[0].params["reason"], "不收广告");
  EXPECT_EQ(calls("approve_group_apply").size(), 1u);
}

TEST_F(JoinRequestsTest, ReviewRejectAndAsk) {
  addRecord({{"review", {{"action", "reject"}, {"reject_reason", "满员"}}}});
  handle(request());
  ASSERT_EQ(calls("reject_group_apply").size(), 1u);
  EXPECT_EQ(calls("reject_group_apply")[0].params["reason"], "满员");
  EXPECT_EQ(linesWith("已自动拒绝入群申请").size(), 1u);
  setModules({{"review", {{"action", "ask"}}}});
  // A comment of blanks is trimmed to nothing and shown as the placeholder.
  handle(request("78", "  "));
  EXPECT_EQ(groupTexts().back(), "收到新的入群申请\n申请人：30000\n验证信息：（未填写）\n请群主或管理员前往群通知处理");
}

TEST_F(JoinRequestsTest, TemporaryRefusalsAreRetriedOnTheTimerQueue) {
  addRecord({{"review", {{"action", "approve"}}}});
  // Two refusals use up the 1.5 s and 3 s default delays, and the third call is accepted.
  refuseThenAccept("approve_group_apply", 2, kTemporary);
  handle(request());
  // The first attempt ran on the event's thread; the retries wait for the clock.
  EXPECT_EQ(calls("approve_group_apply").size(), 1u);
  ASSERT_TRUE(waitLines("入群审核被 QQ 暂时拒绝，将延迟重试", 1));
  EXPECT_EQ(calls("approve_group_apply").size(), 1u);
  ASSERT_TRUE(advanceUntilLines(1500ms, "入群审核被 QQ 暂时拒绝，将延迟重试", 2));
  ASSERT_EQ(calls("approve_group_apply").size(), 2u);
  // One millisecond short of the second delay no third call may come; the 1 ms step below
  // completes the 3 s.
  clock_->Advance(2999ms);
  EXPECT_FALSE(fw_->WaitCalls("approve_group_apply", 3, 200ms));
  ASSERT_TRUE(advanceUntilLines(1ms, "已自动同意入群申请", 1));
  EXPECT_EQ(calls("approve_group_apply").size(), 3u);
  auto warnings = linesWith("入群审核被 QQ 暂时拒绝");
  // The number names the coming call, so the first refusal already logs attempt 2.
  EXPECT_NE(warnings[0].find("attempt=2"), std::string::npos);
  EXPECT_NE(warnings[1].find("attempt=3"), std::string::npos);
  EXPECT_TRUE(audits("入群审核自动同意失败").empty());
}

TEST_F(JoinRequestsTest, TheRunLimitCountsOnTheManagersClock) {
  addRecord({{"review", {{"action", "approve"}}}});
  // The first wait ends at 15 s, within the 20 s limit; the second would end at 30 s.
  m_->dispatchState().groupApplyRetryDelays = {15s, 15s};
  refuseThenAccept("approve_group_apply", 5, kTemporary);
  handle(request());
  ASSERT_TRUE(waitLines("入群审核被 QQ 暂时拒绝", 1));
  ASSERT_TRUE(advanceUntilLines(15s, "入群审核被 QQ 暂时拒绝", 2));
  EXPECT_EQ(calls("approve_group_apply").size(), 2u);
  // 30 s on the clock, past the run's 20 s: the run ends without a third call.
  clock_->Advance(15s);
  ASSERT_TRUE(waitLines("自动同意入群申请失败"));
  EXPECT_EQ(calls("approve_group_apply").size(), 2u);
  // Little real time has passed, so this error comes from the deadline on the manager's clock and
  // takes the place of the last refusal.
  EXPECT_NE(linesWith("自动同意入群申请失败")[0].find("context deadline exceeded"), std::string::npos);
}

TEST_F(JoinRequestsTest, ApplicantAlreadyInTheGroupCountsAsApproved) {
  addRecord({{"review", {{"action", "approve"}}}});
  // Four refusals cover the first call and all three default retries, which leads the run to the
  // member check.
  refuseThenAccept("approve_group_apply", 4, kTemporary);
  fw_->Answer("get_group_member_list", json::array({{{"user_id", 30000}, {"role", "member"}}}));
  handle(request());
  ASSERT_TRUE(waitLines("入群审核被 QQ 暂时拒绝", 1));
  // The second and third refusals each log a new delay line. The fourth has no delay left and logs
  // none, so the last step waits for the final line instead.
  for (auto [n, delay] : {std::pair{2, 1500ms}, {3, 3000ms}}) {
    ASSERT_TRUE(advanceUntilLines(delay, "入群审核被 QQ 暂时拒绝", n));
  }
  ASSERT_TRUE(advanceUntilLines(5000ms, "已自动同意入群申请", 1));
  EXPECT_EQ(calls("approve_group_apply").size(), 4u);
  // The first look at the member list finds 30000, so no check delay has to pass.
  EXPECT_EQ(linesWith("入群审核返回暂时拒绝，但申请人已在群内，按已完成处理").size(), 1u);
  EXPECT_TRUE(audits("入群审核自动同意失败").empty());
}

TEST_F(JoinRequestsTest, RejectionAfterFourRefusalsIsAudited) {
  addRecord({{"review", {{"action", "reject"}}}});
  refuseThenAccept("reject_group_apply", 4, "code 120162001");
  handle(request());
  ASSERT_TRUE(waitLines("入群审核被 QQ 暂时拒绝", 1));
  for (auto [n, delay] : {std::pair{2, 1500ms}, {3, 3000ms}}) {
    ASSERT_TRUE(advanceUntilLines(delay, "入群审核被 QQ 暂时拒绝", n));
  }
  ASSERT_TRUE(advanceUntilLines(5000ms, "自动拒绝入群申请失败", 1));
  // The audit entry is written after the log line, so seeing the line does not yet mean that the
  // entry is stored.
  base::testing::Eventually([&] { return !audits("入群审核自动拒绝失败").empty(); });
  auto entries = audits("入群审核自动拒绝失败");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].detail->value("error_code", ""), "120162001");
  EXPECT_EQ(entries[0].detail->value("suggestion", ""), std::string(kGroupApplySuggestion));
  EXPECT_TRUE(calls("get_group_member_list").empty());  // no join check for a rejection
}

TEST_F(JoinRequestsTest, OtherRefusalsAreNotRetried) {
  addRecord({{"review", {{"action", "approve"}}}});
  // The text holds neither retry code, so the run ends on the calling thread and the audit can be
  // read straight after handle.
  fw_->Refuse("approve_group_apply", "no permission");
  handle(request());
  EXPECT_EQ(calls("approve_group_apply").size(), 1u);
  auto entries = audits("入群审核自动同意失败");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_FALSE(entries[0].detail->contains("error_code"));
  EXPECT_FALSE(entries[0].detail->contains("suggestion"));
  EXPECT_EQ(entries[0].detail->value("action", ""), "同意");
}

TEST_F(JoinRequestsTest, RefreshPrefersTheEventsOwnRequestThenTheOthers) {
  addRecord();
  // Builds one listed application by the same applicant. Its extra differs from the event's, which
  // has none, so even the same id gives a new key.
  auto n = [](std::string id, std::string group = kGroup, std::string status = "") {
    return json{{"request_id", id}, {"group_id", group}, {"type", 1}, {"user_id", 30000}, {"status", status},
                {"request_extra", "x" + id}};
  };
  // 91 belongs to another group and 92 is no longer pending, which leaves 90 and 77; 77 must win
  // although it is listed later.
  fw_->Answer("get_group_system_notifications",
              json::array({n("90"), n("91", "29999"), n("77"), n("92", kGroup, "1")}));
  sdk::Event ev = request("77");
  // Starts as a run does, with the event's own parameters counted as tried.
  std::set<std::string> tried = {groupApplyRequestTupleKey(ev)};
  auto first = refreshGroupApplyRequest(*m_, m_->runtimeContext(), tried, ev);
  ASSERT_TRUE(first);  // the event's own id with the listed extra is a new key
  EXPECT_EQ(first->RequestID, "77");
  auto second = refreshGroupApplyRequest(*m_, m_->runtimeContext(), tried, ev);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->RequestID, "90");
  // Both usable records are in tried by now, so a third lookup has nothing to offer.
  EXPECT_FALSE(refreshGroupApplyRequest(*m_, m_->runtimeContext(), tried, ev));
  EXPECT_EQ(linesWith("入群审核当前申请参数已全部尝试").size(), 1u);
}

TEST_F(JoinRequestsTest, InvitationPolicies) {
  config::Config cfg;
  cfg.AutoApprove.ApproveInvite = true;
  start(cfg);
  sdk::Event invite = notice("request", "invite", "40000");
  invite.PostType = "friend_notice";
  invite.GroupID = "29999";
  handle(invite);  // no profile: config.json approves
  EXPECT_EQ(calls("approve_group_invite").size(), 1u);
  // Once a profile exists its policy counts, although config.json still approves invitations.
  ASSERT_TRUE(store_->UpdateSettings("plugin-home", {{"profiles", {{kBot, {{"group_invite_action", "reject"}}}}}}));
  handle(invite);
  EXPECT_EQ(calls("approve_group_invite").size(), 1u);
  ASSERT_TRUE(
      store_->UpdateSettings("plugin-home", {{"profiles", {{kBot, {{"group_invite_action", "authorized_approve"}}}}}}));
  handle(invite);  // no record for 29999
  EXPECT_EQ(calls("approve_group_invite").size(), 1u);
  addRecord();
  // The record added above belongs to this group, so the same policy now approves.
  invite.GroupID = kGroup;
  handle(invite);
  EXPECT_EQ(calls("approve_group_invite").size(), 2u);
}

TEST_F(JoinRequestsTest, WelcomeMentionCarriesUinAndUserID) {
  config::Config cfg;
  cfg.Welcome.Enabled = true;
  cfg.Welcome.Message = "欢迎{at}，你的QQ是{user_id}";
  start(cfg);
  addRecord();
  handle(notice("group_increase", "increase", "123456"));
  auto sends = calls("send_group_msg");
  ASSERT_EQ(sends.size(), 1u);
  const json& msg = sends[0].params["message"];
  // Text, mention and text: the marker splits the message in two, and the number is filled into
  // the second part.
  ASSERT_EQ(msg.size(), 3u) << msg.dump();
  EXPECT_EQ(msg[0]["data"]["text"], "欢迎");
  EXPECT_EQ(msg[1]["type"], "at");
  EXPECT_EQ(msg[1]["data"]["user_id"], "123456");
  EXPECT_EQ(msg[1]["data"]["uin"], "123456");
  EXPECT_EQ(msg[2]["data"]["text"], "，你的QQ是123456");
}

}  // namespace
}  // namespace plugin::joins
