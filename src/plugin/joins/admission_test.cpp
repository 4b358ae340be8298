#include "plugin/joins/admission.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "plugin/dispatch/pipelines.h"
#include "plugin/event_context.h"
#include "plugin/joins/testing_joins.h"
#include "plugin/manager.h"
#include "plugin/services/departures.h"
#include "plugin/services/lists.h"
#include "plugin/services/recall_history.h"
#include "sdk/lists.h"
#include "suite/group_defaults.h"

namespace plugin::joins {
namespace {

using nlohmann::json;
using testing::kBot;
using testing::kGroup;
using namespace std::chrono_literals;

sdk::Bot bot(std::string id) {
  sdk::Bot b;
  b.SelfID = std::move(id);
  return b;
}

class AdmissionTest : public testing::JoinsFixture {
 protected:
  void SetUp() override {
    JoinsFixture::SetUp();
    // What the store's normalisation writes into every data file.
    ASSERT_TRUE(store_->UpdateSettings("join-switches", suite::DefaultJoinSwitchSettings()));
    record_ = addRecord();
  }
  static sdk::Event request(std::string user = "30000") {
    sdk::Event ev = notice("group_request", "apply", std::move(user));
    ev.RequestID = "77";
    ev.RequestType = "1";
    return ev;
  }
  bool admit(const sdk::Event& ev) {
    const std::string kind = base::ToLower(ev.NoticeType + " " + ev.SubType);
    return handleBlacklistAdmission(*m_, m_->runtimeContext(), kind, ev);
  }
  bool pipeline(const sdk::Event& ev) {
    EventContext ctx;
    return dispatch::handleSuiteNotice(*m_, ctx, ev);
  }
  void blacklist(std::string qq, std::string collection = "lists", json extra = json::object()) {
    json row = {{"qq", qq}, {"list_type", "black"}, {"self_id", kBot}};
    if (collection == "lists") row["groups"] = json::array({kGroup});
    row.update(extra);
    addRow(collection, row);
  }
  size_t audits(std::string_view action) {
    size_t n = 0;
    for (const auto& l : store_->Logs(500)) n += l.action == action ? 1 : 0;
    return n;
  }
  std::vector<datastore::Item> rows(std::string_view collection) { return store_->Items(collection); }
  std::string record_;
};

TEST_F(AdmissionTest, MembershipLooksAtTheBotsEnabledBlackEntries) {
  blacklist("30000");
  blacklist("30001", "global-lists");
  blacklist("30002", "lists", {{"groups", {"29999"}}});
  blacklist("30003", "lists", {{"enabled", nullptr}});
  blacklist("30004", "global-lists", {{"self_id", "10009"}});
  blacklist("30005");
  addRow("lists", {{"qq", "30005"}, {"list_type", "white"}, {"groups", {kGroup}}, {"self_id", kBot}});
  struct Case {
    const char* qq;
    bool listed;
    bool global;
  } cases[] = {{"30000", true, false}, {"30001", true, true}, {"30002", false, false},
               {"30003", false, false}, {"30004", false, false}, {"30005", false, false}};
  for (const auto& c : cases) {
    auto hit = services::blacklistMembership(*m_, kBot, kGroup, c.qq);
    EXPECT_EQ(hit.listed, c.listed) << c.qq;
    EXPECT_EQ(hit.global, c.global) << c.qq;
  }
  // Bot 10009's global entry applies wherever that bot acts.
  EXPECT_TRUE(services::blacklistMembership(*m_, "10009", kGroup, "30004").listed);
}

TEST_F(AdmissionTest, ListedApplicantIsRefusedOncePerTenMinutes) {
  blacklist("30000");
  addRow("prompt-customization", {{"command", std::string(kBlacklistPromptKey)}, {"prompt", ""}, {"enabled", true}});
  EXPECT_TRUE(admit(request()));
  auto rejects = calls("reject_group_apply");
  ASSERT_EQ(rejects.size(), 1u);
  EXPECT_EQ(rejects[0].params["reason"], std::string(kBlacklistApplyReason));
  EXPECT_EQ(groupTexts(), std::vector<std::string>{"黑名单成员的入群申请已拒绝：30000"});
  EXPECT_EQ(audits("黑名单入群申请已拒绝"), 1u);
  clock_->Advance(9min);
  EXPECT_TRUE(admit(request()));  // taken, but nothing done
  EXPECT_EQ(calls("reject_group_apply").size(), 1u);
  clock_->Advance(61s);
  EXPECT_TRUE(admit(request()));
  EXPECT_EQ(calls("reject_group_apply").size(), 2u);
  // Not listed: not taken.
  EXPECT_FALSE(admit(request("30009")));
}

TEST_F(AdmissionTest, NoPromptRowNoPrompt) {
  blacklist("30000");
  EXPECT_TRUE(admit(request()));
  EXPECT_EQ(calls("reject_group_apply").size(), 1u);
  EXPECT_TRUE(groupTexts().empty());
}

TEST_F(AdmissionTest, RefusalFailuresAreHeldAndAuditedOncePerStreak) {
  blacklist("30000");
  fw_->Refuse("reject_group_apply", "no permission");
  EXPECT_TRUE(admit(request()));
  clock_->Advance(1h);
  EXPECT_TRUE(admit(request()));  // held 24 h
  EXPECT_EQ(calls("reject_group_apply").size(), 1u);
  clock_->Advance(23h);
  EXPECT_TRUE(admit(request()));
  EXPECT_EQ(calls("reject_group_apply").size(), 2u);
  EXPECT_EQ(linesWith("黑名单入群申请拒绝失败").size(), 2u);
  EXPECT_EQ(audits("黑名单入群申请拒绝失败"), 1u);

  // A transport failure is held only 15 s.
  fw_->Script("reject_group_apply", [](const base::ContextPtr&, const json&) -> base::Result<json> {
    return base::Fail("请求超时", base::ErrorKind::DeadlineExceeded);
  });
  clock_->Advance(24h);
  EXPECT_TRUE(admit(request()));
  clock_->Advance(14s);
  EXPECT_TRUE(admit(request()));
  EXPECT_EQ(calls("reject_group_apply").size(), 3u);
  clock_->Advance(2s);
  EXPECT_TRUE(admit(request()));
  EXPECT_EQ(calls("reject_group_apply").size(), 4u);
  // A success ends the streak: the next failure is audited again.
  fw_->Answer("reject_group_apply", nullptr);
  clock_->Advance(16s);
  EXPECT_TRUE(admit(request()));
  fw_->Refuse("reject_group_apply", "no permission");
  clock_->Advance(11min);
  EXPECT_TRUE(admit(request()));
  EXPECT_EQ(audits("黑名单入群申请拒绝失败"), 2u);
}

TEST_F(AdmissionTest, ListedNewcomerIsKickedProtectedMembersAreNot) {
  blacklist("30000", "global-lists");
  blacklist("32000");
  ASSERT_TRUE(services::updateGroupRecord(*m_, record_, [](json& v) -> base::Result<bool> {
    v["deputy_owner_qq"] = json::array({"32000"});
    return true;
  }));
  EXPECT_TRUE(admit(notice("group_increase", "increase", "30000")));
  auto kicks = calls("kick_group_member");
  ASSERT_EQ(kicks.size(), 1u);
  EXPECT_EQ(kicks[0].params["user_id"], 30000);
  EXPECT_EQ(kicks[0].params["reject_add_request"], false);
  EXPECT_EQ(audits("黑名单新成员已踢出"), 1u);
  EXPECT_TRUE(admit(notice("group_increase", "increase", "30000")));  // within 3 s: silent
  EXPECT_EQ(calls("kick_group_member").size(), 1u);
  clock_->Advance(3s);
  EXPECT_TRUE(admit(notice("group_increase", "increase", "30000")));
  EXPECT_EQ(calls("kick_group_member").size(), 2u);

  EXPECT_FALSE(admit(notice("group_increase", "increase", "32000")));  // a deputy
  EXPECT_EQ(linesWith("黑名单命中受保护成员，已跳过入群处置").size(), 1u);
  EXPECT_FALSE(admit(notice("group_increase", "increase", kBot)));
  EXPECT_EQ(calls("kick_group_member").size(), 2u);
}

TEST_F(AdmissionTest, TipsForJoinLeaveKickAndAdminChanges) {
  auto tips = [&] { return groupTexts(); };
  EXPECT_FALSE(pipeline(notice("group_increase", "increase", "30000")));
  ASSERT_EQ(tips().size(), 1u);
  EXPECT_NE(tips()[0].find("===入群提醒==="), std::string::npos);
  EXPECT_FALSE(pipeline(notice("group_decrease", "leave", "30000", "30000")));
  EXPECT_NE(tips().back().find("===退群提醒==="), std::string::npos);
  EXPECT_FALSE(pipeline(notice("group_decrease", "", "30001", "32000")));
  EXPECT_NE(tips().back().find("===被踢提醒==="), std::string::npos);
  EXPECT_FALSE(pipeline(notice("group_admin", "set", "30002")));
  EXPECT_NE(tips().back().find("===上管提醒==="), std::string::npos);
  // "remove_admin" holds "remove" but is no departure: the admin tip only.
  EXPECT_FALSE(pipeline(notice("group_admin", "remove_admin", "30002")));
  EXPECT_NE(tips().back().find("===下管提醒==="), std::string::npos);
  EXPECT_EQ(tips().size(), 5u);
  EXPECT_EQ(linesWith("离群自动拉黑未启用").size(), 2u);
  // The bot's own join and departure: nothing.
  EXPECT_FALSE(pipeline(notice("group_increase", "increase", kBot)));
  EXPECT_FALSE(pipeline(notice("group_decrease", "kick_me", kBot, "32000")));
  EXPECT_EQ(tips().size(), 5u);
  EXPECT_EQ(linesWith("离群自动拉黑未启用").size(), 2u);
}

TEST_F(AdmissionTest, PrivateGreetingAlsoInSilentGroups) {
  setModules({{"behavior", {{"silent", true}}},
              {"join-switches", {{"join_private", true}, {"private_content", "你好 {user_id}"}}}});
  pipeline(notice("group_increase", "increase", "30000"));
  auto greetings = calls("send_friend_msg");
  ASSERT_EQ(greetings.size(), 1u);
  EXPECT_EQ(greetings[0].params["user_id"], 30000);
  EXPECT_EQ(texts(greetings[0]), "你好 30000");
  EXPECT_TRUE(groupTexts().empty());
}

TEST_F(AdmissionTest, RepeatedJoinRunsTheJoinStepsOnceRejoinCountsAgain) {
  const sdk::Event join = notice("group_increase", "increase", "30000");
  EXPECT_FALSE(pipeline(join));
  clock_->Advance(60s);
  EXPECT_TRUE(pipeline(join));  // the framework's repeat, or member polling
  EXPECT_EQ(groupTexts().size(), 1u);
  EXPECT_EQ(rows("invites").size(), 1u);
  EXPECT_FALSE(pipeline(notice("group_decrease", "leave", "30000")));
  EXPECT_FALSE(pipeline(join));
  EXPECT_EQ(groupTexts().size(), 3u);
  // Recall notices run their steps and go on to the manager's handling.
  sdk::Event recall = notice("group_recall", "", "30000");
  EXPECT_FALSE(pipeline(recall));
}

TEST_F(AdmissionTest, DepartureBlackList) {
  setModules({{"lists", {{"kick_blacklist", true}}}});
  const sdk::Event kicked = notice("group_decrease", "kick", "30000", "32000");
  pipeline(kicked);
  auto lists = rows("lists");
  ASSERT_EQ(lists.size(), 1u);
  const json& v = lists[0].Values();
  EXPECT_EQ(v["qq"], "30000");
  EXPECT_EQ(v["note"], "被踢自动拉黑");
  EXPECT_EQ(v["groups"], json::array({kGroup}));
  EXPECT_EQ(v["self_id"], kBot);
  EXPECT_EQ(v["enabled"], true);
  EXPECT_EQ(audits("离群成员自动加入黑名单"), 1u);
  // Listed already: no second row.
  pipeline(kicked);
  EXPECT_EQ(rows("lists").size(), 1u);
  EXPECT_EQ(audits("离群成员已在黑名单"), 1u);
  // A disabled entry is enabled again with the new note.
  ASSERT_TRUE(store_->UpsertItem("lists", lists[0].id,
                                 json{{"qq", "30000"}, {"list_type", "black"}, {"groups", {kGroup}},
                                      {"self_id", kBot}, {"enabled", nullptr}, {"note", "old"}}));
  setModules({{"lists", {{"leave_blacklist", true}}}});
  pipeline(notice("group_decrease", "leave", "30000"));
  lists = rows("lists");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].Values()["enabled"], true);
  EXPECT_EQ(lists[0].Values()["note"], "退群自动拉黑");
}

TEST_F(AdmissionTest, DepartureClassification) {
  struct Case {
    sdk::Event ev;
    const char* setting;  // "" no departure
  };
  auto withBody = [](json raw) {
    sdk::Event ev = notice("notify", "", "30000");
    ev.Raw = sdk::SharedJson::FromValue(std::move(raw));
    return ev;
  };
  Case cases[] = {
      {notice("group_decrease", "leave", "30000"), "leave_recall"},
      {notice("group_decrease", "leave", "30000", "30000"), "leave_recall"},
      {notice("group_decrease", "kick", "30000"), "kick_recall"},
      {notice("group_decrease", "", "30000", "32000"), "kick_recall"},
      {withBody({{"body", {{"reason", "kicked"}}}}), "kick_recall"},
      {withBody({{"type", "退群"}}), "leave_recall"},
      {withBody({{"body", "kick"}}), ""},
      {notice("group_admin", "admin_remove", "30000"), ""},
      {notice("group_increase", "increase", "30000"), ""},
      {notice("group_decrease", "leave", kBot), ""},
  };
  for (const auto& c : cases) {
    const std::string kind = base::ToLower(c.ev.NoticeType + " " + c.ev.SubType);
    EXPECT_EQ(services::departureRecallSetting(kind, c.ev).value_or(""), c.setting) << kind;
  }
}

TEST_F(AdmissionTest, DepartureRecallTakesTheNewest100) {
  setModules({{"media-policy", {{"kick_recall", true}}}});
  for (uint64_t i = 1; i <= 150; ++i) {
    sdk::Event msg = message("30000", "m" + std::to_string(i));
    msg.MsgSeq = i;
    msg.MsgRandom = 1000 + i;
    services::recordRecallMessage(*m_, msg);
  }
  services::recallDepartedMemberMessages(*m_, "kick_recall", notice("group_decrease", "kick", "30000", "32000"));
  auto recalls = calls("recall_group_msg");
  ASSERT_EQ(recalls.size(), 100u);
  EXPECT_EQ(recalls.front().params["msg_seq"], 150);
  EXPECT_EQ(recalls.back().params["msg_seq"], 51);
  EXPECT_EQ(linesWith("成员离群自动撤回完成").size(), 1u);
  EXPECT_NE(linesWith("成员离群自动撤回完成")[0].find("recalled=100"), std::string::npos);
  // Switched off: nothing.
  setModules({});
  services::recallDepartedMemberMessages(*m_, "kick_recall", notice("group_decrease", "kick", "30000", "32000"));
  EXPECT_EQ(calls("recall_group_msg").size(), 100u);
}

TEST_F(AdmissionTest, SelfDepartureGoesToAnotherManagingBot) {
  ASSERT_TRUE(services::updateGroupRecord(*m_, record_, [](json& v) -> base::Result<bool> {
    v["account_group_settings"]["10002"] = {{"enabled", true}};
    v["account_group_settings"]["10003"] = {{"enabled", true}};
    return true;
  }));
  ASSERT_TRUE(m_->reconcileBots(m_->runtimeContext(), {bot("10001"), bot("10002"),
                                                       bot("10003")}));
  sdk::Event gone = notice("group_decrease", "kick_me", "10002", "10003");
  gone.SelfID = "10002";
  auto routed = services::routeSelfDepartureNotice(*m_, gone);
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->SelfID, "10003");
  gone.OperatorID = "";
  routed = services::routeSelfDepartureNotice(*m_, gone);
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->SelfID, "10001");
  // A member's departure is not rerouted.
  EXPECT_FALSE(services::routeSelfDepartureNotice(*m_, notice("group_decrease", "leave", "30000")));
}

TEST_F(AdmissionTest, SelfDepartureStaysWithoutAnotherManagingBot) {
  ASSERT_TRUE(m_->reconcileBots(m_->runtimeContext(), {bot("10001"), bot("10002")}));
  sdk::Event gone = notice("group_decrease", "leave", "10001");
  EXPECT_FALSE(services::routeSelfDepartureNotice(*m_, gone).has_value());
  EXPECT_EQ(linesWith("被移出机器人事件没有可用的同群管理账号").size(), 1u);
}

TEST_F(AdmissionTest, InvitesMergeWithin120Seconds) {
  sdk::Event a = notice("group_increase", "increase", "30000");
  recordInviteObservation(*m_, a);
  clock_->Advance(30s);
  sdk::Event b = a;
  b.SelfID = "10002";
  b.OperatorID = "35000";
  recordInviteObservation(*m_, b);
  auto invites = rows("invites");
  ASSERT_EQ(invites.size(), 1u);
  EXPECT_EQ(invites[0].Values()["self_ids"], json::array({kBot, "10002"}));
  EXPECT_EQ(invites[0].Values()["inviter"], "35000");
  EXPECT_EQ(invites[0].Values()["status"], "joined");
  clock_->Advance(3min);
  recordInviteObservation(*m_, b);
  EXPECT_EQ(rows("invites").size(), 2u);
}

}  // namespace
}  // namespace plugin::joins
