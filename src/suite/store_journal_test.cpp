// The journal beside the data file: changes are durable before they reach
// the file, checkpoints bring the file up to date, and a start after a crash
// replays what the file does not hold.
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing_log.h"
#include "suite/store.h"
#include "suite/testing_store.h"

namespace suite {
namespace {

using namespace suite::testing;
using nlohmann::json;

// Background checkpoints off: the test decides when the file is written.
StoreOptions manual(StoreOptions o = {}) {
  // An hour without changes and an hour of age are far longer than a test runs, so neither limit
  // starts a checkpoint by itself.
  o.checkpoint_quiet = std::chrono::hours(1);
  o.checkpoint_age = std::chrono::hours(1);
  // One tebibyte of journal is out of reach for a test. The cast widens the 1 before the shift,
  // since shifting a 32-bit int by 40 bits is undefined.
  o.checkpoint_bytes = uint64_t{1} << 40;
  return o;
}

// The files as they are, without the test helpers' checkpoint first.
std::string rawText(const fs::path& p) { return base::testing::readFile(p); }
// json::parse throws on text that is not whole JSON, so a half-written file stops the test instead
// of passing as an empty document.
json rawJSON(const fs::path& p) { return json::parse(rawText(p)); }

// The suffix is added to the full name, so suite.json gives suite.json.journal; replacing the
// extension would name another file.
fs::path journalOf(const fs::path& p) { return fs::path(p.string() + ".journal"); }

// What a crash leaves: the files as they are right now, copied elsewhere.
fs::path crashCopy(const fs::path& from_dir, const fs::path& to_dir) {
  // The target must be a fresh directory, because copy_file without options fails when the file
  // already exists. File names are kept, so the copied journal and .bak still belong to the copied
  // suite.json.
  fs::create_directories(to_dir);
  for (const auto& e : fs::directory_iterator(from_dir)) {
    if (e.is_regular_file()) fs::copy_file(e.path(), to_dir / e.path().filename());
  }
  return to_dir / "suite.json";
}

// Gives -1 when the key has no "n", which no test here stores, so a lost change can be told from
// an older value.
int64_t n(const std::shared_ptr<Store>& s, const std::string& key) {
  json doc = s->Settings(key);
  return doc.contains("n") ? static_cast<int64_t>(doc["n"].get<double>()) : -1;
}

// The live store gets its own subdirectory, with the crash copies made beside it. Copying "live"
// therefore takes just the store's files and not the earlier copies.
class StoreJournalTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_.path() / "live"); }
  fs::path live() const { return dir_.path() / "live" / "suite.json"; }
  TempDir dir_;
};

TEST_F(StoreJournalTest, ChangesReachTheFileAtCheckpointsAndCloseEmptiesTheJournal) {
  auto store = mustOpen(live(), manual());
  ASSERT_TRUE(store);
  // Read after opening, so whatever the open itself wrote is not mistaken for an early write of
  // the change.
  const std::string at_open = rawText(live());
  ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", 1}}));
  // Durable in the journal, not yet in the file; readers see it already.
  EXPECT_EQ(rawText(live()), at_open);
  EXPECT_GT(fs::file_size(journalOf(live())), 0u);
  EXPECT_EQ(n(store, "k"), 1);

  ASSERT_TRUE(store->Checkpoint(false));
  EXPECT_EQ(rawJSON(live())["settings"]["k"]["n"], 1);
  // The .bak still holds the older checkpoint, so the journal keeps its records.
  EXPECT_GT(fs::file_size(journalOf(live())), 0u);

  // This change makes Close bring both the file and its .bak to n = 2. Once neither of them needs
  // a record to catch up, the journal can be emptied.
  ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", 2}}));
  ASSERT_TRUE(store->Close());
  EXPECT_EQ(rawJSON(live())["settings"]["k"]["n"], 2);
  EXPECT_EQ(rawJSON(fs::path(live().string() + ".bak"))["settings"]["k"]["n"], 2);
  EXPECT_EQ(fs::file_size(journalOf(live())), 0u);
  // Still usable after Close: the change waits in the journal.
  ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", 3}}));
  // The test's one handle is dropped before the next open, so two stores do not work on the same
  // files at once.
  store.reset();
  auto again = mustOpen(live(), manual());
  EXPECT_EQ(n(again, "k"), 3);
}

TEST_F(StoreJournalTest, BackgroundWriterCheckpointsOnceQuiet) {
  StoreOptions o;
  o.checkpoint_quiet = std::chrono::milliseconds(20);
  auto store = mustOpen(live(), o);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", 5}}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Both conditions are needed, because the file can hold the new value while the journal still
  // keeps records for the .bak. If the wait runs out, the loop just ends and the checks below show
  // which half is missing.
  while (std::chrono::steady_clock::now() < deadline &&
         !(fs::file_size(journalOf(live())) == 0 && rawText(live()).find("\"n\": 5") != std::string::npos)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(rawJSON(live())["settings"]["k"]["n"], 5);
  EXPECT_EQ(fs::file_size(journalOf(live())), 0u);
}

TEST_F(StoreJournalTest, CrashAtAnyCheckpointStageLosesNothing) {
  auto store = mustOpen(live(), manual());
  ASSERT_TRUE(store);
  int64_t value = 0;
  // Each change writes the same number to a setting and to the operation log, so a replay has to
  // restore both kinds of data in step.
  auto change = [&] {
    ++value;
    ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", value}}));
    ASSERT_TRUE(store->AppendOperationLog("测试", "k", json{{"n", value}}));
  };
  int crash = 0;
  auto reopenCopy = [&](const std::string& what, bool damage_file) {
    SCOPED_TRACE(what);
    // The counter gives crash1, crash2 and so on, a new directory for each copy, while the live
    // store carries on unharmed.
    const fs::path copy = crashCopy(dir_.path() / "live", dir_.path() / ("crash" + std::to_string(++crash)));
    // The text does not parse, so the start has to begin from the .bak and take the later changes
    // from the journal.
    if (damage_file) writeText(copy, "{ torn");
    auto back = mustOpen(copy, manual());
    ASSERT_TRUE(back);
    EXPECT_EQ(n(back, "k"), value);
    EXPECT_EQ(back->Logs(1).at(0).detail->at("n"), value);
    // The last value alone would hide a record that was skipped or applied twice; the number of
    // log entries shows both.
    EXPECT_EQ(back->Counts().logs, store->Counts().logs);
    // The start wrote what it replayed; the journal is empty again.
    EXPECT_EQ(rawJSON(copy)["settings"]["k"]["n"], value);
    EXPECT_EQ(fs::file_size(journalOf(copy)), 0u);
  };
  change();
  reopenCopy("before any checkpoint", false);
  change();
  ASSERT_TRUE(store->Checkpoint(false));
  // The file now holds n = 2 and the change to 3 is in the journal alone. With the file damaged as
  // well, the copy must still reach 3 from the older .bak.
  change();
  reopenCopy("after one checkpoint", false);
  reopenCopy("after one checkpoint, file lost to its .bak", true);
  ASSERT_TRUE(store->Checkpoint(false));
  change();
  change();
  reopenCopy("after two checkpoints", false);
  reopenCopy("after two checkpoints, file lost to its .bak", true);
  // Here n is 5, and the next change makes it 6. The copy is opened with a damaged file, so 6 must
  // come from the .bak and the journal together.
  ASSERT_TRUE(store->Checkpoint(true));
  change();
  reopenCopy("after a settled checkpoint", true);
}

TEST_F(StoreJournalTest, TornLastRecordIsDroppedAndLogged) {
  auto store = mustOpen(live(), manual());
  ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", 1}}));
  ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", 2}}));
  const fs::path copy = crashCopy(dir_.path() / "live", dir_.path() / "torn");
  const std::string j = rawText(journalOf(copy));
  // Cutting three bytes spoils just the second record. The first stays whole, so the start must
  // recover n = 1 rather than 2 or nothing.
  writeText(journalOf(copy), j.substr(0, j.size() - 3));
  StoreOptions o = manual();
  base::testing::LogCapture logs;
  o.log = logs.logger();
  auto back = mustOpen(copy, o);
  ASSERT_TRUE(back);
  EXPECT_EQ(n(back, "k"), 1);
  EXPECT_TRUE(logs.contains("群管数据日志末尾的记录不完整，已丢弃")) << logs.text();
  // A torn end is what a crash in mid-append leaves, so the rest of the journal stays in use and
  // no .corrupt copy is made.
  EXPECT_FALSE(fs::exists(journalOf(copy).string() + ".corrupt"));
}

TEST_F(StoreJournalTest, UnreadableJournalIsKeptAsideNeverDeleted) {
  auto store = mustOpen(live(), manual());
  ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", 1}}));
  struct Case {
    const char* name;
    // Gets the path of the copied data file; a case that damages the journal derives its path with
    // journalOf.
    std::function<void(const fs::path& copy)> damage;
    int64_t expect;
  };
  // No checkpoint has run, so n = 1 exists in the journal alone. Both cases expect -1: a journal
  // that cannot be read, or that does not match its data file, must not be replayed.
  const std::vector<Case> cases = {
      {"garbage header", [](const fs::path& c) { writeText(journalOf(c), std::string(64, '\x7f')); }, -1},
      {"journal of another file",
       [](const fs::path& c) {
         writeText(c, R"({"version": 1, "settings": {}, "items": {}, "logs": null})");
       },
       -1},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = crashCopy(dir_.path() / "live", dir_.path() / ("bad" + std::to_string(++i)));
    c.damage(copy);
    // Read before the open, which moves the journal aside; the .corrupt file must then match it
    // byte for byte.
    const std::string kept = rawText(journalOf(copy));
    auto back = mustOpen(copy, manual());
    ASSERT_TRUE(back);
    EXPECT_EQ(n(back, "k"), c.expect);
    EXPECT_EQ(rawText(journalOf(copy).string() + ".corrupt"), kept);
  }
}

TEST_F(StoreJournalTest, FailedAppendFailsTheChangeAndLeavesTheDocument) {
  auto store = mustOpen(live(), manual());
  ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", 1}}));
  const uint64_t revision = store->Revision();
  const auto journal_size = fs::file_size(journalOf(live()));
  // The file size limit makes the next append fail half way (EFBIG).
  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // The default action of SIGXFSZ ends the process. With the signal ignored, the write returns an
  // error that the store can handle.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // The record holds 4096 bytes of padding but has room for 16, so it breaks off part way.
  // Lowering just the soft limit allows it to be raised again without privileges.
  small.rlim_cur = journal_size + 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string big(4096, 'x');
  auto st = store->UpdateRuntimeSettings("k", json{{"n", 2}, {"pad", big}});
  auto coins = store->ChangeCoinsFor("1", "2", "3", 5);
  // The limit covers every file the process writes, so it is lifted before the checks, whose
  // output might go to a file.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(st);
  EXPECT_FALSE(coins.status);
  EXPECT_EQ(n(store, "k"), 1);
  // An unchanged revision shows that neither failed change was published to readers.
  EXPECT_EQ(store->Revision(), revision);
  // The torn bytes were cut off: later records follow whole ones.
  EXPECT_EQ(fs::file_size(journalOf(live())), journal_size);
  ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", 3}}));
  // Reopening a copy proves that the record written after the failures can be reached by a replay,
  // not just that the live store has it in memory.
  const fs::path copy = crashCopy(dir_.path() / "live", dir_.path() / "after");
  auto back = mustOpen(copy, manual());
  EXPECT_EQ(n(back, "k"), 3);
}

TEST_F(StoreJournalTest, ConcurrentWritersAreEachCommittedInOrder) {
  auto store = mustOpen(live(), manual());
  ASSERT_TRUE(store);
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> threads;
  // Failures are counted here and checked after the join, since an ASSERT inside a thread would
  // leave just that thread's function.
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (!store->ChangeCoinsFor("1", "2", std::to_string(10000 + t), 1).status) ++failed;
        if (!store->ChangeCoinsFor("1", "2", "shared", 1).status) ++failed;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  const fs::path copy = crashCopy(dir_.path() / "live", dir_.path() / "after");
  auto back = mustOpen(copy, manual());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Revision(), 1u);  // the replay, written once at the start
  // Adding 0 coins is used to read a balance. Eight threads adding 1 forty times give 320, and a
  // lost update would make it less. The revision is checked first because these calls go through a
  // changing method.
  EXPECT_EQ(back->ChangeCoinsFor("1", "2", "shared", 0).balance, kThreads * kEach);
  for (int t = 0; t < kThreads; ++t) {
    // Users 10000 to 10007 each belong to one thread, so each must end at exactly 40.
    EXPECT_EQ(back->ChangeCoinsFor("1", "2", std::to_string(10000 + t), 0).balance, kEach);
  }
}

}  // namespace
}  // namespace suite
