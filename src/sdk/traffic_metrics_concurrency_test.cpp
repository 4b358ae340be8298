/*
 * Checks with real threads and the real clock that counts survive concurrent writing and sampling,
 * by comparing the final file with exact sums.
 */
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json.h"
#include "base/testing_support.h"
#include "sdk/traffic_metrics.h"

namespace sdk {
namespace {

namespace fs = std::filesystem;

// Frames counted from several threads while the writer thread persists and
// the dashboard samples: nothing is lost, and the file written at Close holds
// every count.
TEST(TrafficMetricsConcurrency, CountsWhileWritingAndSampling) {
  base::testing::TempDir tmp;
  fs::path dir = tmp.path() / "metrics";  // created by the metrics writer
  std::string path = (dir / kOverviewMetricsFileName).string();
  ClientMetricsOptions o;
  // Far below the default 10 s, so that many writes can fall within the counting.
  o.persist_interval = std::chrono::milliseconds(1);
  o.log = base::DiscardLogger();
  auto m = newClientMetrics(path, o);

  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done.load()) (void)m->OverviewMetrics(nlohmann::json::object());
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        m->recordReceivedBytes(3);
        m->recordSentBytes(1);
        // Threads 0 and 2 count received messages, 1 and 3 sent ones: 2 * 2000 = 4000 each.
        m->recordActivity(t % 2 == 0);
      }
    });
  }
  // The workers end before the sampler is told to stop, so sampling goes on while they count;
  // Close comes last so that its write sees every count.
  for (auto& w : workers) w.join();
  done = true;
  sampler.join();
  m->Close();

  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  auto doc = base::ParseJSON(*text);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["received_bytes"], uint64_t{3} * kThreads * kRounds);
  EXPECT_EQ((*doc)["sent_bytes"], uint64_t{kThreads} * kRounds);
  uint64_t received = 0, sent = 0;
  // Summed over all dates, as the run may cross a local midnight.
  for (const auto& [date, day] : (*doc)["activity"].items()) {
    received += day["Received"].get<uint64_t>();
    sent += day["Sent"].get<uint64_t>();
  }
  EXPECT_EQ(received, uint64_t{kThreads / 2} * kRounds);
  EXPECT_EQ(sent, uint64_t{kThreads / 2} * kRounds);
}

}  // namespace
}  // namespace sdk
