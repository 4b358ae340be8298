/*
 * Drives the broadcast command against a scripted framework and checks the calls it recorded. The
 * fixture sets up one group list and a set of authorization rows that leave four targets; each
 * test calls the handler or the target lookup and reads the messages sent. Broadcasts run in the
 * background, so a test waits for an expected number of calls before it reads them. Commands are
 * mostly given in private chat, which keeps the answers (friend messages) apart from the
 * announcements (group messages).
 */
#include "plugin/scheduled/broadcasts.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "plugin/dispatch/testing_manager.h"
#include "sdk/event.h"
#include "sdk/testing_events.h"

namespace plugin::scheduled {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kBot = "10001";

// With the default data the targets are 20, 100, 200 and 300, and the expected tallies below all
// rest on those four. Changing a group or record in SetUp changes them.
class BroadcastTest : public plugin::testing::CommandFixture {
 protected:
  // The list is out of numeric order and 200 has an empty name, so sorting and the empty name both
  // show in the results. All groups with a record are enabled in the config; what drops 400 and
  // 500 is the record's switch and the list.
  void SetUp() override {
    config::Config cfg;
    cfg.EnabledGroups = {"100", "200", "300", "400", "500", "20"};
    start(cfg);
    // In the framework list: 20, 100, 200, 300, 400 (not 500).
    fw_->Answer("get_group_list", json::array({{{"group_id", 300}, {"group_name", "三百"}},
                                                {{"group_id", 100}, {"group_name", "一百"}},
                                                {{"group_id", 200}, {"group_name", ""}},
                                                {{"group_id", 400}, {"group_name", "四百"}},
                                                {{"group_id", 20}, {"group_name", "二十"}},
                                                {{"group_id", 700}, {"group_name", "七百"}}}));
    fw_->Answer("send_group_msg", {{"msg_seq", 1}, {"msg_random", 2}});
    record("300", "3", true);
    record("100", "1", true);
    record("100", "9", true);  // a second record of one group: the first row read wins
    record("200", "", true);
    record("400", "4", false);  // switched off
    record("500", "5", true);   // the bot has left
    record("20", "2", true);
    // 700 is in the list but has no record.
  }
  // The rows carry no group name, so names in the results come from the framework list. The
  // setting for this bot is always on, which leaves the row's own flag as the only switch that
  // varies.
  void record(const std::string& group, const std::string& owner, bool enabled) {
    addRow("group-authorizations", {{"group_id", group},
                                    {"owner_qq", owner},
                                    {"enabled", enabled},
                                    {"account_group_settings", {{kBot, {{"enabled", true}}}}}});
  }
  // An empty group makes a private message from user 42, whose answers are then sent as friend
  // messages.
  sdk::Event event(std::string group = "100") {
    const char* type = group.empty() ? "private_message" : "group_message";
    return sdk::testing::GroupMessage(kBot, std::move(group)).postType(type).from("42").user("42");
  }
  // Calls the handler directly, without command lookup. The result says whether the command was
  // taken, not whether it succeeded.
  bool command(const std::string& canonical, const std::string& args, const sdk::Event& ev) {
    return handleBatch12BroadcastCommand(*m_, m_->runtimeContext(), ev, {canonical, canonical, args, "", true});
  }
  // Gives the sends in call order and includes answers given in a group, not just announcements.
  std::vector<std::pair<uint64_t, std::string>> groupSends() {
    std::vector<std::pair<uint64_t, std::string>> out;
    for (const auto& c : fw_->Calls()) {
      if (c.action != "send_group_msg") continue;
      out.emplace_back(c.params["group_id"].get<uint64_t>(), c.params["message"][0]["data"].value("text", ""));
    }
    return out;
  }
  // Later calls overwrite earlier ones, so this is the newest text; it is empty if the action was
  // not called.
  std::string lastText(const std::string& action) {
    std::string out;
    for (const auto& c : fw_->Calls()) {
      if (c.action == action) out = c.params["message"][0]["data"].value("text", "");
    }
    return out;
  }
};

// 400 falls out by its switch, 500 by the list and 700 for want of a record. 200 stays although it
// has neither name nor owner: a missing owner matters only when a notice is sent.
TEST_F(BroadcastTest, TargetsAreManagedListedGroupsInAscendingOrder) {
  auto targets = activeBroadcastTargets(*m_, m_->runtimeContext(), kBot);
  ASSERT_TRUE(targets);
  std::vector<std::string> ids;
  for (const auto& t : *targets) ids.push_back(t.GroupID + "/" + t.GroupName + "/" + t.OwnerQQ);
  // Rows are read newest first, so the later record of 100 ("9") wins.
  EXPECT_EQ(ids, (std::vector<std::string>{"20/二十/2", "100/一百/9", "200//", "300/三百/3"}));
  fw_->Refuse("get_group_list", "offline");
  auto failed = activeBroadcastTargets(*m_, m_->runtimeContext(), kBot);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "读取当前 QQ 群列表: SDK action get_group_list 失败: offline");
}

TEST_F(BroadcastTest, GroupAnnouncementsAnswerAtTheEnd) {
  fw_->Script("send_group_msg", [](const base::ContextPtr&, const json& p) -> base::Result<json> {
    // Only group 200 fails, and 300 comes after it, so the sends below also show that a failure
    // does not end the broadcast.
    if (p["group_id"] == 200u) return base::Fail(sdk::ActionError::Make("send_group_msg", "muted"));
    return json{{"msg_seq", 1}, {"msg_random", 2}};
  });
  ASSERT_TRUE(command("群发公告", "  明天停电【换行】请注意 ", event("")));
  // The tally is the only friend message of this run, so its arrival means all group sends are
  // done.
  ASSERT_TRUE(fw_->WaitCalls("send_friend_msg", 1));
  auto sends = groupSends();
  ASSERT_EQ(sends.size(), 4u);
  EXPECT_EQ(sends[0], std::make_pair(uint64_t{20}, std::string("【群公告】\n明天停电\n请注意")));
  EXPECT_EQ(sends[1].first, 100u);
  EXPECT_EQ(sends[2].first, 200u);
  EXPECT_EQ(sends[3].first, 300u);
  EXPECT_EQ(lastText("send_friend_msg"), "群公告群发完成：成功 3，失败 1");
  EXPECT_EQ(linesWith("群公告消息发送失败").size(), 1u);
}

TEST_F(BroadcastTest, OwnerNoticesCountAMissingOwnerAsFailed) {
  ASSERT_TRUE(command("群发群主", "开会", event("")));
  // Four friend messages: notices to owners 2, 9 and 3 of groups 20, 100 and 300, then the tally.
  // Group 200 has no owner and sends nothing, yet counts as the one failure.
  ASSERT_TRUE(fw_->WaitCalls("send_friend_msg", 4));
  std::vector<std::pair<uint64_t, std::string>> notices;
  for (const auto& c : fw_->Calls()) {
    if (c.action == "send_friend_msg") {
      notices.emplace_back(c.params["user_id"].get<uint64_t>(), c.params["message"][0]["data"].value("text", ""));
    }
  }
  ASSERT_EQ(notices.size(), 4u);
  EXPECT_EQ(notices[0], std::make_pair(uint64_t{2}, std::string("【群管通知】\n群：二十（20）\n开会")));
  EXPECT_EQ(notices[1].first, 9u);
  EXPECT_EQ(notices[2].first, 3u);
  EXPECT_EQ(notices[3].second, "群主通知群发完成：成功 3，失败 1");
  EXPECT_EQ(linesWith("跳过未记录群主的群主通知").size(), 1u);
  EXPECT_EQ(fw_->CallCount("send_group_msg"), 0u);
}

TEST_F(BroadcastTest, LengthLimitUsageAndPublish) {
  const std::string two_thousand(2000, 'a');
  // 2001 characters, one over the limit.
  ASSERT_TRUE(command("发布公告", two_thousand + "b", event("100")));
  EXPECT_EQ(lastText("send_group_msg"), "内容过长，最多 2000 个字符");
  ASSERT_TRUE(command("发布公告", "  ", event("100")));
  EXPECT_EQ(lastText("send_group_msg"), "格式：发布公告+内容");
  // 【换行】 counts as one character.
  std::string with_breaks;
  for (int i = 0; i < 1000; ++i) with_breaks += "字【换行】";
  // 1000 pairs of a character and a marker, with the last marker swapped for one character, come
  // to exactly 2000 characters once markers are line breaks. Were a marker counted as four, this
  // would be refused.
  ASSERT_TRUE(command("发布公告", with_breaks.substr(0, with_breaks.size() - std::string("【换行】").size()) + "尾",
                      event("100")));
  auto sends = groupSends();
  ASSERT_GE(sends.size(), 2u);
  // The announcement is the second to last group message, because the confirmation goes to the
  // same group after it.
  EXPECT_TRUE(sends[sends.size() - 2].second.starts_with("【群公告】\n字\n字\n"));
  EXPECT_EQ(sends.back().second, "群公告消息发布完成");
  ASSERT_TRUE(command("发布公告", "x", event("")));
  EXPECT_EQ(lastText("send_friend_msg"), "发布公告只能在目标群聊中使用");
  EXPECT_FALSE(command("群发馒头", "x", event("")));
}

// The scripted send blocks until release, so the first broadcast still holds its key when the
// second command arrives. Two friend messages follow: the busy answer at once and the first
// broadcast's tally at the end.
TEST_F(BroadcastTest, ASecondBroadcastMeanwhileIsRefused) {
  auto release = std::make_shared<base::Event>();
  fw_->Script("send_group_msg", [release](const base::ContextPtr&, const json&) -> base::Result<json> {
    release->WaitFor(5s);
    return json{{"msg_seq", 1}, {"msg_random", 2}};
  });
  ASSERT_TRUE(command("群发公告", "一", event("")));
  ASSERT_TRUE(fw_->WaitCalls("send_group_msg", 1));
  ASSERT_TRUE(command("群发公告", "二", event("")));
  EXPECT_EQ(lastText("send_friend_msg"), "群发任务正在进行，请稍后再试");
  release->Set();
  ASSERT_TRUE(fw_->WaitCalls("send_friend_msg", 2));
  EXPECT_EQ(lastText("send_friend_msg"), "群公告群发完成：成功 4，失败 0");
}

TEST_F(BroadcastTest, AFullPoolIsNotMistakenForARunningBroadcast) {
  // Hold every worker, then fill every slot of the queue.
  auto release = std::make_shared<base::Event>();
  std::atomic<int> held{0};
  for (int i = 0; i < kRuntimeTaskWorkers; ++i) {
    // Each job needs a key of its own, or it would count as a repeat of a running one and not
    // occupy another worker.
    ASSERT_TRUE(m_->queueRuntimeTask("hold/" + std::to_string(i), "hold", [release, &held] {
      ++held;
      release->WaitFor(60s);
    }));
  }
  // Filling must wait until all workers are held; a free worker would take entries out of the
  // queue and leave room in it. The wait is bounded at 3000 steps of 10 ms, 30 seconds.
  for (int i = 0; held.load() < kRuntimeTaskWorkers && i < 3000; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(held.load(), kRuntimeTaskWorkers);
  for (size_t i = 0; i < kRuntimeTaskQueueSize; ++i) {
    ASSERT_TRUE(m_->queueRuntimeTask("fill/" + std::to_string(i), "fill", [] {})) << i;
  }
  ASSERT_TRUE(command("群发公告", "一", event("")));
  EXPECT_EQ(lastText("send_friend_msg"), "后台任务队列已满，群发未开始，请稍后重新发送命令");
  auto warned = linesWith("后台任务队列已满，群发未开始");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("level=WARN"), std::string::npos);
  EXPECT_NE(warned[0].find("command=群发公告"), std::string::npos);
  // The refused broadcast left no key behind: once the pool drains it runs.
  release->Set();
  // The pool drains at its own pace after the release, so the command is repeated until it is no
  // longer refused as full.
  bool queued = false;
  for (int i = 0; !queued && i < 3000; ++i) {
    const size_t before = fw_->CallCount("send_friend_msg");
    ASSERT_TRUE(command("群发公告", "二", event("")));
    // A queued job answers later; a refused one at once.
    queued = fw_->CallCount("send_friend_msg") == before ||
             lastText("send_friend_msg") != "后台任务队列已满，群发未开始，请稍后重新发送命令";
    if (!queued) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(queued);
  ASSERT_TRUE(fw_->WaitCalls("send_group_msg", 4));
  // Earlier refusals also sent friend messages, so their number cannot tell when the tally has
  // arrived; the text is polled instead.
  for (int i = 0; lastText("send_friend_msg") != "群公告群发完成：成功 4，失败 0" && i < 3000; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(lastText("send_friend_msg"), "群公告群发完成：成功 4，失败 0");
}

TEST_F(BroadcastTest, NoTargetAtAll) {
  // Group 999 is listed but has no record, so the job runs, finds no targets and answers with that
  // instead of a 0 and 0 tally.
  fw_->Answer("get_group_list", json::array({{{"group_id", 999}}}));
  ASSERT_TRUE(command("群发公告", "x", event("")));
  ASSERT_TRUE(fw_->WaitCalls("send_friend_msg", 1));
  EXPECT_EQ(lastText("send_friend_msg"), "当前 QQ 没有可操作的已启用授权群");
}

}  // namespace
}  // namespace plugin::scheduled
