// 奖励全体金币 for 3,000 members on a ~5 MB data file: the whole group in one
// operation (one save) against one save per member (timed for the first 100
// members and extrapolated to 3,000).
// Usage: bench_economy_group_coins [directory]  (default: a new directory in /tmp)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "datastore/store.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Writes a data file by hand, opens it as a store and times three things in turn on the same 3,000
// members: a group-wide coin change, the same call with an amount nobody can pay, and single
// changes for the first members. The second figure shows what the first costs apart from its save.
// The balances carry over from step to step, so the order and the amounts belong together.
constexpr int kMembers = 3000;
constexpr int kPerMemberSample = 100;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// 24 digits and the terminator fit the buffer; 3000 becomes bb8 with 21 zeros before it.
std::string hexID(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%024x", i);
  return buf;
}

json row(int i, const char* module, json values) {
  return {{"id", hexID(i)},
          {"module", module},
          {"values", std::move(values)},
          {"created_at", "2026-12-14T09:41:03+08:00"},
          {"updated_at", "2026-12-14T09:41:03+08:00"}};
}

std::string member(int i) { return std::to_string(300000000 + i); }

// The group's members with a coin row each, and other groups' rows as filler
// until the file holds about 5 MB.
void writeFile(const fs::path& path) {
  json coins = json::array();
  for (int i = 0; i < kMembers; ++i) {
    coins.push_back(
        row(i, "coin-ledger", {{"self_id", "10001"}, {"group_id", "20002"}, {"qq", member(i)}, {"coins", 10}}));
  }
  json filler = json::array();
  json doc = {{"version", 1}, {"settings", json::object()}, {"items", {{"coin-ledger", coins}}}};
  int i = kMembers;
  // The document is serialised again on each pass to learn its size, so it grows in steps of 1,000
  // rows. The counter carries on from the last coin row, which keeps the ids unique across both
  // collections.
  while (doc.dump().size() < 5'000'000) {
    for (int k = 0; k < 1000; ++k, ++i) {
      filler.push_back(row(i, "checkin-records",
                           {{"self_id", "10001"}, {"group_id", std::to_string(700000000 + i % 50)},
                            {"qq", member(i)}, {"nickname", "成员" + std::to_string(i)}, {"card", ""},
                            {"date", "2026-03-07"}, {"award", 3}, {"signed_at", "2026-03-07T08:00:00+08:00"}}));
    }
    doc["items"]["checkin-records"] = filler;
  }
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of this statement, so the whole file is on hand for
  // the size check and the open that follow.
  std::ofstream(path, std::ios::binary) << doc.dump();
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir;
  if (argc > 1) {
    dir = argv[1];
  } else {
    // mkdtemp writes the chosen name into its argument, so this has to be a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/zv-economy-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    dir = tmpl;
  }
  const fs::path path = dir / "suite.json";
  writeFile(path);
  std::printf("data file: %.1f MB, %d members\n", static_cast<double>(fs::file_size(path)) / 1e6, kMembers);
  auto store = datastore::Store::Open(path);
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().message().c_str());
    return 1;
  }
  std::vector<std::string> qqs;
  for (int i = 0; i < kMembers; ++i) qqs.push_back(member(i));

  std::vector<double> whole;
  for (int run = 0; run < 5; ++run) {
    const uint64_t before = (*store)->Revision();
    auto start = Clock::now();
    datastore::GroupCoinChange done = (*store)->ChangeCoinsForMembers("10001", "20002", qqs, 1);
    whole.push_back(msSince(start));
    // The figure is only worth printing if every member changed and the revision rose by exactly
    // one, which is what makes it a single save.
    if (!done.status || done.changed != kMembers || (*store)->Revision() != before + 1) {
      std::fprintf(stderr, "group change failed\n");
      return 1;
    }
  }
  std::sort(whole.begin(), whole.end());
  std::printf("whole group in one operation: median %.1f ms, max %.1f ms (1 save)\n", whole[whole.size() / 2],
              whole.back());

  // The same walk with every member refused (nothing saved): the cost
  // besides the save.
  std::vector<double> walk;
  for (int run = 0; run < 5; ++run) {
    auto start = Clock::now();
    // The members start with 10 coins and hold 15 after the five runs, so taking a million is
    // refused for each of them. A single change would mean a save in the timing, so it ends the
    // run.
    if ((*store)->ChangeCoinsForMembers("10001", "20002", qqs, -1'000'000).changed != 0) return 1;
    walk.push_back(msSince(start));
  }
  std::sort(walk.begin(), walk.end());
  std::printf("the same walk with nothing to save: median %.1f ms\n", walk[walk.size() / 2]);

  auto start = Clock::now();
  for (int i = 0; i < kPerMemberSample; ++i) {
    if (!(*store)->ChangeCoinsFor("10001", "20002", qqs[i], 1).applied) return 1;
  }
  // The mean over the sample, scaled linearly: 20 ms per member would print as 60 s for 3,000.
  const double per_save = msSince(start) / kPerMemberSample;
  std::printf("one save per member: %.1f ms per member, %.1f s extrapolated for %d members (%d saves)\n", per_save,
              per_save * kMembers / 1000.0, kMembers, kMembers);
  // Only the directory made here is deleted; one named on the command line keeps its data file.
  if (argc <= 1) fs::remove_all(dir);
  return 0;
}
