#include "plugin/moderation/member_poll.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "plugin/dispatch/testing_manager.h"
#include "plugin/joins/testing_joins.h"
#include "plugin/moderation/join_memory.h"
#include "plugin/services/member_names.h"
#include "sdk/event.h"
#include "sdk/lists.h"
#include "suite/group_defaults.h"

namespace plugin::moderation {
namespace {

std::vector<sdk::Member> list(int from, int to, const char* role = "member") {
  std::vector<sdk::Member> out;
  for (int i = from; i < to; ++i) {
    sdk::Member m;
    m.UIN = std::to_string(30000 + i);
    m.Role = role;
    out.push_back(m);
  }
  return out;
}

class MemberPollTest : public plugin::testing::CommandFixture {
 protected:
  size_t replays() { return linesWith("成员列表检测到新增成员，补偿执行入群逻辑").size(); }
  const std::string key = joinPollKey("10001", "20002");
};

TEST_F(MemberPollTest, BaselineTenAndEleven) {
  detectJoinedMembers(*m_, "10001", "20002", key, list(0, 5));
  EXPECT_EQ(replays(), 0u);  // the first list is the baseline
  detectJoinedMembers(*m_, "10001", "20002", key, list(0, 15));
  EXPECT_EQ(replays(), 10u);
  detectJoinedMembers(*m_, "10001", "20002", key, list(0, 26));
  EXPECT_EQ(replays(), 10u);  // 11 new: only the baseline moves
  EXPECT_EQ(linesWith("入群补偿检测发现成员列表大幅变化，仅刷新基线").size(), 1u);
  EXPECT_NE(linesWith("new_members=11").size(), 0u);
  detectJoinedMembers(*m_, "10001", "20002", key, list(0, 27));
  EXPECT_EQ(replays(), 11u);
  detectJoinedMembers(*m_, "10001", "20002", key, {});  // an empty list changes nothing
  detectJoinedMembers(*m_, "10001", "20002", key, list(0, 27));
  EXPECT_EQ(replays(), 11u);

  // A join the framework reported is not replayed.
  sdk::Event notice;
  notice.SelfID = "10001";
  notice.GroupID = "20002";
  notice.UserID = "30027";
  EXPECT_TRUE(rememberFrameworkJoin(*m_, notice));
  detectJoinedMembers(*m_, "10001", "20002", key, list(0, 29));
  EXPECT_EQ(replays(), 12u);  // 30028 only
  detectJoinedMembers(*m_, "10001", "20002", key, list(0, 29));
  EXPECT_EQ(replays(), 12u);
}

TEST(MemberSnapshotTest, SetOfQQNumbers) {
  MemberSnapshot s({"30002", "30000", "30002", "abc", "030001", "18446744073709551615"});
  EXPECT_EQ(s.size(), 5u);
  for (const char* qq : {"30000", "30002", "abc", "030001", "18446744073709551615"}) EXPECT_EQ(s.count(qq), 1u) << qq;
  for (const char* qq : {"30001", "3000", "", "0", "30001x"}) EXPECT_EQ(s.count(qq), 0u) << qq;
  s.insert("30001");
  s.insert("30001");
  s.erase("030001");
  s.erase("30002");
  s.erase("99999");
  EXPECT_EQ(s.count("30001"), 1u);
  EXPECT_EQ(s.count("030001"), 0u);
  EXPECT_EQ(s.count("30002"), 0u);
  EXPECT_EQ(s.size(), 4u);

  std::vector<std::string> texts;
  std::vector<std::string_view> views;
  for (int i = 0; i < 200; ++i) texts.push_back(std::to_string(1000000000 + i * 7919));
  for (const auto& t : texts) views.push_back(t);
  MemberSnapshot big(views);
  EXPECT_LE(big.bytes(), 200u * 8u);
}

TEST(AdminRoleSnapshotTest, RolesOfQQNumbers) {
  AdminRoleSnapshot s({{"30002", false}, {"30000", true}, {"30002", true}, {"abc", true}, {"030001", false}});
  EXPECT_EQ(s.size(), 4u);
  const std::pair<const char*, std::optional<bool>> want[] = {
      {"30000", true}, {"30002", true},  // a repeated QQ keeps its last role
      {"abc", true},   {"030001", false}, {"30001", std::nullopt}, {"", std::nullopt}};
  for (const auto& [qq, role] : want) EXPECT_EQ(s.role(qq), role) << qq;
  s.set("30000", false);
  s.set("30001", true);
  s.set("xyz", false);
  EXPECT_EQ(s.role("30000"), false);
  EXPECT_EQ(s.role("30001"), true);
  EXPECT_EQ(s.role("xyz"), false);
  EXPECT_EQ(s.size(), 6u);
}

TEST_F(MemberPollTest, DuplicateListEntriesCountOnce) {
  detectJoinedMembers(*m_, "10001", "20002", key, list(0, 5));
  auto twice = list(5, 15);
  auto again = list(5, 15);
  twice.insert(twice.end(), again.begin(), again.end());
  detectJoinedMembers(*m_, "10001", "20002", key, twice);
  EXPECT_EQ(replays(), 10u);
}

TEST_F(MemberPollTest, AdminFlips) {
  auto members = list(0, 3);
  members.push_back(list(3, 4, "owner")[0]);
  detectAdminRoleChanges(*m_, "10001", "20002", key, members);
  members[1].Role = "admin";
  members[3].Role = "member";  // the owner was never tracked
  members.push_back(members[1]);  // named twice: one change
  detectAdminRoleChanges(*m_, "10001", "20002", key, members);
  auto lines = linesWith("成员列表检测到管理员状态变化，补偿执行上下管提示");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("user_id=30001"), std::string::npos);
  EXPECT_NE(lines[0].find("is_admin=true"), std::string::npos);
}

// The poller's requests are spaced 20 ms apart on the manager's clock: at
// most 50 a second, one at a time.
TEST_F(MemberPollTest, RequestsAreSpacedOnTheClock) {
  PollPacer pacer;
  auto ctx = base::Background();
  ASSERT_TRUE(pacer.next(*m_, ctx));
  std::atomic<bool> passed{false};
  std::jthread second([&] { passed = pacer.next(*m_, ctx); });
  // The waiter reads the clock before it arms its timer: time moves only once
  // the timer is there (next to the scheduler's tick), or the move is lost.
  EXPECT_TRUE(base::testing::Eventually([&] { return timers_->Pending() >= 2; }));
  EXPECT_EQ(timers_->Pending(), 2u);
  clock_->Advance(std::chrono::milliseconds(19));
  // Advance ran what fell due; the waiter's timer, all that wakes it, is
  // still there.
  EXPECT_EQ(timers_->Pending(), 2u);
  EXPECT_FALSE(passed);
  clock_->Advance(std::chrono::milliseconds(1));
  second.join();
  EXPECT_TRUE(passed);
  // A cancelled wait gives up.
  auto [cctx, cancel] = base::WithCancel(base::Background());
  std::jthread third([&, c = cctx] { passed = pacer.next(*m_, c); });
  cancel();
  third.join();
  EXPECT_FALSE(passed);
}

class MemberPollRoundTest : public plugin::testing::JoinsFixture {
 protected:
  void SetUp() override {
    JoinsFixture::SetUp();
    ASSERT_TRUE(store_->UpdateSettings("join-switches", suite::DefaultJoinSwitchSettings()));
    addRecord();
    sdk::Event seen;  // any event marks its bot online
    seen.PostType = "meta_event";
    seen.SelfID = plugin::testing::kBot;
    m_->HandleEvent(seen);
  }
  // One round; the fake clock is moved on while the poller paces itself.
  void round() {
    std::atomic<bool> finished{false};
    std::jthread r([&] {
      pollJoinedMembers(*m_, m_->runtimeContext(), pacer_);
      finished = true;
    });
    // Bounded by real time, not steps: a slow machine may need many.
    base::testing::Eventually([&] {
      clock_->Advance(std::chrono::milliseconds(5));
      return finished.load();
    });
  }
  void answerCard(const char* card) {
    fw_->Answer("get_group_member_list",
                nlohmann::json::array({{{"user_id", 30000}, {"role", "member"}, {"card", card}},
                                       {{"user_id", 30001}, {"role", "member"}}}));
  }
  std::string name() {
    return services::memberDisplayName(*m_, plugin::testing::kBot, plugin::testing::kGroup, "30000");
  }
  PollPacer pacer_;
};

// The name cache takes a list's names again only when they changed.
TEST_F(MemberPollRoundTest, NamesFollowTheList) {
  answerCard("甲");
  round();
  EXPECT_EQ(name(), "甲");
  answerCard("乙");
  round();
  EXPECT_EQ(name(), "乙");
  // A name learnt from a message since is not put back by the same list.
  services::rememberMemberName(*m_, plugin::testing::kBot, plugin::testing::kGroup, "30000", "丙");
  round();
  EXPECT_EQ(name(), "丙");
  EXPECT_EQ(calls("get_group_member_list").size(), 3u);
}

}  // namespace
}  // namespace plugin::moderation
