// The data file: its exact form, opening with recovery, and the atomic save.
#include "datastore/store.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <limits>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/testing_log.h"
#include "base/time.h"
#include "datastore/store_state.h"
#include "datastore/testing_store.h"
#include "datastore/values.h"

namespace datastore {
namespace {

using namespace datastore::testing;
using nlohmann::json;

// Runs a store against real files in a temporary directory. Tests seed or damage the data file and
// its .bak, .journal or .corrupt neighbours, open a store, make changes, then check the bytes on
// disk, the parsed JSON, the log lines and the error text. The fixture gives each test its own
// path and fake clock. A store holds its file until it is destroyed, so tests scope or reset the
// first one before opening a second. The tests at the end use no fixture and cover cloneMap and
// the store's own ids.
class StoreFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The zone belongs to the whole process. tzset makes the C library take up the new TZ at once,
    // since not every local-time call rereads the variable.
    setenv("TZ", "UTC", 1);
    tzset();
    // The "data" directory is deliberately not created here: tests that seed files must create it
    // first, the others leave that to the store.
    path_ = dir_.path() / "data" / "suite.json";
  }

  // Deterministic ids and a fixed clock, so the file's bytes are known.
  StoreOptions fixed() {
    StoreOptions o;
    o.clock = clock_;
    // The counter lives behind a shared pointer, so copies of the callable go on with one
    // sequence. Another call of fixed() starts again at 1.
    auto n = std::make_shared<int>(0);
    o.random_id = [n]() -> base::Result<std::string> {
      char buf[32];
      // Zero padding gives 24 characters, the length of a real id: the first call returns
      // 000000000000000000000001.
      snprintf(buf, sizeof buf, "%024d", ++*n);
      return std::string(buf);
    };
    return o;
  }

  base::SystemTime at(const char* text) {
    base::SystemTime t;
    EXPECT_TRUE(base::ParseRFC3339(text).has_value()) << text;
    t = *base::ParseRFC3339(text);
    return t;
  }

  TempDir dir_;
  fs::path path_;
  std::shared_ptr<base::FakeClock> clock_ =
      std::make_shared<base::FakeClock>(*base::ParseRFC3339("2026-12-14T09:00:00.5Z"));
};

TEST_F(StoreFileTest, FirstStartCreatesDirectoryAndFile) {
  auto store = mustOpen(path_);
  ASSERT_TRUE(store);
  struct stat st {};
  ASSERT_EQ(stat(path_.parent_path().c_str(), &st), 0);
  // The mask drops the file type bits of st_mode. Directory and file must both be closed to group
  // and others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // There was no earlier document to keep, so the first write leaves no backup.
  EXPECT_FALSE(fs::exists(path_.string() + ".bak"));
  // Writing the new document counts as the first revision.
  EXPECT_EQ(store->Revision(), 1u);
  EXPECT_FALSE(store->RecoveryStatus().restored);
  // Logs that were never filled are written as null, unlike a loaded empty list, which stays [].
  // The text ends without a newline.
  EXPECT_EQ(readText(path_), "{\n  \"version\": 1,\n  \"settings\": {},\n  \"items\": {},\n  \"logs\": null\n}");
}

TEST_F(StoreFileTest, WritesTheExactFileForm) {
  auto store = mustOpen(path_, fixed());
  ASSERT_TRUE(store);
  // This call adds no log entry and draws no id, so the first id goes to the log entry of the
  // UpdateSettings call below. "zeta" is written first but sorts after "alpha" in the file.
  ASSERT_TRUE(store->UpdateRuntimeSettings("zeta", json{{"n", 3}, {"big", 1e21}, {"f", 0.5}}));
  // 1230000 ns is 1.23 ms: 09:00:00.5 becomes 09:00:00.50123, printed without trailing zeros.
  clock_->Advance(std::chrono::nanoseconds(1230000));
  ASSERT_TRUE(store->UpdateSettings("alpha", json{{"t", "<b> & c"}, {"list", {1, "x"}}, {"empty", json::object()}}));
  // An insert draws the row's id first and then its log entry's: 2 and 3 here, 4 and 5 for
  // "a-col".
  ASSERT_TRUE(store->UpsertItem("b-col", "", json{{"k", true}}));
  ASSERT_TRUE(store->UpsertItem("a-col", "", json::object()));

  const std::string want = R"({
  "version": 1,
  "settings": {
    "alpha": {
      "empty": {},
      "list": [
        1,
        "x"
      ],
      "t": "\u003cb\u003e \u0026 c"
    },
    "zeta": {
      "big": 1e+21,
      "f": 0.5,
      "n": 3
    }
  },
  "items": {
    "a-col": [
      {
        "id": "000000000000000000000004",
        "module": "a-col",
        "values": {},
        "created_at": "2026-12-14T09:00:00.50123Z",
        "updated_at": "2026-12-14T09:00:00.50123Z"
      }
    ],
    "b-col": [
      {
        "id": "000000000000000000000002",
        "module": "b-col",
        "values": {
          "k": true
        },
        "created_at": "2026-12-14T09:00:00.50123Z",
        "updated_at": "2026-12-14T09:00:00.50123Z"
      }
    ]
  },
  "logs": [
    {
      "id": "000000000000000000000001",
      "action": "更新配置",
      "module": "alpha",
      "detail": {
        "fields": 3
      },
      "created_at": "2026-12-14T09:00:00.50123Z"
    },
    {
      "id": "000000000000000000000003",
      "action": "新增记录",
      "module": "b-col",
      "detail": {
        "id": "000000000000000000000002"
      },
      "created_at": "2026-12-14T09:00:00.50123Z"
    },
    {
      "id": "000000000000000000000005",
      "action": "新增记录",
      "module": "a-col",
      "detail": {
        "id": "000000000000000000000004"
      },
      "created_at": "2026-12-14T09:00:00.50123Z"
    }
  ]
})";
  EXPECT_EQ(readText(path_), want);
}

TEST_F(StoreFileTest, MigrationsLeftOutWhileEmptyAndUnknownMembersDropped) {
  fs::create_directories(path_.parent_path());
  // Null is accepted for settings and for a collection, and stands for an empty one.
  writeText(path_, R"({"version": 7, "extra": [1], "settings": null, "items": {"x": null},
                       "logs": [], "migrations": {}})");
  auto store = mustOpen(path_);
  ASSERT_TRUE(store);
  // A change comes before the checks, so they look at what the store writes and not at the seeded
  // text.
  ASSERT_TRUE(store->UpdateRuntimeSettings("k", json::object()));
  json doc = fileJSON(path_);
  EXPECT_EQ(doc["version"], 7);  // a loaded version is kept as it is
  EXPECT_FALSE(doc.contains("extra"));
  EXPECT_FALSE(doc.contains("migrations"));
  EXPECT_EQ(doc["logs"], json::array());  // an empty list stays a list
  EXPECT_EQ(doc["items"]["x"], json::array());
}

TEST_F(StoreFileTest, ReadsTimesAndNumbersBack) {
  fs::create_directories(path_.parent_path());
  // This row has null values and no updated_at, and its created_at carries an offset: 08:00 at
  // +08:00 is midnight UTC.
  writeText(path_, R"({"settings": {"s": {"n": 5, "u": 18446744073709551615}},
    "items": {"x": [{"id": "a", "module": "x", "values": null, "created_at": "2026-01-01T08:00:00+08:00"}]},
    "logs": [{"id": "l", "action": "a", "module": "m", "detail": {}, "created_at": "2026-01-01T00:00:00Z"}],
    "migrations": {"points_to_coins_v1": true}})");
  auto store = mustOpen(path_);
  ASSERT_TRUE(store);
  json s = store->Settings("s");
  // Integers in the file are held as floating point once loaded.
  EXPECT_TRUE(s["n"].is_number_float());
  auto row = store->Item("x", "a");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Values(), json::object());
  // A missing time loads as the zero time, which is written back as year 1 and not left out.
  EXPECT_EQ(row->updated_at, kZeroTime);
  EXPECT_EQ(formatStoreTime(row->created_at), "2026-01-01T00:00:00Z");

  ASSERT_TRUE(store->UpdateRuntimeSettings("t", json::object()));
  json doc = fileJSON(path_);
  EXPECT_EQ(doc["version"], 1);  // absent version: the new document's 1
  EXPECT_EQ(doc["items"]["x"][0]["updated_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(doc["items"]["x"][0]["created_at"], "2026-01-01T00:00:00Z");
  EXPECT_FALSE(doc["logs"][0].contains("detail"));  // empty detail left out
  EXPECT_EQ(doc["migrations"], (json{{"points_to_coins_v1", true}}));
  // 18446744073709551615 is 2^64 - 1, which a double cannot hold. It rounds to 2^64, and the
  // shortest digits that read back as that double are 18446744073709552000.
  EXPECT_NE(readText(path_).find("\"u\": 18446744073709552000"), std::string::npos);
}

TEST_F(StoreFileTest, ZeroByteFileRecoversFromBackup) {
  {
    // The inner scope destroys this store before the files are read and damaged below.
    auto store = mustOpen(path_, fixed());
    ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"v", 1}}));
    ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"v", 2}}));
  }
  // Taken before the damage, to prove later that recovery leaves the backup byte for byte as it
  // was.
  const std::string backup = readText(path_.string() + ".bak");
  writeText(path_, "");
  // The store shares this clock, so the time of the recovery can be told from the time the data
  // was made.
  clock_->Set(at("2026-12-15T10:00:00Z"));
  base::testing::LogCapture logs;
  StoreOptions o = fixed();
  o.log = logs.logger(base::LogLevel::Info);
  auto store = mustOpen(path_, std::move(o));
  ASSERT_TRUE(store);
  // A clean stop leaves the last document in the file, and the .bak with the
  // journal's records gives it back.
  EXPECT_EQ(store->Settings("k")["v"], 2);
  // The operator learns of the restore from the log, not only the console.
  const std::string restored = logs.find("level=WARN msg=群管数据已从备份恢复");
  ASSERT_FALSE(restored.empty()) << logs.text();
  EXPECT_NE(restored.find(path_.string()), std::string::npos) << restored;
  RecoveryInfo info = store->RecoveryStatus();
  EXPECT_TRUE(info.restored);
  EXPECT_EQ(info.at, at("2026-12-15T10:00:00Z"));
  // The damaged file is kept under .corrupt even when it has no bytes.
  EXPECT_EQ(readText(path_.string() + ".corrupt"), "");
  // The start wrote what it recovered; the backup it came from stays.
  EXPECT_EQ(fileJSON(path_)["settings"]["k"]["v"], 2);
  EXPECT_EQ(base::testing::readFile(path_.string() + ".bak"), backup);
  // Revisions count from the opening, not across runs: writing the recovered document is the
  // first.
  EXPECT_EQ(store->Revision(), 1u);
}

TEST_F(StoreFileTest, MissingFileRestoresBackupAndKeepsAnOlderCorrupt) {
  {
    auto store = mustOpen(path_);
    ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"v", 1}}));
  }
  fs::remove(path_);
  // With the data file missing there is nothing to set aside, so this file must not be
  // overwritten.
  writeText(path_.string() + ".corrupt", "old junk");
  base::testing::LogCapture logs;
  StoreOptions o;
  o.log = logs.logger();
  auto store = mustOpen(path_, o);
  ASSERT_TRUE(store);
  // What a stop between a save's two renames leaves: no damage to report.
  EXPECT_TRUE(logs.contains("level=WARN msg=群管数据文件不存在，已改用其备份")) << logs.text();
  EXPECT_FALSE(logs.contains("群管数据已从备份恢复")) << logs.text();
  EXPECT_TRUE(store->RecoveryStatus().restored);
  EXPECT_EQ(store->Settings("k")["v"], 1);  // a clean stop left the last document in the .bak too
  EXPECT_TRUE(fs::exists(path_));
  // A file an earlier recovery kept is the operator's: it stays.
  EXPECT_EQ(readText(path_.string() + ".corrupt"), "old junk");
  // Falling back on an intact backup counts as restored but not as a loss.
  EXPECT_FALSE(store->LastRecovery().losses);
}

TEST_F(StoreFileTest, BothFilesBrokenFailsAndKeepsBoth) {
  fs::create_directories(path_.parent_path());
  writeText(path_, "{garbage");
  writeText(path_.string() + ".bak", "[1,");
  base::testing::LogCapture logs;
  StoreOptions o;
  o.log = logs.logger();
  // Opened directly, because the failure itself is what the test examines.
  auto store = Store::Open(path_, o);
  ASSERT_FALSE(store);
  EXPECT_TRUE(logs.contains("level=ERROR msg=群管数据和备份都无法解析")) << logs.text();
  // With both files unreadable the message carries both causes, the current file's first and then
  // the backup's.
  EXPECT_TRUE(store.error().message().starts_with("解析群管数据失败且备份也已损坏: 当前="));
  EXPECT_NE(store.error().message().find("，备份="), std::string::npos);
  EXPECT_EQ(readText(path_), "{garbage");
  EXPECT_EQ(readText(path_.string() + ".bak"), "[1,");
  // Nothing took the broken file's place, so it stays under its own name and is not set aside.
  EXPECT_FALSE(fs::exists(path_.string() + ".corrupt"));
}

TEST_F(StoreFileTest, BrokenFileWithoutBackupFails) {
  fs::create_directories(path_.parent_path());
  writeText(path_, "not json");
  base::testing::LogCapture logs;
  StoreOptions o;
  o.log = logs.logger();
  auto store = Store::Open(path_, o);
  ASSERT_FALSE(store);
  // Without a backup the message has the short prefix, which tells this case from the one where
  // both files are broken.
  EXPECT_TRUE(store.error().message().starts_with("解析群管数据: ")) << store.error().message();
  // The log says the backup is missing, not that it did not parse.
  const std::string line = logs.find("群管数据文件无法解析，且没有备份文件");
  EXPECT_NE(line.find("level=ERROR"), std::string::npos) << logs.text();
  EXPECT_NE(line.find(path_.string() + ".bak"), std::string::npos) << line;
  EXPECT_FALSE(logs.contains("都无法解析")) << logs.text();
  EXPECT_EQ(readText(path_), "not json");
}

// Values nest at most base::kMaxJSONDepth deep; the file, which holds them
// four levels down, is read with room for that and refuses anything deeper
// without walking it.
TEST_F(StoreFileTest, NestingAtTheBoundRoundTripsAndADeepFileIsRefused) {
  json value = json::array();
  // The empty array is one level and the loop adds one for each depth from 2 to the bound less
  // one. Were the bound 4, this would give [[[]]], three levels, and the object holding "v" makes
  // the fourth.
  for (int depth = 2; depth < base::kMaxJSONDepth; ++depth) value = json::array({value});
  {
    auto store = mustOpen(path_);
    ASSERT_TRUE(store);
    auto row = store->UpsertItem("lists", "", json{{"v", value}});
    ASSERT_TRUE(row) << row.error().message();
    // One more array around the value goes a single level past the bound, so the row must be
    // refused.
    EXPECT_FALSE(store->UpsertItem("lists", "", json{{"v", json::array({value})}}));
  }
  auto reopened = mustOpen(path_);
  ASSERT_TRUE(reopened);
  ASSERT_EQ(reopened->Items("lists").size(), 1u);
  EXPECT_EQ(reopened->Items("lists")[0].Values()["v"], value);
  reopened.reset();  // one store per file at a time

  // The brackets are balanced, so only the depth can be the reason for refusing this text.
  const std::string deep = R"({"settings":{"s":{"v":)" + std::string(400000, '[') + std::string(400000, ']') + "}}}";
  writeText(path_, deep);
  // With the backup gone there is nothing to recover from, and the open has to report the parse
  // error of the file itself.
  fs::remove(path_.string() + ".bak");
  auto refused = Store::Open(path_);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("exceeded max depth"), std::string::npos) << refused.error().message();
  EXPECT_EQ(readText(path_), deep);
}

TEST_F(StoreFileTest, WrongMemberTypesDoNotParse) {
  // All but the last are valid JSON with a wrong shape. 1.0 is refused as a version although it is
  // whole, because the fraction makes it a floating point number. "yesterday" is a string but not
  // a time.
  const char* cases[] = {
      R"({"version": "1"})",
      R"({"version": 1.5})",
      R"({"version": 1.0})",
      R"({"settings": []})",
      R"({"settings": {"a": 1}})",
      R"({"items": {"x": {}}})",
      R"({"items": {"x": [1]}})",
      R"({"items": {"x": [{"id": 5}]}})",
      R"({"items": {"x": [{"values": []}]}})",
      R"({"items": {"x": [{"created_at": 5}]}})",
      R"({"items": {"x": [{"created_at": "yesterday"}]}})",
      R"({"logs": {}})",
      R"({"logs": [{"detail": "x"}]})",
      R"({"migrations": {"a": 1}})",
      R"([])",
      R"("text")",
      "{} trailing",
  };
  fs::create_directories(path_.parent_path());
  for (const char* text : cases) {
    writeText(path_, text);
    // No .bak exists, so each text is judged alone. A failed open must also let go of the path, or
    // the next round would wait for it.
    auto store = Store::Open(path_);
    ASSERT_FALSE(store) << text;
    EXPECT_TRUE(store.error().message().starts_with("解析群管数据: ")) << text << " -> " << store.error().message();
  }
}

TEST_F(StoreFileTest, MissingFileWithBrokenBackupKeepsItAndStartsFresh) {
  fs::create_directories(path_.parent_path());
  writeText(path_.string() + ".bak", "{broken");
  base::testing::LogCapture logs;
  StoreOptions o;
  o.log = logs.logger(base::LogLevel::Info);
  auto store = mustOpen(path_, std::move(o));
  ASSERT_TRUE(store);
  // New data is not a restore, even though a backup was found.
  EXPECT_FALSE(store->RecoveryStatus().restored);
  EXPECT_EQ(readText(path_.string() + ".bak.corrupt"), "{broken");
  // The broken backup is moved, not copied, which frees the .bak name for later saves.
  EXPECT_FALSE(fs::exists(path_.string() + ".bak"));
  // The backup kept, and the one line on what recovery found.
  const auto lines = logs.lines();
  // The exact count shows that nothing else is logged from Info up: first what was done with the
  // backup, then the summary of the damage.
  ASSERT_EQ(lines.size(), 2u) << logs.text();
  EXPECT_NE(lines[0].find("level=ERROR msg=群管数据缺失且备份无法读取，已保留损坏的备份并新建数据"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("level=ERROR msg=群管数据恢复时发现损坏"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("kept=suite.json.bak.corrupt"), std::string::npos) << lines[1];
  EXPECT_TRUE(store->LastRecovery().losses);
  // Two more saves: the kept copy is not touched by the generations.
  ASSERT_TRUE(store->UpdateRuntimeSettings("a", json::object()));
  ASSERT_TRUE(store->UpdateRuntimeSettings("b", json::object()));
  EXPECT_EQ(readText(path_.string() + ".bak.corrupt"), "{broken");
}

// A journal beside them still holds changes: the start refuses, leaves
// every file as it is, and claims no new data. Once the operator has moved
// the journal away, the next start keeps the .bak and starts empty.
TEST_F(StoreFileTest, MissingFileWithBrokenBackupAndAJournalRefusesToStart) {
  fs::create_directories(path_.parent_path());
  writeText(path_.string() + ".bak", "{broken");
  // This text is no real journal record, and still its presence must stop a start with empty data.
  writeText(path_.string() + ".journal", "changes");
  base::testing::LogCapture logs;
  StoreOptions o;
  o.log = logs.logger(base::LogLevel::Info);
  auto store = Store::Open(path_, o);
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().message().find("未新建数据"), std::string::npos) << store.error().message();
  // Neither wording of "new data created" may appear in the log, since none was created.
  EXPECT_FALSE(logs.contains("已新建")) << logs.text();
  EXPECT_FALSE(logs.contains("并新建")) << logs.text();
  const std::string line = logs.find("拒绝以空数据启动");
  EXPECT_NE(line.find("level=ERROR"), std::string::npos) << logs.text();
  EXPECT_NE(line.find("backup=" + path_.string() + ".bak"), std::string::npos) << line;
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(readText(path_.string() + ".journal"), "changes");
  EXPECT_EQ(readText(path_.string() + ".bak"), "{broken");
  EXPECT_FALSE(fs::exists(path_.string() + ".bak.corrupt"));

  fs::rename(path_.string() + ".journal", path_.parent_path() / "given-up.journal");
  // A fresh capture, so that lines from the refused start cannot satisfy the checks on the second
  // one.
  base::testing::LogCapture fresh_logs;
  o.log = fresh_logs.logger(base::LogLevel::Info);
  auto fresh = mustOpen(path_, o);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh_logs.contains("level=ERROR msg=群管数据缺失且备份无法读取，已保留损坏的备份并新建数据"))
      << fresh_logs.text();
  EXPECT_EQ(readText(path_.string() + ".bak.corrupt"), "{broken");
  EXPECT_TRUE(fresh->LastRecovery().losses);
}

// The self-update starts the new program while the old one may still write
// its last checkpoint: a second store on the file waits for the first.
TEST_F(StoreFileTest, ASecondStoreWaitsUntilTheFirstLetsGo) {
  auto first = mustOpen(path_);
  ASSERT_TRUE(first->UpdateRuntimeSettings("k", json{{"v", 1}}));
  // Read while the other thread runs, hence atomic. "second" needs no lock because it is read only
  // after the join.
  std::atomic<bool> opened{false};
  std::shared_ptr<Store> second;
  base::testing::LogCapture logs;
  StoreOptions o;
  o.log = logs.logger();
  // The open blocks until the first store is gone, so it needs a thread of its own.
  std::thread opener([&] {
    auto s = Store::Open(path_, o);
    if (s) second = *s;
    opened = true;
  });
  // It has found the file held and waits (no ASSERT: the thread must be joined).
  EXPECT_TRUE(base::testing::Eventually([&] { return logs.contains("等待其退出"); })) << logs.text();
  EXPECT_FALSE(opened.load());
  // Made while the second store waits. It must read the file only after getting hold of it, or it
  // would come up with the older 1.
  ASSERT_TRUE(first->UpdateRuntimeSettings("k", json{{"v", 2}}));
  first.reset();
  opener.join();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Settings("k")["v"], 2);
}

TEST_F(StoreFileTest, PathThatIsADirectory) {
  fs::create_directories(path_);
  auto store = Store::Open(path_);
  ASSERT_FALSE(store);
  // A path that cannot be read is reported as a read error, not as a document that failed to
  // parse.
  EXPECT_TRUE(store.error().message().starts_with("读取群管数据: ")) << store.error().message();
  EXPECT_TRUE(fs::is_directory(path_));
}

TEST_F(StoreFileTest, SaveOntoADirectoryFailsAndLeavesNoTemporary) {
  auto store = mustOpen(path_);
  ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"v", 1}}));
  // Forces a whole write first, so the later failure comes from the directory put in the file's
  // place.
  ASSERT_TRUE(checkpoint(*store));
  fs::remove(path_);
  fs::create_directory(path_);
  // The change itself is durable in the journal; writing the whole file is
  // what fails.
  ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"v", 2}}));
  auto st = checkpoint(*store);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "群管数据路径不是普通文件");
  // The journal accepted the change, so it stays in memory although the whole write failed.
  EXPECT_EQ(store->Settings("k")["v"], 2);
  // The whole write goes through a temporary file with this prefix in the same directory, and a
  // failed one must remove it.
  for (const auto& e : fs::directory_iterator(path_.parent_path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".suite-")) << e.path();
  }
  EXPECT_TRUE(fs::is_directory(path_));
}

TEST_F(StoreFileTest, AFailedSaveAnswersWithoutPathsAndLogsThem) {
  base::testing::LogCapture logs;
  StoreOptions o;
  o.log = logs.logger(base::LogLevel::Info);
  auto store = mustOpen(path_, std::move(o));
  ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"v", 1}}));
  const std::string journal = path_.string() + ".journal";
  // The file size limit makes the next journal append fail (EFBIG).
  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // SIGXFSZ ends the process by default. Ignored, the write returns EFBIG and the store can report
  // it.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  // Copying the old limit keeps the hard limit as it is; only the soft one is lowered, so it can
  // be raised again without privileges.
  struct rlimit small = old_limit;
  // Leaves 16 bytes of room, far too few for a record with 4096 bytes of padding.
  small.rlim_cur = fs::file_size(journal) + 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = store->UpdateRuntimeSettings("k", json{{"v", 2}, {"pad", std::string(4096, 'x')}});
  // Restored before the result is asserted: a failed ASSERT returns at once and would leave the
  // limit on the whole test process.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "数据保存失败：文件写入失败");
  // A change the journal did not take must not show in memory either, so the value stays 1.
  EXPECT_EQ(store->Settings("k")["v"], 1);
  const std::string logged = logs.find("level=ERROR msg=保存群管数据失败");
  ASSERT_FALSE(logged.empty()) << logs.text();
  EXPECT_NE(logged.find("write " + journal), std::string::npos) << logged;
}

TEST_F(StoreFileTest, TwoSavesRotateTheBackup) {
  auto store = mustOpen(path_);
  const uint64_t rev = store->Revision();
  ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"v", 1}}));
  // Read between the two updates: this text has to become the backup when the second one is saved.
  const std::string first = readText(path_);
  ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"v", 2}}));
  EXPECT_EQ(readText(path_.string() + ".bak"), first);
  EXPECT_EQ(fileJSON(path_)["settings"]["k"]["v"], 2);
  EXPECT_EQ(store->Revision(), rev + 2);
}

TEST_F(StoreFileTest, NormalisationSavesOnlyWhenItChangesSomething) {
  { ASSERT_TRUE(mustOpen(path_)); }
  const auto before = fs::last_write_time(path_);
  const std::string bytes = readText(path_);
  int calls = 0;
  StoreOptions quiet;
  // The hook's return value says whether it changed the state, and that alone decides whether the
  // opening saves.
  quiet.normalize = [&](State&) {
    ++calls;
    return false;
  };
  auto store = mustOpen(path_, quiet);
  EXPECT_EQ(calls, 1);
  // Zero means this opening wrote nothing, against 1 after a first start.
  EXPECT_EQ(store->Revision(), 0u);
  EXPECT_EQ(readText(path_), bytes);
  // The time would give away a rewrite with identical bytes, which comparing the text cannot.
  EXPECT_EQ(fs::last_write_time(path_), before);

  StoreOptions changing;
  changing.normalize = [](State& s) {
    s.migrations["points_to_coins_v1"] = true;
    return true;
  };
  store.reset();  // one store per file at a time
  store = mustOpen(path_, changing);
  EXPECT_EQ(store->Revision(), 1u);
  EXPECT_EQ(fileJSON(path_)["migrations"]["points_to_coins_v1"], true);
}

TEST_F(StoreFileTest, InvalidUTF8InTheFileIsReplaced) {
  fs::create_directories(path_.parent_path());
  // The literal is split after \xff because the b would otherwise be read as another hex digit of
  // the escape.
  writeText(path_, "{\"settings\": {\"s\": {\"t\": \"a\xff" "b\"}}}");
  auto store = mustOpen(path_);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Settings("s")["t"], "a\uFFFDb");
}

// Saves reuse the encoded text of unchanged rows: after any sequence of
// writes the file must still say exactly what the store holds.
TEST_F(StoreFileTest, FileAlwaysMatchesTheDocument) {
  auto store = mustOpen(path_, fixed());
  // The fixed seed repeats the same sequence on each run, so a failing step number can be
  // reproduced.
  std::mt19937 rng(7);
  // Gives 0 to n - 1, both included.
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  const char* collections[] = {"a", "b"};
  for (int step = 0; step < 120; ++step) {
    clock_->Advance(std::chrono::milliseconds(pick(3)));  // equal times happen too
    const char* c = collections[pick(2)];
    auto rows = store->Items(c);
    // Empty when the collection has no rows. The edit and delete cases then do nothing, because an
    // empty id would mean an insert.
    const std::string some = rows.empty() ? "" : rows[static_cast<size_t>(pick(static_cast<int>(rows.size())))].id;
    switch (pick(7)) {
      // Inserts get two of the seven choices and deletes one, so the collections tend to grow.
      case 0:
      case 1:
        ASSERT_TRUE(store->UpsertItem(c, "", json{{"n", step}}));
        break;
      case 2:
        if (!some.empty()) {
          ASSERT_TRUE(store->UpsertItem(c, some, json{{"n", step}, {"edited", true}}));
        }
        break;
      case 3:
        if (!some.empty()) {
          ASSERT_TRUE(store->DeleteItem(c, some));
        }
        break;
      case 4:
        (void)store->UpdateItems(c, [&](json& v) {
          // The callback returns whether it changed the row. About one row in three is edited,
          // which mixes changed and unchanged rows in a single save.
          if (pick(3) != 0) return false;
          v["n"] = step;
          return true;
        });
        break;
      case 5:
        ASSERT_TRUE(store->UpdateSettings("s" + std::to_string(pick(3)), json{{"n", step}}));
        break;
      case 6:
        // The key may never have been set, and deleting it must succeed all the same.
        ASSERT_TRUE(store->DeleteSettingsExact("s" + std::to_string(pick(3))));
        break;
    }
    json file = fileJSON(path_);
    for (const char* name : collections) {
      // Keyed by id, so the contents of the rows are compared but not their order.
      std::map<std::string, json> want;
      for (const auto& r : store->Items(name)) {
        want[r.id] = {r.module, r.Values(), formatStoreTime(r.created_at), formatStoreTime(r.updated_at)};
      }
      std::map<std::string, json> got;
      for (const auto& r : file["items"].value(name, json::array())) {
        got[r["id"].get<std::string>()] = {r["module"], r["values"], r["created_at"], r["updated_at"]};
      }
      ASSERT_EQ(got, want) << "step " << step;
    }
    for (int k = 0; k < 3; ++k) {
      const std::string key = "s" + std::to_string(k);
      // A key that is absent reads as an empty object on both sides, so deleted settings compare
      // equal.
      ASSERT_EQ(file["settings"].value(key, json::object()), store->Settings(key)) << "step " << step;
    }
  }
}

TEST(CloneMapTest, CopiesDeeplyAsTheFileWould) {
  // Null is taken as an empty map, while an array is refused further down.
  auto empty = cloneMap(json());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, json::object());

  // "\xc3" opens a two-byte UTF-8 sequence that never ends, so it must come back as one
  // replacement character.
  json src = {{"n", 5}, {"nested", {{"m", int64_t{-2}}, {"l", {1, 2}}}}, {"bad", "x\xc3"}};
  auto copy = cloneMap(src);
  ASSERT_TRUE(copy);
  EXPECT_TRUE((*copy)["n"].is_number_float());
  EXPECT_TRUE((*copy)["nested"]["l"][0].is_number_float());
  EXPECT_EQ((*copy)["bad"], "x\uFFFD");
  (*copy)["nested"]["m"] = 9;
  // The write above went to the copy. The source keeps its -2 only if nested objects are not
  // shared.
  EXPECT_EQ(src["nested"]["m"], -2);

  // JSON has no form for NaN or infinity, so the whole copy fails even when the number sits inside
  // a nested object.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    auto r = cloneMap(json{{"deep", {{"x", bad}}}});
    ASSERT_FALSE(r);
  }
  EXPECT_FALSE(cloneMap(json::array()));

  // Deeper than a value may nest: refused before the recursive copy, even
  // far deeper than the stack would allow.
  json deep = json::array();
  for (int depth = 2; depth < base::kMaxJSONDepth; ++depth) deep = json::array({deep});
  // The array is one level short of the bound and the object around it fills the last; the next
  // call adds one too many.
  EXPECT_TRUE(cloneMap(json{{"v", deep}}));
  auto over = cloneMap(json{{"v", json::array({deep})}});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), base::ErrorKind::InvalidArgument);
  // Moving hands the nest over in each round. Copying it would walk all its levels again every
  // time.
  for (int depth = 0; depth < 400000; ++depth) deep = json::array({std::move(deep)});
  EXPECT_FALSE(cloneMap(json{{"v", std::move(deep)}}));
}

TEST(RandomIDTest, TwentyFourHexDigits) {
  // The store's own id source, as rows get it.
  TempDir dir;
  // Opened without options, so the ids come from the default source and not from a test counter.
  auto store = mustOpen(dir.path() / "suite.json");
  ASSERT_TRUE(store);
  auto ra = store->UpsertItem("x", "", json::object());
  auto rb = store->UpsertItem("x", "", json::object());
  ASSERT_TRUE(ra && rb);
  auto a = &ra->id;
  auto b = &rb->id;
  EXPECT_EQ(a->size(), 24u);
  // Only lower-case digits are allowed.
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace datastore
