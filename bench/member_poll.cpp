// Member-list polling of one bot over 1,000 groups of 200 members, 50 of
// them with a black list: per round the wall time, the poller's CPU time
// per group, requests per second, the most requests in flight at once, the
// snapshot bytes per member, and the latency of an unrelated action during
// a round against idle.
//   bench_member_poll [groups] [inproc|ws]
// inproc: the framework answers in-process from lists built beforehand (its
// answer costs are in the CPU figure). ws: the real WebSocket client against
// bench_load_generator (a child process answering from pre-encoded
// member lists); the CPU figure is then also given for the whole process (the
// client's reading and parsing included).
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testing_support.h"
#include "datastore/store.h"
#include "intake_support.h"
#include "plugin/framework.h"
#include "plugin/manager.h"
#include "plugin/moderation/member_poll.h"
#include "plugin/moderation/state.h"
#include "plugin/testing_framework.h"
#include "sdk/client.h"
#include "sdk/event.h"
#include "suite/group_defaults.h"

using namespace std::chrono;
using namespace plugin;
using nlohmann::json;

namespace {

// Counts only the calling thread's CPU time, so time blocked on an answer and work done by other
// threads are left out. A useful difference needs both readings taken on the same thread.
double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Passes every call on, counting the poller's requests and the slots held.
class CountingFramework final : public Framework {
 public:
  // Wraps whichever framework answers, so the in-process and WebSocket runs are counted at the
  // same point.
  explicit CountingFramework(std::shared_ptr<Framework> inner) : inner_(std::move(inner)) {}

  base::Result<json> Call(const base::ContextPtr& ctx, std::string_view action, const json& params) override {
    // The action name tells the poller's calls from the latency probe's get_status, which counts
    // towards in_flight and peak but not towards requests or the poller figures.
    const bool poller = action == "get_group_member_list" || action == "get_group_system_notifications";
    if (poller) {
      ++requests;
      // The pre-increment yields the count including this call, and that value goes to bump.
      // Reading the counter again could pick up calls that other threads started or finished in
      // between.
      bump(poller_peak, ++poller_in_flight);
    }
    bump(peak, ++in_flight);
    auto out = inner_->Call(ctx, action, params);
    --in_flight;
    if (poller) --poller_in_flight;
    return out;
  }
  // There is no action name to test here, so each call counts as a poller request.
  base::Result<std::vector<sdk::Member>> CallMembers(const base::ContextPtr& ctx, const json& params) override {
    ++requests;
    bump(poller_peak, ++poller_in_flight);
    bump(peak, ++in_flight);
    auto out = inner_->CallMembers(ctx, params);
    --in_flight;
    --poller_in_flight;
    return out;
  }
  bool Connected() const override { return inner_->Connected(); }
  void SetEndpoint(std::string url, std::string token) override { inner_->SetEndpoint(url, token); }
  void ClearEndpoint() override { inner_->ClearEndpoint(); }
  json OverviewMetrics() override { return inner_->OverviewMetrics(); }
  void CountDroppedEvent() override { inner_->CountDroppedEvent(); }

  // Atomic because the poll and the probe thread call in at the same time. requests only grows,
  // and main takes differences of it; the two peaks are reset from outside between measurements.
  std::atomic<uint64_t> requests{0};
  std::atomic<int> in_flight{0}, peak{0}, poller_in_flight{0}, poller_peak{0};

 private:
  // Raises peak to now unless it is already as high. A failed exchange reloads seen, so the loop
  // retries only while now is still larger: with peak 3 and now 5, if another thread stores 6
  // first, seen becomes 6 and the loop ends without lowering it.
  static void bump(std::atomic<int>& peak, int now) {
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
  }
  std::shared_ptr<Framework> inner_;
};

// Median latency (ms) of n unrelated actions, spaced 10 ms apart.
double actionLatencyMs(Manager& m, const std::string& bot, int n) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    const auto t0 = steady_clock::now();
    (void)m.sdk().Call(m.runtimeContext(), "get_status", json{{"self_id", bot}});
    // The sample is taken before the sleep, so the 10 ms spacing is not part of the latency.
    ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    std::this_thread::sleep_for(10ms);
  }
  std::sort(ms.begin(), ms.end());
  // For an even n this is the upper of the two middle values: with 50 samples, index 25 of the
  // sorted list. n must be at least 1.
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int groups = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const bool ws = argc > 2 && std::string(argv[2]) == "ws";
  constexpr int kMembers = 200;
  constexpr int kBlackGroups = 50;
  const std::string bot = "10001";
  base::testing::TempDir tmp;
  auto log = std::make_shared<base::Logger>(base::LogLevel::Error, [](std::string_view) {});
  auto fw = std::make_shared<plugin::testing::ScriptedFramework>();
  bench::Generator server;
  std::shared_ptr<sdk::Client> client;
  std::shared_ptr<Framework> inner = fw;
  if (ws) {
    // The child gets the same group and member counts because its lists replace the local ones in
    // this mode.
    if (!server.startBeside(argv[0], {std::to_string(groups), std::to_string(kMembers)})) return 1;
    sdk::ClientConfig cfg;
    // The target must not start with /events, or the generator would stream events after auth and
    // stop reading actions.
    cfg.URL = "ws://127.0.0.1:" + std::to_string(server.port) + "/";
    cfg.Token = "bench";
    client = sdk::Client::NewClient(log, cfg);
    inner = ClientFramework(client, log);
  }
  auto counting = std::make_shared<CountingFramework>(inner);
  auto m = *Manager::NewManager(std::static_pointer_cast<Framework>(counting), log, config::Config{});
  auto store = *datastore::Store::Open(tmp.path() / "suite.json");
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
      // Steps of 1000 per group keep the member numbers of different groups apart: member 5 of
      // group 2 is 1000002005.
      members.push_back({{"user_id", 1000000000 + g * 1000 + i},
                         {"nickname", "成员" + std::to_string(i)},
                         {"role", i == 0 ? "owner" : i < 3 ? "admin" : "member"}});
    }
    lists.emplace(group, std::move(members));
    // Covers the first 50 groups, or all of them when there are fewer. Group index 3 lists
    // 900000030 to 900000034, below 1000000000 where member numbers start.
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

  // Captures lists by reference. The map is not changed once polling starts, so concurrent calls
  // only read it; a group number not in it makes at() throw.
  fw->Script("get_group_member_list", [&](const base::ContextPtr&, const json& params) -> base::Result<json> {
    return lists.at(params.value("group_id", int64_t{0}));
  });
  fw->Answer("get_status", {{"online", true}});
  fw->Answer("get_group_system_notifications", {{"notifications", json::array()}});
  auto [conn_ctx, stop_conn] = base::WithCancel(base::Background());
  std::thread connection;
  if (ws) {
    lists.clear();  // the service answers
    // Shared with the connection thread's callback, which signals through it that the connection
    // is up.
    auto up = std::make_shared<std::promise<void>>();
    connection = std::thread([&, up, c = conn_ctx] {
      (void)client->RunConnection(
          c,
          [up](const base::ContextPtr&) -> base::Status {
            up->set_value();
            return base::Ok();
          },
          [](sdk::Event) {});
    });
    // Waits here so that the idle latency and the first round do not include connecting.
    if (up->get_future().wait_for(10s) != std::future_status::ready) {
      std::fprintf(stderr, "no connection\n");
      return 1;
    }
  }
  sdk::Event seen;  // any event marks its bot online
  seen.PostType = "meta_event";
  seen.SelfID = bot;
  // Handed to the manager directly, since the connection's own event handler discards what it
  // receives. SelfID has to be the same bot that the authorizations and black lists name.
  m->HandleEvent(seen);

  const double idle_ms = actionLatencyMs(*m, bot, 50);
  counting->peak = 0;

  // One pacer serves both rounds, so any state it keeps after the first carries into the second.
  moderation::PollPacer pacer;
  std::printf("%s: groups=%d members=%d black_groups=%d\n", ws ? "websocket client" : "in-process framework", groups,
              kMembers, kBlackGroups);
  for (int round = 1; round <= 2; ++round) {
    std::atomic<bool> done{false};
    // A plain double is enough: the probe thread writes it, and main reads it only after joining
    // that thread.
    double during_ms = 0;
    std::thread probe([&] {
      // Gives the poll a head start. With 50 samples at least 10 ms apart the probe needs 0.7 s or
      // more, so the figure describes latency under polling only as far as the round lasts that
      // long.
      std::this_thread::sleep_for(200ms);
      during_ms = actionLatencyMs(*m, bot, 50);
      while (!done) std::this_thread::sleep_for(10ms);
    });
    const uint64_t before = counting->requests.load();
    counting->poller_peak = 0;
    counting->peak = 0;
    const double cpu0 = threadCpuSeconds();
    const double proc0 = bench::cpuSeconds();
    const auto t0 = steady_clock::now();
    // Runs on this thread, which is why the thread CPU readings around it measure the poll task.
    // The readings are taken before done is set, so waiting for the probe is not in them.
    moderation::pollJoinedMembers(*m, m->runtimeContext(), pacer);
    const double wall = duration<double>(steady_clock::now() - t0).count();
    const double cpu = threadCpuSeconds() - cpu0;
    const double proc = bench::cpuSeconds() - proc0;
    done = true;
    probe.join();
    const uint64_t made = counting->requests.load() - before;
    std::printf(
        "round %d: wall %.2f s, cpu %.3f ms/group (poll task; whole process %.3f), %llu poller requests, "
        "%.1f requests/s, poller requests in flight at most %d (all slots held at most %d), "
        "unrelated action median %.3f ms (idle %.3f ms, x%.2f)\n",
        round, wall, cpu * 1000 / groups, proc * 1000 / groups, static_cast<unsigned long long>(made),
        static_cast<double>(made) / wall, counting->poller_peak.load(), counting->peak.load(), during_ms, idle_ms,
        idle_ms > 0 ? during_ms / idle_ms : 0.0);
  }

  size_t bytes = 0, members = 0, keys = 0, admin_bytes = 0, admin_members = 0;
  {
    auto& st = m->moderationState();
    // Held while both snapshot tables are read, and released at the end of this block, before the
    // manager is closed.
    std::lock_guard lk(st.joinPollMu);
    for (const auto& entry : st.joinMemberSnapshots) {
      // Adds the map entry itself and the key's character buffer with its terminator to the
      // snapshot's own bytes, so the per-member figure includes the cost of each group's entry.
      bytes += entry.second.bytes() + sizeof(entry) + entry.first.capacity() + 1;
      members += entry.second.size();
      ++keys;
    }
    for (const auto& entry : st.adminRoleSnapshots) {
      admin_bytes += entry.second.bytes() + sizeof(entry) + entry.first.capacity() + 1;
      admin_members += entry.second.size();
    }
  }
  // Gives 0 instead of dividing by zero when no snapshot holds a member.
  auto per = [](size_t b, size_t n) { return n ? static_cast<double>(b) / static_cast<double>(n) : 0.0; };
  std::printf("join snapshots: %zu groups, %zu members, %.1f bytes/member; admin-role snapshots %.1f bytes/member\n",
              keys, members, per(bytes, members), per(admin_bytes, admin_members));
  if (ws) {
    // Cancelling comes first because join waits for RunConnection to return. Without ws the thread
    // was never started, and joining it would throw.
    stop_conn();
    connection.join();
  }
  m->Close();
  return 0;
}
