#include "plugin/moderation/blacklist_poll.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "plugin/joins/admission.h"
#include "plugin/joins/testing_joins.h"
#include "plugin/moderation/member_poll.h"
#include "plugin/moderation/state.h"
#include "sdk/lists.h"
#include "suite/group_defaults.h"

namespace plugin::moderation {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using plugin::testing::kBot;
using plugin::testing::kGroup;

sdk::Member member(std::string qq, std::string role = "member") {
  sdk::Member m;
  m.UIN = std::move(qq);
  m.Role = std::move(role);
  return m;
}

class BlacklistPollTest : public plugin::testing::JoinsFixture {
 protected:
  void SetUp() override {
    JoinsFixture::SetUp();
    ASSERT_TRUE(store_->UpdateSettings("join-switches", suite::DefaultJoinSwitchSettings()));
    addRecord();
  }
  void blacklist(std::string qq, std::string collection = "lists", json extra = json::object()) {
    json row = {{"qq", qq}, {"list_type", "black"}, {"self_id", kBot}};
    if (collection == "lists") row["groups"] = json::array({kGroup});
    row.update(extra);
    addRow(collection, row);
  }
  void enforce(const std::vector<sdk::Member>& members) {
    enforceBlacklistedMembers(*m_, m_->runtimeContext(), kBot, kGroup, members);
  }
  size_t kicks() { return calls("kick_group_member").size(); }
};

TEST_F(BlacklistPollTest, ScopeNeedsAnEnabledBlackListOfThisBot) {
  EXPECT_FALSE(blacklistScopeActive(*m_, kBot, kGroup));
  blacklist("30000", "global-lists", {{"self_id", "10009"}});  // another bot's
  blacklist("30001", "lists", {{"groups", {"29999"}}});        // another group's
  blacklist("30002", "lists", {{"list_type", "white"}});
  blacklist("30003", "global-lists", {{"enabled", nullptr}});
  blacklist("30004", "lists", {{"enabled", false}});
  EXPECT_FALSE(blacklistScopeActive(*m_, kBot, kGroup));
  EXPECT_TRUE(blacklistScopeActive(*m_, "10009", kGroup));
  EXPECT_TRUE(blacklistScopeActive(*m_, kBot, "29999"));
  blacklist("30005");
  EXPECT_TRUE(blacklistScopeActive(*m_, kBot, kGroup));
  // Any global entry of the bot reaches every group.
  EXPECT_FALSE(blacklistScopeActive(*m_, kBot, "29998"));
  blacklist("30006", "global-lists");
  EXPECT_TRUE(blacklistScopeActive(*m_, kBot, "29998"));
}

TEST_F(BlacklistPollTest, ListedMembersAreKickedFailuresRetriedAfterTheHold) {
  blacklist("30000");
  blacklist("30001", "global-lists");
  blacklist(kBot, "global-lists");  // the bot itself is never removed
  blacklist("30002");
  addRow("lists", {{"qq", "30002"}, {"list_type", "white"}, {"self_id", kBot}, {"groups", {kGroup}}});
  const std::vector<sdk::Member> members = {member(kBot, "admin"), member("30000"), member("30002"),
                                            member(" 30001 "), member("30003"), member("")};
  enforce(members);
  auto done = calls("kick_group_member");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].params["user_id"], 30000);
  EXPECT_EQ(done[1].params["user_id"], 30001);
  enforce(members);  // held 3 s after a kick
  EXPECT_EQ(kicks(), 2u);
  clock_->Advance(3s);
  enforce(members);
  EXPECT_EQ(kicks(), 4u);

  // A failed kick is tried again after 15 s, audited once per streak.
  fw_->Refuse("kick_group_member", "no permission");
  clock_->Advance(3s);
  const std::vector<sdk::Member> one = {member("30000")};
  enforce(one);
  EXPECT_EQ(kicks(), 5u);
  clock_->Advance(14s);
  enforce(one);
  EXPECT_EQ(kicks(), 5u);
  clock_->Advance(2s);
  enforce(one);
  EXPECT_EQ(kicks(), 6u);
  size_t audited = 0;
  for (const auto& l : store_->Logs(500)) audited += l.action == "黑名单新成员踢出失败" ? 1 : 0;
  EXPECT_EQ(audited, 1u);
}

TEST_F(BlacklistPollTest, PendingApplicationsOfListedApplicantsAreRejected) {
  blacklist("30000");
  blacklist("30001");
  auto note = [](std::string id, std::string group, std::string subject, std::string status, std::string type = "1",
                 json extra = json::object()) {
    json n = {{"request_id", id}, {"group_id", group}, {"type", type}, {"subject_id", subject}, {"status", status}};
    n.update(extra);
    return n;
  };
  fw_->Answer("get_group_system_notifications",
              {{"notifications",
                {note("1", kGroup, "30000", "0", "1", {{"request_extra", ""}}),
                 note("2", kGroup, "30001", "1"),                            // decided already
                 note("3", "29999", "30000", "0"),                           // not a polled group
                 note("4", kGroup, "30005", "0"),                            // not listed
                 note("5", kGroup, "30001", "0", "13"),                      // not an application
                 note("6", kGroup, "", "0")}}});                             // no applicant
  auto poll = [&] {
    PollPacer pacer;  // a fresh one does not wait
    pollBlacklistApplications(*m_, m_->runtimeContext(), pacer, kBot, {kGroup});
  };
  poll();
  auto rejects = calls("reject_group_apply");
  ASSERT_EQ(rejects.size(), 1u);
  EXPECT_EQ(rejects[0].params["reason"], std::string(joins::kBlacklistApplyReason));
  {
    auto& st = m_->moderationState();
    std::lock_guard lk(st.joinPollMu);
    // An empty extra still ends the key with "/".
    EXPECT_TRUE(st.blacklistActionNext.count(std::string("blacklist/apply/") + kBot + "/" + kGroup + "/30000/1/1/"));
  }
  // The refusal holds the key: the next poll leaves the application alone.
  poll();
  EXPECT_EQ(calls("reject_group_apply").size(), 1u);

  fw_->Refuse("get_group_system_notifications", "busy");
  poll();
  EXPECT_EQ(calls("reject_group_apply").size(), 1u);
  EXPECT_EQ(linesWith("黑名单申请补偿检测读取群通知失败").size(), 0u);  // a debug line
}

// One round: a group planned only for its black list is fetched and its
// listed member removed; the notifications are read once for the bot.
TEST_F(BlacklistPollTest, RoundEnforcesBlackListsOfPlannedGroups) {
  setModules({{"join-switches", {{"join_welcome", false}, {"admin_set_tip", false}, {"admin_unset_tip", false}}}});
  blacklist("30000");
  sdk::Event seen;  // any event marks its bot online
  seen.PostType = "meta_event";
  seen.SelfID = kBot;
  m_->HandleEvent(seen);
  ASSERT_TRUE(m_->botOnline(kBot));
  fw_->Answer("get_group_member_list", json::array({{{"user_id", 30000}, {"role", "member"}},
                                                    {{"user_id", 30001}, {"role", "member"}}}));
  fw_->Answer("get_group_system_notifications", {{"notifications", json::array()}});
  // The poller's second request waits 20 ms on the fake clock.
  std::atomic<bool> finished{false};
  std::jthread round([&] {
    PollPacer pacer;
    pollJoinedMembers(*m_, m_->runtimeContext(), pacer);
    finished = true;
  });
  // Bounded by real time, not steps: a slow machine may need many.
  base::testing::Eventually([&] {
    clock_->Advance(5ms);
    return finished.load();
  });
  round.join();
  EXPECT_EQ(calls("get_group_system_notifications").size(), 1u);
  EXPECT_EQ(calls("get_group_member_list").size(), 1u);
  auto done = calls("kick_group_member");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].params["user_id"], 30000);
}

}  // namespace
}  // namespace plugin::moderation
