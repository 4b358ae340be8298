// Speech counting and ranking: recordSpeechFor on eight threads (time per
// count, saves made) and one group's ranking among 1,000,000 keys of other
// groups.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/testing_support.h"
#include "datastore/store.h"
#include "plugin/manager.h"
#include "plugin/services/speech_stats.h"
#include "plugin/testing_framework.h"

using namespace std::chrono;
using namespace plugin;
using namespace plugin::services;

// Runs the counter under contention first and the ranking at scale afterwards, on one manager and
// one store. Eight threads count speech in a single group, and the rise in the store's revision
// over that stretch is reported as the number of saves. The million keys of other groups are added
// only after that figure is taken, so they do not enter it. The ranking then runs with both sets
// of counts in place.
int main() {
  base::testing::TempDir tmp;
  auto log = std::make_shared<base::Logger>(base::LogLevel::Error, [](std::string_view) {});
  auto fw = std::make_shared<plugin::testing::ScriptedFramework>();
  auto m = *Manager::NewManager(std::static_pointer_cast<Framework>(fw), log, config::Config{});
  auto store = *datastore::Store::Open(tmp.path() / "suite.json");
  m->AttachSuiteStore(store);

  constexpr int kThreads = 8, kPerThread = 500'000;
  uint64_t saves_before = store->Revision();
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element without a lock and
  // nothing moves under it.
  std::vector<double> per_count_ns(kThreads);
  auto start = steady_clock::now();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto t0 = steady_clock::now();
      // All threads count the same 50 speakers, 30000 to 30049, from different starting points:
      // thread 1 begins at 30007, thread 7 at 30049. Each speaker gets 10,000 counts per thread,
      // 80,000 in all.
      for (int i = 0; i < kPerThread; ++i)
        services::recordSpeechFor(*m, "10001", "20002", std::to_string(30000 + (t * 7 + i) % 50));
      per_count_ns[t] = double(duration_cast<nanoseconds>(steady_clock::now() - t0).count()) / kPerThread;
    });
  }
  for (auto& th : threads) th.join();
  double wall = double(duration_cast<nanoseconds>(steady_clock::now() - start).count());
  uint64_t saves = store->Revision() - saves_before;
  std::printf(
      "recordSpeechFor, 8 threads x %d: %.0f ns per count per thread (worst %.0f), %.0f ns aggregate, %llu saves in "
      "%.2f s\n",
      kPerThread,
      [&] {
        double s = 0;
        for (double v : per_count_ns) s += v;
        return s / kThreads;
      }(),
      *std::max_element(per_count_ns.begin(), per_count_ns.end()), wall / (kThreads * kPerThread),
      (unsigned long long)saves, wall / 1e9);

  for (int g = 0; g < 1'000'000; ++g) services::recordSpeechFor(*m, "10001", std::to_string(5'000'000 + g), "40000");
  auto period = speechPeriodOf(services::SpeechPeriodKind::ThisYear, m->now());
  std::vector<double> ms;
  int64_t total = 0;
  // An odd number of runs has a true middle: after sorting, ms[10] has ten runs on either side.
  for (int i = 0; i < 21; ++i) {
    auto t0 = steady_clock::now();
    total = speechRanks(*m, "10001", "20002", period).first;
    ms.push_back(double(duration_cast<microseconds>(steady_clock::now() - t0).count()) / 1000.0);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("speechRanks among 1,000,000 keys of other groups: median %.3f ms, max %.3f ms (total %lld)\n", ms[10],
              ms.back(), (long long)total);
  m->Close();
  return 0;
}
