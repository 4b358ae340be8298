// Event intake with the real plugin manager as the handler, against the
// loopback load generator (bench_load_generator, a child process so that its
// CPU time is not ours). Every round uses a fresh client and manager.
//
//   bench_manager_intake [events] [rounds] [all|manager]
//
// Per round and as the median: the raw WebSocket read loop (no decoding),
// the client with a no-op handler, and the client handing every event to
// Manager::HandleEvent (filters, de-duplication, the handler chains):
// events/s, process CPU per event, CPU per event of the busiest thread (the
// reading task), and the manager's rate as a ratio of the raw loop and of the
// no-op client.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "intake_support.h"
#include "base/context.h"
#include "base/log.h"
#include "config/config.h"
#include "plugin/manager.h"
#include "sdk/client.h"
#include "sdk/connection.h"

namespace {

using Clock = std::chrono::steady_clock;

using bench::Generator;
using bench::cpuSeconds;
using bench::threadCPU;

// The largest CPU time any one thread spent between the two snapshots.
double busiestThread(const std::map<long, double>& before, const std::map<long, double>& after) {
  double best = 0;
  for (const auto& [tid, secs] : after) {
    auto it = before.find(tid);
    best = std::max(best, secs - (it == before.end() ? 0.0 : it->second));
  }
  return best;
}

long peakRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

struct Rate {
  double per_second = 0;
  double cpu_us_per_event = 0;
  double busiest_us_per_event = 0;
  uint64_t handled = 0;
  uint64_t dropped = 0;
};

Rate clientRound(const Generator& gen, uint64_t n, bool with_manager) {
  sdk::ClientConfig cfg;
  cfg.URL = gen.url("/events?n=" + std::to_string(n));
  cfg.Token = "bench";
  auto client = sdk::Client::NewClient(base::DiscardLogger(), cfg);
  bench::Tally tally(n);
  std::shared_ptr<plugin::Manager> manager;
  if (with_manager) {
    plugin::ManagerOptions opts;
    opts.version = "bench";
    manager = *plugin::Manager::NewManager(client, base::DiscardLogger(), config::Config{}, opts);
  }
  std::function<void(sdk::Event)> on_event = [&](sdk::Event) { tally.add(); };
  if (manager) {
    on_event = [&](sdk::Event ev) {
      manager->HandleEvent(std::move(ev));
      tally.add();
    };
  }
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto threads0 = threadCPU();
  double cpu0 = cpuSeconds();
  auto t0 = Clock::now();
  auto run = std::async(std::launch::async, [&, ctx = ctx] {
    return client->RunConnection(ctx, nullptr, on_event);
  });
  Rate r;
  // Every event handled, or the rest dropped (then the end is known to 10 ms).
  while (!tally.waitAll(std::chrono::milliseconds(10))) {
    if (tally.handled() + client->Counters().events_dropped >= n) break;
    if (run.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      std::fprintf(stderr, "connection ended early: %s\n", run.get().message().c_str());
      return r;
    }
  }
  auto t1 = Clock::now();
  double cpu1 = cpuSeconds();
  double busiest = busiestThread(threads0, threadCPU());  // before the threads end
  cancel();
  run.wait();
  if (manager) {
    if (manager->dedupEntries() != n)
      std::fprintf(stderr, "manager saw %zu distinct events\n", manager->dedupEntries());
    manager->Close();
  }
  double secs = std::chrono::duration<double>(t1 - t0).count();
  r.busiest_us_per_event = busiest * 1e6 / static_cast<double>(n);
  r.handled = tally.handled();
  r.dropped = client->Counters().events_dropped;
  r.per_second = static_cast<double>(n) / secs;
  r.cpu_us_per_event = (cpu1 - cpu0) * 1e6 / static_cast<double>(n);
  return r;
}

Rate rawRound(const Generator& gen, uint64_t n) {
  Rate r;
  std::atomic<uint64_t> count{0};
  std::promise<void> done;
  double cpu0 = cpuSeconds();
  auto t0 = Clock::now();
  int status = 0;
  auto conn = sdk::Connection::Dial(base::Background(), gen.url("/events?n=" + std::to_string(n)), {}, &status);
  if (!conn) {
    std::fprintf(stderr, "dial: %s\n", conn.error().message().c_str());
    return r;
  }
  (*conn)->StartReading(
      [&](std::string_view) {
        if (count.fetch_add(1, std::memory_order_relaxed) + 1 == n + 1) done.set_value();  // + auth_ok
        return true;
      },
      [](const base::Error&) {});
  (void)(*conn)->Write(R"({"type":"auth"})");
  done.get_future().wait();
  auto t1 = Clock::now();
  double cpu1 = cpuSeconds();
  (*conn)->Shutdown();
  double secs = std::chrono::duration<double>(t1 - t0).count();
  r.handled = n;
  r.per_second = static_cast<double>(n) / secs;
  r.cpu_us_per_event = (cpu1 - cpu0) * 1e6 / static_cast<double>(n);
  return r;
}

template <class T, class F>
double median(std::vector<T> v, F f) {
  std::sort(v.begin(), v.end(), [&](const T& a, const T& b) { return f(a) < f(b); });
  return f(v[v.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // "manager" runs only the manager's rounds (for a profiler).
  const bool only_manager = argc > 3 && std::string(argv[3]) == "manager";
  auto gen_path = (std::filesystem::path(argv[0]).parent_path() / "bench_load_generator").string();
  Generator gen;
  if (!gen.start(gen_path)) {
    std::fprintf(stderr, "cannot start %s\n", gen_path.c_str());
    return 1;
  }
  std::printf("events per round: %llu, rounds: %d, cores: %u\n", static_cast<unsigned long long>(n), rounds,
              std::thread::hardware_concurrency());
  std::vector<Rate> raw, noop, managed;
  for (int i = 0; i < rounds; ++i) {
    if (!only_manager) {
      auto r = rawRound(gen, n);
      std::printf("raw     round %d: %.0f events/s, %.2f us CPU/event\n", i + 1, r.per_second, r.cpu_us_per_event);
      raw.push_back(r);
      auto c = clientRound(gen, n, false);
      std::printf("no-op   round %d: %.0f events/s, %.2f us CPU/event, %.2f us busiest thread, dropped %llu\n", i + 1,
                  c.per_second, c.cpu_us_per_event, c.busiest_us_per_event, static_cast<unsigned long long>(c.dropped));
      noop.push_back(c);
    }
    auto m = clientRound(gen, n, true);
    std::printf("manager round %d: %.0f events/s, %.2f us CPU/event, %.2f us busiest thread, dropped %llu\n", i + 1,
                m.per_second, m.cpu_us_per_event, m.busiest_us_per_event, static_cast<unsigned long long>(m.dropped));
    managed.push_back(m);
  }
  if (only_manager) return 0;
  auto rate = [](const Rate& r) { return r.per_second; };
  auto cpu = [](const Rate& r) { return r.cpu_us_per_event; };
  auto busiest = [](const Rate& r) { return r.busiest_us_per_event; };
  const double raw_m = median(raw, rate), noop_m = median(noop, rate), man_m = median(managed, rate);
  std::printf("median: raw read loop %.0f events/s; no-op client %.0f events/s (%.2f us CPU/event, busiest %.2f us); "
              "manager %.0f events/s (%.2f us CPU/event, busiest %.2f us)\n",
              raw_m, noop_m, median(noop, cpu), median(noop, busiest), man_m, median(managed, cpu),
              median(managed, busiest));
  std::printf("ratios: manager/raw %.2f, manager/no-op %.2f\n", man_m / raw_m, man_m / noop_m);
  std::printf("peak RSS: %.1f MiB\n", static_cast<double>(peakRSSKiB()) / 1024.0);
  return 0;
}
