// The hourly chime of one bot over 500 groups in text mode with a data file
// of about 5 MB: time for the whole scan (it must end within minutes 0-5)
// and data-file saves per group.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/testing_support.h"
#include "datastore/store.h"
#include "plugin/chime/links.h"
#include "plugin/manager.h"
#include "plugin/testing_framework.h"

using namespace std::chrono;
using namespace plugin;
using nlohmann::json;

// Builds a store file in a temporary directory, attaches it to a manager whose framework gives
// scripted answers, and times one call of chime::runHourlyBot. The send answer is set first, and
// the group list is answered only once the loop has built it, since the scan asks for both. Saves
// are counted as the growth of the store's revision across that one call.
int main() {
  constexpr int kGroups = 500;
  const std::string bot = "10001";
  base::testing::TempDir tmp;
  auto log = std::make_shared<base::Logger>(base::LogLevel::Error, [](std::string_view) {});
  auto fw = std::make_shared<plugin::testing::ScriptedFramework>();
  fw->Answer("send_group_msg", {{"msg_seq", 1}, {"msg_random", 2}});
  json groups = json::array();
  auto m = *Manager::NewManager(std::static_pointer_cast<Framework>(fw), log, config::Config{});
  auto store = *datastore::Store::Open(tmp.path() / "suite.json");
  m->AttachSuiteStore(store);

  // Ballast rows up to about 5 MB, then the group records.
  const std::string filler(4000, 'x');
  // The existence test comes first because file_size throws on a missing file. Each pass adds 100
  // rows of about 4 kB, so the size is checked in steps of about 0.4 MB and may pass the limit by
  // one step.
  while (std::filesystem::exists(store->Path()) && std::filesystem::file_size(store->Path()) < 4'800'000) {
    for (int i = 0; i < 100; ++i) (void)store->UpsertItem("qa", "", {{"question", "q"}, {"answer", filler}});
  }
  for (int g = 0; g < kGroups; ++g) {
    const std::string group = std::to_string(700000 + g);
    groups.push_back({{"group_id", 700000 + g}});
    (void)store->UpsertItem("group-authorizations", "",
                            {{"group_id", group},
                             {"initialized", true},
                             {"enabled", true},
                             {"member_role_mapping_version", 2},
                             {"account_group_settings",
                              {{bot, {{"enabled", true}, {"modules", {{"hourly", {{"enabled", true}}}}}}}}}});
  }
  fw->Answer("get_group_list", groups);
  const auto size = std::filesystem::file_size(store->Path());

  // The month stays 0 from the zero initialisation, so this is 15 January 2027, 07:00:00 local
  // time, at minute 0 of the chime's window. An isdst of -1 lets mktime work out daylight saving
  // itself.
  std::tm parts{};
  parts.tm_year = 2027 - 1900;
  parts.tm_mday = 15;
  parts.tm_hour = 7;
  parts.tm_isdst = -1;
  const auto t = base::FromUnixSeconds(static_cast<int64_t>(std::mktime(&parts)));
  const uint64_t saves_before = store->Revision();
  const auto t0 = steady_clock::now();
  auto outcome = chime::runHourlyBot(*m, t, bot);
  const double secs = duration<double>(steady_clock::now() - t0).count();
  const uint64_t saves = store->Revision() - saves_before;
  // Both averages divide by the number of groups, not by the sends, so a skipped group still
  // counts: 2 s for 500 groups prints 4.0 ms.
  std::printf("hourly chime, 1 bot, %d groups, text mode, data file %.1f MB: listed %d, %zu sends in %.2f s "
              "(%.1f ms per group), %.2f saves per group\n",
              kGroups, double(size) / 1e6, outcome.listed ? 1 : 0, fw->CallCount("send_group_msg"), secs,
              secs * 1000 / kGroups, double(saves) / kGroups);
  m->Close();
  return 0;
}
