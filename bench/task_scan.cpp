// The scheduler's tick: both scans over 10,000 "scheduled" and 10,000
// "interval" rows of which none is due (median and worst of 21 ticks), then a
// tick with 100 due daily rows until every job has written its outcome (sends
// on an in-process framework), and a 1,000-group announcement broadcast on
// the same framework.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testing_support.h"
#include "datastore/store.h"
#include "plugin/manager.h"
#include "plugin/scheduled/broadcasts.h"
#include "plugin/scheduled/tasks.h"
#include "plugin/testing_framework.h"

using namespace std::chrono;
using nlohmann::json;
using namespace plugin;

namespace {

// Callers must keep ids distinct, so they number rows from 0, 100000, 200000 and 900000. "%024x"
// prints i as 24 zero-padded hex digits, which with the terminator fit the 32 bytes.
json row(int i, std::string_view module, json values) {
  char id[32];
  std::snprintf(id, sizeof id, "%024x", i);
  return {{"id", id}, {"module", module}, {"values", std::move(values)},
          {"created_at", "2026-01-01T00:00:00Z"}, {"updated_at", "2026-01-01T00:00:00Z"}};
}

// Every task sends to group 20002, the first of the authorised groups main creates, through
// account 10001, which the broadcast at the end also uses.
json task(int i, std::string schedule) {
  return {{"name", "t" + std::to_string(i)}, {"task_type", "scheduled"}, {"schedule", std::move(schedule)},
          {"content", "早上好"}, {"groups", {"20002"}}, {"self_id", "10001"}, {"enabled", true}};
}

// Cuts to whole microseconds before dividing, so 1,234,567 ns gives 1.234 ms.
double ms(steady_clock::duration d) { return double(duration_cast<microseconds>(d).count()) / 1000.0; }

// CPU time of this thread: on a shared, oversubscribed host the wall time
// also counts the time the thread waited for a core.
double cpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

}  // namespace

int main() {
  // Declared first and so destroyed last, after the store and manager handles that work on the
  // file inside it.
  base::testing::TempDir tmp;
  const auto now = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char due[32], other[32], other6[32];
  // These are local times. At 09:05, due is "09:05", other "21:05" and other6 "15时5分"; the modulo
  // wraps late hours, so hour 20 gives 8 and 2.
  std::snprintf(due, sizeof due, "%02d:%02d", tm.tm_hour, tm.tm_min);
  std::snprintf(other, sizeof other, "%02d:%02d", (tm.tm_hour + 12) % 24, tm.tm_min);
  std::snprintf(other6, sizeof other6, "%d时%d分", (tm.tm_hour + 6) % 24, tm.tm_min);

  json items = json::object();
  json settings = json::object();
  items["group-authorizations"] = json::array();
  for (int g = 0; g < 1000; ++g) {
    // The group id is text here and a number in the get_group_list answer below; both run from
    // 20002 to 21001, so they describe the same 1,000 groups.
    items["group-authorizations"].push_back(row(900000 + g, "group-authorizations",
                                                {{"group_id", std::to_string(20002 + g)},
                                                 {"enabled", true},
                                                 {"owner_qq", "31000"},
                                                 {"account_group_settings", {{"10001", {{"enabled", true}}}}}}));
  }
  items["scheduled"] = json::array();
  items["interval"] = json::array();
  for (int i = 0; i < 10000; ++i) {
    items["scheduled"].push_back(row(i, "scheduled", task(i, std::string(other) + ";" + other6)));
    json iv = task(i, "");
    iv["task_type"] = "interval";
    iv["interval_seconds"] = 3600;
    items["interval"].push_back(row(100000 + i, "interval", iv));
    char id[32];
    std::snprintf(id, sizeof id, "%024x", 100000 + i);
    // The key ends in the same id text as the interval row made above. With the last attempt at
    // now and an interval of 3600 s, a tick 90 s later still has 3510 s to wait.
    settings[std::string("task-run/interval/") + id] = {
        {"last_attempt", plugin::scheduled::instantText(now)}, {"last_status", "success"}, {"last_error", ""}};
  }
  for (int i = 0; i < 100; ++i) items["scheduled"].push_back(row(200000 + i, "scheduled", task(i, due)));
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // Store::Open reads it.
  std::ofstream(tmp.path() / "suite.json") << json{{"version", 1}, {"settings", settings}, {"items", items}}.dump();

  auto log = std::make_shared<base::Logger>(base::LogLevel::Error, [](std::string_view) {});
  auto fw = std::make_shared<plugin::testing::ScriptedFramework>();
  fw->connected = true;
  fw->Answer("send_group_msg", {{"msg_seq", 1}, {"msg_random", 2}});
  json groups = json::array();
  for (int g = 0; g < 1000; ++g) groups.push_back({{"group_id", 20002 + g}, {"group_name", "g"}});
  fw->Answer("get_group_list", groups);
  auto m = *Manager::NewManager(std::static_pointer_cast<Framework>(fw), log, config::Config{});
  auto store = *datastore::Store::Open(tmp.path() / "suite.json");
  m->AttachSuiteStore(store);

  // A tick an hour from now: no daily row is due, no interval has passed.
  const auto quiet = now + minutes(1) + seconds(30);
  // quiet is 90 s after now, so its clock minute is already past the one written in due: 10:05:40
  // becomes 10:07:10.
  std::vector<double> daily, interval, daily_cpu, interval_cpu;
  // An odd count gives a true middle value: after sorting, index 10 has ten ticks on either side.
  for (int i = 0; i < 21; ++i) {
    auto t0 = steady_clock::now();
    double c0 = cpuMs();
    plugin::scheduled::runScheduled(*m, quiet);
    auto t1 = steady_clock::now();
    double c1 = cpuMs();
    plugin::scheduled::runInterval(*m, quiet);
    daily.push_back(ms(t1 - t0));
    interval.push_back(ms(steady_clock::now() - t1));
    daily_cpu.push_back(c1 - c0);
    interval_cpu.push_back(cpuMs() - c1);
  }
  std::sort(daily_cpu.begin(), daily_cpu.end());
  std::sort(interval_cpu.begin(), interval_cpu.end());
  std::printf("CPU time per scan of 10,000 rows, none due: daily median %.2f ms, interval median %.2f ms\n",
              daily_cpu[10], interval_cpu[10]);
  // Times the row read by itself, to show how much of the daily scan it could account for.
  std::vector<double> copies;
  for (int i = 0; i < 21; ++i) {
    auto t0 = steady_clock::now();
    auto rows = store->Items("scheduled");
    copies.push_back(ms(steady_clock::now() - t0));
  }
  std::sort(copies.begin(), copies.end());
  std::printf("reading the 10,100 rows alone (Store::Items): median %.2f ms\n", copies[10]);
  std::sort(daily.begin(), daily.end());
  std::sort(interval.begin(), interval.end());
  std::printf("daily scan over 10,000 rows, none due: median %.2f ms, max %.2f ms\n", daily[10], daily.back());
  std::printf("interval scan over 10,000 rows, none due: median %.2f ms, max %.2f ms\n", interval[10],
              interval.back());

  // now lies in the minute written in due, so this tick picks up the 100 rows. The call's return
  // gives only the scan time; the jobs count as done when 100 task-executions records exist, which
  // the loop polls for with 1 ms pauses.
  auto t0 = steady_clock::now();
  plugin::scheduled::runScheduled(*m, now);
  const double offer = ms(steady_clock::now() - t0);
  while (store->Items("task-executions").size() < 100) std::this_thread::sleep_for(1ms);
  const double all = ms(steady_clock::now() - t0);
  std::printf("tick with 100 due rows: scan %.2f ms, all 100 jobs done in %.0f ms (%.1f jobs/s, %zu sends)\n", offer,
              all, 100 / (all / 1000), fw->CallCount("send_group_msg"));

  // The framework's counter already holds the sends of the task tick, so the broadcast's own are
  // reported as a difference.
  const size_t before = fw->CallCount("send_group_msg");
  t0 = steady_clock::now();
  auto counts = plugin::scheduled::broadcastPluginAnnouncements(*m, m->runtimeContext(), "10001", "明天停电");
  const double bc = ms(steady_clock::now() - t0);
  // A reached value of -1 stands for a broadcast that returned no counts.
  std::printf("broadcast to 1,000 groups (in-process framework): %.0f ms, %.0f sends/s, reached %lld, %zu sends\n",
              bc, 1000 / (bc / 1000), counts ? (long long)counts->reached : -1LL,
              fw->CallCount("send_group_msg") - before);
  m->Close();
  return 0;
}
