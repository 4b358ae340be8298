/*
 * Checks the memory of joins and admin changes, along with the helpers for notice wording, join
 * requests and blacklist holds. The plain tests run tables of inputs through functions that need
 * no manager. The fixture tests use a manager with a store and a clock moved by hand, so windows
 * run out without waiting. Within a fixture test the steps build on one another: an added call
 * restarts a window and shifts what later lines expect.
 */
#include "plugin/moderation/join_memory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "plugin/dispatch/testing_manager.h"
#include "plugin/moderation/blacklist_actions.h"
#include "plugin/moderation/state.h"
#include "plugin/services/admin_notice.h"
#include "plugin/services/group_notifications.h"
#include "plugin/services/group_record.h"
#include "sdk/event.h"
#include "sdk/lists.h"

namespace plugin::moderation {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The fixed bot 10001 and group 20002 match the record from addRecord and the snapshot keys used
// below.
sdk::Event notice(std::string notice_type, std::string sub, std::string user) {
  sdk::Event ev;
  ev.PostType = "group_notice";
  ev.SelfID = "10001";
  ev.GroupID = "20002";
  ev.NoticeType = std::move(notice_type);
  ev.SubType = std::move(sub);
  ev.UserID = std::move(user);
  return ev;
}

// Texts that are no admin notice must also report becomes_admin as false, so both fields are
// checked in every row.
TEST(AdminNoticeState, ClassifiesByWords) {
  struct Case {
    const char* text;
    bool admin;
    bool ok;
  } cases[] = {
      {"group_admin admin_set", true, true},     {"group_admin admin_unset", false, true},
      {" Group_Admin Set ", true, true},         {"group_admin unset", false, true},
      {"notify promote", true, true},            {"notify demote", false, true},
      {"group_admin admin_remove", false, true}, {"group_admin add_admin", true, true},
      {"group_increase increase", false, false}, {"group_decrease kick", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    auto got = services::adminNoticeState(c.text);
    EXPECT_EQ(got.becomes_admin, c.admin) << c.text;
    EXPECT_EQ(got.is_admin_notice, c.ok) << c.text;
  }
}

TEST(TrackedAdminRole, OwnerAndUnknownRolesAreNotTracked) {
  // The padded, capitalised entry shows that roles are trimmed and compared without regard to
  // case.
  for (const char* r : {"1", "admin", " Administrator ", "管理员"}) {
    EXPECT_TRUE(trackedAdminRole(r).tracked) << r;
    EXPECT_TRUE(trackedAdminRole(r).is_admin) << r;
  }
  for (const char* r : {"0", "MEMBER", "成员"}) {
    EXPECT_TRUE(trackedAdminRole(r).tracked) << r;
    EXPECT_FALSE(trackedAdminRole(r).is_admin) << r;
  }
  // Only tracked is checked, since is_admin says nothing about a role that is not tracked.
  for (const char* r : {"owner", "2", "群主", ""}) EXPECT_FALSE(trackedAdminRole(r).tracked) << r;
}

// The same status reads in opposite ways depending on the title: type "1" with status "1" is
// settled when the title is empty but pending under "入群申请", and status "0" is the reverse. Titles
// that mention leaving or an invitation are not pending, even with status "1".
TEST(PendingGroupApplyNotification, TwoShapes) {
  struct Case {
    const char* title;
    const char* type;
    const char* status;
    bool pending;
  } cases[] = {
      {"", "13", "", false},
      {"", "1", "0", true},
      {"", "1", "", true},
      {"", "1", "1", false},
      {"", "1", " Waiting ", true},
      {"入群申请", "1", "1", true},
      {"入群申请", "1", "0", false},
      {"入群申请", "1", "", false},
      {"入群申请 退群", "1", "1", false},
      {"GROUP APPLY from x", "1", "pending", true},
      {"邀请入群", "1", "1", false},
  };
  for (const auto& c : cases) {
    sdk::GroupNotification n;
    n.Title = c.title;
    n.RequestType = c.type;
    n.Status = c.status;
    EXPECT_EQ(services::pendingGroupApplyNotification(n), c.pending) << c.title << "|" << c.type << "|" << c.status;
  }
}

TEST(BlacklistAdmissionActionKey, KindsAndExtra) {
  // The event's own user is 3, while the keys below must carry the 30000 passed as an argument.
  sdk::Event ev = notice("group_request", "apply", "3");
  ev.SelfID = " 10001 ";
  ev.RequestID = " 77 ";
  ev.RequestType = "1";
  // A join key leaves out the request number and type although the event has both; only an apply
  // key includes them.
  EXPECT_EQ(blacklistAdmissionActionKey("join", " 30000 ", ev), "blacklist/join/10001/20002/30000");
  EXPECT_EQ(blacklistAdmissionActionKey("apply", "30000", ev), "blacklist/apply/10001/20002/30000/77/1");
  // An extra that is an empty string still adds its slash, whereas a null extra, tested last, adds
  // nothing.
  ev.RequestExtra = sdk::SharedJson::FromValue("");
  EXPECT_EQ(blacklistAdmissionActionKey("apply", "30000", ev), "blacklist/apply/10001/20002/30000/77/1/");
  ev.RequestExtra = sdk::SharedJson::FromValue(12345);
  EXPECT_EQ(blacklistAdmissionActionKey("apply", "30000", ev), "blacklist/apply/10001/20002/30000/77/1/12345");
  ev.RequestExtra = sdk::SharedJson::FromValue(nullptr);
  EXPECT_EQ(blacklistAdmissionActionKey("apply", "30000", ev), "blacklist/apply/10001/20002/30000/77/1");
}

class JoinMemoryTest : public testing::CommandFixture {
 protected:
  // Stores a complete, initialized record for group 20002 and returns its id, or an empty string
  // on failure.
  std::string addRecord(json extra = json::object()) {
    json values = {{"group_id", "20002"}, {"owner_qq", "31000"}, {"deputy_owner_qq", json::array()},
                   {"initialized", true}, {"member_role_mapping_version", 2}, {"enabled", true}};
    // Replaces defaults key by key, so a test names only what differs, such as initialized set to
    // false.
    values.update(extra);
    auto item = store_->UpsertItem(services::kGroupAuthorizations, "", values);
    EXPECT_TRUE(item);
    return item ? item->id : "";
  }
  // Gives null when the record or the key is missing, so a comparison with an array fails as an
  // expectation.
  json deputies() {
    auto record = services::groupAuthorization(*m_, "20002");
    return record ? record->Values().value("deputy_owner_qq", json()) : json();
  }
};

// The first call opens a window up to 120 s. The repeat at 100 s moves its end to 220 s, which is
// why the call at 200 s is still a repeat. That one moves the end to 320 s, and at 321 s the join
// is new again.
TEST_F(JoinMemoryTest, JoinRepeatsWithinTheWindow) {
  const sdk::Event ev = notice("group_increase", "increase", "30000");
  EXPECT_TRUE(rememberFrameworkJoin(*m_, ev));
  clock_->Advance(100s);
  EXPECT_FALSE(rememberFrameworkJoin(*m_, ev));  // the repeat restarts the window
  clock_->Advance(100s);
  EXPECT_FALSE(rememberFrameworkJoin(*m_, ev));
  clock_->Advance(121s);
  EXPECT_TRUE(rememberFrameworkJoin(*m_, ev));
  // Another bot, group or member is its own join; blanks record nothing.
  sdk::Event other = ev;
  other.SelfID = "10002";
  EXPECT_TRUE(rememberFrameworkJoin(*m_, other));
  sdk::Event blank = ev;
  blank.UserID = " ";
  EXPECT_TRUE(rememberFrameworkJoin(*m_, blank));
  // Asked twice: the second true shows that the first blank join left no entry behind.
  EXPECT_TRUE(rememberFrameworkJoin(*m_, blank));
}

TEST_F(JoinMemoryTest, DepartureForgetsTheJoinAndTheKickHold) {
  const sdk::Event join = notice("group_increase", "increase", "30000");
  EXPECT_TRUE(rememberFrameworkJoin(*m_, join));
  const std::string key = blacklistAdmissionActionKey("join", "30000", join);
  ASSERT_TRUE(reserveBlacklistAction(*m_, key));
  // The clock stands still from here on, so the 3 s hold can't run out; the reservation below
  // succeeds only because the departure removed it.
  finishBlacklistAction(*m_, key, 3s);
  // Seeded by hand because a join notice extends an existing snapshot but never creates one.
  m_->moderationState().joinMemberSnapshots[joinPollKey("10001", "20002")] = {"30000", "30001"};

  // The padded number must lead to the same keys as the unpadded one in the join.
  forgetFrameworkJoin(*m_, notice("group_decrease", "leave", " 30000 "));
  EXPECT_TRUE(reserveBlacklistAction(*m_, key));
  EXPECT_EQ(m_->moderationState().joinMemberSnapshots[joinPollKey("10001", "20002")].count("30000"), 0u);
  EXPECT_TRUE(rememberFrameworkJoin(*m_, join));
  EXPECT_EQ(m_->moderationState().joinMemberSnapshots[joinPollKey("10001", "20002")].count("30000"), 1u);
}

TEST_F(JoinMemoryTest, ReservationsAndHolds) {
  const std::string key = "blacklist/join/10001/20002/30000";
  EXPECT_TRUE(reserveBlacklistAction(*m_, key));
  clock_->Advance(14s);
  // A reservation lasts 15 s: refused at 14 s, free again at 16 s.
  EXPECT_FALSE(reserveBlacklistAction(*m_, key));
  // Keys are compared whole, so a longer key with the same beginning is not blocked.
  EXPECT_TRUE(reserveBlacklistAction(*m_, key + "1"));
  clock_->Advance(2s);
  EXPECT_TRUE(reserveBlacklistAction(*m_, key));
  // The hold now runs 10 minutes from this point: still closed after 9 minutes, open after 10
  // minutes and 1 second.
  finishBlacklistAction(*m_, key, 10min);
  clock_->Advance(9min);
  EXPECT_FALSE(reserveBlacklistAction(*m_, key));
  clock_->Advance(61s);
  EXPECT_TRUE(reserveBlacklistAction(*m_, key));
  finishBlacklistAction(*m_, key, 0s);  // the default 15 s
  clock_->Advance(14s);
  EXPECT_FALSE(reserveBlacklistAction(*m_, key));
  clock_->Advance(2s);
  EXPECT_TRUE(reserveBlacklistAction(*m_, key));
  // Expired holds are swept at the next reservation.
  clock_->Advance(1h);
  EXPECT_TRUE(reserveBlacklistAction(*m_, "other"));
  // Only "other" is left; the two keys reserved earlier have been swept.
  EXPECT_EQ(m_->moderationState().blacklistActionNext.size(), 1u);
}

TEST_F(JoinMemoryTest, AdminChangesDeduplicateAndMirrorDeputies) {
  addRecord();
  const sdk::Event set = notice("group_admin", "admin_set", "32000");
  const sdk::Event unset = notice("group_admin", "admin_unset", "32000");
  EXPECT_TRUE(rememberAdminChange(*m_, true, set));
  EXPECT_EQ(deputies(), json::array({"32000"}));
  // The store revision reveals a write even if it put back an equal list.
  const uint64_t rev = store_->Revision();
  EXPECT_FALSE(rememberAdminChange(*m_, true, set));  // the repeat writes nothing
  EXPECT_EQ(store_->Revision(), rev);
  EXPECT_EQ(deputies(), json::array({"32000"}));
  EXPECT_TRUE(rememberAdminChange(*m_, false, unset));  // another key
  EXPECT_EQ(deputies(), json::array());
  clock_->Advance(121s);
  // The list is empty already, yet the demotion counts as new because its window has run out.
  EXPECT_TRUE(rememberAdminChange(*m_, false, unset));

  // With a role snapshot, a flip is a change even inside the window.
  m_->moderationState().adminRoleSnapshots[joinPollKey("10001", "20002")] = {{"32000", false}};
  EXPECT_TRUE(rememberAdminChange(*m_, true, set));
  // From here on both the set and the unset key are inside their windows, so a true can come only
  // from the role flip in the snapshot.
  EXPECT_TRUE(rememberAdminChange(*m_, false, unset));
  EXPECT_TRUE(rememberAdminChange(*m_, true, set));
  // No flip and a recent key: the one combination that gives false.
  EXPECT_FALSE(rememberAdminChange(*m_, true, set));

  // The owner never becomes a deputy; a set removes a stale owner entry.
  ASSERT_TRUE(services::updateGroupRecord(*m_, services::groupAuthorization(*m_, "20002")->id,
                                          [](json& v) -> base::Result<bool> {
                                            // Holds the owner twice, once with spaces; the set
                                            // below must remove both and leave 32000.
                                            v["deputy_owner_qq"] = json::array({" 31000 ", "32000", "31000"});
                                            return true;
                                          }));
  clock_->Advance(121s);
  EXPECT_TRUE(rememberAdminChange(*m_, true, notice("group_admin", "admin_set", "31000")));
  EXPECT_EQ(deputies(), json::array({"32000"}));
}

TEST_F(JoinMemoryTest, UninitialisedRecordIsNotTouched) {
  addRecord({{"initialized", false}});
  const uint64_t rev = store_->Revision();
  // The change still counts as new, because the repeat check does not depend on the group record.
  EXPECT_TRUE(rememberAdminChange(*m_, true, notice("group_admin", "admin_set", "32000")));
  EXPECT_EQ(store_->Revision(), rev);
  EXPECT_EQ(deputies(), json::array());
}

}  // namespace
}  // namespace plugin::moderation
