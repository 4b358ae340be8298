#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testing_support.h"
#include "base/timer_queue.h"
#include "datastore/store.h"
#include "plugin/manager.h"
#include "plugin/services/speech_stats.h"
#include "plugin/testing_framework.h"

namespace plugin::services {
namespace {

using namespace std::chrono_literals;

// A manager on a fake clock with a data file.
struct SpeechFixture {
  SpeechFixture() {
    ManagerOptions mo;
    mo.clock = clock;
    mo.timers = timers;
    auto log = std::make_shared<base::Logger>(base::LogLevel::Error, [](std::string_view) {});
    m = *Manager::NewManager(std::static_pointer_cast<Framework>(std::make_shared<testing::ScriptedFramework>()), log,
                             config::Config{}, mo);
    store = *datastore::Store::Open(tmp.path() / "suite.json");
    m->AttachSuiteStore(store);
  }
  ~SpeechFixture() { EXPECT_TRUE(testing::CloseAndWait(*m)); }
  base::testing::TempDir tmp;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(base::FromUnixSeconds(1'800'000'000));
  std::shared_ptr<base::TimerQueue> timers = std::make_shared<base::TimerQueue>(clock);
  std::shared_ptr<Manager> m;
  std::shared_ptr<datastore::Store> store;
};

// Eight threads count while the clock keeps firing the delayed writes and a
// ninth thread reads rankings; every count ends up in memory and, after
// Close, in the store.
TEST(SpeechStatsConcurrencyTest, CountingWritingAndRanking) {
  SpeechFixture f;
  auto& clock = f.clock;
  auto& m = f.m;
  auto& store = f.store;

  constexpr int kThreads = 8, kPerThread = 5000;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) recordSpeechFor(*m, "1", "2", std::to_string(t * 10 + i % 3));
    });
  }
  std::thread ticker([&] {
    while (!done) {
      clock->Advance(5s);
      std::this_thread::sleep_for(1ms);
    }
  });
  std::thread reader([&] {
    while (!done) {
      auto period = speechPeriodOf(SpeechPeriodKind::ThisYear, m->now());
      auto [total, ranks] = speechRanks(*m, "1", "2", period);
      EXPECT_LE(total, kThreads * kPerThread);
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  ticker.join();
  reader.join();
  m->Close();

  auto period = speechPeriodOf(SpeechPeriodKind::ThisYear, m->now());
  EXPECT_EQ(speechCount(*m, "1", "2", "", period), kThreads * kPerThread);
  int64_t stored = 0;
  nlohmann::json doc = store->Settings(kSpeechSettingsKey);
  for (const auto& [key, value] : doc["counts"].items()) stored += value.get<int64_t>();
  EXPECT_EQ(stored, kThreads * kPerThread);
}

// Threads keep counting while Close runs and after it returns, as a job
// left running past the close wait would: every count the table took is in
// the file, none came after the last write.
TEST(SpeechStatsConcurrencyTest, NoCountLandsAfterTheLastWrite) {
  SpeechFixture f;
  auto& m = f.m;
  constexpr int kThreads = 4;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        recordSpeechFor(*m, "1", std::to_string(100 + i % 5), std::to_string(t * 10 + i % 3));
        ++calls;
      }
    });
  }
  ASSERT_TRUE(base::testing::Eventually([&] { return calls.load() > 2000; }));
  m->Close();
  const int64_t at_close = calls.load();
  ASSERT_TRUE(base::testing::Eventually([&] { return calls.load() > at_close + 2000; }));
  stop = true;
  for (auto& t : threads) t.join();

  auto period = speechPeriodOf(SpeechPeriodKind::ThisYear, m->now());
  int64_t counted = 0;
  for (int g = 0; g < 5; ++g) counted += speechCount(*m, "1", std::to_string(100 + g), "", period);
  int64_t stored = 0;
  nlohmann::json doc = f.store->Settings(kSpeechSettingsKey);
  for (const auto& [key, value] : doc["counts"].items()) stored += value.get<int64_t>();
  EXPECT_GT(counted, 0);
  EXPECT_LE(counted, at_close + kThreads);  // a thread may not have tallied its last call
  EXPECT_EQ(stored, counted);
}

// Threads count the same few groups of two bots in an interleaved order
// while delayed and direct writes run in between: per member the counts are
// exact, and the last write holds every one of them (no earlier snapshot
// lands after it).
TEST(SpeechStatsConcurrencyTest, SeveralGroupsWithWritesInBetween) {
  SpeechFixture f;
  auto& clock = f.clock;
  auto& m = f.m;
  auto& store = f.store;

  const std::vector<std::pair<std::string, std::string>> groups = {
      {"1", "100"}, {"1", "101"}, {"1", "102"}, {"1", "103"}, {"1", "104"}, {"2", "100"}, {"2", "777"}};
  constexpr int kThreads = 6, kPerThread = 4200, kMembers = 4;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const auto& [bot, group] = groups[size_t(i + t) % groups.size()];
        recordSpeechFor(*m, bot, group, std::to_string(50 + i % kMembers));
      }
    });
  }
  std::thread ticker([&] {
    while (!done) {
      clock->Advance(1s);
      std::this_thread::sleep_for(1ms);
    }
  });
  std::thread writer([&] {
    while (!done) {
      flushSpeechStats(*m);
      std::this_thread::sleep_for(2ms);
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  ticker.join();
  writer.join();
  flushSpeechStats(*m);

  // Every (thread, i) lands on one group and member; the total per pair is
  // the same for all pairs since kPerThread is a multiple of both sizes.
  const int64_t perPair = int64_t(kThreads) * kPerThread / int64_t(groups.size() * kMembers);
  ASSERT_EQ(kPerThread % (groups.size() * kMembers), 0u);
  auto period = speechPeriodOf(SpeechPeriodKind::ThisYear, m->now());
  std::map<std::string, int64_t> stored;
  nlohmann::json doc = store->Settings(kSpeechSettingsKey);
  for (const auto& [key, value] : doc["counts"].items()) {
    stored[key.substr(0, key.rfind('|'))] += value.get<int64_t>();  // day dropped
  }
  EXPECT_EQ(stored.size(), groups.size() * kMembers);
  for (const auto& [bot, group] : groups) {
    for (int q = 0; q < kMembers; ++q) {
      std::string qq = std::to_string(50 + q);
      EXPECT_EQ(speechCount(*m, bot, group, qq, period), perPair) << bot << "|" << group << "|" << qq;
      EXPECT_EQ(stored[bot + "|" + group + "|" + qq], perPair) << bot << "|" << group << "|" << qq;
    }
  }
  m->Close();
}

}  // namespace
}  // namespace plugin::services
