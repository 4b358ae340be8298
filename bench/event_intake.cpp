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
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "intake_support.h"
#include "base/context.h"
#include "base/log.h"
#include "sdk/client.h"

namespace {

using Clock = std::chrono::steady_clock;

using bench::Generator;
using bench::median;
using bench::peakRSSKiB;
using bench::Rate;
using bench::rawRound;

// A fresh client with a no-op handler; BENCH_THREADS=1 adds each thread's CPU
// time to stderr.
Rate clientRound(const Generator& gen, uint64_t n) {
  auto client = bench::intakeClient(gen, n);
  Rate r = bench::clientRound(*client, n);
  if (std::getenv("BENCH_THREADS") != nullptr && !r.ended_early) {
    std::fprintf(stderr, "threads (CPU s):");
    for (double d : r.thread_secs)
      if (d > 0) std::fprintf(stderr, " %.2f", d);
    std::fprintf(stderr, "\n");
  }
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

}  // namespace

int main(int argc, char** argv) {
  uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::string only = argc > 3 ? argv[3] : "all";
  auto want = [&](const char* phase) { return only == "all" || only == phase; };
  Generator gen;
  if (!gen.startBeside(argv[0])) return 1;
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
