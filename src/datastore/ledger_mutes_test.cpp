// Runtime mutes: recording, forgetting, listing and pruning.
#include <chrono>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "datastore/ledger_internal.h"
#include "datastore/testing_ledger.h"
#include "datastore/values.h"

namespace datastore {
namespace {

using namespace datastore::testing;
using nlohmann::json;
using std::chrono::seconds;

// Adds a fixed instant, so that expected times do not depend on the real clock, and a helper that
// reduces a listing to its QQs in the order returned.
class MutesTest : public LedgerTest {
 protected:
  base::SystemTime t0() const { return base::FromUnixSeconds(1765000000); }

  std::vector<std::string> qqs(const std::vector<RuntimeMute>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.QQ);
    return out;
  }
};

TEST_F(MutesTest, MuteIsListedUntilItsExpiryAndThenPruned) {
  // The blanks around bot, operator and source must be gone from the stored values below.
  ASSERT_TRUE(store_->SetRuntimeMute(" 10001", "20001", "30001", " 40001 ", " 命令 ", 600, t0()));
  EXPECT_EQ(store_->Logs(10).size(), 0u);  // no audit entry
  json rows = saved("runtime-mutes");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["module"], "runtime-mutes");
  // Both row times come from the start passed in, not from the store's clock.
  EXPECT_EQ(rows[0]["created_at"], formatStoreTime(t0()));
  EXPECT_EQ(rows[0]["updated_at"], formatStoreTime(t0()));
  EXPECT_EQ(rows[0]["values"], (json{{"self_id", "10001"},
                                     {"group_id", "20001"},
                                     {"qq", "30001"},
                                     {"operator_qq", "40001"},
                                     {"source", "命令"},
                                     {"duration_seconds", 600},
                                     {"muted_at", formatStoreTime(t0())},
                                     {"expires_at", formatStoreTime(t0() + seconds(600))}}));

  // One second before the end the mute is still active.
  auto list = store_->RuntimeMutes("10001", "20001", t0() + seconds(599));
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  const RuntimeMute& m = (*list)[0];
  EXPECT_EQ(m.SelfID, "10001");
  EXPECT_EQ(m.GroupID, "20001");
  EXPECT_EQ(m.QQ, "30001");
  EXPECT_EQ(m.OperatorQQ, "40001");
  EXPECT_EQ(m.Source, "命令");
  EXPECT_EQ(m.MutedAt, t0());
  EXPECT_EQ(m.ExpiresAt, t0() + seconds(600));
  EXPECT_EQ(m.DurationSec, 600);

  const uint64_t rev = store_->Revision();
  // Exactly at the end it is over. The same call that leaves it out also deletes the row, which
  // costs one save.
  list = store_->RuntimeMutes("10001", "20001", t0() + seconds(600));
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(store_->Revision(), rev + 1);
  EXPECT_EQ(saved("runtime-mutes"), json::array());
}

TEST_F(MutesTest, SecondMuteReplacesTheFirstAndZeroSecondsForgets) {
  ASSERT_TRUE(store_->SetRuntimeMute("10001", "20001", "30001", "", "", 600, t0()));
  ASSERT_TRUE(store_->SetRuntimeMute("10001", "20001", "30002", "", "", 600, t0()));
  // Remembered to show that the second mute takes over the existing row.
  const std::string id = saved("runtime-mutes")[0]["id"];
  ASSERT_TRUE(store_->SetRuntimeMute("10001", "20001", "30001", "4", "x", 60, t0() + seconds(100)));
  json rows = saved("runtime-mutes");
  ASSERT_EQ(rows.size(), 2u);
  // The row keeps its id, its place and its creation time, while the update time and the values
  // follow the new mute: 100 + 60 puts the end at second 160.
  EXPECT_EQ(rows[0]["id"], id);
  EXPECT_EQ(rows[0]["created_at"], formatStoreTime(t0()));
  EXPECT_EQ(rows[0]["updated_at"], formatStoreTime(t0() + seconds(100)));
  EXPECT_EQ(rows[0]["values"]["muted_at"], formatStoreTime(t0() + seconds(100)));
  EXPECT_EQ(rows[0]["values"]["expires_at"], formatStoreTime(t0() + seconds(160)));
  EXPECT_EQ(rows[0]["values"]["duration_seconds"], 60);

  // Forgetting a member without a row touches nothing.
  const uint64_t rev = store_->Revision();
  EXPECT_TRUE(store_->SetRuntimeMute("10001", "20001", "39999", "", "", 0, t0()));
  // Same group and member but another bot, so the row of bot 10001 must not match. A negative
  // duration forgets just as zero does.
  EXPECT_TRUE(store_->SetRuntimeMute("10002", "20001", "30001", "", "", -5, t0()));
  EXPECT_EQ(store_->Revision(), rev);

  ASSERT_TRUE(store_->SetRuntimeMute("10001", "20001", "30001", "", "", 0, t0()));
  rows = saved("runtime-mutes");
  ASSERT_EQ(rows.size(), 1u);
  // Forgetting one member leaves the other's mute in place.
  EXPECT_EQ(rows[0]["values"]["qq"], "30002");

  ASSERT_TRUE(store_->SetRuntimeMute("10001", "20001", "30002", "", "", 0, t0()));
  // Removing the last row leaves an empty list in the file.
  EXPECT_EQ(saved("runtime-mutes"), json::array());
}

TEST_F(MutesTest, ListIsOrderedByExpiryThenQQText) {
  ASSERT_TRUE(store_->SetRuntimeMute("10001", "20001", "99999", "", "", 300, t0()));
  ASSERT_TRUE(store_->SetRuntimeMute("10001", "20001", "100001", "", "", 300, t0()));
  // Ends at second 10 + 100 = 110, before the two that end at 300, and so comes first although it
  // was recorded last. It is listed at t0 even though its start lies 10 seconds ahead: the listing
  // looks at the end and not at the start.
  ASSERT_TRUE(store_->SetRuntimeMute("10001", "20001", "50000", "", "", 100, t0() + seconds(10)));
  ASSERT_TRUE(store_->SetRuntimeMute("10001", "20002", "50001", "", "", 100, t0()));  // other group
  ASSERT_TRUE(store_->SetRuntimeMute("10002", "20001", "50002", "", "", 100, t0()));  // other bot
  auto list = store_->RuntimeMutes(" 10001 ", "20001", t0());
  ASSERT_TRUE(list);
  // The two equal ends are ordered as text, where "1" sorts before "9"; as numbers they would come
  // the other way round.
  EXPECT_EQ(qqs(*list), (std::vector<std::string>{"50000", "100001", "99999"}));
}

TEST_F(MutesTest, ListingPrunesDamagedAndExpiredRowsOfEveryScope) {
  const std::string start = formatStoreTime(t0());
  const std::string end = formatStoreTime(t0() + seconds(3600));
  json good{{"self_id", "10001"}, {"group_id", "20001"}, {"qq", "30001"}, {"duration_seconds", 3600},
            {"muted_at", start},  {"expires_at", end}};
  // Builds damaged rows, each a copy of the good one with a single key missing, so that a drop can
  // be traced to that key.
  auto without = [&](const char* key) {
    json v = good;
    v.erase(key);
    return v;
  };
  json bad_time = good;
  bad_time["expires_at"] = "2025-12-06 05:46:40Z";
  json other_scope_expired = good;
  other_scope_expired["self_id"] = "10009";
  // Ends at second 5 and is therefore expired when the listing below asks about second 10.
  other_scope_expired["expires_at"] = formatStoreTime(t0() + seconds(5));
  json other_scope_active = good;
  other_scope_active["group_id"] = "20009";
  // Seven rows go in: four damaged, one expired under another bot, and two that must survive. They
  // are seeded directly, because SetRuntimeMute would not write incomplete values.
  for (const json& v : {without("duration_seconds"), without("qq"), without("muted_at"), bad_time,
                        other_scope_expired, other_scope_active, good}) {
    seed("runtime-mutes", v);
  }

  // An empty group matches nothing but still prunes.
  const uint64_t rev = store_->Revision();
  auto list = store_->RuntimeMutes("10001", " ", t0() + seconds(10));
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(store_->Revision(), rev + 1);  // one save for every scope
  json rows = savedValues("runtime-mutes");
  // The survivors keep the order in which they were seeded, and the mute of the other group stays
  // although the listing never returns it.
  EXPECT_EQ(rows, (json{other_scope_active, good}));

  // Nothing left to drop: no save.
  list = store_->RuntimeMutes("10001", "20001", t0() + seconds(10));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(store_->Revision(), rev + 1);
}

TEST_F(MutesTest, FailedPruneStillAnswersAndKeepsTheRows) {
  // At second 50 this mute is over and the next one, which lasts until second 100, is not, so the
  // listing has something to prune and something to return.
  ASSERT_TRUE(store_->SetRuntimeMute("10001", "20001", "30001", "", "", 10, t0()));
  ASSERT_TRUE(store_->SetRuntimeMute("10001", "20001", "30002", "", "", 100, t0()));
  const json before = fileJSON(path());
  *fail_saves_ = true;
  auto list = store_->RuntimeMutes("10001", "20001", t0() + seconds(50));
  ASSERT_TRUE(list) << list.error().message();
  // A failed cleanup does not spoil the answer: the active mute is still returned.
  EXPECT_EQ(qqs(*list), (std::vector<std::string>{"30002"}));
  EXPECT_NE(log_lines_->find("清理过期禁言记录失败"), std::string::npos) << *log_lines_;
  // The cause of the failed save has to reach the log along with the warning.
  EXPECT_NE(log_lines_->find("磁盘已满"), std::string::npos);
  // Both rows are still there, the expired one included, because the commit did not go through.
  EXPECT_EQ(store_->Items("runtime-mutes").size(), 2u);

  // Failed writes leave the collection as it was.
  EXPECT_FALSE(store_->SetRuntimeMute("10001", "20001", "30003", "", "", 100, t0()));
  // Replacing and forgetting each need a save just as adding does, so with saves failing all three
  // must report it.
  EXPECT_FALSE(store_->SetRuntimeMute("10001", "20001", "30002", "", "", 5, t0()));
  EXPECT_FALSE(store_->SetRuntimeMute("10001", "20001", "30002", "", "", 0, t0()));
  *fail_saves_ = false;
  *fail_ids_ = true;
  // Saves work again here and the id source fails instead. A new member needs an id, so the call
  // ends before anything is committed and passes the error on.
  EXPECT_EQ(message(store_->SetRuntimeMute("10001", "20001", "30003", "", "", 100, t0())), "随机数不可用");
  *fail_ids_ = false;
  auto rows = store_->Items("runtime-mutes");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(fileJSON(path()), before);

  // The next listing prunes.
  list = store_->RuntimeMutes("10001", "20001", t0() + seconds(50));
  ASSERT_TRUE(list);
  // The row that expired at second 10 goes now that saves succeed, and 30002 remains.
  EXPECT_EQ(saved("runtime-mutes").size(), 1u);
}

TEST_F(MutesTest, ArgumentsAndZeroStart) {
  // The ideographic space U+3000 counts as blank too, so a member made of it alone is refused as
  // empty.
  for (auto [bot, group, qq] : {std::tuple{"", "2", "3"}, {"1", " ", "3"}, {"1", "2", "\u3000"}}) {
    EXPECT_EQ(message(store_->SetRuntimeMute(bot, group, qq, "", "", 60, t0())), "机器人 QQ、群号和成员 QQ 不能为空");
  }
  EXPECT_EQ(message(store_->SetRuntimeMute("1", "2", "3", "", "", std::numeric_limits<int64_t>::max(), t0())),
            "禁言时长超出可保存的范围");
  // 2^53 seconds is far below the int64 maximum tried above, yet an end that distant cannot be
  // held in nanoseconds either.
  EXPECT_EQ(message(store_->SetRuntimeMute("1", "2", "3", "", "", int64_t{1} << 53, t0())),
            "禁言时长超出可保存的范围");

  // The clock stands 42 seconds after t0, so a start taken from it cannot be confused with t0.
  clock_->Set(t0() + seconds(42));
  ASSERT_TRUE(store_->SetRuntimeMute("1", "2", "3", "", "", 60, kZeroTime));
  json row = saved("runtime-mutes")[0];
  const std::string now = formatStoreTime(t0() + seconds(42));
  EXPECT_EQ(row["values"]["muted_at"], now);
  EXPECT_EQ(row["created_at"], now);
  EXPECT_EQ(row["updated_at"], now);

  // A zero "now" lists at the clock's time.
  auto list = store_->RuntimeMutes("1", "2", kZeroTime);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
  // Sixty seconds on, the clock stands exactly at the end of the mute, which no longer counts as
  // active.
  clock_->Advance(seconds(60));
  list = store_->RuntimeMutes("1", "2", kZeroTime);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

}  // namespace
}  // namespace datastore
