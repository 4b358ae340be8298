/*
 * Drives challenges through creation, answer and expiry with a scripted framework, a fake clock
 * and fixed random draws. The tests store a group record, let members join, then send answers or
 * advance the clock, and check the group texts, the kicks and the entries left in memory. Expiry
 * runs on a background task, so its kicks are waited for, while those caused by an answer can be
 * read at once.
 */
#include "plugin/joins/verification.h"

#include <gtest/gtest.h>

#include "plugin/event_context.h"
#include "plugin/joins/links.h"
#include "plugin/joins/testing_joins.h"
#include "plugin/manager.h"

namespace plugin::joins {
namespace {

using nlohmann::json;
using testing::kBot;
using testing::kGroup;
using namespace std::chrono_literals;

class VerificationTest : public testing::JoinsFixture {
 protected:
  void SetUp() override {
    JoinsFixture::SetUp();
    // Each sum takes two draws, the first added to 10 and the second to 1: 10 + 13 and 1 + 13,
    // then 10 + 20 and 1 + 5.
    fixRandom({13, 13, 20, 5});  // 23 + 14, then 30 + 6
  }
  void join(const std::string& user = "30000", std::string role = "") {
    sdk::Event ev = notice("group_increase", "increase", user);
    ev.Sender.UserID = user;
    // Sender and member are the same here, so the role survives into the protection check and
    // "admin" exempts the member.
    ev.Sender.Role = std::move(role);
    createVerification(*m_, m_->runtimeContext(), ev);
  }
  bool answer(const sdk::Event& ev) {
    EventContext ctx;
    return handleVerificationAnswer(*m_, ctx, ev);
  }
  size_t pending() {
    std::lock_guard lk(m_->joinsState().verifyMu);
    return m_->joinsState().verifications.size();
  }
  // No kick arrives within a short grace (the time-out runs on a task).
  bool noKick(size_t already = 0) { return !fw_->WaitCalls("kick_group_member", already + 1, 300ms); }
};

TEST_F(VerificationTest, RightAnswerAfterTrimmingOnly) {
  addRecord({{"review", {{"captcha_enabled", true}}}});
  join();
  ASSERT_EQ(groupTexts(), std::vector<std::string>{"请在 5 分钟内回答验证题：23 + 14 = ?"});
  EXPECT_TRUE(answer(message("30000", " 37 ")));
  EXPECT_EQ(groupTexts().back(), "验证通过，欢迎加入本群");
  EXPECT_EQ(pending(), 0u);
  // Answered: the member's further messages pass, and the time-out kicks nobody.
  EXPECT_FALSE(answer(message("30000", "37")));
  // Six minutes pass the default limit of five, so the timer is due and must find the entry gone.
  clock_->Advance(6min);
  EXPECT_TRUE(noKick());
}

TEST_F(VerificationTest, WrongAnswersWarnThenKick) {
  addRecord({{"review", {{"captcha_enabled", true}}}});
  join();
  // The answer is compared as text, so the extra dot makes it wrong although the number is right.
  EXPECT_TRUE(answer(message("30000", "37.")));
  EXPECT_EQ(groupTexts().back(), "验证答案错误，还可尝试 2 次");
  sdk::Event sticker = message("30000", "");
  // An image adds no text, so the message compares as an empty answer and costs the second of the
  // three default tries.
  sticker.Message.emplace_back("image", json{{"file_id", "x"}});
  EXPECT_TRUE(answer(sticker));
  EXPECT_EQ(groupTexts().back(), "验证答案错误，还可尝试 1 次");
  // Another member's message is not an answer.
  EXPECT_FALSE(answer(message("30001", "x")));
  EXPECT_TRUE(answer(message("30000", "３７")));  // full-width digits are wrong
  auto kicks = calls("kick_group_member");
  ASSERT_EQ(kicks.size(), 1u);
  EXPECT_EQ(kicks[0].params["user_id"], 30000);
  // The three texts are the question and the two warnings.
  EXPECT_EQ(groupTexts().size(), 3u);  // no reply to the last one
  EXPECT_EQ(pending(), 0u);
}

TEST_F(VerificationTest, OneAllowedErrorKicksAtOnce) {
  addRecord({{"review", {{"captcha_enabled", true}, {"max_errors", 1}}}});
  join();
  // The first error already reaches the limit, as 1 < 1 is false, so the kick comes without a
  // warning.
  EXPECT_TRUE(answer(message("30000", "1")));
  EXPECT_EQ(calls("kick_group_member").size(), 1u);
  EXPECT_EQ(groupTexts().size(), 1u);
}

TEST_F(VerificationTest, ExpiryKicksOnTheFakeClock) {
  addRecord({{"review", {{"captcha_enabled", true}}}});
  join();
  // One second short of the default five minutes.
  clock_->Advance(4min + 59s);
  EXPECT_TRUE(noKick());
  clock_->Advance(1s);
  ASSERT_TRUE(fw_->WaitCalls("kick_group_member", 1));
  EXPECT_EQ(calls("kick_group_member")[0].params["user_id"], 30000);
  EXPECT_EQ(pending(), 0u);
}

TEST_F(VerificationTest, TimeLimitIsTheWholePartOrFive) {
  struct Case {
    json value;
    int minutes;
  } cases[] = {{0, 5}, {0.5, 5}, {"abc", 5}, {2.9, 2}, {"3", 3}, {-1, 5}};
  addRecord();
  for (const auto& c : cases) {
    setModules({{"review", {{"captcha_enabled", true}, {"timeout_minutes", c.value}}}});
    // Each join uses up two draws, so every round needs a fresh pair to ask the same sum.
    fixRandom({13, 13});
    join();
    EXPECT_EQ(groupTexts().back(), "请在 " + std::to_string(c.minutes) + " 分钟内回答验证题：23 + 14 = ?")
        << c.value.dump();
    // The same member joins each round and replaces the previous entry, so begin() is the single
    // one.
    std::lock_guard lk(m_->joinsState().verifyMu);
    EXPECT_EQ(m_->joinsState().verifications.begin()->second.expires, m_->now() + std::chrono::minutes(c.minutes));
  }
}

TEST_F(VerificationTest, SwitchedOffWhilePending) {
  addRecord({{"review", {{"captcha_enabled", true}}}});
  join();
  setModules({{"review", {{"captcha_enabled", false}}}});
  // The open entry is dropped by this message, not by the change of the setting.
  EXPECT_FALSE(answer(message("30000", "hello")));  // handled normally
  EXPECT_EQ(pending(), 0u);
  clock_->Advance(6min);
  EXPECT_TRUE(noKick());
}

TEST_F(VerificationTest, NobodyIsAskedWhoCannotSeeTheQuestion) {
  // This prompt has no {question}, so the sum could not be shown and no challenge is made.
  addRecord({{"review", {{"captcha_enabled", true}, {"captcha_prompt", "请回答"}}}});
  join();
  EXPECT_TRUE(groupTexts().empty());
  EXPECT_EQ(pending(), 0u);
  setModules({{"review", {{"captcha_enabled", true}}}, {"behavior", {{"silent", true}}}});
  join();
  EXPECT_TRUE(groupTexts().empty());
  EXPECT_EQ(pending(), 0u);
  // A failed send leaves no challenge and no timer.
  setModules({{"review", {{"captcha_enabled", true}}}});
  fw_->Refuse("send_group_msg", "发送失败");
  join();
  EXPECT_EQ(calls("send_group_msg").size(), 1u);
  EXPECT_EQ(pending(), 0u);
  // A timer left over from the refused send would be due by now.
  clock_->Advance(6min);
  EXPECT_TRUE(noKick());
}

TEST_F(VerificationTest, PromptPlaceholdersInOnePass) {
  addRecord(
      {{"review", {{"captcha_enabled", true}, {"captcha_prompt", "{user_id} {minutes}分钟 {question} {user_id}"}}}});
  join();
  EXPECT_EQ(groupTexts().back(), "30000 5分钟 23 + 14 = ? 30000");
}

TEST_F(VerificationTest, ExemptWhitelistedAndProtectedMembersAreNotAsked) {
  // One string with a comma and stray spaces must still yield two ids.
  addRecord({{"review", {{"captcha_enabled", true}, {"exempt_qqs", " 30000 ,30001"}}}});
  join("30000");
  join("30001");
  join("31000");           // the record's owner
  join("32000", "admin");  // a group admin
  addRow("lists", {{"qq", "30002"}, {"list_type", "white"}, {"groups", {kGroup}}, {"self_id", kBot}});
  join("30002");
  EXPECT_TRUE(groupTexts().empty());
  EXPECT_EQ(pending(), 0u);
  // Verification off: nobody is asked.
  setModules({});
  join("30009");
  EXPECT_EQ(pending(), 0u);
}

TEST_F(VerificationTest, RejoinReplacesTheChallenge) {
  addRecord({{"review", {{"captcha_enabled", true}}}});
  join();
  clock_->Advance(3min);
  join();  // 30 + 6, expires 5 min from now
  EXPECT_EQ(groupTexts().back(), "请在 5 分钟内回答验证题：30 + 6 = ?");
  // Minute 3 + 2 = 5 is when the first timer is due, but the stored expiry is now minute 8, so it
  // does not match.
  clock_->Advance(2min);  // the first challenge's time: nothing
  EXPECT_TRUE(noKick());
  EXPECT_EQ(pending(), 1u);
  EXPECT_TRUE(answer(message("30000", "36")));
  EXPECT_EQ(groupTexts().back(), "验证通过，欢迎加入本群");
}

}  // namespace
}  // namespace plugin::joins
