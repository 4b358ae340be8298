// The journal beside the data file: changes are durable before they reach
// the file, checkpoints bring the file up to date, and a start after a crash
// replays what the file does not hold.
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/testing_log.h"
#include "datastore/store.h"
#include "datastore/testing_store.h"

namespace datastore {
namespace {

using namespace datastore::testing;
using nlohmann::json;

// The files as they are, without the test helpers' checkpoint first.
std::string rawText(const fs::path& p) { return base::testing::readFile(p); }
json rawJSON(const fs::path& p) { return json::parse(rawText(p)); }

int64_t n(const std::shared_ptr<Store>& s, const std::string& key) {
  json doc = s->Settings(key);
  return doc.contains("n") ? static_cast<int64_t>(doc["n"].get<double>()) : -1;
}

class StoreJournalTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_.path() / "live"); }
  fs::path live() const { return dir_.path() / "live" / "suite.json"; }
  TempDir dir_;
};

TEST_F(StoreJournalTest, ChangesReachTheFileAtCheckpointsAndCloseWritesThemOnce) {
  auto store = mustOpen(live(), manual());
  ASSERT_TRUE(store);
  const std::string at_open = rawText(live());
  ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", 1}}));
  // Durable in the journal, not yet in the file; readers see it already.
  EXPECT_EQ(rawText(live()), at_open);
  EXPECT_GT(fs::file_size(journalOf(live())), 0u);
  EXPECT_EQ(n(store, "k"), 1);

  ASSERT_TRUE(checkpoint(*store, false));
  EXPECT_EQ(rawJSON(live())["settings"]["k"]["n"], 1);
  // The .bak still holds the older checkpoint, so the journal keeps its records.
  EXPECT_GT(fs::file_size(journalOf(live())), 0u);

  ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", 2}}));
  ASSERT_TRUE(store->Close());
  EXPECT_EQ(rawJSON(live())["settings"]["k"]["n"], 2);
  // The .bak holds the checkpoint before, and the journal what brings it up
  // to the file: a copy whose file is torn still starts with everything.
  EXPECT_EQ(rawJSON(fs::path(live().string() + ".bak"))["settings"]["k"]["n"], 1);
  {
    const fs::path copy = crashCopy(dir_.path() / "live", dir_.path() / "closed");
    writeText(copy, "{ torn");
    auto back = mustOpen(copy, manual());
    ASSERT_TRUE(back);
    EXPECT_EQ(n(back, "k"), 2);
  }
  // Still usable after Close: the change waits in the journal.
  ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", 3}}));
  store.reset();
  auto again = mustOpen(live(), manual());
  EXPECT_EQ(n(again, "k"), 3);
}

// Waits (on real time, bounded) for a background checkpoint to show.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST_F(StoreJournalTest, BackgroundWriterFollowsTheStoreClock) {
  auto clock = std::make_shared<base::FakeClock>(base::FromUnixSeconds(1765000000));
  StoreOptions o;
  o.clock = clock;
  o.checkpoint_quiet = std::chrono::minutes(10);
  o.checkpoint_age = std::chrono::hours(1);
  auto store = mustOpen(live(), o);
  ASSERT_TRUE(store);
  auto fileHolds = [&](int64_t v) {
    const std::string t = rawText(live());
    return t.find("\"n\": " + std::to_string(v) + "\n") != std::string::npos;
  };
  // A change every 9 minutes is never quiet for 10: the age brings the file
  // up to date after an hour, and the journal stays (the .bak is older).
  for (int64_t v = 1; v <= 7; ++v) {
    ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", v}}));
    EXPECT_FALSE(fileHolds(v)) << v;
    clock->Advance(std::chrono::minutes(9));
  }
  ASSERT_TRUE(eventually([&] { return fileHolds(7); })) << rawText(live());
  EXPECT_GT(fs::file_size(journalOf(live())), 0u);
  // Quiet minutes write nothing more: after that write the writer waits for
  // a change alone, with no write due, so no move of the clock makes it
  // write. The journal keeps the records that bring the older .bak up to
  // the file, so a torn file loses nothing.
  ASSERT_TRUE(eventually([&] { return StorePeer::WriterIdle(*store); }));
  const std::string written = rawText(live());
  clock->Advance(std::chrono::minutes(10));
  clock->Advance(std::chrono::minutes(10));
  EXPECT_TRUE(StorePeer::WriterIdle(*store));
  EXPECT_EQ(rawText(live()), written);
  const fs::path copy = crashCopy(dir_.path() / "live", dir_.path() / "torn");
  writeText(copy, "{ torn");
  auto back = mustOpen(copy, manual());
  ASSERT_TRUE(back);
  EXPECT_EQ(n(back, "k"), 7);
}

// Counts the replacements of one file (every whole-file write renames a new
// file into place) with inotify on its directory.
class FileWrites {
 public:
  explicit FileWrites(const fs::path& file) : name_(file.filename().string()) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0 && inotify_add_watch(fd_, file.parent_path().c_str(), IN_MOVED_TO) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FileWrites() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // The writes since the last call; -1 when events were lost.
  int take() {
    int n = 0;
    alignas(inotify_event) char buf[8192];
    for (;;) {
      const ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got <= 0) return n;
      for (const char* p = buf; p < buf + got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        if (e->mask & IN_Q_OVERFLOW) return -1;
        if (e->len > 0 && name_ == e->name) ++n;
        p += sizeof(inotify_event) + e->len;
      }
    }
  }

 private:
  std::string name_;
  int fd_ = -1;
};

// The value of "n" the data file holds (-1: none).
int64_t fileN(const fs::path& p) {
  auto t = base::ReadFile(p);
  const size_t at = t ? t->find("\"n\": ") : std::string::npos;
  return at == std::string::npos ? -1 : std::stoll(t->substr(at + 5, 24));
}

// A 2 MB document stands for a year of data (10 MB): checkpoint_bytes is
// scaled with it, so the writer holds back as it does on such a file.
constexpr size_t kBlob = size_t{2} << 20;
constexpr double kYearScale = static_cast<double>(kBlob) / 10e6;

void writeLargeFile(const fs::path& path) {
  auto setup = mustOpen(path, manual());
  ASSERT_TRUE(setup);
  ASSERT_TRUE(setup->UpdateRuntimeSettings("blob", json{{"x", std::string(kBlob, 'x')}}));
  // Settled: the blob's record leaves the journal (the .bak holds it too).
  ASSERT_TRUE(checkpoint(*setup, true));
  ASSERT_TRUE(setup->Close());
}

StoreOptions largeFile(std::shared_ptr<base::FakeClock> clock) {
  StoreOptions o;
  o.clock = std::move(clock);
  o.checkpoint_bytes = static_cast<uint64_t>(static_cast<double>(o.checkpoint_bytes) * kYearScale);
  return o;
}

bool sameFiles(const fs::path& p) { return *base::ReadFile(p) == *base::ReadFile(fs::path(p.string() + ".bak")); }

TEST_F(StoreJournalTest, LargeFileIsWrittenAboutOncePerAgeUnderSteadyOrSparseChanges) {
  struct Case {
    const char* name;
    std::chrono::seconds every;
    int changes;
  };
  // Sixteen minutes of changes 3 s apart, and twenty of one a minute.
  for (const Case& c : {Case{"steady", std::chrono::seconds(3), 320}, Case{"sparse", std::chrono::seconds(60), 20}}) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_.path() / c.name / "suite.json";
    fs::create_directories(path.parent_path());
    writeLargeFile(path);
    FileWrites writes(path);
    if (!writes.ok()) GTEST_SKIP() << "inotify is not available: " << std::strerror(errno);
    auto clock = std::make_shared<base::FakeClock>(base::FromUnixSeconds(1765000000));
    const StoreOptions o = largeFile(clock);
    const auto age = o.checkpoint_age;
    auto store = mustOpen(path, o);
    ASSERT_TRUE(store);
    ASSERT_EQ(writes.take(), 0);

    // The file never lags a change by more than the age.
    const int64_t lag = age / c.every;
    for (int64_t v = 1; v <= c.changes; ++v) {
      ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", v}}));
      clock->Advance(c.every);
      ASSERT_TRUE(eventually([&] { return fileN(path) >= v - lag; })) << "change " << v << ": " << fileN(path);
    }
    const int during = writes.take();
    ASSERT_GE(during, 0);
    const auto span = c.every * c.changes;
    RecordProperty(std::string(c.name) + "_file_writes", during);
    EXPECT_LE(during, span / age + 1) << "over " << span.count() << " s";

    // Stopped: within an age the file holds the last change, with one write
    // at most; then the writer waits for a change alone (no write due), so
    // later ages write nothing, and the .bak with the journal's records
    // gives the last change back.
    clock->Advance(age);
    ASSERT_TRUE(eventually([&] { return fileN(path) == c.changes; }));
    ASSERT_TRUE(eventually([&] { return StorePeer::WriterIdle(*store); }));
    clock->Advance(age);
    clock->Advance(age);
    EXPECT_TRUE(StorePeer::WriterIdle(*store));
    EXPECT_EQ(fileN(path), c.changes);
    EXPECT_FALSE(sameFiles(path));
    EXPECT_LE(writes.take(), 1);
    const fs::path copy = crashCopy(path.parent_path(), dir_.path() / (std::string(c.name) + "-torn"));
    writeText(copy, "{ torn");
    auto back = mustOpen(copy, manual());
    ASSERT_TRUE(back);
    EXPECT_EQ(n(back, "k"), c.changes);
  }
}

TEST_F(StoreJournalTest, JournalGrownByAShareOfTheFileWritesItWithoutWaiting) {
  writeLargeFile(live());
  auto clock = std::make_shared<base::FakeClock>(base::FromUnixSeconds(1765000000));
  const StoreOptions o = largeFile(clock);
  auto store = mustOpen(live(), o);
  ASSERT_TRUE(store);
  // Changes of 64 KB on the clock's standstill: once the journal grew by a
  // share of the file (`share` of them at most, the file holding one),
  // the file follows. The journal a crash would leave holds two shares and
  // what came while a write got under way: here, where the changes may run
  // a share ahead of the writer, three at most.
  const std::string pad(64 << 10, 'p');
  const double record = static_cast<double>(pad.size() + 1024);
  const double file = static_cast<double>(fs::file_size(live())) + record;
  const auto share = static_cast<int64_t>(std::ceil(o.checkpoint_share * file / static_cast<double>(pad.size())));
  for (int64_t v = 1; v <= 4 * share; ++v) {
    ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", v}, {"pad", pad}}));
    ASSERT_TRUE(eventually([&] { return fileN(live()) > v - share; })) << "change " << v;
    EXPECT_LE(static_cast<double>(fs::file_size(journalOf(live()))), static_cast<double>(3 * share + 1) * record)
        << "change " << v;
  }
}

TEST_F(StoreJournalTest, SmallFileIsWrittenOnceSoonAfterEachPause) {
  // Changes a second or two apart, as a test or a console user makes them:
  // a file of a few hundred KB (a new one with its defaults is 300 KB) is
  // written back within the quiet after every one, once; the .bak and the
  // journal's records give the change back as well.
  {
    auto setup = mustOpen(live(), manual());
    ASSERT_TRUE(setup);
    ASSERT_TRUE(setup->UpdateRuntimeSettings("blob", json{{"x", std::string(300 << 10, 'x')}}));
    ASSERT_TRUE(setup->Close());
  }
  auto clock = std::make_shared<base::FakeClock>(base::FromUnixSeconds(1765000000));
  StoreOptions o;
  o.clock = clock;
  auto store = mustOpen(live(), o);
  ASSERT_TRUE(store);
  const fs::path bak(live().string() + ".bak");
  FileWrites writes(live());
  for (int v = 1; v <= 12; ++v) {
    ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", v}}));
    clock->Advance(std::chrono::milliseconds(500));
    clock->Advance(std::chrono::milliseconds(500));
    ASSERT_TRUE(eventually([&] { return fileN(live()) == v; })) << "change " << v;
    clock->Advance(std::chrono::milliseconds(500));
    clock->Advance(std::chrono::milliseconds(200));
    if (writes.ok()) EXPECT_EQ(writes.take(), 1) << "change " << v;
    if (v > 1) EXPECT_EQ(fileN(bak), v - 1);
  }
  const fs::path copy = crashCopy(dir_.path() / "live", dir_.path() / "torn");
  writeText(copy, "{ torn");
  auto back = mustOpen(copy, manual());
  ASSERT_TRUE(back);
  EXPECT_EQ(n(back, "k"), 12);
}

TEST_F(StoreJournalTest, CrashAtAnyCheckpointStageLosesNothing) {
  auto store = mustOpen(live(), manual());
  ASSERT_TRUE(store);
  int64_t value = 0;
  auto change = [&] {
    ++value;
    ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", value}}));
    ASSERT_TRUE(store->AppendOperationLog("测试", "k", json{{"n", value}}));
  };
  int crash = 0;
  auto reopenCopy = [&](const std::string& what, bool damage_file) {
    SCOPED_TRACE(what);
    const fs::path copy = crashCopy(dir_.path() / "live", dir_.path() / ("crash" + std::to_string(++crash)));
    if (damage_file) writeText(copy, "{ torn");
    auto back = mustOpen(copy, manual());
    ASSERT_TRUE(back);
    EXPECT_EQ(n(back, "k"), value);
    EXPECT_EQ(back->Logs(1).at(0).detail->at("n"), value);
    EXPECT_EQ(back->Counts().logs, store->Counts().logs);
    // Killed again at once: the start left everything it replayed in the
    // journal (it does not wait for a whole write), so nothing is lost.
    {
      const fs::path killed = crashCopy(copy.parent_path(), dir_.path() / ("crash" + std::to_string(++crash)));
      auto again = mustOpen(killed, manual());
      ASSERT_TRUE(again);
      EXPECT_EQ(n(again, "k"), value);
    }
    // Its background write (here by hand) puts it in the file; the .bak and
    // the journal then give it back from a torn file too.
    ASSERT_TRUE(checkpoint(*back, false));
    EXPECT_EQ(rawJSON(copy)["settings"]["k"]["n"], value);
    back.reset();
    const fs::path again = crashCopy(copy.parent_path(), dir_.path() / ("crash" + std::to_string(++crash)));
    writeText(again, "{ torn");
    auto twice = mustOpen(again, manual());
    ASSERT_TRUE(twice);
    EXPECT_EQ(n(twice, "k"), value);
  };
  change();
  reopenCopy("before any checkpoint", false);
  change();
  ASSERT_TRUE(checkpoint(*store, false));
  change();
  reopenCopy("after one checkpoint", false);
  reopenCopy("after one checkpoint, file lost to its .bak", true);
  ASSERT_TRUE(checkpoint(*store, false));
  change();
  change();
  reopenCopy("after two checkpoints", false);
  reopenCopy("after two checkpoints, file lost to its .bak", true);
  ASSERT_TRUE(checkpoint(*store, true));
  change();
  reopenCopy("after a settled checkpoint", true);
}

// A document of counters that grows with use: each patch journals the
// entries it changed, not the document, and a start after a crash, from the
// file or from its .bak, gives the document back whole.
TEST_F(StoreJournalTest, PatchedCountersJournalWhatChangedAndReplay) {
  auto store = mustOpen(live(), manual());
  ASSERT_TRUE(store);
  json expect{{"counts", json::object()}, {"updated_at", "t0"}};
  for (int i = 0; i < 20000; ++i) expect["counts"]["1|2|" + std::to_string(100000 + i) + "|2026-01-01"] = i % 9;
  ASSERT_TRUE(store->UpdateRuntimeSettings("speech-stats", expect));
  ASSERT_TRUE(checkpoint(*store, true));
  ASSERT_EQ(fs::file_size(journalOf(live())), 0u);
  const auto file_size = fs::file_size(live());
  ASSERT_GT(file_size, 500000u);

  int round = 0;
  auto patch = [&] {
    ++round;
    json put = json::object();
    for (int i = 0; i < 50; ++i)
      put["1|2|" + std::to_string(100000 + (round * 397 + i * 131) % 20000) + "|2026-01-01"] = round;
    put["1|2|9" + std::to_string(round) + "|2026-01-02"] = 1;  // a new member
    const std::string gone = "1|2|" + std::to_string(100000 + round) + "|2026-01-01";
    const std::string when = "t" + std::to_string(round);
    const auto journal_before = fs::exists(journalOf(live())) ? fs::file_size(journalOf(live())) : 0;
    ASSERT_TRUE(store->PatchRuntimeSettings("speech-stats", "counts", put, {gone}, json{{"updated_at", when}}));
    EXPECT_LT(fs::file_size(journalOf(live())) - journal_before, 8192u);
    for (const auto& [k, v] : put.items()) expect["counts"][k] = v;
    expect["counts"].erase(gone);
    expect["updated_at"] = when;
  };
  auto same = [&](const json& doc) {
    ASSERT_EQ(doc.size(), expect.size());
    EXPECT_EQ(doc.at("updated_at"), expect["updated_at"]);
    ASSERT_EQ(doc.at("counts").size(), expect["counts"].size());
    for (const auto& [k, v] : expect["counts"].items())
      ASSERT_EQ(doc.at("counts").at(k).get<double>(), v.get<double>()) << k;
  };
  int crash = 0;
  auto reopenCopy = [&](bool damage_file) {
    const fs::path copy = crashCopy(dir_.path() / "live", dir_.path() / ("crash" + std::to_string(++crash)));
    if (damage_file) writeText(copy, "{ torn");
    auto back = mustOpen(copy, manual());
    ASSERT_TRUE(back);
    same(back->Settings("speech-stats"));
  };
  patch();
  patch();
  same(store->Settings("speech-stats"));
  reopenCopy(false);
  ASSERT_TRUE(checkpoint(*store, false));
  patch();
  reopenCopy(true);  // the .bak and every record since
  // The file holds the whole document, as a whole write of it would.
  ASSERT_TRUE(checkpoint(*store, false));
  same(rawJSON(live())["settings"]["speech-stats"]);
  const fs::path other = dir_.path() / "whole" / "suite.json";
  fs::create_directories(other.parent_path());
  auto whole = mustOpen(other, manual());
  ASSERT_TRUE(whole);
  ASSERT_TRUE(whole->UpdateRuntimeSettings("speech-stats", expect));
  ASSERT_TRUE(checkpoint(*whole, false));
  EXPECT_EQ(rawJSON(other)["settings"]["speech-stats"].dump(), rawJSON(live())["settings"]["speech-stats"].dump());
  // A whole rewrite with one change journals that change.
  json doc = store->Settings("speech-stats");
  doc["counts"]["1|2|100010|2026-01-01"] = 12345;
  const auto journal_before = fs::file_size(journalOf(live()));
  ASSERT_TRUE(store->UpdateRuntimeSettings("speech-stats", doc));
  EXPECT_LT(fs::file_size(journalOf(live())) - journal_before, 4096u);
  EXPECT_EQ(store->Settings("speech-stats")["counts"]["1|2|100010|2026-01-01"], 12345);
}

TEST_F(StoreJournalTest, PatchRefusesWhatAWholeWriteRefuses) {
  auto store = mustOpen(live(), manual());
  ASSERT_TRUE(store);
  const uint64_t revision = store->Revision();
  EXPECT_FALSE(store->PatchRuntimeSettings(" ", "counts", json::object(), {}, json::object()));
  EXPECT_FALSE(store->PatchRuntimeSettings("k", "", json::object(), {}, json::object()));
  EXPECT_FALSE(store->PatchRuntimeSettings("k", "counts", json::array(), {}, json::object()));
  EXPECT_FALSE(store->PatchRuntimeSettings("k", "counts", json{{"x", NAN}}, {}, json::object()));
  EXPECT_EQ(store->Revision(), revision);
  // A member that is not an object starts empty; fields never replace it.
  ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"counts", "odd"}, {"keep", 1}}));
  ASSERT_TRUE(store->PatchRuntimeSettings("k", "counts", json{{"a", 1}}, {"b"}, json{{"counts", 5}, {"at", "t"}}));
  EXPECT_EQ(store->Settings("k"), (json{{"counts", {{"a", 1.0}}}, {"keep", 1.0}, {"at", "t"}}));
}

TEST_F(StoreJournalTest, TornLastRecordIsDroppedAndLogged) {
  auto store = mustOpen(live(), manual());
  ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", 1}}));
  ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", 2}}));
  const fs::path copy = crashCopy(dir_.path() / "live", dir_.path() / "torn");
  const std::string j = rawText(journalOf(copy));
  writeText(journalOf(copy), j.substr(0, j.size() - 3));
  StoreOptions o = manual();
  base::testing::LogCapture logs;
  o.log = logs.logger();
  auto back = mustOpen(copy, o);
  ASSERT_TRUE(back);
  EXPECT_EQ(n(back, "k"), 1);
  EXPECT_TRUE(logs.contains("群管数据日志末尾的记录不完整，已丢弃")) << logs.text();
  EXPECT_FALSE(fs::exists(journalOf(copy).string() + ".corrupt"));
}

// Offsets of the journal's frames: [u32 length][u32 checksum][payload].
std::vector<size_t> frameStarts(const std::string& j) {
  std::vector<size_t> out;
  for (size_t at = 0; at + 8 <= j.size();) {
    out.push_back(at);
    uint32_t len = 0;
    for (int i = 0; i < 4; ++i) len |= static_cast<uint32_t>(static_cast<unsigned char>(j[at + i])) << (8 * i);
    at += 8 + len;
  }
  return out;
}

TEST_F(StoreJournalTest, DamageIsToldFromATornTail) {
  auto store = mustOpen(live(), manual());
  for (int v = 1; v <= 7; ++v) ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", v}}));
  const std::string journal = rawText(journalOf(live()));
  const std::vector<size_t> frame = frameStarts(journal);
  ASSERT_EQ(frame.size(), 8u);  // the header and seven records
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    int64_t expect;
    // Set aside: why, and the records applied and kept aside (intact, but
    // after a damaged or missing one).
    const char* reason = nullptr;
    int applied = 0, kept_aside = 0;
    // A change may be lost: damaged bytes that no record the document holds
    // follows.
    bool losses = false;
  };
  const std::vector<Case> cases = {
      // The record itself is whole: its checksum covers it up to the next.
      {"length of the third record damaged", [&](std::string& j) { j[frame[3] + 3] = 0x01; }, 7,
       "日志中有记录的长度已损坏（记录本身完好，已恢复）", 7, 0},
      {"a record in the middle with a wrong byte", [&](std::string& j) { j[frame[4] + 12] ^= 0x20; }, 3,
       "日志中间的记录已损坏", 3, 3, true},
      {"a record missing from the middle", [&](std::string& j) { j.erase(frame[3], frame[4] - frame[3]); }, 2,
       "日志记录的序号不连续", 2, 4, true},
      {"last record complete but with a wrong byte", [](std::string& j) { j[j.size() - 2] ^= 0x20; }, 6,
       "日志最后一条记录校验失败", 6, 0, true},
      {"text after the last record", [](std::string& j) { j += "garbage after the records\n"; }, 7,
       "日志末尾有无法识别的内容", 7, 0, true},
      {"a zero-filled tail after a power cut", [](std::string& j) { j.append(8192, '\0'); }, 7},
      {"the last record cut short", [](std::string& j) { j.resize(j.size() - 5); }, 6},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = crashCopy(dir_.path() / "live", dir_.path() / ("case" + std::to_string(++i)));
    std::string damaged = journal;
    c.damage(damaged);
    writeText(journalOf(copy), damaged);
    StoreOptions o = manual();
    base::testing::LogCapture logs;
    o.log = logs.logger();
    auto back = mustOpen(copy, o);
    ASSERT_TRUE(back);
    EXPECT_EQ(n(back, "k"), c.expect);
    const fs::path aside = journalOf(copy).string() + ".corrupt";
    if (c.reason) {
      EXPECT_EQ(rawText(aside), damaged);
      EXPECT_FALSE(logs.contains("末尾的记录不完整")) << logs.text();
      const std::string line = logs.find("群管数据日志无法完整使用，已保留为 .corrupt");
      EXPECT_NE(line.find(c.losses ? "level=ERROR" : "level=WARN"), std::string::npos) << logs.text();
      EXPECT_NE(line.find(c.reason), std::string::npos) << line;
      EXPECT_NE(line.find(" applied=" + std::to_string(c.applied) + " "), std::string::npos) << line;
      EXPECT_NE(line.find(" kept_aside=" + std::to_string(c.kept_aside) + " "), std::string::npos) << line;
      EXPECT_TRUE(back->LastRecovery().found);
      EXPECT_EQ(back->LastRecovery().losses, c.losses);
    } else {
      EXPECT_FALSE(fs::exists(aside));
      EXPECT_TRUE(logs.contains("level=WARN msg=群管数据日志末尾的记录不完整，已丢弃")) << logs.text();
      EXPECT_FALSE(back->LastRecovery().losses);
      EXPECT_FALSE(back->LastRecovery().found);
    }
  }
}

TEST_F(StoreJournalTest, EverySetAsideJournalIsKept) {
  auto store = mustOpen(live(), manual());
  ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", 1}}));
  const fs::path copy = dir_.path() / "copy" / "suite.json";
  fs::create_directories(copy.parent_path());
  const fs::path aside = journalOf(copy).string() + ".corrupt";
  // Three starts, each on a journal damaged in its second record; a
  // directory already stands where the third would go.
  std::vector<std::string> damaged;
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", 2 + round}}));
    for (const char* suffix : {"", ".journal"}) {
      fs::copy_file(live().string() + suffix, copy.string() + suffix, fs::copy_options::overwrite_existing);
    }
    std::string j = rawText(journalOf(copy));
    j[frameStarts(j)[2] + 12] ^= 0x20;
    writeText(journalOf(copy), j);
    damaged.push_back(j);
    if (round == 2) fs::create_directories(aside.string() + ".2");
    auto back = mustOpen(copy, manual());
    ASSERT_TRUE(back);
    EXPECT_EQ(n(back, "k"), 1);
  }
  EXPECT_EQ(rawText(aside), damaged[0]);
  EXPECT_EQ(rawText(aside.string() + ".1"), damaged[1]);
  EXPECT_TRUE(fs::is_directory(aside.string() + ".2"));
  EXPECT_EQ(rawText(aside.string() + ".3"), damaged[2]);
}

TEST_F(StoreJournalTest, UnreadableJournalIsKeptAsideNeverDeleted) {
  auto store = mustOpen(live(), manual());
  ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", 1}}));
  struct Case {
    const char* name;
    std::function<void(const fs::path& copy)> damage;
    int64_t expect;
    const char* kept_aside;  // records the set-aside journal still holds
  };
  const std::vector<Case> cases = {
      {"garbage header", [](const fs::path& c) { writeText(journalOf(c), std::string(64, '\x7f')); }, -1,
       "kept_aside=0"},
      {"journal of another file",
       [](const fs::path& c) { writeText(c, R"({"version": 1, "settings": {}, "items": {}, "logs": null})"); }, -1,
       "kept_aside=1"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = crashCopy(dir_.path() / "live", dir_.path() / ("bad" + std::to_string(++i)));
    c.damage(copy);
    const std::string kept = rawText(journalOf(copy));
    StoreOptions o = manual();
    base::testing::LogCapture logs;
    o.log = logs.logger();
    auto back = mustOpen(copy, o);
    ASSERT_TRUE(back);
    EXPECT_EQ(n(back, "k"), c.expect);
    EXPECT_EQ(rawText(journalOf(copy).string() + ".corrupt"), kept);
    const std::string line = logs.find("已保留为 .corrupt");
    EXPECT_NE(line.find(" applied=0 "), std::string::npos) << line;
    EXPECT_NE(line.find(c.kept_aside), std::string::npos) << line;
  }
}

TEST_F(StoreJournalTest, JournalThatCannotBeKeptIsNeverEmptied) {
  // A name so long that "<journal>.corrupt" is longer than a file name may
  // be: the journal cannot be moved aside (as in a read-only directory).
  const fs::path dir = dir_.path() / "long";
  fs::create_directories(dir);
  const fs::path file = dir / (std::string(255 - std::string(".json.journal").size(), 'd') + ".json");
  {
    auto store = mustOpen(file, manual());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", 1}}));
    ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", 2}}));
    const fs::path copy = crashCopy(dir, dir_.path() / "long-copy");
    (void)copy;
  }
  const fs::path copy = dir_.path() / "long-copy" / file.filename();
  const std::string journal = rawText(journalOf(copy));
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
  };
  const std::vector<Case> cases = {
      {"damaged in the middle",
       [&](const fs::path& c) {
         std::string j = journal;
         j[frameStarts(j)[1] + 12] ^= 0x20;
         writeText(journalOf(c), j);
       }},
      {"journal of another file",
       [](const fs::path& c) { writeText(c, R"({"version": 1, "settings": {}, "items": {}, "logs": null})"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(journalOf(copy), journal);
    c.damage(copy);
    const std::string file_before = rawText(copy);
    const std::string journal_before = rawText(journalOf(copy));
    base::testing::LogCapture logs;
    StoreOptions o = manual();
    o.log = logs.logger();
    auto back = Store::Open(copy, o);
    ASSERT_FALSE(back);
    EXPECT_NE(back.error().message().find(journalOf(copy).string()), std::string::npos) << back.error().message();
    EXPECT_NE(back.error().message().find("无法移开"), std::string::npos) << back.error().message();
    EXPECT_EQ(rawText(journalOf(copy)), journal_before);
    EXPECT_EQ(rawText(copy), file_before);
  }
}

TEST_F(StoreJournalTest, JournalWithoutFileOrBackupRefusesToStart) {
  auto store = mustOpen(live(), manual());
  ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", 1}}));
  struct Case {
    const char* name;
    const char* backup;  // nullptr: none
    const char* says;
  };
  const std::vector<Case> cases = {
      {"both gone", nullptr, ".bak 也不存在"},
      {"backup unreadable", "{ torn", ".bak 也无法使用"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = crashCopy(dir_.path() / "live", dir_.path() / ("gone" + std::to_string(++i)));
    fs::remove(copy);
    fs::remove(copy.string() + ".bak");
    if (c.backup) writeText(copy.string() + ".bak", c.backup);
    const std::string journal = rawText(journalOf(copy));
    auto back = Store::Open(copy, manual());
    ASSERT_FALSE(back);
    const std::string msg = back.error().message();
    EXPECT_NE(msg.find(copy.string() + " 不存在"), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.says), std::string::npos) << msg;
    EXPECT_NE(msg.find(journalOf(copy).string()), std::string::npos) << msg;
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(rawText(journalOf(copy)), journal);
  }
}

TEST_F(StoreJournalTest, OpenRemovesTheTemporaryFilesOfCutSaves) {
  const fs::path dir = dir_.path() / "live";
  const std::vector<std::string> ours = {".suite-1234567.tmp", ".suite-recovery-42.tmp", "suite.json.journal.tmp"};
  const std::vector<std::string> others = {".suite-abc.tmp", ".suite-.tmp", ".suite-12.tmp.keep", "notes.tmp",
                                           "other.json.journal.tmp"};
  for (const auto& name : ours) writeText(dir / name, std::string(1000, 'x'));
  for (const auto& name : others) writeText(dir / name, "keep");
  fs::create_directories(dir / ".suite-99.tmp" / "inside");  // not a file of ours
  auto store = mustOpen(live(), manual());
  ASSERT_TRUE(store);
  for (const auto& name : ours) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : others) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::exists(dir / ".suite-99.tmp" / "inside"));
}

// A fake clock that counts the readings at or past a mark: a waiter that
// read the time there twice saw it and went on waiting.
class MarkedClock final : public base::Clock {
 public:
  explicit MarkedClock(base::SystemTime start) : clock_(start) {}
  base::SystemTime Now() const override { return clock_.Now(); }
  base::SteadyTime Monotonic() const override {
    const base::SteadyTime t = clock_.Monotonic();
    if (t.time_since_epoch().count() >= mark_.load()) ++past_mark_;
    return t;
  }
  // Moves the clock by d and marks where it stands then.
  void AdvanceAndMark(base::Nanos d) {
    clock_.Advance(d);
    past_mark_ = 0;
    mark_ = clock_.Monotonic().time_since_epoch().count();
  }
  int pastMark() const { return past_mark_.load(); }

 private:
  base::FakeClock clock_;
  std::atomic<int64_t> mark_{std::numeric_limits<int64_t>::max()};
  mutable std::atomic<int> past_mark_{0};
};

TEST_F(StoreJournalTest, SecondProcessWaitsForTheLockAndNeverOpensWithoutIt) {
  auto first = mustOpen(live(), manual());
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->UpdateRuntimeSettings("k", json{{"n", 1}}));
  const std::string lock_path = live().string() + ".lock";
  // A second holder in the same process: flock locks belong to the open file.
  auto openAside = [&](std::shared_ptr<const base::Clock> clock, base::testing::LogCapture& logs) {
    StoreOptions o = manual();
    o.clock = std::move(clock);
    o.log = logs.logger();
    return std::async(std::launch::async, [o, this] { return Store::Open(live(), o); });
  };
  {
    // The holder stays: once the wait (on the store's clock) is over, Open fails.
    auto clock = std::make_shared<MarkedClock>(base::FromUnixSeconds(1765000000));
    base::testing::LogCapture logs;
    auto second = openAside(clock, logs);
    ASSERT_TRUE(eventually([&] { return logs.contains("等待其退出"); })) << logs.text();
    clock->AdvanceAndMark(std::chrono::seconds(59));
    EXPECT_TRUE(eventually([&] { return clock->pastMark() >= 2; })) << "the waiter saw 59 s and went on";
    EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    clock->AdvanceAndMark(std::chrono::seconds(2));
    auto r = second.get();
    ASSERT_FALSE(r);
    const std::string msg = r.error().message();
    EXPECT_NE(msg.find(live().string()), std::string::npos) << msg;
    EXPECT_NE(msg.find(lock_path), std::string::npos) << msg;
    EXPECT_NE(msg.find("pid " + std::to_string(::getpid())), std::string::npos) << msg;
    const auto* in_use = r.error().As<DataFileInUse>();
    ASSERT_NE(in_use, nullptr);
    EXPECT_EQ(in_use->holder_pid, std::to_string(::getpid()));
  }
  {
    // The lock file removed under the holder: the data file's directory is
    // still held, and the holder is still named.
    ASSERT_TRUE(fs::remove(lock_path));
    base::testing::LogCapture logs;
    StoreOptions o = manual();
    o.log = logs.logger();
    o.lock_wait = std::chrono::milliseconds(0);
    auto r = Store::Open(live(), o);
    ASSERT_FALSE(r);
    const auto* in_use = r.error().As<DataFileInUse>();
    ASSERT_NE(in_use, nullptr) << r.error().message();
    EXPECT_EQ(in_use->holder_pid, std::to_string(::getpid()));
    // Held is the directory; which file its holder keeps nobody can tell.
    EXPECT_TRUE(in_use->directory);
    EXPECT_EQ(in_use->held_file, "");
    const std::string msg = r.error().message();
    EXPECT_TRUE(msg.starts_with("群管数据目录 " + live().parent_path().string() + " ")) << msg;
    EXPECT_NE(msg.find("无从得知"), std::string::npos) << msg;
    EXPECT_EQ(n(first, "k"), 1);
  }
  {
    // The holder lets go within the wait: the second store opens with its changes.
    auto clock = std::make_shared<base::FakeClock>(base::FromUnixSeconds(1765000000));
    base::testing::LogCapture logs;
    auto second = openAside(clock, logs);
    ASSERT_TRUE(eventually([&] { return logs.contains("等待其退出"); })) << logs.text();
    first.reset();
    auto r = second.get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(n(*r, "k"), 1);
  }
}

TEST_F(StoreJournalTest, AnotherFileOfTheDirectoryWaitsAndNamesTheFileHeld) {
  auto first = mustOpen(live(), manual());
  ASSERT_TRUE(first);
  const fs::path dir = live().parent_path();
  const fs::path other = dir / "other.json";
  // A lock file an ended program left behind names nobody.
  writeText(dir / "gone.json.lock", "999999\n");
  const std::string pid = std::to_string(::getpid());
  auto clock = std::make_shared<base::FakeClock>(base::FromUnixSeconds(1765000000));
  base::testing::LogCapture logs;
  StoreOptions o = manual();
  o.clock = clock;
  o.log = logs.logger();
  auto second = std::async(std::launch::async, [o, other] { return Store::Open(other, o); });
  ASSERT_TRUE(eventually([&] { return logs.contains("群管数据目录正被另一个进程使用，等待其退出"); })) << logs.text();
  EXPECT_TRUE(logs.contains(live().string())) << logs.text();
  EXPECT_TRUE(logs.contains(pid)) << logs.text();
  clock->Advance(std::chrono::seconds(61));
  auto r = second.get();
  ASSERT_FALSE(r);
  const std::string msg = r.error().message();
  for (const std::string& part : {dir.string() + " ", live().string(), "pid " + pid, other.string()}) {
    EXPECT_NE(msg.find(part), std::string::npos) << part << " in " << msg;
  }
  const auto* in_use = r.error().As<DataFileInUse>();
  ASSERT_NE(in_use, nullptr);
  EXPECT_EQ(in_use->holder_pid, pid);
  EXPECT_EQ(in_use->held_file, live().string());
  EXPECT_TRUE(in_use->other_file);
  // It waited and gave up without making a lock file of its own.
  EXPECT_FALSE(fs::exists(other.string() + ".lock"));
  EXPECT_FALSE(fs::exists(other));

  // The same file: not another one, and named as before.
  o.lock_wait = std::chrono::milliseconds(0);
  auto same = Store::Open(live(), o);
  ASSERT_FALSE(same);
  in_use = same.error().As<DataFileInUse>();
  ASSERT_NE(in_use, nullptr);
  EXPECT_EQ(in_use->held_file, live().string());
  EXPECT_FALSE(in_use->other_file);
  EXPECT_FALSE(in_use->directory);
  EXPECT_TRUE(same.error().message().starts_with("群管数据文件 " + live().string() + " 正被")) << same.error().message();

  // The holder's lock file removed: the directory is what is known held,
  // never the other file itself.
  ASSERT_TRUE(fs::remove(live().string() + ".lock"));
  auto unnamed = Store::Open(other, o);
  ASSERT_FALSE(unnamed);
  in_use = unnamed.error().As<DataFileInUse>();
  ASSERT_NE(in_use, nullptr);
  EXPECT_EQ(in_use->holder_pid, pid);
  EXPECT_EQ(in_use->held_file, "");
  EXPECT_TRUE(in_use->directory);
  const std::string unnamed_msg = unnamed.error().message();
  EXPECT_TRUE(unnamed_msg.starts_with("群管数据目录 " + dir.string() + " 正被")) << unnamed_msg;
  EXPECT_EQ(unnamed_msg.find("群管数据文件 " + other.string() + " 正被"), std::string::npos) << unnamed_msg;

  first.reset();
  auto after = Store::Open(other, o);
  ASSERT_TRUE(after) << after.error().message();
}

TEST_F(StoreJournalTest, FailedAppendFailsTheChangeAndLeavesTheDocument) {
  auto store = mustOpen(live(), manual());
  ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", 1}}));
  const uint64_t revision = store->Revision();
  const auto journal_size = fs::file_size(journalOf(live()));
  // The file size limit makes the next append fail half way (EFBIG).
  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = journal_size + 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string big(4096, 'x');
  auto st = store->UpdateRuntimeSettings("k", json{{"n", 2}, {"pad", big}});
  auto coins = store->ChangeCoinsFor("1", "2", "3", 5);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(st);
  EXPECT_FALSE(coins.status);
  EXPECT_EQ(n(store, "k"), 1);
  EXPECT_EQ(store->Revision(), revision);
  // Health says changes are refused, with the cause and without a path,
  // while the whole-file writes are fine.
  WriteHealth h = store->FileWriteHealth();
  EXPECT_FALSE(h.ok);
  EXPECT_TRUE(h.changes_refused);
  EXPECT_EQ(h.refusals, 2u);
  EXPECT_EQ(h.refused_error, "修改无法写入群管数据日志：文件写入失败");
  EXPECT_NE(h.refused_since, kZeroTime);
  EXPECT_EQ(h.failures, 0u);
  // The torn bytes were cut off: later records follow whole ones.
  EXPECT_EQ(fs::file_size(journalOf(live())), journal_size);
  // A change taken again ends it.
  ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", 3}}));
  h = store->FileWriteHealth();
  EXPECT_TRUE(h.ok);
  EXPECT_FALSE(h.changes_refused);
  EXPECT_EQ(h.refusals, 0u);
  EXPECT_EQ(h.refused_error, "");
  const fs::path copy = crashCopy(dir_.path() / "live", dir_.path() / "after");
  auto back = mustOpen(copy, manual());
  EXPECT_EQ(n(back, "k"), 3);
}

TEST_F(StoreJournalTest, ConcurrentWritersAreEachCommittedInOrder) {
  auto store = mustOpen(live(), manual());
  ASSERT_TRUE(store);
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> threads;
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
  EXPECT_EQ(back->ChangeCoinsFor("1", "2", "shared", 0).balance, kThreads * kEach);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(back->ChangeCoinsFor("1", "2", std::to_string(10000 + t), 0).balance, kEach);
  }
}

}  // namespace
}  // namespace datastore
