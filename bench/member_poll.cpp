// Member-list polling of one bot over 1,000 groups of 200 members, 50 of
// them with a black list: per round the wall time, the poller's CPU time
// per group, requests per second, the most requests in flight at once, the
// join-snapshot bytes per member, and the latency of an unrelated action
// during a round against idle. The framework answers in-process from lists
// built beforehand; its answer costs are in the CPU figure.
//   bench_member_poll [groups]
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/test_support.h"
#include "plugin/manager.h"
#include "plugin/moderation/member_poll.h"
#include "plugin/moderation/state.h"
#include "plugin/testing_framework.h"
#include "sdk/event.h"
#include "suite/group_defaults.h"
#include "suite/store.h"

using namespace std::chrono;
using namespace plugin;
using nlohmann::json;

namespace {

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Median latency (ms) of n unrelated actions, spaced 10 ms apart.
double actionLatencyMs(Manager& m, const std::string& bot, int n) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    const auto t0 = steady_clock::now();
    (void)m.sdk().Call(m.runtimeContext(), "get_status", json{{"self_id", bot}});
    ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    std::this_thread::sleep_for(10ms);
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int groups = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  constexpr int kMembers = 200;
  constexpr int kBlackGroups = 50;
  const std::string bot = "10001";
  base::testing::TempDir tmp;
  auto log = std::make_shared<base::Logger>(base::LogLevel::Error, [](std::string_view) {});
  auto fw = std::make_shared<plugin::testing::ScriptedFramework>();
  auto m = *Manager::NewManager(std::static_pointer_cast<Framework>(fw), log, config::Config{});
  auto store = *suite::Store::Open(tmp.path() / "suite.json");
  (void)store->UpdateSettings("join-switches", suite::DefaultJoinSwitchSettings());
  m->AttachSuiteStore(store);

  std::unordered_map<int64_t, json> lists;
  for (int g = 0; g < groups; ++g) {
    const int64_t group = 700000 + g;
    (void)store->UpsertItem("group-authorizations", "",
                            {{"group_id", std::to_string(group)},
                             {"initialized", true},
                             {"enabled", true},
                             {"member_role_mapping_version", 2},
                             {"account_group_settings", {{bot, {{"enabled", true}}}}}});
    json members = json::array();
    for (int i = 0; i < kMembers; ++i) {
      members.push_back({{"user_id", 1000000000 + g * 1000 + i},
                         {"nickname", "成员" + std::to_string(i)},
                         {"role", i == 0 ? "owner" : i < 3 ? "admin" : "member"}});
    }
    lists.emplace(group, std::move(members));
    if (g < kBlackGroups) {
      // Listed numbers that are not members: the check runs, nobody is removed.
      for (int k = 0; k < 5; ++k) {
        (void)store->UpsertItem("lists", "",
                                {{"qq", std::to_string(900000000 + g * 10 + k)},
                                 {"list_type", "black"},
                                 {"self_id", bot},
                                 {"groups", {std::to_string(group)}},
                                 {"enabled", true}});
      }
    }
  }

  std::atomic<int> in_flight{0};
  std::atomic<int> peak{0};
  std::atomic<uint64_t> requests{0};
  auto hold = [&] {
    const int now = ++in_flight;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    ++requests;
  };
  fw->Script("get_group_member_list", [&](const base::ContextPtr&, const json& params) -> base::Result<json> {
    hold();
    json out = lists.at(params.value("group_id", int64_t{0}));
    --in_flight;
    return out;
  });
  fw->Answer("get_status", {{"online", true}});
  fw->Script("get_group_system_notifications", [&](const base::ContextPtr&, const json&) -> base::Result<json> {
    hold();
    --in_flight;
    return json{{"notifications", json::array()}};
  });
  sdk::Event seen;  // any event marks its bot online
  seen.PostType = "meta_event";
  seen.SelfID = bot;
  m->HandleEvent(seen);

  const double idle_ms = actionLatencyMs(*m, bot, 50);
  requests = 0;
  peak = 0;

  moderation::PollPacer pacer;
  std::printf("groups=%d members=%d black_groups=%d\n", groups, kMembers, kBlackGroups);
  for (int round = 1; round <= 2; ++round) {
    std::atomic<bool> done{false};
    double during_ms = 0;
    std::thread probe([&] {
      std::this_thread::sleep_for(200ms);
      during_ms = actionLatencyMs(*m, bot, 50);
      while (!done) std::this_thread::sleep_for(10ms);
    });
    const uint64_t before = requests.load();
    const double cpu0 = threadCpuSeconds();
    const auto t0 = steady_clock::now();
    moderation::pollJoinedMembers(*m, m->runtimeContext(), pacer);
    const double wall = duration<double>(steady_clock::now() - t0).count();
    const double cpu = threadCpuSeconds() - cpu0;
    done = true;
    probe.join();
    const uint64_t made = requests.load() - before;
    std::printf(
        "round %d: wall %.2f s, cpu %.3f ms/group, %llu poller requests, %.1f requests/s, peak in flight %d, "
        "unrelated action median %.3f ms (idle %.3f ms, x%.2f)\n",
        round, wall, cpu * 1000 / groups, static_cast<unsigned long long>(made), static_cast<double>(made) / wall,
        peak.load(), during_ms, idle_ms, idle_ms > 0 ? during_ms / idle_ms : 0.0);
  }

  size_t bytes = 0, members = 0, keys = 0;
  {
    auto& st = m->moderationState();
    std::lock_guard lk(st.joinPollMu);
    for (const auto& entry : st.joinMemberSnapshots) {
      bytes += entry.second.bytes() + sizeof(entry) + entry.first.capacity() + 1;
      members += entry.second.size();
      ++keys;
    }
  }
  std::printf("join snapshots: %zu groups, %zu members, %.1f bytes/member\n", keys, members,
              members ? static_cast<double>(bytes) / static_cast<double>(members) : 0.0);
  return 0;
}
