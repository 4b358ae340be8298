// The group rules after the commands (media policy, anti-spam, monitor words
// of the group and of the bot, questions and answers) on 100 groups, each
// with 200 monitor words (150 containment, 20 regex, plus 30 bot-wide) and
// 100 questions (50 containment, 30 exact, 20 regex); media policy and
// anti-spam on; the sender's role present; texts of 20-200 characters that
// match nothing. Reports the median and p99 per message with the rule index
// and settings memo, and the same with both off (every read goes to the
// store); checks that no framework call and no store write happened; then
// the anti-spam memory per tracked member and the sweep.
//
//   bench_group_rules [messages [messages with the index off]]
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "base/timer_queue.h"
#include "config/config.h"
#include "datastore/store.h"
#include "plugin/event_context.h"
#include "plugin/framework.h"
#include "plugin/manager.h"
#include "plugin/rules/rule_index.h"
#include "plugin/rules/steps.h"
#include "plugin/services/rules_state.h"
#include "plugin/testing_framework.h"
#include "sdk/event.h"

namespace {

using nlohmann::json;

// Writes a generated rules file to a temporary directory, opens it as a store, attaches that to a
// plugin manager and calls the rule steps directly on synthetic messages. The store, the manager
// and its timers share one fake clock, which the bench advances itself. A warming round precedes
// the two timed ones, and the anti-spam table is emptied after them so that its heap figure isn't
// mixed with what they left behind.
constexpr int kGroups = 100;
constexpr const char* kBot = "10001";
// Holds neither the mark § nor a digit. Every generated pattern and question begins with §, so no
// random text can contain, equal or fit one.
const char* kAlphabet =
    "的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过子说产种面而方后多定行"
    "学法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两体制机当使点从业本去把性好应开它合还因由其些然前"
    "外天政四日那社义事平形相全表间样与关各重新线内数正心反你明看原又么利比或但质气第向道命此变条只没结解问意建月公无系军"
    "很情者最立代想已通并提直题党程展五果料象员革位入常文总次品式活设及管特件长求老头基资边流路级少图山统接知较将组见计别"
    "她手角期根论运农指几九区强放决西被干做必战先回则任取据处理府研abcdefghijklmnopqrstuvwxyz ,.!?";

// CPU time of the calling thread alone, so waiting and other threads' work don't count. A double
// keeps whole nanoseconds exact up to 2^53, about 104 days of CPU time.
double threadCPUNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

std::string group(int g) { return std::to_string(700000 + g); }

// Pads n to 24 hex digits: 255 becomes 22 zeros and ff. Ids stay unique only while callers never
// reuse n.
json row(int n, const char* module, json values) {
  char id[32];
  std::snprintf(id, sizeof id, "%024x", n);
  return {{"id", id}, {"module", module}, {"values", std::move(values)},
          {"created_at", "2026-01-02T00:00:00Z"}, {"updated_at", "2026-01-02T00:00:00Z"}};
}

json dataFile() {
  json items = {{"group-authorizations", json::array()}, {"advertising", json::array()},
                {"global-advertising", json::array()}, {"qa", json::array()}};
  // One counter runs through all modules, so no two rows share an id: 100 groups of 271 rows plus
  // 30 bot-wide ones make 27130.
  int n = 1;
  for (int g = 0; g < kGroups; ++g) {
    items["group-authorizations"].push_back(
        row(n++, "group-authorizations",
            {{"group_id", group(g)}, {"owner_qq", "31000"}, {"deputy_owner_qq", json::array()}, {"initialized", true},
             {"member_role_mapping_version", 2}, {"enabled", true},
             {"account_group_settings", {{kBot, {{"enabled", true}}}}}}));
    const json groups = json::array({group(g)});
    for (int i = 0; i < 150; ++i) {
      items["advertising"].push_back(row(n++, "advertising",
                                         {{"pattern", "§广告" + std::to_string(g) + "_" + std::to_string(i)},
                                          {"match_type", "contains"}, {"action", "recall"}, {"mute_seconds", 600},
                                          {"enabled", true}, {"self_id", kBot}, {"groups", groups}}));
    }
    // These patterns carry no group number, so the same 20 expressions recur in every group, while
    // the containment words above differ from group to group.
    for (int i = 0; i < 20; ++i) {
      items["advertising"].push_back(row(n++, "advertising",
                                         {{"pattern", "§加微\\d+号" + std::to_string(i)}, {"match_type", "regex"},
                                          {"action", "mute"}, {"mute_seconds", 600}, {"enabled", true},
                                          {"self_id", kBot}, {"groups", groups}}));
    }
    for (int i = 0; i < 100; ++i) {
      // i = 49 is still contains, 50 to 79 are exact and 80 starts regex. The next line must split
      // at the same 80, or an expression would be stored as literal text.
      const char* type = i < 50 ? "contains" : i < 80 ? "exact" : "regex";
      std::string q = i < 80 ? "§问题" + std::to_string(g) + "_" + std::to_string(i) : "§问\\d+题" + std::to_string(i);
      items["qa"].push_back(row(n++, "qa",
                                {{"question", q}, {"match_type", type}, {"response", "答案"}, {"self_id", kBot},
                                 {"groups", groups}}));
    }
  }
  for (int i = 0; i < 30; ++i) {
    items["global-advertising"].push_back(row(n++, "global-advertising",
                                              {{"pattern", "§全局词" + std::to_string(i)}, {"match_type", "contains"},
                                               {"action", "kick"}, {"enabled", true}, {"self_id", kBot}}));
  }
  json settings = {{"media-policy", {{"recall_image", true}, {"recall_link", true}, {"recall_number", true}}},
                   {"anti-spam", {{"enabled", true}, {"window_seconds", 10}, {"max_messages", 6}, {"action", "mute"}}}};
  return {{"version", 1}, {"settings", settings}, {"items", items}};
}

std::vector<std::string> texts(size_t n) {
  // Decoded to code points first, so that each pick below is a whole character; picking bytes
  // would cut the multi-byte ones apart.
  const std::u32string alphabet = base::DecodeUTF8(kAlphabet);
  // The fixed seed gives the same texts on every run, which keeps figures comparable.
  std::mt19937 rng(42);
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    // The remainder is 0 to 180, so lengths run from 20 to 200 characters, not bytes.
    const size_t len = 20 + rng() % 181;
    std::string t;
    for (size_t j = 0; j < len; ++j) base::AppendUTF8(t, alphabet[rng() % alphabet.size()]);
    out.push_back(std::move(t));
  }
  return out;
}

sdk::Event message(int g, int member, const std::string& text, uint64_t n) {
  sdk::Event ev;
  ev.PostType = "group_message";
  ev.SelfID = kBot;
  ev.GroupID = group(g);
  ev.MessageID = std::to_string(n);
  ev.Sender.UserID = std::to_string(40000000 + member);
  ev.Sender.Role = "member";
  ev.Message.emplace_back("text", json{{"text", text}});
  ev.MsgSeq = n + 1;
  ev.MsgRandom = n + 7;
  return ev;
}

struct Figures {
  double median_ns = 0, p99_ns = 0;
  int taken = 0;
};

Figures run(plugin::Manager& m, base::FakeClock& clock, const std::vector<std::string>& bodies, size_t messages,
            uint64_t first) {
  std::vector<double> ns;
  ns.reserve(messages);
  Figures f;
  for (size_t i = 0; i < messages; ++i) {
    // Since 100 divides 100000, a member always writes in the same group: n = 10,000,123 is member
    // 123 in group 23. A member returns only after 100,000 messages, which at 10 ms each is 1000 s
    // of fake time, far beyond the 10 s anti-spam window.
    const uint64_t n = first + i;
    const sdk::Event ev =
        message(static_cast<int>(n % kGroups), static_cast<int>(n % 100000), bodies[n % bodies.size()], n);
    clock.Advance(std::chrono::milliseconds(10));
    plugin::EventContext ctx;
    // The event and its context are built before the clock reading, so only the settings lookups
    // and the rule steps are timed.
    const double start = threadCPUNanos();
    auto media = plugin::rules::cachedModuleSettings(m, ev.SelfID, ev.GroupID, "media-policy");
    bool taken = plugin::rules::mediaPolicy(m, ctx, *media, ev);
    if (!taken) {
      // A step that returns true has taken the message and the || chain stops there. A taken
      // message therefore costs less than a full pass, which is why the count is reported beside
      // the times.
      taken = plugin::rules::antiSpam(
                  m, ctx, *plugin::rules::cachedModuleSettings(m, ev.SelfID, ev.GroupID, "anti-spam"), ev) ||
              plugin::rules::ruleModeration(m, ctx, true, ev) || plugin::rules::ruleModeration(m, ctx, false, ev) ||
              plugin::rules::answerRules(m, ctx, ev);
    }
    ns.push_back(threadCPUNanos() - start);
    f.taken += taken ? 1 : 0;
  }
  std::sort(ns.begin(), ns.end());
  f.median_ns = ns[ns.size() / 2];
  // An index into the sorted samples without interpolation: 20000 messages read element 19800, and
  // the median element 10000.
  f.p99_ns = ns[ns.size() * 99 / 100];
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t messages = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  // Defaults to a fiftieth of the main round but at least 50: 20000 messages give 400.
  const size_t off_messages = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : std::max<size_t>(messages / 50, 50);
  auto dir = std::filesystem::temp_directory_path() / ("zv-bench-rules-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // The inner scope closes the stream, which flushes the file before the store opens it.
    std::ofstream out(dir / "suite.json");
    out << dataFile().dump();
  }
  auto clock = std::make_shared<base::FakeClock>(base::FromUnixSeconds(1'800'000'000));
  datastore::StoreOptions so;
  so.clock = clock;
  auto store = datastore::Store::Open(dir / "suite.json", so);
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().what());
    return 1;
  }
  auto fw = std::make_shared<plugin::testing::ScriptedFramework>();
  plugin::ManagerOptions opts;
  opts.clock = clock;
  opts.timers = std::make_shared<base::TimerQueue>(clock);
  auto m = plugin::Manager::NewManager(std::static_pointer_cast<plugin::Framework>(fw),
                                       std::make_shared<base::Logger>(base::LogLevel::Error, [](std::string_view) {}),
                                       config::Config{}, opts);
  if (!m) return 1;
  (*m)->AttachSuiteStore(*store);
  plugin::Manager& mgr = **m;
  const auto bodies = texts(4096);
  // Taken before the first round, so the difference printed later covers the warming round as
  // well.
  const uint64_t rev = (*store)->Revision();

  run(mgr, *clock, bodies, 2000, 0);  // warm: index and settings built
  // The three rounds start at distant values of n, so their message ids don't overlap unless a
  // round exceeds ten million messages.
  Figures on = run(mgr, *clock, bodies, messages, 10'000'000);
  plugin::rules::setRuleCachesEnabled(mgr, false);
  // At least one message, because run reads its percentiles from the samples by index.
  Figures off = run(mgr, *clock, bodies, std::max<size_t>(off_messages, 1), 20'000'000);
  plugin::rules::setRuleCachesEnabled(mgr, true);
  std::printf("steps 11-15, index and memo on:  median %8.0f ns  p99 %8.0f ns  taken %d of %zu\n", on.median_ns,
              on.p99_ns, on.taken, messages);
  std::printf("steps 11-15, index and memo off: median %8.0f ns  p99 %8.0f ns  (ratio off/on median %.1fx)\n",
              off.median_ns, off.p99_ns, off.median_ns / on.median_ns);
  std::printf("framework calls %zu, store writes %llu\n", fw->Calls().size(),
              static_cast<unsigned long long>((*store)->Revision() - rev));

  // Anti-spam memory: 100,000 members with one message each.
  auto& st = mgr.rulesState();
  {
    std::lock_guard lk(st.activityMu);
    st.activity.clear();
    // Clearing a hash table may keep its bucket array; rehash(0) lets it shrink to fit no entries.
    st.activity.rehash(0);
  }
  clock->Advance(std::chrono::minutes(2));
  const json spam = {{"enabled", true}, {"window_seconds", 10}, {"max_messages", 6}, {"action", "mute"}};
  plugin::EventContext ctx0;
  plugin::rules::antiSpam(mgr, ctx0, spam, message(0, 999999, "x", 1));  // the sweep clock starts
  // Counts heap bytes in use, so the events and contexts freed in each turn of the loop below
  // cancel out and what stays allocated is the growth.
  const size_t before = mallinfo2().uordblks;
  // The clock stands still during this loop, so no entry ages while the table fills. Members 0 to
  // 99999 are all distinct and stay at one message, under the limit of 6.
  for (int i = 0; i < 100000; ++i) {
    plugin::EventContext ctx;
    plugin::rules::antiSpam(mgr, ctx, spam, message(i % kGroups, i, "x", 30'000'000 + i));
  }
  const size_t after = mallinfo2().uordblks;
  std::printf("anti-spam: %zu members tracked, %.1f bytes per member\n", st.activity.size(),
              static_cast<double>(after - before) / 100000.0);
  // Every entry is now at least 61 s old against a window of 10 s. The message from one more
  // member gives antiSpam the call in which it can sweep.
  clock->Advance(std::chrono::seconds(61));
  plugin::EventContext ctx1;
  plugin::rules::antiSpam(mgr, ctx1, spam, message(1, 999998, "x", 2));
  std::printf("after the first sweep past the window: %zu members tracked\n", st.activity.size());
  std::filesystem::remove_all(dir);
  return 0;
}
