/*
 * Feeds hand-built mute notices to the tracker and reads the ledger back from the store; the steps
 * share one ledger, so their order matters.
 */
#include <gtest/gtest.h>

#include "plugin/dispatch/testing_manager.h"
#include "plugin/moderation/links.h"
#include "sdk/event.h"

namespace plugin::moderation {
namespace {

class MuteNoticeTest : public plugin::testing::CommandFixture {
 protected:
  sdk::Event notice(std::string type, std::string sub, std::string user, int64_t secs) {
    sdk::Event ev;
    ev.PostType = "group_notice";
    ev.SelfID = "10001";
    ev.GroupID = "20002";
    ev.NoticeType = std::move(type);
    ev.SubType = std::move(sub);
    ev.UserID = std::move(user);
    ev.OperatorID = "40004";
    ev.DurationSec = secs;
    return ev;
  }
  size_t active() { return store_->RuntimeMutes("10001", "20002", m_->now())->size(); }
};

TEST_F(MuteNoticeTest, NoticesKeepTheLedger) {
  // Only the sub type says mute, and in capitals, so both fields must be searched without regard
  // to case.
  trackFrameworkMuteNotice(*m_, notice("group_ban", "Group_MUTE", "30003", 600));
  ASSERT_EQ(active(), 1u);
  EXPECT_EQ(store_->RuntimeMutes("10001", "20002", m_->now())->front().Source, "框架事件");
  trackFrameworkMuteNotice(*m_, notice("group_mute", "", "", 600));  // names no member
  EXPECT_EQ(active(), 1u);
  // Zero seconds ends the 600-second entry made above.
  trackFrameworkMuteNotice(*m_, notice("group_mute", "lift", "30003", 0));
  EXPECT_EQ(active(), 0u);
}

}  // namespace
}  // namespace plugin::moderation
