#include "plugin/services/speech_stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/testing_support.h"
#include "base/text.h"
#include "base/timer_queue.h"
#include "datastore/store.h"
#include "datastore/testing_store.h"
#include "plugin/manager.h"
#include "plugin/testing_framework.h"
#include "sdk/event.h"

namespace plugin::services {
namespace {

using base::testing::Eventually;
using namespace std::chrono_literals;
using nlohmann::json;

// Local time is UTC+8 in these tests.
struct ZoneEnv : ::testing::Environment {
  void SetUp() override {
    setenv("TZ", "CST-8", 1);
    tzset();
  }
};
[[maybe_unused]] const auto* const kZone = ::testing::AddGlobalTestEnvironment(new ZoneEnv);

base::SystemTime local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return base::FromUnixSeconds(std::mktime(&tm));
}

class SpeechStatsTest : public ::testing::Test {
 protected:
  // Wednesday 2027-01-13 10:00 local.
  void SetUp() override { clock_->Set(local(2027, 1, 13, 10)); }
  void TearDown() override {
    for (auto& m : managers_) EXPECT_TRUE(testing::CloseAndWait(*m));
  }
  std::shared_ptr<Manager> newManager(bool with_store, datastore::StoreOptions opts = {}) {
    plugin::ManagerOptions mo;
    mo.clock = clock_;
    mo.timers = timers_;
    auto log = std::make_shared<base::Logger>(base::LogLevel::Error, [this](std::string_view line) {
      std::lock_guard lk(linesMu_);
      lines_.emplace_back(line);
    });
    auto m = Manager::NewManager(std::static_pointer_cast<Framework>(fw_), log, config::Config{}, mo);
    EXPECT_TRUE(m);
    if (with_store) {
      auto store = datastore::Store::Open(tmp_.path() / "suite.json", std::move(opts));
      EXPECT_TRUE(store) << store.error().message();
      store_ = *store;
      (*m)->AttachSuiteStore(store_);
    }
    managers_.push_back(*m);
    return *m;
  }
  // A manager with a store whose saves fail while fail_ is set.
  std::shared_ptr<Manager> managerWithFailingSaves() {
    datastore::StoreOptions opts;
    opts.before_save = [this]() -> base::Status {
      if (fail_) return base::Fail("disk full");
      return base::Ok();
    };
    return newManager(true, std::move(opts));
  }
  json stored() { return store_->Settings(kSpeechSettingsKey); }
  // The logged lines holding text.
  std::vector<std::string> linesWith(std::string_view text) {
    std::lock_guard lk(linesMu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  // Waits until no background job of m is queued or running.
  static bool tasksIdle(Manager& m) {
    return Eventually([&] { return m.WebStatus()["overview"]["stability"].value("task_running", int64_t{-1}) == 0; });
  }

  // Declared first: the managers' loggers write here until they are gone.
  std::mutex linesMu_;  // guards lines_
  std::vector<std::string> lines_;
  base::testing::TempDir tmp_;
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(base::FromUnixSeconds(0));
  std::shared_ptr<base::TimerQueue> timers_ = std::make_shared<base::TimerQueue>(clock_);
  std::shared_ptr<testing::ScriptedFramework> fw_ = std::make_shared<testing::ScriptedFramework>();
  std::atomic<bool> fail_{false};  // read by the store's saves: outlives it
  std::shared_ptr<datastore::Store> store_;
  std::vector<std::shared_ptr<Manager>> managers_;
};

TEST_F(SpeechStatsTest, RankingOfTwentyThreeMembers) {
  auto m = newManager(false);
  // Members 100..122: member 100+i speaks i+1 times.
  for (int i = 0; i < 23; ++i) {
    for (int n = 0; n <= i; ++n) recordSpeechFor(*m, " 1 ", "200", std::to_string(100 + i));
  }
  recordSpeechFor(*m, "1", "200", "1");  // the bot itself
  recordSpeechFor(*m, "1", "200", " ");  // blank member: not counted
  auto today = speechPeriodOf(SpeechPeriodKind::Today, m->now());
  auto [total, ranks] = speechRanks(*m, "1", "200", today);
  EXPECT_EQ(total, 23 * 24 / 2 + 1);
  ASSERT_EQ(ranks.size(), 24u);
  EXPECT_EQ(ranks[0], (speechRank{"122", 23}));
  EXPECT_EQ(ranks[22], (speechRank{"1", 1}));  // equal counts by QQ as text
  EXPECT_EQ(ranks[23], (speechRank{"100", 1}));
  std::string text = speechPeriodSummary(*m, "今日发言排行", "1", "200", today);
  auto lines = base::Split(text, "\n");
  ASSERT_EQ(lines.size(), 5u + 20u + 1u);
  EXPECT_EQ(lines[0], "今日发言排行");
  EXPECT_EQ(lines[1], "群号：200");
  EXPECT_EQ(lines[2], "总发言：277");
  EXPECT_EQ(lines[3], "发言账号：24（包含机器人）");
  EXPECT_EQ(lines[4], "─────────────");
  EXPECT_EQ(lines[5], "1. 122：23");
  EXPECT_EQ(lines[24], "20. 103：4");
  EXPECT_EQ(lines[25], "其余 4 个账号未展示");
  EXPECT_EQ(speechCount(*m, "1", "200", "105", today), 6);
  EXPECT_EQ(speechCount(*m, "1", "200", "", today), 277);
  EXPECT_EQ(speechCount(*m, "1", "201", "105", today), 0);
}

TEST_F(SpeechStatsTest, SummaryFormatter) {
  std::vector<speechRank> ranks;
  for (int i = 0; i < 23; ++i) ranks.push_back({std::to_string(1000 + i), 50 - i});
  std::string text = formatSpeechSummary("本月发言排行", "1000", "9", 999, ranks);
  auto lines = base::Split(text, "\n");
  ASSERT_EQ(lines.size(), 26u);
  EXPECT_EQ(lines[5], "1. 1000（机器人）：50");
  EXPECT_EQ(lines[24], "20. 1019：31");
  EXPECT_EQ(lines[25], "其余 3 个账号未展示");
  ranks.resize(20);
  EXPECT_EQ(base::Split(formatSpeechSummary("t", "1", "9", 1, ranks), "\n").size(), 25u);
  EXPECT_EQ(formatSpeechSummary("本群今日发言统计", "1", "9", 0, {}),
            "本群今日发言统计\n群号：9\n总发言：0\n发言账号：0（包含机器人）\n─────────────\n暂无发言记录");
}

TEST_F(SpeechStatsTest, TiesByQQText) {
  auto m = newManager(false);
  for (const char* qq : {"9", "10", "100"}) recordSpeechFor(*m, "1", "2", qq);
  auto [total, ranks] = speechRanks(*m, "1", "2", speechPeriodOf(SpeechPeriodKind::Today, m->now()));
  ASSERT_EQ(ranks.size(), 3u);
  EXPECT_EQ(ranks[0].qq, "10");
  EXPECT_EQ(ranks[1].qq, "100");
  EXPECT_EQ(ranks[2].qq, "9");
}

TEST_F(SpeechStatsTest, PeriodsAndMidnight) {
  auto m = newManager(false);
  // Wednesday 2027-01-13: the week runs from Thursday 2027-01-07.
  clock_->Set(local(2027, 1, 6, 12));
  recordSpeechFor(*m, "1", "2", "3");  // previous Wednesday: outside the week
  clock_->Set(local(2027, 1, 7, 0, 0, 0));
  recordSpeechFor(*m, "1", "2", "3");  // Thursday 0:00: inside
  clock_->Set(local(2026, 12, 31, 23, 59, 59));
  recordSpeechFor(*m, "1", "2", "3");  // last year
  clock_->Set(local(2027, 1, 13, 23, 59, 59));
  recordSpeechFor(*m, "1", "2", "3");
  clock_->Set(local(2027, 1, 14, 0, 0, 0));
  recordSpeechFor(*m, "1", "2", "3");  // midnight: tomorrow
  clock_->Set(local(2027, 1, 13, 23, 59, 59));
  auto now = m->now();
  auto week = speechPeriodOf(SpeechPeriodKind::LastSevenDays, now);
  EXPECT_EQ(week.start, local(2027, 1, 7));
  EXPECT_EQ(week.end, local(2027, 1, 14));
  EXPECT_EQ(speechCount(*m, "1", "2", "3", week), 2);
  EXPECT_EQ(speechCount(*m, "1", "2", "3", speechPeriodOf(SpeechPeriodKind::Today, now)), 1);
  EXPECT_EQ(speechCount(*m, "1", "2", "3", speechPeriodOf(SpeechPeriodKind::ThisMonth, now)), 4);
  EXPECT_EQ(speechCount(*m, "1", "2", "3", speechPeriodOf(SpeechPeriodKind::ThisYear, now)), 4);
  auto month = speechPeriodOf(SpeechPeriodKind::ThisMonth, local(2027, 12, 5, 8));
  EXPECT_EQ(month.start, local(2027, 12, 1));
  EXPECT_EQ(month.end, local(2028, 1, 1));
  EXPECT_EQ(speechKey(" 1", "2 ", " 3 ", local(2027, 1, 14)), "1|2|3|2027-01-14");
}

TEST_F(SpeechStatsTest, WrittenAfterEveryTwentyFiveMessagesNotOnTheClock) {
  auto m = newManager(true);
  const uint64_t before = store_->Revision();
  auto storedCount = [&] {
    json doc = stored();
    return doc.contains("counts") ? doc["counts"].value("1|2|3|2027-01-13", int64_t{0}) : int64_t{0};
  };
  // An hour of quiet with 24 counts: nothing written.
  for (int i = 0; i < kSpeechWriteEvery - 1; ++i) recordSpeechFor(*m, "1", "2", "3");
  clock_->Advance(1h);
  ASSERT_TRUE(tasksIdle(*m));
  EXPECT_EQ(store_->Revision(), before);
  // From then on the file never lags the counts by 25 or more: a kill loses
  // at most 24. Each write is one change of the store.
  for (int64_t n = kSpeechWriteEvery; n <= 100; ++n) {
    recordSpeechFor(*m, "1", "2", "3");
    ASSERT_TRUE(Eventually([&] { return storedCount() > n - kSpeechWriteEvery; })) << n;
  }
  ASSERT_TRUE(tasksIdle(*m));
  EXPECT_EQ(storedCount(), 100);
  EXPECT_EQ(store_->Revision(), before + 4);
  EXPECT_TRUE(stored()["updated_at"].is_string());
  // Close writes the rest.
  recordSpeechFor(*m, "1", "2", "4");
  m->Close();
  EXPECT_EQ(stored()["counts"]["1|2|4|2027-01-13"], 1);
}

TEST_F(SpeechStatsTest, FailedWriteStaysDirty) {
  std::atomic<bool> fail{false};
  std::atomic<int> refused{0};
  datastore::StoreOptions opts;
  opts.before_save = [&]() -> base::Status {
    if (fail) {
      ++refused;
      return base::Fail("disk full");
    }
    return base::Ok();
  };
  auto m = newManager(true, std::move(opts));
  fail = true;
  for (int i = 0; i < kSpeechWriteEvery; ++i) recordSpeechFor(*m, "1", "2", "3");
  // The write runs on its own thread: let it fail before the disk recovers.
  ASSERT_TRUE(Eventually([&] { return refused.load() > 0; }));
  fail = false;
  // A retry is scheduled without a further message. The failed write arms
  // it just after the save, so the clock moves on until it has run.
  ASSERT_TRUE(Eventually([&] {
    clock_->Advance(kSpeechRetryDelay);
    return !stored().empty();
  }));
  EXPECT_EQ(stored()["counts"]["1|2|3|2027-01-13"], kSpeechWriteEvery);
}

// The write at Close is the last one: when it fails, an error line says how
// many counted messages the file lacks, and nothing is counted after it.
TEST_F(SpeechStatsTest, AFailedLastWriteIsLoggedWithTheCountsNotWritten) {
  auto m = managerWithFailingSaves();
  auto errorLines = [&] { return linesWith("level=ERROR msg=发言统计"); };
  recordSpeechFor(*m, "1", "2", "3");
  recordSpeechFor(*m, "1", "2", "3");
  recordSpeechFor(*m, "1", "2", "4");
  recordSpeechFor(*m, "1", "9", "4");
  fail_ = true;
  m->Close();
  auto errors = errorLines();
  ASSERT_EQ(errors.size(), 1u);
  // Four messages of three members' days.
  EXPECT_NE(errors[0].find("messages=4 "), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("disk full"), std::string::npos) << errors[0];
  EXPECT_TRUE(stored().empty());

  // After the last write nothing is counted: the table stays what the
  // write held.
  recordSpeechFor(*m, "1", "2", "3");
  EXPECT_EQ(speechCount(*m, "1", "2", "3", speechPeriodOf(SpeechPeriodKind::Today, m->now())), 2);
  // A close that writes fine says nothing.
  fail_ = false;
  m->Close();
  EXPECT_EQ(errorLines().size(), 1u);
}

// Counts the file holds already are not counted again: the error line gives
// the messages since the last write that reached it.
TEST_F(SpeechStatsTest, AFailedLastWriteCountsOnlyTheMessagesTheFileLacks) {
  auto m = managerWithFailingSaves();
  for (int i = 0; i < kSpeechWriteEvery; ++i) recordSpeechFor(*m, "1", "2", "3");
  ASSERT_TRUE(Eventually([&] {
    json doc = stored();
    return doc.contains("counts") && doc["counts"].value("1|2|3|2027-01-13", int64_t{0}) == kSpeechWriteEvery;
  }));
  ASSERT_TRUE(tasksIdle(*m));
  recordSpeechFor(*m, "1", "2", "3");
  recordSpeechFor(*m, "1", "2", "3");
  recordSpeechFor(*m, "1", "2", "4");
  fail_ = true;
  m->Close();
  auto errors = linesWith("level=ERROR msg=发言统计");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("messages=3 "), std::string::npos) << errors[0];
}

// A year of counts: a write sends the counts that changed since the last
// one, not the table, and the stored document still holds every count.
TEST_F(SpeechStatsTest, AWriteSendsOnlyTheChangedCounts) {
  json counts = json::object();
  for (int i = 0; i < 5000; ++i)
    counts["1|2|" + std::to_string(10000 + i % 50) + "|2026-0" + std::to_string(1 + i / 1000) + "-" +
           std::to_string(10 + i / 50 % 20)] = 3;
  {
    auto store = datastore::Store::Open(tmp_.path() / "suite.json");
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->UpdateRuntimeSettings(kSpeechSettingsKey, {{"counts", counts}}));
  }
  auto m = newManager(true);
  ASSERT_TRUE(datastore::testing::checkpoint(*store_, true));
  const std::filesystem::path journal = tmp_.path() / "suite.json.journal";
  ASSERT_EQ(std::filesystem::file_size(journal), 0u);
  recordSpeechFor(*m, "1", "2", "10003");  // a member of the file, today
  recordSpeechFor(*m, "1", "2", "77");     // a new one
  flushSpeechStats(*m);
  EXPECT_LT(std::filesystem::file_size(journal), 2048u);
  json doc = stored();
  counts["1|2|10003|2027-01-13"] = 1;
  counts["1|2|77|2027-01-13"] = 1;
  EXPECT_EQ(doc["counts"], counts);
  EXPECT_TRUE(doc["updated_at"].is_string());
  // Cleared counts leave the document the same way.
  clearSpeechFor(*m, "1", "2", "10003");
  std::erase_if(counts.get_ref<json::object_t&>(), [](const auto& kv) { return kv.first.starts_with("1|2|10003|"); });
  EXPECT_EQ(stored()["counts"], counts);
  EXPECT_LT(std::filesystem::file_size(journal), 8192u);
}

TEST_F(SpeechStatsTest, LoadAndClear) {
  {
    auto store = datastore::Store::Open(tmp_.path() / "suite.json");
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->UpdateRuntimeSettings(
        kSpeechSettingsKey, {{"counts",
                              {{"1|2|3|2027-01-13", 5},
                               {"1|2|3|2027-01-12", "2.9"},
                               {"1|2|4|2027-01-13", "x"},
                               {"9|2|3|2027-01-13", 7},
                               {"1|2|3|bad", 4},
                               {"nobars", 1}}}}));
  }
  auto m = newManager(true);
  auto today = speechPeriodOf(SpeechPeriodKind::Today, m->now());
  auto week = speechPeriodOf(SpeechPeriodKind::LastSevenDays, m->now());
  EXPECT_EQ(speechCount(*m, "1", "2", "3", today), 5);
  EXPECT_EQ(speechCount(*m, "1", "2", "3", week), 7);
  EXPECT_EQ(speechCount(*m, "1", "2", "4", today), 0);
  recordSpeechFor(*m, "1", "2", "3");
  EXPECT_EQ(speechCount(*m, "1", "2", "3", today), 6);
  clearSpeechFor(*m, "1", "2", "3");
  EXPECT_EQ(speechCount(*m, "1", "2", "3", week), 0);
  EXPECT_EQ(speechCount(*m, "9", "2", "3", today), 7);  // another bot keeps its counts
  json counts = stored()["counts"];
  EXPECT_FALSE(counts.contains("1|2|3|2027-01-13"));
  EXPECT_EQ(counts["9|2|3|2027-01-13"], 7);
  EXPECT_EQ(counts["1|2|4|2027-01-13"], 0);
}

// Keys an older release stored with a number in another form count under
// the number once loaded; keys that name no number are gone, from the
// ranking at once and from the file at the next write.
TEST_F(SpeechStatsTest, LoadPutsEveryKeyInItsOneForm) {
  const std::string marker = "\xEF\x80\x80mention:35555\xEF\x80\x81";
  {
    auto store = datastore::Store::Open(tmp_.path() / "suite.json");
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->UpdateRuntimeSettings(kSpeechSettingsKey,
                                                {{"counts",
                                                  {{"1|2|20035|2027-01-13", 3},
                                                   {"1|2|020035|2027-01-13", 2},
                                                   {"01|002|0020035|2027-01-13", 1},
                                                   {"1|2|" + marker + "|2027-01-13", 7},
                                                   {"1|2|0|2027-01-13", 4},
                                                   {"1|2|u_abc|2027-01-13", 6},
                                                   {"1|2|-5|2027-01-13", 8},
                                                   {"1|2|7|2027-01-13", 1}}}}));
  }
  auto m = newManager(true);
  auto today = speechPeriodOf(SpeechPeriodKind::Today, m->now());
  auto [total, ranks] = speechRanks(*m, "1", "2", today);
  EXPECT_EQ(total, 7);
  EXPECT_EQ(ranks, (std::vector<speechRank>{{"20035", 6}, {"7", 1}}));
  flushSpeechStats(*m);
  EXPECT_EQ(stored()["counts"], (json{{"1|2|20035|2027-01-13", 6}, {"1|2|7|2027-01-13", 1}}));
}

TEST_F(SpeechStatsTest, EventSender) {
  auto m = newManager(false);
  sdk::Event ev;
  ev.SelfID = "1";
  ev.GroupID = "2";
  ev.Sender.UserID = " 3 ";
  ev.UserID = "4";
  recordSpeech(*m, ev);
  ev.Sender.UserID = "";
  recordSpeech(*m, ev);
  auto today = speechPeriodOf(SpeechPeriodKind::Today, m->now());
  EXPECT_EQ(speechCount(*m, "1", "2", "3", today), 1);
  EXPECT_EQ(speechCount(*m, "1", "2", "4", today), 1);
}

}  // namespace
}  // namespace plugin::services
