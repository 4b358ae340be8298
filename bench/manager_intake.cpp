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
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

namespace {

using bench::Generator;
using bench::median;
using bench::peakRSSKiB;
using bench::Rate;
using bench::rawRound;

Rate clientRound(const Generator& gen, uint64_t n, bool with_manager) {
  auto client = bench::intakeClient(gen, n);
  if (!with_manager) return bench::clientRound(*client, n);
  plugin::ManagerOptions opts;
  opts.version = "bench";
  auto manager = *plugin::Manager::NewManager(client, base::DiscardLogger(), config::Config{}, opts);
  Rate r = bench::clientRound(*client, n, [&](sdk::Event ev) { manager->HandleEvent(std::move(ev)); });
  if (!r.ended_early && manager->dedupEntries() != n)
    std::fprintf(stderr, "manager saw %zu distinct events\n", manager->dedupEntries());
  manager->Close();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // "manager" runs only the manager's rounds (for a profiler).
  const bool only_manager = argc > 3 && std::string(argv[3]) == "manager";
  Generator gen;
  if (!gen.startBeside(argv[0])) return 1;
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
