// Readers on several threads while writers save: every read is a consistent
// snapshot, and values handed out never change under the reader.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "suite/store.h"
#include "suite/store_testing.h"

namespace suite {
namespace {

using namespace suite::testing;
using nlohmann::json;

// Runs three reader threads against two writer threads and counts every broken expectation. The
// writers keep pairs of fields equal and exactly one service current, so a read that caught half a
// write would show up as a mismatch. Readers loop until both writers have finished, then the main
// thread checks the failure total and the final value.
TEST(StoreConcurrencyTest, ReadersSeeConsistentSnapshotsWhileWritersSave) {
  TempDir dir;
  auto store = mustOpen(dir.path() / "suite.json");
  ASSERT_TRUE(store);
  constexpr int kRows = 50;
  // Both fields start equal, so the readers' checks hold before the first write.
  for (int i = 0; i < kRows; ++i) ASSERT_TRUE(store->UpsertItem("x", "", json{{"a", 0}, {"b", 0}}));
  std::vector<std::string> services;
  for (int i = 0; i < 3; ++i) services.push_back(store->UpsertItem("services", "", json{{"current", i == 0}})->id);
  ASSERT_TRUE(store->UpdateSettings("s", json{{"a", 0}, {"b", 0}}));

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  // Threads only count failures; the total is asserted once all have joined.
  auto check = [&](bool ok) {
    if (!ok) failures.fetch_add(1);
  };

  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      // Kept per reader, since revisions must not go backwards within one thread.
      uint64_t last_revision = 0;
      while (!done.load()) {
        auto rows = store->Items("x");
        check(rows.size() == kRows);
        const json first = rows.empty() ? json() : rows[0].Values()["a"];
        for (const auto& row : rows) {
          const json& v = row.Values();
          check(v["a"] == v["b"]);
          check(v["a"] == first);  // one UpdateItems changes every row at once
        }
        json s = store->Settings("s");
        check(s["a"] == s["b"]);
        int current = 0;
        for (const auto& row : store->Items("services")) current += row.Values().value("current", false) ? 1 : 0;
        // Moving the mark clears one row and sets another; a torn read would count 0 or 2.
        check(current == 1);
        check(store->CurrentService().has_value());
        const uint64_t rev = store->Revision();
        check(rev >= last_revision);
        last_revision = rev;
        if (r == 0 && !rows.empty()) {
          // A row's values stay as they were read, whatever writers do.
          const json before = rows[0].Values();
          std::this_thread::yield();
          check(rows[0].Values() == before);
        }
        auto logs = store->Logs(5);
        for (const auto& e : logs) check(!e.action.empty());
        (void)store->Counts();
      }
    });
  }

  std::thread items_writer([&] {
    for (int n = 1; n <= 20; ++n) {
      auto changed = store->UpdateItems("x", [n](json& v) {
        v["a"] = n;
        v["b"] = n;
        return true;
      });
      check(changed.has_value() && *changed == kRows);
    }
  });
  std::thread other_writer([&] {
    for (int n = 1; n <= 20; ++n) {
      check(store->UpdateSettings("s", json{{"a", n}, {"b", n}}).has_value());
      // With three services, n = 1, 2, 3 picks indexes 1, 2, 0, so each call moves the mark.
      check(store->SetCurrentService(services[static_cast<size_t>(n) % services.size()]).has_value());
      check(store->AppendOperationLog("写入", "m", json{{"n", n}}).has_value());
    }
  });
  items_writer.join();
  other_writer.join();
  // Set after both writers are joined, so readers keep checking for the whole time writes are
  // going on.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(store->Items("x")[0].Values()["a"], 20);
}

}  // namespace
}  // namespace suite
