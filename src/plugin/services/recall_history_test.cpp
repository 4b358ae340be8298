/*
 * Drives the recall history through its public functions, with a fixture that supplies the manager
 * and a clock the tests move by hand. Two helpers write a message and read back sequence numbers,
 * so most expectations are plain number lists, newest first. The cases cover the size and age
 * limits, the sweep of quiet keys, matching and forgetting, and what is kept of a parsed message.
 */
#include "plugin/services/recall_history.h"

#include <gtest/gtest.h>

#include "plugin/dispatch/testing_manager.h"

namespace plugin::services {
namespace {

using namespace std::chrono_literals;

class RecallHistoryTest : public plugin::testing::CommandFixture {
 protected:
  void say(std::string group, std::string member, uint64_t seq, uint64_t random = 0) {
    sdk::Event ev;
    ev.PostType = "group_message";
    ev.SelfID = "10001";
    ev.GroupID = std::move(group);
    ev.Sender.UserID = std::move(member);
    ev.MsgSeq = seq;
    // A zero random number would make the message incomplete and unrecorded, so one is derived
    // from the sequence: 5 becomes 1000005.
    ev.MsgRandom = random == 0 ? seq + 1000000 : random;
    ev.AltMessage = "m" + std::to_string(seq);
    recordRecallMessage(*m_, ev);
  }
  std::vector<uint64_t> recent(std::string member, int64_t limit, std::string group = "20002") {
    std::vector<uint64_t> seqs;
    for (const auto& r : recentRecallMessages(*m_, "10001", group, member, limit)) seqs.push_back(r.seq);
    return seqs;
  }
};

TEST_F(RecallHistoryTest, NewestFirstBoundedTo500) {
  for (uint64_t i = 1; i <= 600; ++i) say("20002", "30003", i);
  EXPECT_EQ(recent("30003", 3), (std::vector<uint64_t>{600, 599, 598}));
  EXPECT_EQ(recent("30003", 1000).size(), 500u);
  // Of 600 messages the first 100 were pushed out, so the oldest one left is 101.
  EXPECT_EQ(recent("30003", 1000).back(), 101u);
  EXPECT_TRUE(recent("30003", 0).empty());
  EXPECT_TRUE(recent("40004", 5).empty());
}

TEST_F(RecallHistoryTest, IncompleteMessagesAreNotCached) {
  sdk::Event ev;
  ev.SelfID = "10001";
  ev.GroupID = "20002";
  ev.Sender.UserID = "30003";
  ev.MsgSeq = 5;  // no random number
  recordRecallMessage(*m_, ev);
  EXPECT_TRUE(recent("30003", 5).empty());
}

TEST_F(RecallHistoryTest, AgesOutAfter24Hours) {
  say("20002", "30003", 1);
  // Lands exactly on the age limit, which still counts as young enough; the extra second below
  // takes message 1 past it.
  clock_->Advance(24h);
  say("20002", "30003", 2);
  EXPECT_EQ(recent("30003", 5), (std::vector<uint64_t>{2, 1}));  // exactly 24 h stays
  clock_->Advance(1s);
  EXPECT_EQ(recent("30003", 5), (std::vector<uint64_t>{2}));
}

TEST_F(RecallHistoryTest, QuietGroupsDoNotKeepMemory) {
  for (int g = 0; g < 100; ++g) say(std::to_string(500000 + g), "30003", 1);
  EXPECT_EQ(recallHistoryKeys(*m_), 100u);
  // Puts every key past the 24 hours and the sweep past its one-minute interval, so the next write
  // clears all shards, not just its own.
  clock_->Advance(25h);
  say("20002", "30003", 7);  // any write sweeps the keys gone quiet
  EXPECT_EQ(recallHistoryKeys(*m_), 1u);
}

TEST_F(RecallHistoryTest, ForgetAndRecalledMessage) {
  for (uint64_t i = 1; i <= 5; ++i) say("20002", "30003", i);
  say("20002", "40004", 9, 77);
  // Holds messages 5 and 4, the newest two, so forgetting them leaves 3, 2 and 1.
  auto two = recentRecallMessages(*m_, "10001", "20002", "30003", 2);
  forgetRecalledMessages(*m_, "10001", "20002", "30003", two);
  EXPECT_EQ(recent("30003", 10), (std::vector<uint64_t>{3, 2, 1}));

  sdk::Event notice;
  notice.SelfID = "10001";
  notice.GroupID = "20002";
  notice.MsgRandom = 77;  // no member: matched across the group's members
  auto found = recalledMessage(*m_, notice);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->userID, "40004");
  EXPECT_EQ(found->content, "m9");
  notice.UserID = "30003";
  // Random number 77 belongs to member 40004, so naming another member rules the match out.
  EXPECT_FALSE(recalledMessage(*m_, notice));
  notice.MsgSeq = 2;
  // Sequence 2 alone now finds a message of 30003, although the random number 77 still fits none
  // of that member's.
  EXPECT_TRUE(recalledMessage(*m_, notice));
}

TEST_F(RecallHistoryTest, KeepsTheTextAndOnlyTheImagesOfAMessage) {
  // The capital in the Image type is deliberate input: the segment must still be recognised as an
  // image, while the text, at and face segments must not be kept as segments.
  auto ev = sdk::ParseEvent(
      R"({"post_type":"message","message_type":"group","self_id":10001,"group_id":20002,"user_id":30003,)"
      R"("msg_seq":5,"msg_random":6,"sender":{"user_id":30003,"nickname":"n","card":"c","role":"admin"},)"
      R"("message":[{"type":"text","data":{"text":"看图"}},{"type":"at","data":{"qq":"1"}},)"
      R"({"type":"Image","data":{"file":"a.jpg","url":"http://x/a.jpg"}},{"type":"face","data":{"id":1}}]})");
  ASSERT_TRUE(ev) << ev.error().message();
  recordRecallMessage(*m_, *ev);
  ev = base::Fail("gone");  // the cache must not depend on the event
  auto got = recentRecallMessages(*m_, "10001", "20002", "30003", 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].content, "看图");
  EXPECT_EQ(got[0].role, "admin");
  ASSERT_EQ(got[0].segments.size(), 1u);
  EXPECT_EQ(got[0].segments[0].Data.json(), (nlohmann::json{{"file", "a.jpg"}, {"url", "http://x/a.jpg"}}));
}

}  // namespace
}  // namespace plugin::services
