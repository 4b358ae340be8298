/*
 * Checks which group events lead to a mail, using a manager whose mailbox has no sender address,
 * so a notice that passes the filters ends in a logged settings error before SMTP is reached. The
 * tests count those log lines: setSwitches prepares the group, dispatch offers the notices, and
 * failuresAfterMarker waits for the lane before counting. Account settings are tested separately
 * by updating them and reading the stored object back.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing_support.h"
#include "datastore/store.h"
#include "plugin/dispatch/testing_manager.h"
#include "plugin/mail/links.h"
#include "plugin/services/commands_state.h"
#include "plugin/services/group_record.h"
#include "sdk/event.h"

namespace plugin::mail {
namespace {

using nlohmann::json;

class JoinEmailNoticeTest : public testing::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    // Registers group 20002 as enabled, both overall and for bot 10001, the ids that setSwitches
    // and notice use.
    addRow("group-authorizations", {{"group_id", "20002"},
                                     {"owner_qq", "31000"},
                                     {"initialized", true},
                                     {"enabled", true},
                                     {"account_group_settings", {{"10001", {{"enabled", true}}}}}});
  }
  // Sets key by key on the stored object, so a later call in the same test changes just the keys
  // it names.
  void setSwitches(json values) {
    ASSERT_TRUE(services::updateGroupModuleSettingsFor(*m_, "10001", "20002", "join-switches", [&values](json& o) {
      for (auto it = values.begin(); it != values.end(); ++it) o[it.key()] = it.value();
    }));
  }
  static sdk::Event notice(std::string type, std::string user) {
    sdk::Event ev;
    ev.PostType = "group_notice";
    ev.SelfID = "10001";
    ev.GroupID = "20002";
    ev.NoticeType = std::move(type);
    ev.SubType = ev.NoticeType == "group_decrease" ? "leave" : "approve";
    ev.UserID = std::move(user);
    return ev;
  }
  void dispatch(const sdk::Event& ev) {
    // The kind joins both type fields, as in "group_decrease leave", which is the text the
    // dispatcher searches for "increase" or "join".
    dispatchJoinEmailNotice(*m_, nullptr, ev.NoticeType + " " + ev.SubType, ev);
  }
  // The lane runs its jobs in order: once a later job has logged, the
  // earlier ones are done.
  size_t failuresAfterMarker(const sdk::Event& marker) {
    // The marker has to be a mailable notice itself, because its failure line is what the wait
    // looks for.
    dispatch(marker);
    base::testing::Eventually([&] { return !linesWith("群事件邮件发送失败").empty(); });
    return linesWith("群事件邮件发送失败").size();
  }
};

TEST_F(JoinEmailNoticeTest, OnlyMailableNoticesReachTheSender) {
  setSwitches({{"join_email", true},
               {"leave_email", false},
               {"join_email_content", "欢迎新成员"},
               {"leave_email_content", "成员离开"}});
  dispatch(notice("group_increase", "10001"));   // the bot itself
  dispatch(notice("group_increase", ""));        // no member
  dispatch(notice("group_decrease", "33000"));   // leave mail is off
  // The mailbox is not configured, so the one mail that goes out fails
  // with the settings' message and nothing else is attempted.
  EXPECT_EQ(failuresAfterMarker(notice("group_increase", "33000")), 1u);
  auto lines = linesWith("群事件邮件发送失败");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("发件邮箱尚未配置或格式无效"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("group_id=20002"), std::string::npos) << lines[0];
}

TEST_F(JoinEmailNoticeTest, EmptyTemplateAndSwitchOffMailNothing) {
  setSwitches({{"join_email", true},
               {"join_email_content", "   "},
               {"leave_email", true},
               {"leave_email_content", "成员离开"}});
  dispatch(notice("group_increase", "33000"));  // renders to nothing
  // join_email stays on from the first call, so the new text alone makes the next notice mailable.
  setSwitches({{"join_email_content", "欢迎"}});
  EXPECT_EQ(failuresAfterMarker(notice("group_increase", "33001")), 1u);

  // A switch turned off before the job runs stops it.
  EXPECT_TRUE(joinEmailNoticeRuntimeEnabled(*m_, "join_email_content", notice("group_increase", "1")));
  setSwitches({{"join_email", false}});
  EXPECT_FALSE(joinEmailNoticeRuntimeEnabled(*m_, "join_email_content", notice("group_increase", "1")));
  EXPECT_FALSE(joinEmailNoticeRuntimeEnabled(*m_, "other_content", notice("group_increase", "1")));
  // The direct call bypasses the lane and tests the check made at run time. With the mailbox still
  // unset, attempted being false also shows that the switch is consulted before the settings,
  // which would have produced an error.
  auto attempt = sendQueuedJoinEmailNotice(*m_, "join_email_content", "s", "t", notice("group_increase", "33000"));
  EXPECT_FALSE(attempt.attempted);
}

TEST_F(JoinEmailNoticeTest, AccountSettingsByCommand) {
  EXPECT_EQ(updateJoinEmailAccount(*m_, "  ", [](json&) {}).error().message(), "当前机器人 QQ 无效");
  // The padded and the plain id must reach the same record, and the second update must keep the
  // port written by the first.
  ASSERT_TRUE(updateJoinEmailAccount(*m_, " 10001 ", [](json& a) { a["smtp_port"] = 587; }));
  ASSERT_TRUE(updateJoinEmailAccount(*m_, "10001", [](json& a) { a["sender"] = "me@example.com"; }));
  EXPECT_EQ(store_->Settings("join-email-account/10001"), (json{{"smtp_port", 587}, {"sender", "me@example.com"}}));
}

}  // namespace
}  // namespace plugin::mail
