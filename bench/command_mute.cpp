// The 禁言 command through the dispatcher and its handler, in process: a data
// file with the defaults merged and 100 group records, an admin muting a
// member in turn across the groups, a framework that answers at once. Reports
// the handling time per command (p50, p99, wall clock) and the member-list
// requests per command, which the admin cache keeps at one per group and
// minute.
//
//   bench_command_mute [commands]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/time.h"
#include "base/timer_queue.h"
#include "bench_support.h"
#include "config/config.h"
#include "datastore/store.h"
#include "plugin/dispatch/commands.h"
#include "plugin/event_context.h"
#include "plugin/manager.h"
#include "sdk/event.h"
#include "suite/defaults_merge.h"

using nlohmann::json;

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  const auto dir = std::filesystem::temp_directory_path() / ("zv-bench-mute-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto clock = std::make_shared<base::FakeClock>(base::FromUnixSeconds(1'800'000'000));
  datastore::StoreOptions so;
  so.clock = clock;
  auto store = *datastore::Store::Open(dir / "suite.json", so);
  (void)suite::EnsureDefaultGlobalMenus(*store);
  (void)suite::EnsureDefaultGlobalPrompts(*store);
  (void)suite::EnsureDefaultGlobalCommands(*store);
  for (int g = 0; g < 100; ++g) {
    (void)store->UpsertItem("group-authorizations", "",
                            {{"group_id", std::to_string(20000 + g)},
                             {"owner_qq", "31000"},
                             {"initialized", true},
                             {"account_group_settings", {{"10001", {{"enabled", true}}}}}});
  }
  auto fw = std::make_shared<bench::InstantFramework>(json::array({{{"user_id", "31000"}, {"role", "owner"}},
                                                                   {{"user_id", "32000"}, {"role", "admin"}},
                                                                   {{"user_id", "33000"}, {"role", "member"}}}));
  plugin::ManagerOptions opts;
  opts.clock = clock;
  opts.timers = std::make_shared<base::TimerQueue>(clock);
  auto m = *plugin::Manager::NewManager(fw, base::DiscardLogger(), config::Config{}, opts);
  m->AttachSuiteStore(store);

  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    sdk::Event ev;
    ev.PostType = "group_message";
    ev.SelfID = "10001";
    ev.GroupID = std::to_string(20000 + i % 100);
    ev.Sender.UserID = "32000";
    ev.Sender.Role = "admin";
    ev.Message.emplace_back("text", json{{"text", "禁言 "}});
    ev.Message.emplace_back("at", json{{"qq", "33000"}});
    ev.Message.emplace_back("text", json{{"text", " 10"}});
    ev.AltMessage = "禁言 @33000 10";
    plugin::EventContext ectx;
    auto t0 = std::chrono::steady_clock::now();
    plugin::dispatch::handleConfiguredCommand(*m, ectx, ev);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (i % 100 == 99) clock->Advance(std::chrono::milliseconds(50));  // 20 commands a second
  }
  std::sort(micros.begin(), micros.end());
  const uint64_t lists = fw->count("get_group_member_list");
  std::printf("commands=%d p50=%.1fus p99=%.1fus max=%.1fus member_lists=%llu (%.4f per command)\n", n,
              micros[micros.size() / 2], micros[micros.size() * 99 / 100], micros.back(),
              static_cast<unsigned long long>(lists), static_cast<double>(lists) / n);
  m->Close();
  std::filesystem::remove_all(dir);
  return 0;
}
