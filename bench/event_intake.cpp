// Event intake and action round trips of the framework client, against the
// loopback load generator (bench_load_generator, started as a child process
// so that its CPU time is not ours).
//
//   bench_event_intake [events] [rounds] [client|raw|actions|all]
//
// Reports, per round and as the median:
//   - client: frames read, decoded, parsed into events, sharded and handed to
//     a no-op handler on the shard workers: events/s, process CPU per event,
//     and the CPU per event of the busiest thread (the reading task);
//   - raw: the same frames through the WebSocket read loop alone (no
//     decoding): events/s, and the client's rate as a ratio of it;
//   - peak RSS;
//   - actions: Call round trips with 32 in flight: calls/s and latency
//     percentiles.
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
#include <map>
#include <sstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "intake_support.h"
#include "base/context.h"
#include "base/log.h"
#include "sdk/client.h"
#include "sdk/connection.h"

namespace {

using Clock = std::chrono::steady_clock;

using bench::Generator;
using bench::cpuSeconds;
using bench::threadCPU;

// The largest CPU time any one thread spent between the two snapshots.
double busiestThread(const std::map<long, double>& before, const std::map<long, double>& after) {
  if (std::getenv("BENCH_THREADS") != nullptr) {
    std::vector<double> all;
    for (const auto& [tid, secs] : after) {
      auto it = before.find(tid);
      all.push_back(secs - (it == before.end() ? 0.0 : it->second));
    }
    std::sort(all.rbegin(), all.rend());
    std::fprintf(stderr, "threads (CPU s):");
    for (double d : all) if (d > 0) std::fprintf(stderr, " %.2f", d);
    std::fprintf(stderr, "\n");
  }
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

Rate clientRound(const Generator& gen, uint64_t n) {
  sdk::ClientConfig cfg;
  cfg.URL = gen.url("/events?n=" + std::to_string(n));
  cfg.Token = "bench";
  auto client = sdk::Client::NewClient(base::DiscardLogger(), cfg);
  bench::Tally tally(n);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto threads0 = threadCPU();
  double cpu0 = cpuSeconds();
  auto t0 = Clock::now();
  auto run = std::async(std::launch::async, [&, ctx = ctx] {
    return client->RunConnection(ctx, nullptr, [&](sdk::Event) { tally.add(); });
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

struct ActionStats {
  double per_second = 0;
  double p50_us = 0, p90_us = 0, p99_us = 0, max_us = 0;
  uint64_t failed = 0;
};

ActionStats actionRound(const Generator& gen, int in_flight, int per_worker) {
  sdk::ClientConfig cfg;
  cfg.URL = gen.url("/actions");
  cfg.Token = "bench";
  auto client = sdk::Client::NewClient(base::DiscardLogger(), cfg);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return client->RunConnection(ctx, nullptr, nullptr); });
  while (!client->Connected()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::vector<std::vector<double>> lat(in_flight);
  std::atomic<uint64_t> failed{0};
  nlohmann::json params = {{"group_id", 600000001u}, {"message", {{{"type", "text"}, {"data", {{"text", "hi"}}}}}}};
  auto t0 = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < in_flight; ++w) {
    workers.emplace_back([&, w] {
      lat[w].reserve(per_worker);
      for (int i = 0; i < per_worker; ++i) {
        auto c0 = Clock::now();
        auto res = client->Call(base::WithTimeout(base::Background(), std::chrono::seconds(10)).first,
                                "send_group_msg", params);
        if (!res) failed.fetch_add(1);
        lat[w].push_back(std::chrono::duration<double, std::micro>(Clock::now() - c0).count());
      }
    });
  }
  for (auto& t : workers) t.join();
  auto t1 = Clock::now();
  cancel();
  run.wait();

  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))]; };
  ActionStats s;
  s.per_second = static_cast<double>(all.size()) / std::chrono::duration<double>(t1 - t0).count();
  s.p50_us = pct(0.50);
  s.p90_us = pct(0.90);
  s.p99_us = pct(0.99);
  s.max_us = all.back();
  s.failed = failed.load();
  return s;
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
  std::string only = argc > 3 ? argv[3] : "all";
  auto want = [&](const char* phase) { return only == "all" || only == phase; };
  auto gen_path = (std::filesystem::path(argv[0]).parent_path() / "bench_load_generator").string();
  Generator gen;
  if (!gen.start(gen_path)) {
    std::fprintf(stderr, "cannot start %s\n", gen_path.c_str());
    return 1;
  }
  std::printf("events per round: %llu, rounds: %d, cores: %u\n", static_cast<unsigned long long>(n), rounds,
              std::thread::hardware_concurrency());

  std::vector<Rate> client_rates, raw_rates;
  for (int i = 0; want("client") && i < rounds; ++i) {
    auto c = clientRound(gen, n);
    std::printf("client round %d: %.0f events/s, %.2f us CPU/event (all threads), %.2f us (busiest thread), "
                "handled %llu, dropped %llu\n",
                i + 1, c.per_second, c.cpu_us_per_event, c.busiest_us_per_event,
                static_cast<unsigned long long>(c.handled), static_cast<unsigned long long>(c.dropped));
    client_rates.push_back(c);
  }
  long rss_client = peakRSSKiB();
  for (int i = 0; want("raw") && i < rounds; ++i) {
    auto r = rawRound(gen, n);
    std::printf("raw    round %d: %.0f events/s, %.2f us CPU/event\n", i + 1, r.per_second, r.cpu_us_per_event);
    raw_rates.push_back(r);
  }
  if (only == "all") {
  double client_median = median(client_rates, [](const Rate& r) { return r.per_second; });
  double raw_median = median(raw_rates, [](const Rate& r) { return r.per_second; });
  std::printf("median: client %.0f events/s (%.2f us CPU/event, busiest thread %.2f us), raw read loop %.0f "
              "events/s, ratio %.2f\n",
              client_median, median(client_rates, [](const Rate& r) { return r.cpu_us_per_event; }),
              median(client_rates, [](const Rate& r) { return r.busiest_us_per_event; }), raw_median,
              client_median / raw_median);
  std::printf("peak RSS after the client rounds: %.1f MiB\n", static_cast<double>(rss_client) / 1024.0);
  }

  for (int i = 0; want("actions") && i < rounds; ++i) {
    auto a = actionRound(gen, 32, 5000);
    std::printf("actions round %d (32 in flight): %.0f calls/s, latency p50 %.0f us, p90 %.0f us, p99 %.0f us, "
                "max %.0f us, failed %llu\n",
                i + 1, a.per_second, a.p50_us, a.p90_us, a.p99_us, a.max_us,
                static_cast<unsigned long long>(a.failed));
  }
  return 0;
}
