// What one event costs through Manager::HandleEvent with the real data store,
// against the size of the data file. Three files in turn: a fresh one (100
// managed groups and the defaults), one with 24,000 old check-in rows and one
// with 240,000, each with proportionate rows in the other per-group
// collections (mantou rewards, ledgers, sign-in days, lists, feedback,
// invitations) and a full audit log. The framework answers in process at
// once.
//
// For each file: the CPU time of the handling thread per ordinary message,
// per 签到 (a member new that day), per 禁言 (an owner muting a member) and per
// Q&A hit, as medians, and the ratio of each to the fresh file; then the
// start-up time (open, replay, defaults) and the RSS after it.
//
//   bench_event_path [directory] [scale percent, default 100] [rounds, default 200]
//                    [check-in rows: that file alone]
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/time.h"
#include "base/timer_queue.h"
#include "bench_support.h"
#include "config/config.h"
#include "datastore/store.h"
#include "plugin/manager.h"
#include "sdk/event.h"
#include "suite/defaults_merge.h"

namespace {

namespace fs = std::filesystem;
using bench::hexID;
using nlohmann::json;

// For each file size, run() writes a data file, opens it, attaches it to a new manager and feeds
// that manager five series of events: a warm-up, plain messages, sign-ins, mutes and questions.
// The constants here tie the file to the events, since the groups, the bot and the owner written
// into the rows are the ones the events name. The main function runs the sizes in ascending order
// and sets each result against the first.
constexpr int kGroups = 100;
constexpr const char* kBot = "10001";
constexpr const char* kOwner = "31000";

std::string groupID(int g) { return std::to_string(700000000 + g); }

// Counts only the CPU time of the calling thread, so work done by background threads, and time
// spent waiting, is not in the figures.
double threadCPUNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// The day wraps after a year: 364 gives 2026-12-14 and 365 gives 2025-12-15 again.
std::string dayText(int day) {
  // Days of 2025-12-15 .. 2026-12-14, from the Unix day of 2025-12-15.
  const time_t t = static_cast<time_t>(20437 + day % 365) * 86400;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

struct RowWriter {
  // One counter serves all the collections of a file, so no id occurs twice among its rows.
  int64_t next = 1;
  json row(std::string_view module, json values, const std::string& at) {
    return {{"id", hexID(next++)},
            {"module", module},
            {"values", std::move(values)},
            {"created_at", at},
            {"updated_at", at}};
  }
};

// A data file as a bot leaves it after a while: `checkins` old check-in rows
// over a year, members = checkins / 24, the rest in proportion.
void writeFile(const fs::path& path, int checkins) {
  RowWriter w;
  json items = json::object();
  // The references into the items object stay valid while further collections are added, because a
  // JSON object is a node-based map by default.
  auto& auth = items["group-authorizations"] = json::array();
  for (int g = 0; g < kGroups; ++g) {
    auth.push_back(w.row("group-authorizations",
                         {{"group_id", groupID(g)},
                          {"owner_qq", kOwner},
                          {"deputy_owner_qq", json::array()},
                          {"initialized", true},
                          {"member_role_mapping_version", 2},
                          {"enabled", true},
                          {"account_group_settings", {{kBot, {{"enabled", true}}}}}},
                         "2025-12-01T00:00:00Z"));
  }
  // At least one member, so that the modulo operations below never divide by zero on a fresh file.
  // 24,000 check-ins make 1,000 members with 24 rows each.
  const int members = std::max(1, checkins / 24);
  auto member = [](int i) { return std::to_string(300000000 + i); };
  auto& checkin = items["checkin-records"] = json::array();
  for (int i = 0; i < checkins; ++i) {
    const int who = i % members;
    // Spreads the rows evenly over the year in date order: of 24,000 rows, number 12,000 falls on
    // day 182. A member's rows are 1,000 apart there, about 15 days, so nobody has two on one
    // date. The product fits an int up to about 5.8 million rows.
    const std::string day = dayText(i * 365 / std::max(1, checkins));
    checkin.push_back(w.row("checkin-records",
                            {{"self_id", kBot},
                             {"group_id", groupID(who % kGroups)},
                             {"qq", member(who)},
                             {"nickname", "群友" + std::to_string(who)},
                             {"card", "签到达人 No." + std::to_string(who)},
                             {"date", day},
                             {"award", 10},
                             {"signed_at", day + "T08:05:09+08:00"}},
                            day + "T00:05:09.123456789Z"));
  }
  auto& rewards = items["mantou-rewards"] = json::array();
  for (int i = 0; i < checkins / 4; ++i) {
    const int who = i % members;
    // The same spread over a quarter of the rows; max keeps the divisor above zero.
    const std::string day = dayText(i * 365 / std::max(1, checkins / 4));
    rewards.push_back(w.row("mantou-rewards",
                            {{"self_id", kBot},
                             {"group_id", groupID(who % kGroups)},
                             {"qq", member(who)},
                             {"reward_type", "sign"},
                             {"unique", day},
                             {"amount", 1},
                             {"created_at", day + "T08:05:09+08:00"}},
                            day + "T00:05:09Z"));
  }
  json settings = json::object();
  for (const char* ledger : {"coin-ledger", "points-ledger", "mantou-ledger"}) {
    auto& rows = items[ledger] = json::array();
    // Each ledger keeps its balance under a field name of its own, so the name is chosen along
    // with the collection.
    const std::string field = std::string(ledger) == "coin-ledger"     ? "coins"
                              : std::string(ledger) == "points-ledger" ? "points"
                                                                       : "mantou";
    // The check-in test is needed because there is always at least one member; without it the
    // fresh file would get a row in each ledger.
    for (int who = 0; who < members && checkins > 0; ++who) {
      rows.push_back(w.row(ledger,
                           {{"self_id", kBot}, {"group_id", groupID(who % kGroups)}, {"qq", member(who)}, {field, 120}},
                           "2026-01-01T00:00:00Z"));
    }
  }
  for (int who = 0; who < members && checkins > 0; ++who) {
    // Sign-in days are settings and not rows, with a key built from bot, group and member, such as
    // points-sign/10001/700000000/300000000.
    settings["points-sign/" + std::string(kBot) + "/" + groupID(who % kGroups) + "/" + member(who)] = {
        {"date", "2026-12-01"}};
  }
  auto& lists = items["lists"] = json::array();
  for (int i = 0; i < checkins / 100; ++i) {
    // These numbers start at 500000000, away from every sender used in the events, so the lists
    // add size without deciding about a message. Every third entry is white, the others black.
    lists.push_back(w.row("lists",
                          {{"self_id", kBot},
                           {"groups", json::array({groupID(i % kGroups)})},
                           {"qq", std::to_string(500000000 + i)},
                           {"list_type", i % 3 == 0 ? "white" : "black"},
                           {"enabled", true}},
                          "2026-02-01T00:00:00Z"));
  }
  auto& feedback = items["feedback"] = json::array();
  for (int i = 0; i < checkins / 100; ++i) {
    feedback.push_back(w.row("feedback",
                             {{"self_id", kBot},
                              {"group_id", groupID(i % kGroups)},
                              {"qq", member(i % members)},
                              {"content", "反馈内容 " + std::to_string(i)}},
                             "2026-03-01T00:00:00Z"));
  }
  auto& invites = items["invites"] = json::array();
  for (int i = 0; i < checkins / 20; ++i) {
    invites.push_back(w.row("invites",
                            {{"group_id", groupID(i % kGroups)},
                             {"inviter", member(i % members)},
                             {"invitee", std::to_string(600000000 + i)},
                             {"self_ids", json::array({kBot})}},
                            "2026-04-01T00:00:00Z"));
  }
  // Managers and questions do not depend on the number of check-ins: each file gets 200 and 1,000
  // of them, so the fresh file can answer questions too.
  auto& managers = items["managers"] = json::array();
  auto& qa = items["qa"] = json::array();
  for (int g = 0; g < kGroups; ++g) {
    for (int k = 0; k < 2; ++k) {
      managers.push_back(w.row("managers",
                               {{"self_id", kBot},
                                {"groups", json::array({groupID(g)})},
                                {"qq", std::to_string(34000 + k)},
                                {"enabled", true}},
                               "2026-01-01T00:00:00Z"));
    }
    // The numbers 0 to 9 are the ones the question series asks for, so a change here has to be
    // made there as well.
    for (int k = 0; k < 10; ++k) {
      qa.push_back(w.row("qa",
                         {{"self_id", kBot},
                          {"groups", json::array({groupID(g)})},
                          {"question", "问题" + std::to_string(k)},
                          {"match_type", "exact"},
                          {"response", "回答" + std::to_string(k)}},
                         "2026-01-01T00:00:00Z"));
    }
  }
  json logs = json::array();
  if (checkins > 0) {
    for (int i = 0; i < 2000; ++i) {
      // These ids start at a billion, far above the row counter, so that a log entry does not
      // share an id with a row.
      logs.push_back({{"id", hexID(1'000'000'000 + i)},
                      {"action", "编辑记录"},
                      {"module", "checkin-records"},
                      {"detail", {{"id", hexID(i + 1)}}},
                      {"created_at", "2026-12-01T00:00:00Z"}});
    }
  }
  json doc = {{"version", 1}, {"settings", settings}, {"items", items}};
  if (!logs.empty()) doc["logs"] = logs;
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << doc.dump();
}

// The text goes both into a message segment and into the plain-text form, and the two should
// agree. The caller supplies the id and has to keep it unique.
sdk::Event groupMessage(int g, const std::string& from, const std::string& role, const std::string& text, uint64_t id) {
  sdk::Event ev;
  ev.PostType = "group_message";
  ev.SelfID = kBot;
  ev.GroupID = groupID(g);
  ev.MessageID = "m" + std::to_string(id);
  ev.Sender.UserID = from;
  ev.Sender.Role = role;
  ev.Sender.Nickname = "群友" + from;
  ev.Message.emplace_back("text", json{{"text", text}});
  ev.AltMessage = text;
  return ev;
}

struct Figures {
  // Medians in microseconds of CPU time per event, whereas the start-up time below is wall-clock
  // milliseconds.
  double message = 0, signin = 0, mute = 0, qa = 0;
  double open_ms = 0;
  std::vector<double> calls;  // framework calls per event of each kind, in order
  long rss_kib = 0;
  uintmax_t file_bytes = 0;
};

// Takes a copy because it sorts. For an even count it returns the upper of the two middle values,
// and for an empty list 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

Figures run(const fs::path& dir, int checkins, int rounds) {
  Figures f;
  const fs::path path = dir / "suite.json";
  // Clears out what an earlier run left, so the store opens on nothing but the file written next.
  fs::remove_all(dir);
  writeFile(path, checkins);
  f.file_bytes = fs::file_size(path);
  // Building the document leaves much freed heap behind. Handing it back to the system here keeps
  // it out of the RSS read after start-up.
  malloc_trim(0);

  // 2026-12-15 10:00 local time (the clock's zone is the process's).
  auto clock = std::make_shared<base::FakeClock>(base::FromUnixSeconds(1'797'328'800));
  // Starts after the file is written, so the start-up time covers the open, the defaults, the
  // manager and attaching the store.
  const auto t0 = std::chrono::steady_clock::now();
  // The store keeps the real clock: on the fake one, which moves 1.5 s an
  // event, its background writer would write the whole file after every
  // event, which the running program never does.
  auto opened = datastore::Store::Open(path);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    std::exit(1);
  }
  auto store = *opened;
  (void)suite::EnsureDefaultGlobalMenus(*store);
  (void)suite::EnsureDefaultGlobalPrompts(*store);
  (void)suite::EnsureDefaultGlobalCommands(*store);
  // The owner here is the one in the group records, and 33000 is the member the mute series aims
  // at, so the command finds both its sender and its target in the member list.
  auto fw = std::make_shared<bench::InstantFramework>(
      json::array({{{"user_id", kOwner}, {"role", "owner"}, {"nickname", "群主"}},
                   {{"user_id", "33000"}, {"role", "member"}, {"nickname", "成员"}}}));
  plugin::ManagerOptions opts;
  opts.clock = clock;
  // The timers run on the same fake clock as the manager, so both see the same time as the events
  // advance it.
  opts.timers = std::make_shared<base::TimerQueue>(clock);
  auto m = *plugin::Manager::NewManager(fw, base::DiscardLogger(), config::Config{}, opts);
  m->AttachSuiteStore(store);
  f.open_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // Read before the first event, so that it shows the loaded store and not the caches the events
  // build.
  f.rss_kib = bench::procStatusKiB("VmRSS:");

  // Shared by all the series, so no two events carry the same message id.
  uint64_t id = 0;
  // Runs one series and returns its median. The event is built before the first CPU reading and
  // the clock moved after the second, so only HandleEvent is measured. Each call also appends one
  // entry to the framework-call averages, which is why the order of the series must match the
  // label printed in main.
  auto timed = [&](int n, const std::function<sdk::Event(int)>& make) {
    const uint64_t calls = fw->calls.load();
    std::vector<double> cpu;
    cpu.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      sdk::Event ev = make(i);
      const double c0 = threadCPUNanos();
      m->HandleEvent(std::move(ev));
      cpu.push_back((threadCPUNanos() - c0) / 1000.0);
      // At the default 200 rounds the 2,700 events move the clock by about 68 minutes, so a run
      // begun at 10:00 stays within one day.
      clock->Advance(std::chrono::milliseconds(1500));
    }
    f.calls.push_back(static_cast<double>(fw->calls.load() - calls) / n);
    return median(std::move(cpu));
  };
  // Warm-up: the first event of each group builds the caches.
  timed(kGroups, [&](int i) { return groupMessage(i, "33000", "member", "早上好", ++id); });
  // Ten times as many events as in the other series. Groups repeat after 100 events and senders
  // after 997, so the pairing of the two repeats only after 99,700.
  f.message = timed(rounds * 10, [&](int i) {
    return groupMessage(i % kGroups, std::to_string(300000000 + i % 997), "member", "今天天气不错，大家好", ++id);
  });
  // A different sender each time, from a range that occurs in no row of the file, so each sign-in
  // is that member's first.
  f.signin = timed(
      rounds, [&](int i) { return groupMessage(i % kGroups, std::to_string(400000000 + i), "member", "签到", ++id); });
  f.mute = timed(rounds, [&](int i) {
    sdk::Event ev = groupMessage(i % kGroups, kOwner, "owner", "", ++id);
    // Drops the empty text segment groupMessage added and rebuilds the message in three parts,
    // with the target as a mention between the command and the duration.
    ev.Message.clear();
    ev.Message.emplace_back("text", json{{"text", "禁言 "}});
    ev.Message.emplace_back("at", json{{"qq", "33000"}});
    ev.Message.emplace_back("text", json{{"text", " 10"}});
    ev.AltMessage = "禁言 @33000 10";
    return ev;
  });
  // Since the group is i modulo 100, a group is always asked the question with its own last digit:
  // group 7 gets number 7, group 23 number 3.
  f.qa = timed(rounds, [&](int i) {
    return groupMessage(i % kGroups, std::to_string(300000000 + i % 997), "member", "问题" + std::to_string(i % 10),
                        ++id);
  });
  std::printf("  actions:");
  for (const auto& [name, n] : fw->actions) std::printf(" %s=%llu", name.c_str(), static_cast<unsigned long long>(n));
  std::printf("\n");
  // The manager closes first and its background tasks get up to 30 seconds to finish; the store
  // they may still use is closed last.
  m->Close();
  m->WaitBackgroundTasks(std::chrono::seconds(30));
  (void)store->Close();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir =
      argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("zv-bench-event-" + std::to_string(::getpid()));
  const int scale = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 200;
  // A scale of 50 gives 0, 12,000 and 120,000 rows. The fresh file has to stay first, because the
  // first result is the base of the ratios.
  std::vector<int> sizes = {0, 24000 * scale / 100, 240000 * scale / 100};
  // The scale has no effect on this count, and as the only result it is its own base, so the
  // ratios print as 1.00.
  if (argc > 4) sizes = {std::atoi(argv[4])};  // one file only (profiling)
  std::vector<Figures> all;
  for (int rows : sizes) {
    Figures f = run(dir / std::to_string(rows), rows, rounds);
    all.push_back(f);
    // Taken after the push_back, which may move the elements; a reference kept from the previous
    // pass could dangle.
    const Figures& base = all.front();
    // A base of zero gives a ratio of 0 instead of a division by zero.
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    std::printf(
        "checkins=%-7d file=%6.1fMB  message=%7.1fus (x%.2f)  signin=%7.1fus (x%.2f)  mute=%7.1fus (x%.2f)  "
        "qa=%7.1fus (x%.2f)  start=%7.0fms rss=%6.1fMB\n",
        rows, static_cast<double>(f.file_bytes) / 1e6, f.message, ratio(f.message, base.message), f.signin,
        ratio(f.signin, base.signin), f.mute, ratio(f.mute, base.mute), f.qa, ratio(f.qa, base.qa), f.open_ms,
        static_cast<double>(f.rss_kib) / 1024.0);
    std::printf("  framework calls per event (warm-up, message, signin, mute, qa):");
    for (double c : f.calls) std::printf(" %.2f", c);
    std::printf("\n");
    // Shows each size as soon as it is done, even when the output goes to a pipe or a file and is
    // buffered.
    std::fflush(stdout);
  }
  fs::remove_all(dir);
  return 0;
}
