/*
 * Drives ClientMetrics with a fake clock and a fake host probe, so dates, rates, load and write
 * times come out as exact values. The fixture sets the time zone, a temporary directory and the
 * probe's figures; open() builds the object on them, and advancing the clock is what makes the
 * periodic writes run. Tests then compare the dashboard JSON, the file's text or the captured log
 * with values worked out by hand.
 */
#include "sdk/traffic_metrics.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/testing_log.h"
#include "base/testing_support.h"
#include "sdk/testing_host.h"

namespace sdk {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

using testing::FakeHostProbe;

class TrafficMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Dates come from local time, so the zone is pinned; tzset makes the C library pick up the
    // change.
    setenv("TZ", "UTC0", 1);
    tzset();
    path_ = (dir_ / kOverviewMetricsFileName).string();
    // Memory 300 of 1200 and disk 25 of 100 both give 25 percent; 4 is the core count and 9 the
    // live tasks.
    probe_->process = {0, 0, 4, 9, 300, 1200};
    probe_->disk = {25, 100};
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }

  // The default interval is one hour, so a test that moves the clock less sees only the writes of
  // Flush and Close.
  std::unique_ptr<ClientMetrics> open(std::string path, milliseconds interval = milliseconds(3'600'000),
                                      base::LoggerPtr log = base::DiscardLogger()) {
    ClientMetricsOptions o;
    o.clock = clock_;
    o.probe = probe_;
    o.persist_interval = interval;
    o.log = std::move(log);
    return newClientMetrics(std::move(path), o);
  }
  std::string fileText() {
    auto t = base::ReadFile(path_);
    return t ? *t : std::string("<missing>");
  }
  void writeFile(const std::string& path, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the caller goes on.
    std::ofstream(path, std::ios::binary) << text;
  }

  base::testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  std::string path_;
  // 2026-01-02T10:00:00Z
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(base::FromUnixSeconds(1767348000));
  std::shared_ptr<FakeHostProbe> probe_ = std::make_shared<FakeHostProbe>();
};

TEST_F(TrafficMetricsTest, EmptyPathReadsAndWritesNothing) {
  auto m = open("");
  m->recordReceivedBytes(10);
  m->recordActivity(true);
  json o = m->OverviewMetrics(json::object());
  EXPECT_EQ(o["traffic"]["download_total"], 10u);
  m->Close();
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(TrafficMetricsTest, TotalsContinueFromTheFile) {
  writeFile(path_, R"({"received_bytes": 5, "sent_bytes": 7, "activity": {"2026-01-01": {"Received": 3, "Sent": 4}}})");
  auto m = open(path_);
  m->recordReceivedBytes(100);
  m->recordSentBytes(1);
  json o = m->OverviewMetrics(json::object());
  EXPECT_EQ(o["traffic"]["download_total"], 105u);
  EXPECT_EQ(o["traffic"]["upload_total"], 8u);
  // Byte counts add no day entry, so only the stored January 1 appears although the clock stands
  // at January 2.
  ASSERT_EQ(o["activity"].size(), 1u);
  EXPECT_EQ(o["activity"][0], (json{{"date", "2026-01-01"}, {"received", 3u}, {"sent", 4u}}));
}

TEST_F(TrafficMetricsTest, DailyCountsInFileAndDashboard) {
  auto m = open(path_);
  clock_->Advance(std::chrono::hours(24));  // 2026-01-03
  m->recordActivity(true);
  m->recordActivity(true);
  m->recordActivity(false);
  // The negative step also checks the date order: the map sorts January 1 before January 3
  // although it was added later.
  clock_->Advance(-std::chrono::hours(48));  // 2026-01-01, added last
  m->recordActivity(false);
  m->recordReceivedBytes(42);
  m->Close();
  EXPECT_EQ(fileText(),
            "{\n"
            "  \"received_bytes\": 42,\n"
            "  \"sent_bytes\": 0,\n"
            "  \"activity\": {\n"
            "    \"2026-01-01\": {\n"
            "      \"Received\": 0,\n"
            "      \"Sent\": 1\n"
            "    },\n"
            "    \"2026-01-03\": {\n"
            "      \"Received\": 2,\n"
            "      \"Sent\": 1\n"
            "    }\n"
            "  }\n"
            "}");
  // Masked with all, the mode must be exactly 0600: no access for group or others.
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A restart keeps everything.
  auto again = open(path_);
  json o = again->OverviewMetrics(json{{"connections", 1}});
  EXPECT_EQ(o["stability"], (json{{"connections", 1}}));
  EXPECT_EQ(o["traffic"]["download_total"], 42u);
  EXPECT_EQ(o["activity"], (json::array({json{{"date", "2026-01-01"}, {"received", 0u}, {"sent", 1u}},
                                         json{{"date", "2026-01-03"}, {"received", 2u}, {"sent", 1u}}})));
}

// The day is cached between local midnights: each step below must still land
// on the right date, including a clock that steps back.
TEST_F(TrafficMetricsTest, DailyCountsFollowLocalMidnight) {
  // POSIX zone strings count westward, so CST-8 is eight hours ahead of UTC.
  setenv("TZ", "CST-8", 1);
  tzset();
  const auto midnight = base::FromUnixSeconds(1767369600);  // 2026-01-03T00:00:00+08:00
  auto m = open("");
  struct Step {
    base::SystemTime at;
    bool received;
  };
  // The first step caches January 2 up to midnight; the second falls on that bound, which is
  // excluded, so the day is worked out again. The fourth step lies before the cached start.
  const Step steps[] = {
      {midnight - std::chrono::milliseconds(1), true},  // 01-02
      {midnight, true},                                 // 01-03
      {midnight + std::chrono::hours(23), false},       // 01-03
      {midnight - std::chrono::seconds(1), false},      // back to 01-02
      {midnight + std::chrono::hours(24), true},        // 01-04
  };
  for (const auto& s : steps) {
    clock_->Set(s.at);
    m->recordActivity(s.received);
  }
  json o = m->OverviewMetrics(json::object());
  EXPECT_EQ(o["activity"], (json::array({json{{"date", "2026-01-02"}, {"received", 1u}, {"sent", 1u}},
                                         json{{"date", "2026-01-03"}, {"received", 1u}, {"sent", 1u}},
                                         json{{"date", "2026-01-04"}, {"received", 1u}, {"sent", 0u}}})));
}

// Sampling moves only the rate and load baselines, which are not stored, so Close finds the totals
// unchanged and creates no file.
TEST_F(TrafficMetricsTest, NothingChangedWritesNothing) {
  auto m = open(path_);
  (void)m->OverviewMetrics(json::object());
  (void)m->OverviewMetrics(json::object());
  m->Close();
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(TrafficMetricsTest, ChangesAreWrittenEveryPersistInterval) {
  auto m = open(path_, milliseconds(10'000));
  m->recordActivity(true);
  m->recordSentBytes(9);
  clock_->Advance(milliseconds(9'999));
  EXPECT_FALSE(fs::exists(path_));
  clock_->Advance(milliseconds(1));
  EXPECT_NE(fileText().find("\"sent_bytes\": 9"), std::string::npos) << fileText();
  // 9 + 1 = 10 in the second write shows that the timer entry armed itself again.
  m->recordSentBytes(1);
  clock_->Advance(milliseconds(10'000));
  EXPECT_NE(fileText().find("\"sent_bytes\": 10"), std::string::npos) << fileText();
  m->Close();
}

TEST_F(TrafficMetricsTest, DamagedFile) {
  // Unreadable and no backup: totals start at 0, the next write replaces it.
  writeFile(path_, "{not json");
  {
    // The destructor at the end of this block writes the new total, which the check after it
    // reads.
    auto m = open(path_);
    EXPECT_EQ(m->receivedBytes(), 0u);
    m->recordReceivedBytes(3);
  }
  EXPECT_NE(fileText().find("\"received_bytes\": 3"), std::string::npos);

  // Wrong kinds of value count as damage; the previous copy takes over.
  for (const char* bad : {R"({"received_bytes": -1})", R"({"received_bytes": "5"})", R"({"activity": []})",
                          R"({"activity": {"2026-01-01": {"Sent": 1.5}}})", "[]"}) {
    // Both files are set up anew for each case, so it does not depend on what the case before left
    // behind.
    writeFile(path_ + ".bak", R"({"received_bytes": 11, "sent_bytes": 12, "activity": {}})");
    writeFile(path_, bad);
    auto m = open(path_);
    EXPECT_EQ(m->receivedBytes(), 11u) << bad;
    EXPECT_EQ(m->sentBytes(), 12u) << bad;
  }
}

TEST_F(TrafficMetricsTest, FailedWritesAreLoggedAtMostOnceAMinuteAndRetried) {
  base::testing::LogCapture logs;
  auto log = logs.logger(base::LogLevel::Info);
  // A file where the directory should be makes every write fail.
  writeFile((dir_ / "blocker").string(), "x");
  auto m = open((dir_ / "blocker" / kOverviewMetricsFileName).string(), milliseconds(10'000), log);
  m->recordActivity(true);
  m->Flush();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs.lines()[0].find("写入概览统计失败"), std::string::npos) << logs.lines()[0];
  EXPECT_NE(logs.lines()[0].find("error="), std::string::npos) << logs.lines()[0];
  // Retried every 10 s; within the minute nothing more is logged.
  clock_->Advance(seconds(59));
  // The periodic tries at 10 to 50 s and this one at 59 s all fall within the minute.
  m->Flush();
  EXPECT_EQ(logs.size(), 1u);
  // The try due at 60 s is exactly one minute after the logged one and is logged again.
  clock_->Advance(seconds(1));
  EXPECT_EQ(logs.size(), 2u);
  // Once the way is clear, the counts kept in memory reach the file.
  fs::remove(dir_ / "blocker");
  // At 70 s the write creates the directory and succeeds; a failed try leaves the written marks
  // alone, so the count from second 0 is still pending.
  clock_->Advance(seconds(10));
  auto text = base::ReadFile((dir_ / "blocker" / kOverviewMetricsFileName).string());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"Received\": 1"), std::string::npos) << *text;
  m->Close();
  EXPECT_EQ(logs.size(), 2u);
}

TEST_F(TrafficMetricsTest, RatesAndUptime) {
  auto m = open("");
  clock_->Advance(seconds(2));
  m->recordReceivedBytes(1000);
  m->recordSentBytes(300);
  json o = m->OverviewMetrics(json::object());
  // 1000 bytes in 2 s give 500 per second, and 300 give 150.
  EXPECT_DOUBLE_EQ(o["traffic"]["download_rate"].get<double>(), 500);
  EXPECT_DOUBLE_EQ(o["traffic"]["upload_rate"].get<double>(), 150);
  EXPECT_EQ(o["runtime"]["uptime_seconds"], 2u);

  // No time passed since the last sample: no rate.
  m->recordReceivedBytes(1000);
  o = m->OverviewMetrics(json::object());
  // The zero elapsed time skips the division, while the total still grows.
  EXPECT_EQ(o["traffic"]["download_rate"].get<double>(), 0);
  EXPECT_EQ(o["traffic"]["download_total"], 2000u);

  clock_->Advance(milliseconds(2500));
  o = m->OverviewMetrics(json::object());
  EXPECT_EQ(o["runtime"]["uptime_seconds"], 4u);  // 4.5 s, fraction dropped

  json r = o["runtime"];
  EXPECT_DOUBLE_EQ(r["memory_percent"].get<double>(), 25);
  EXPECT_EQ(r["memory_used"], 300u);
  EXPECT_EQ(r["memory_total"], 1200u);
  EXPECT_DOUBLE_EQ(r["disk_percent"].get<double>(), 25);
  EXPECT_EQ(r["disk_used"], 25u);
  EXPECT_EQ(r["disk_total"], 100u);
  EXPECT_EQ(r["cpu_cores"], 4);
  EXPECT_EQ(r["live_tasks"], 9);
}

TEST_F(TrafficMetricsTest, LoadAveragesTheLastTenSamples) {
  // Creation reads (0, 0); sample i adds 10 s of capacity of which i s busy.
  std::vector<std::pair<double, double>> readings = {{0, 0}};
  double total = 0, idle = 0;
  for (int i = 1; i <= 11; ++i) {
    total += 10;
    // At i = 11 idle falls by 1, so busy time is 11 of 10 s; 110 percent is then clamped to 100.
    idle += 10 - i;
    readings.push_back({total, idle});
  }
  // The constructor takes the leading (0, 0), which leaves one reading for each of the eleven
  // samples.
  probe_->SetCPU(readings);
  auto m = open("");
  std::vector<double> cpu;
  json o;
  for (int i = 1; i <= 11; ++i) {
    o = m->OverviewMetrics(json::object());
    cpu.push_back(o["runtime"]["cpu_percent"].get<double>());
  }
  EXPECT_DOUBLE_EQ(cpu[0], 10);
  EXPECT_DOUBLE_EQ(cpu[10], 100);
  // The first sample, 10, has dropped out: 20 + 30 + ... + 100 is 540, plus the clamped 100 makes
  // 640, and a tenth of that is 64.
  double mean = std::accumulate(cpu.begin() + 1, cpu.end(), 0.0) / 10;
  EXPECT_DOUBLE_EQ(o["runtime"]["load_percent"].get<double>(), mean);
  EXPECT_EQ(o["runtime"]["load_state"], "负载正常");  // 64
}

TEST_F(TrafficMetricsTest, ProcessorAndMemoryEdgeValues) {
  probe_->process.memory_obtained = 0;
  probe_->process.live_tasks = 0;
  probe_->disk = {0, 0};
  // The constructor takes the first pair. The samples then see a capacity change of 0, of -10, and
  // of 20 with idle up by 30, which gives -50 percent before clamping.
  probe_->SetCPU({{100, 50}, {100, 50}, {90, 50}, {110, 80}});
  auto m = open("");
  json r = m->OverviewMetrics(json::object())["runtime"];
  EXPECT_EQ(r["cpu_percent"].get<double>(), 0);  // no capacity passed
  EXPECT_EQ(r["memory_percent"].get<double>(), 0);
  EXPECT_EQ(r["disk_percent"].get<double>(), 0);
  EXPECT_EQ(r["live_tasks"], 1);
  EXPECT_EQ(m->OverviewMetrics(json::object())["runtime"]["cpu_percent"].get<double>(), 0);  // went back
  // Idle grew more than the capacity: clamped to 0, never negative.
  EXPECT_EQ(m->OverviewMetrics(json::object())["runtime"]["cpu_percent"].get<double>(), 0);
}

TEST(TrafficMetrics, ClampAndLoadState) {
  EXPECT_EQ(clampPercent(std::nan("")), 0);
  EXPECT_EQ(clampPercent(std::numeric_limits<double>::infinity()), 0);
  EXPECT_EQ(clampPercent(-1), 0);
  EXPECT_EQ(clampPercent(100.5), 100);
  EXPECT_EQ(clampPercent(42.5), 42.5);
  EXPECT_STREQ(loadState(80), "负载较高");
  EXPECT_STREQ(loadState(55), "负载正常");
  // 54.9 lies just under a limit that 55 itself meets; both limits are inclusive.
  EXPECT_STREQ(loadState(54.9), "运行流畅");
}

}  // namespace
}  // namespace sdk
