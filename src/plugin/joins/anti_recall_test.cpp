#include "plugin/joins/anti_recall.h"

#include <gtest/gtest.h>

#include "plugin/joins/links.h"
#include "plugin/joins/testing_joins.h"
#include "plugin/manager.h"
#include "plugin/services/recall_history.h"

namespace plugin::joins {
namespace {

using nlohmann::json;
using testing::kBot;
using testing::kGroup;

class AntiRecallTest : public testing::JoinsFixture {
 protected:
  void SetUp() override {
    JoinsFixture::SetUp();
    addRecord();
  }
  // A member's message the history keeps, with seq and random seq, seq+1000.
  void said(std::string user, uint64_t seq, std::vector<sdk::Segment> segments, std::string role = "member") {
    sdk::Event ev = message(std::move(user), "", std::move(role));
    ev.Message = std::move(segments);
    ev.MsgSeq = seq;
    ev.MsgRandom = seq + 1000;
    services::recordRecallMessage(*m_, ev);
  }
  static std::vector<sdk::Segment> text(std::string t) {
    std::vector<sdk::Segment> out;
    out.emplace_back("text", json{{"text", std::move(t)}});
    return out;
  }
  void recalled(std::string user, uint64_t seq, std::string op = "") {
    sdk::Event ev = notice("group_recall", "", std::move(user), std::move(op));
    ev.MsgSeq = seq;
    ev.MsgRandom = seq + 1000;
    handleRecallNotice(*m_, m_->runtimeContext(), ev);
  }
};

TEST_F(AntiRecallTest, OwnerGetsThePrivateReport) {
  setModules({{"recall-notice", {{"enabled", true}}}});
  said("30000", 1, text("你好"));
  recalled("30000", 1);
  auto reports = calls("send_friend_msg");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].params["user_id"], 31000);
  EXPECT_EQ(texts(reports[0]), "撤回通知\n群：未知群（20002）\n成员：30000\n原消息：你好");
  EXPECT_TRUE(calls("send_group_msg").empty());
  // Reported once: a second notice finds nothing.
  recalled("30000", 1);
  EXPECT_EQ(calls("send_friend_msg").size(), 1u);
}

TEST_F(AntiRecallTest, PicturesFollowTheReport) {
  setModules({{"recall-notice", {{"enabled", true}, {"anti_recall_enabled", true}, {"notify_qqs", "35000"}}}});
  std::vector<sdk::Segment> segs;
  segs.emplace_back("Image", json{{"url", "http://127.0.0.1/a.png"}});
  segs.emplace_back("text", json{{"text", "[图片]"}});
  segs.emplace_back("image", json{{"file_id", "cached"}});
  segs.emplace_back("image", json{{"name", "x"}});
  said("30000", 2, segs);
  fw_->Answer("upload_friend_image", {{"type", "image"}, {"data", {{"file_id", "up-1"}}}});
  recalled("30000", 2);
  auto posts = calls("send_group_msg");
  ASSERT_EQ(posts.size(), 1u);
  const json& msg = posts[0].params["message"];
  ASSERT_EQ(msg.size(), 4u) << msg.dump();
  EXPECT_NE(msg[0]["data"]["text"].get<std::string>().find("原消息：（图片消息，原图见下方）"), std::string::npos);
  EXPECT_EQ(msg[1]["type"], "image");
  EXPECT_EQ(msg[2]["data"]["file_id"], "cached");
  auto privates = calls("send_friend_msg");
  ASSERT_EQ(privates.size(), 3u);  // the report, the uploaded and the cached picture
  EXPECT_EQ(privates[1].params["message"][0]["data"]["file_id"], "up-1");
  EXPECT_EQ(privates[2].params["message"][0]["data"]["file_id"], "cached");
  EXPECT_EQ(linesWith("发送撤回私聊原图失败").size(), 1u);
  EXPECT_NE(linesWith("发送撤回私聊原图失败")[0].find("撤回图片缺少可发送的 file_id 或资源地址"), std::string::npos);
}

TEST_F(AntiRecallTest, NonTextAndNothingToReport) {
  setModules({{"recall-notice", {{"enabled", true}, {"notify_qqs", {"35000"}}}}});
  std::vector<sdk::Segment> sticker;
  sticker.emplace_back("face", json{{"id", 1}});
  said("30000", 3, sticker);
  recalled("30000", 3);
  ASSERT_EQ(calls("send_friend_msg").size(), 1u);
  EXPECT_NE(texts(calls("send_friend_msg")[0]).find("原消息：（非文字消息）"), std::string::npos);

  said("32000", 4, text("管理说的"), "admin");
  recalled("32000", 4);
  said("30001", 5, text("白名单"));
  addRow("lists", {{"qq", "30001"}, {"list_type", "white"}, {"groups", {kGroup}}, {"self_id", kBot}});
  recalled("30001", 5);
  EXPECT_EQ(calls("send_friend_msg").size(), 1u);
  // Switched-off prompt: nothing is sent.
  addRow("prompt-customization", {{"command", "撤回通知"}, {"prompt", ""}, {"enabled", false}});
  said("30003", 7, text("x"));
  recalled("30003", 7);
  EXPECT_EQ(calls("send_friend_msg").size(), 1u);
}

// A message an admin or the bot took down is reported privately, never posted
// in the group again.
TEST_F(AntiRecallTest, WithdrawnByAnotherIsReportedOnlyPrivately) {
  setModules({{"recall-notice", {{"enabled", true}, {"anti_recall_enabled", true}}}});
  said("30002", 6, text("被管理撤回"));
  recalled("30002", 6, "32000");
  said("30003", 9, text("被机器人撤回"));
  recalled("30003", 9, kBot);
  EXPECT_TRUE(calls("send_group_msg").empty());
  auto reports = calls("send_friend_msg");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].params["user_id"], 31000);
  EXPECT_EQ(texts(reports[0]), "撤回通知\n群：未知群（20002）\n成员：30002\n原消息：被管理撤回");
  EXPECT_NE(texts(reports[1]).find("原消息：被机器人撤回"), std::string::npos);
  // Only the group post switched on: nothing at all.
  setModules({{"recall-notice", {{"anti_recall_enabled", true}}}});
  said("30004", 10, text("x"));
  recalled("30004", 10, "32000");
  EXPECT_TRUE(calls("send_group_msg").empty());
  EXPECT_EQ(calls("send_friend_msg").size(), 2u);
  // The author's own withdrawal is still posted.
  said("30004", 11, text("自己撤回"));
  recalled("30004", 11, "30004");
  EXPECT_EQ(calls("send_group_msg").size(), 1u);
}

TEST_F(AntiRecallTest, SilentGroupGetsNoPostButPrivateReports) {
  setModules({{"behavior", {{"silent", true}}},
              {"recall-notice", {{"enabled", true}, {"anti_recall_enabled", true}}}});
  said("30000", 8, text("hi"));
  recalled("30000", 8);
  EXPECT_TRUE(calls("send_group_msg").empty());
  EXPECT_EQ(calls("send_friend_msg").size(), 1u);
}

TEST(RecallPlaceholder, OnlyPicturePlaceholders) {
  for (const char* t : {"[图片]", " 【图片消息】 ", "[ image ]", "图片"}) EXPECT_TRUE(recallContentIsImagePlaceholder(t)) << t;
  for (const char* t : {"[图片]你好", "", "[表情]"}) EXPECT_FALSE(recallContentIsImagePlaceholder(t)) << t;
}

// ---- 调试邀请, 同意, 拒绝, 调试入群 ----

class ReviewCommandTest : public testing::JoinsFixture {
 protected:
  void SetUp() override {
    JoinsFixture::SetUp();
    addRecord({{"review", {{"reject_reason", ""}}}});
    auto n = [](std::string id, std::string group, std::string status, std::string user) {
      return json{{"request_id", id}, {"group_id", group}, {"type", 1},         {"user_id", user},
                  {"status", status}, {"subject_name", "申请人" + id}, {"comment", " "}};
    };
    fw_->Answer(
        "get_group_system_notifications",
        json::array({n("90", "29999", "", "30009"), n("91", kGroup, "2", "30001"), n("92", kGroup, "", "30002")}));
  }
  bool run(std::string canonical, std::string args = "", std::string group = kGroup) {
    sdk::Event ev = message("32000", canonical + args, "admin");
    ev.GroupID = group;
    services::ConfiguredCommand cmd{canonical, canonical, args, "", true};
    return handleReviewRuntimeCommand(*m_, m_->runtimeContext(), ev, cmd);
  }
  std::string lastReply() {
    auto t = groupTexts();
    return t.empty() ? "" : t.back();
  }
};

TEST_F(ReviewCommandTest, ApproveAndRejectThePendingRequest) {
  EXPECT_TRUE(run("同意"));
  auto approvals = calls("approve_group_apply");
  ASSERT_EQ(approvals.size(), 1u);
  EXPECT_EQ(approvals[0].params["request_id"], 92);
  EXPECT_EQ(lastReply(), "已同意最新一条入群申请");
  EXPECT_TRUE(run("拒绝"));
  auto rejects = calls("reject_group_apply");
  ASSERT_EQ(rejects.size(), 1u);
  EXPECT_EQ(rejects[0].params["request_id"], 92);
  EXPECT_EQ(rejects[0].params["reason"], "");
  EXPECT_EQ(lastReply(), "已拒绝最新一条入群申请");
  fw_->Refuse("approve_group_apply", "已处理");
  EXPECT_TRUE(run("同意"));
  EXPECT_EQ(lastReply().rfind("操作失败：", 0), 0u);
}

TEST_F(ReviewCommandTest, DebugShowsTheFirstListedRequest) {
  EXPECT_TRUE(run("调试邀请"));
  EXPECT_EQ(lastReply(), "最新群申请\n申请人：申请人91\n申请说明：（无申请说明）\n请求类型：1\n状态：2");
}

TEST_F(ReviewCommandTest, FormatGroupAndEmptyCases) {
  EXPECT_FALSE(run("禁言"));
  EXPECT_TRUE(run("同意", "30001"));
  EXPECT_EQ(lastReply(), "格式：同意");
  EXPECT_TRUE(run("调试入群"));
  EXPECT_NE(lastReply().find("入群提示调试预览：\n"), std::string::npos);
  setModules({{"join-switches", {{"welcome_content", ""}}}});
  EXPECT_TRUE(run("调试入群"));
  EXPECT_EQ(lastReply(), "入群提示调试预览：\n当前群未配置新人欢迎内容");
  fw_->Answer("get_group_system_notifications", json::array());
  EXPECT_TRUE(run("拒绝"));
  EXPECT_EQ(lastReply(), "当前群没有可处理的入群申请");
  const size_t before = groupTexts().size();
  EXPECT_TRUE(run("同意", "", ""));  // a private chat: answered privately
  EXPECT_EQ(groupTexts().size(), before);
  ASSERT_FALSE(calls("send_friend_msg").empty());
  EXPECT_EQ(texts(calls("send_friend_msg").back()), "该指令只能在目标群内执行");
}

}  // namespace
}  // namespace plugin::joins
