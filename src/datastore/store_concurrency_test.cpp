// Readers on several threads while writers save: every read is a consistent
// committed snapshot, values handed out never change under the reader, a
// read never waits for a save in flight, a failed save is never seen, and
// read-modify-writes of one record from several threads all survive.
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "datastore/store.h"
#include "datastore/testing_store.h"

namespace datastore {
namespace {

using namespace datastore::testing;
using nlohmann::json;

TEST(StoreConcurrencyTest, ReadersSeeConsistentSnapshotsWhileWritersSave) {
  TempDir dir;
  auto store = mustOpen(dir.path() / "suite.json");
  ASSERT_TRUE(store);
  constexpr int kRows = 50;
  for (int i = 0; i < kRows; ++i) ASSERT_TRUE(store->UpsertItem("x", "", json{{"a", 0}, {"b", 0}}));
  std::vector<std::string> services;
  for (int i = 0; i < 3; ++i) services.push_back(store->UpsertItem("services", "", json{{"current", i == 0}})->id);
  ASSERT_TRUE(store->UpdateSettings("s", json{{"a", 0}, {"b", 0}}));

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  auto check = [&](bool ok) {
    if (!ok) failures.fetch_add(1);
  };

  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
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
      check(store->SetCurrentService(services[static_cast<size_t>(n) % services.size()]).has_value());
      check(store->AppendOperationLog("写入", "m", json{{"n", n}}).has_value());
    }
  });
  items_writer.join();
  other_writer.join();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(store->Items("x")[0].Values()["a"], 20);
}

// A save held inside the before-save seam: reads on another thread still
// answer at once, with the document as it was before the change.
TEST(StoreConcurrencyTest, ReadersDoNotWaitForASaveInFlight) {
  TempDir dir;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> hold{false};
  StoreOptions o;
  o.before_save = [&]() -> base::Status {
    if (hold.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    return base::Ok();
  };
  auto store = mustOpen(dir.path() / "suite.json", std::move(o));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->UpdateSettings("s", json{{"n", 1}}));
  auto row = store->UpsertItem("x", "", json{{"n", 1}});
  ASSERT_TRUE(row);
  const uint64_t rev = store->Revision();

  hold = true;
  std::thread writer([&] {
    EXPECT_TRUE(store->UpdateSettings("s", json{{"n", 2}}));
  });
  entered.get_future().wait();
  // The reads run on their own thread so that a read that waited would
  // fail the test instead of hanging it.
  auto reads = std::async(std::launch::async, [&] {
    return std::make_tuple(store->Settings("s"), store->Items("x").size(), store->Item("x", row->id).has_value(),
                           store->Revision(), store->Logs(1).size());
  });
  const bool answered = reads.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  release.set_value();
  writer.join();
  ASSERT_TRUE(answered) << "a read waited for the save in flight";
  auto [settings, items, found, revision, logs] = reads.get();
  EXPECT_EQ(settings, (json{{"n", 1}}));  // not the change being saved
  EXPECT_EQ(items, 1u);
  EXPECT_TRUE(found);
  EXPECT_EQ(revision, rev);
  EXPECT_EQ(logs, 1u);
  EXPECT_EQ(store->Settings("s"), (json{{"n", 2}}));
  EXPECT_EQ(store->Revision(), rev + 1);
}

// Saves that fail (the before-save seam) alternate with saves that succeed
// while readers poll: no reader ever sees a value of a failed save, and
// Revision only moves with the saves that succeeded.
TEST(StoreConcurrencyTest, ReadersNeverSeeAFailedSave) {
  TempDir dir;
  auto fail = std::make_shared<std::atomic<bool>>(false);
  auto store = mustOpen(dir.path() / "suite.json", failingSaves(fail));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->UpdateSettings("s", json{{"n", 0}, {"poison", false}}));
  auto row = store->UpsertItem("x", "", json{{"n", 0}, {"poison", false}});
  ASSERT_TRUE(row);
  const std::string id = row->id;

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<int> good_saves{0};
  const uint64_t first_revision = store->Revision();
  auto check = [&](bool ok) {
    if (!ok) failures.fetch_add(1);
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const int saved_before = good_saves.load();
        json s = store->Settings("s");
        check(s["poison"] == false);
        auto x = store->Item("x", id);
        check(x.has_value() && x->Values()["poison"] == false);
        for (const auto& it : store->Items("x")) check(it.Values()["poison"] == false);
        check(store->Items("y").empty());  // only failed saves ever add to "y"
        for (const auto& e : store->Logs(20)) check(e.action != "失败的写入");
        const uint64_t rev = store->Revision();
        check(rev >= first_revision + static_cast<uint64_t>(saved_before));
        check(rev <= first_revision + static_cast<uint64_t>(good_saves.load()) + 1);
      }
    });
  }

  for (int n = 1; n <= 30; ++n) {
    fail->store(true);
    check(!store->UpdateSettings("s", json{{"n", -n}, {"poison", true}}));
    check(!store->UpdateItem("x", id, [](const json&) -> base::Result<std::optional<json>> {
      return std::optional<json>(json{{"n", -1}, {"poison", true}});
    }));
    check(!store->UpsertItem("y", "", json{{"poison", true}}));
    check(!store->AppendOperationLog("失败的写入", "m", json::object()));
    fail->store(false);
    check(store->UpdateSettings("s", json{{"n", n}, {"poison", false}}).has_value());
    good_saves.fetch_add(1);
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(store->Revision(), first_revision + 30);
  EXPECT_EQ(store->Settings("s"), (json{{"n", 30.0}, {"poison", false}}));
}

// Two threads read-modify-write one row and one settings document through
// the atomic updates: every increment survives.
TEST(StoreConcurrencyTest, AtomicUpdatesOfOneRecordAllSurvive) {
  TempDir dir;
  auto store = mustOpen(dir.path() / "suite.json");
  ASSERT_TRUE(store);
  auto row = store->UpsertItem("group-records", "", json{{"count", 0}, {"members", json::array()}});
  ASSERT_TRUE(row);
  const std::string id = row->id;
  constexpr int kPerThread = 40;

  auto bump = [](const char* who, int n) {
    return [who, n](const json& current) -> base::Result<std::optional<json>> {
      json next = current;
      next["count"] = current.value("count", 0.0) + 1;
      next["members"].push_back(std::string(who) + std::to_string(n));
      return std::optional<json>(std::move(next));
    };
  };
  std::atomic<int> failures{0};
  auto worker = [&](const char* who) {
    for (int n = 0; n < kPerThread; ++n) {
      if (!store->UpdateItem("group-records", id, bump(who, n))) failures.fetch_add(1);
      if (!store->UpdateSettingsWith("group/1", bump(who, n), SettingsAudit::kSilent)) failures.fetch_add(1);
    }
  };
  std::thread a(worker, "a");
  std::thread b(worker, "b");
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);

  auto after = store->Item("group-records", id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Values()["count"], 2 * kPerThread);
  EXPECT_EQ(after->Values()["members"].size(), 2u * kPerThread);
  json doc = store->Settings("group/1");
  EXPECT_EQ(doc["count"], 2 * kPerThread);
  EXPECT_EQ(doc["members"].size(), 2u * kPerThread);
  // And so does the file.
  json file = fileJSON(dir.path() / "suite.json");
  EXPECT_EQ(file["settings"]["group/1"]["count"], 2 * kPerThread);
  EXPECT_EQ(file["items"]["group-records"][0]["values"]["count"], 2 * kPerThread);
}

// Indexes read (and built ahead) from several threads while a writer changes
// their collection: every row a look-up answers carries the key, and once the
// writer is done every thread's look-up sees all of its rows.
void byGroup(const Item& row, std::vector<std::string>& out) { out.push_back(row.Values().value("g", std::string())); }
const RowKeys kByGroup{"rows", &byGroup};

TEST(StoreConcurrencyTest, IndexesFollowAWriterWhileReadersLookUp) {
  TempDir dir;
  auto store = mustOpen(dir.path() / "suite.json");
  ASSERT_TRUE(store);
  constexpr int kGroups = 4, kRowsPerGroup = 150;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      const std::string key = std::to_string(t % kGroups);
      size_t seen = 0;
      while (!done.load()) {
        const auto rows = store->ItemsByKey(kByGroup, key);
        for (const Item& r : rows) failures += r.Values().value("g", std::string()) != key;
        // Committed documents only grow here.
        failures += rows.size() < seen;
        seen = rows.size();
      }
    });
  }
  // What a start builds in the background meanwhile.
  readers.emplace_back([&] {
    while (!done.load()) store->PrepareLookups({&kByGroup});
  });
  for (int i = 0; i < kGroups * kRowsPerGroup; ++i) {
    ASSERT_TRUE(store->UpsertItem("rows", "", json{{"g", std::to_string(i % kGroups)}}));
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
  for (int g = 0; g < kGroups; ++g) EXPECT_EQ(store->ItemsByKey(kByGroup, std::to_string(g)).size(), kRowsPerGroup);
}

}  // namespace
}  // namespace datastore
