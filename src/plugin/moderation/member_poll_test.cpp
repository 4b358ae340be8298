#include "plugin/moderation/member_poll.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "plugin/dispatch/testing_manager.h"
#include "plugin/moderation/join_memory.h"
#include "sdk/event.h"
#include "sdk/lists.h"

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

TEST_F(MemberPollTest, AdminFlips) {
  auto members = list(0, 3);
  members.push_back(list(3, 4, "owner")[0]);
  detectAdminRoleChanges(*m_, "10001", "20002", key, members);
  members[1].Role = "admin";
  members[3].Role = "member";  // the owner was never tracked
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
  clock_->Advance(std::chrono::milliseconds(19));
  for (int i = 0; i < 20 && !passed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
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

}  // namespace
}  // namespace plugin::moderation
