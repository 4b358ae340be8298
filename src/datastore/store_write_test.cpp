// The whole-file writes of the data file: how many a change costs, and what
// happens while they fail (a full disk) at the start, while running and at
// the stop. The writes go through a seam that counts them, notes the store
// clock's time of each and fails on demand.
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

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
using std::chrono::milliseconds;
using std::chrono::seconds;

// The data file's writes: counted, timed on the store clock, failing with
// ENOSPC while fail is set.
struct Writes {
  std::shared_ptr<base::FakeClock> clock;
  std::mutex mu;
  bool fail = false;
  std::vector<base::SteadyTime> attempts;
  int done = 0;

  void setFail(bool f) {
    std::lock_guard lock(mu);
    fail = f;
  }
  size_t attemptCount() {
    std::lock_guard lock(mu);
    return attempts.size();
  }
  int doneCount() {
    std::lock_guard lock(mu);
    return done;
  }
  std::vector<base::SteadyTime> times() {
    std::lock_guard lock(mu);
    return attempts;
  }
  std::function<base::Status(const fs::path&, std::string_view)> seam() {
    return [this](const fs::path& path, std::string_view text) -> base::Status {
      {
        std::lock_guard lock(mu);
        attempts.push_back(clock->Monotonic());
        if (fail) return base::Fail(base::SystemError("write", path.string() + ".tmp", ENOSPC));
      }
      base::AtomicReplaceOptions o;
      o.temp_prefix = ".suite-";
      auto st = base::ReplaceFileAtomic(path, text, o);
      std::lock_guard lock(mu);
      if (st) ++done;
      return st;
    };
  }
};

// Waits (on real time, bounded) for the background writer to act.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

uint64_t journalSize(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(journalOf(p), ec);
  return ec ? 0 : n;
}

int64_t n(const std::shared_ptr<Store>& s) {
  json doc = s->Settings("k");
  return doc.contains("n") ? static_cast<int64_t>(doc["n"].get<double>()) : -1;
}

// The value of "n" the data file holds (-1: none).
int64_t fileN(const fs::path& p) {
  auto t = base::ReadFile(p);
  const size_t at = t ? t->find("\"n\": ") : std::string::npos;
  return at == std::string::npos ? -1 : std::stoll(t->substr(at + 5, 24));
}

// What a crash leaves, copied elsewhere, with the data file itself torn: the
// start must go through the .bak and the journal.
fs::path tornCopy(const fs::path& from_dir, const fs::path& to_dir) {
  const fs::path copy = crashCopy(from_dir, to_dir);
  writeText(copy, "{ torn");
  return copy;
}

class StoreWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "live");
    writes_.clock = clock_;
  }
  fs::path live() const { return dir_.path() / "live" / "suite.json"; }
  StoreOptions options() {
    StoreOptions o;
    o.clock = clock_;
    o.replace_file = writes_.seam();
    o.log = logs_.logger(base::LogLevel::Info);
    return o;
  }
  // A store on a data file of 1 MiB, which counts as large: no background
  // write within a test, so the stop writes what lags.
  std::shared_ptr<Store> openLargeFile() {
    makeFile(1 << 20);
    StoreOptions o = options();
    o.checkpoint_bytes = 1 << 20;
    return mustOpen(live(), o);
  }
  // Values 1..3 acknowledged in the journal alone, as a crash leaves them:
  // the copy's data file.
  fs::path crashedWithJournal() {
    auto first = mustOpen(live(), manual());
    EXPECT_TRUE(first);
    for (int64_t v = 1; first && v <= 3; ++v) EXPECT_TRUE(first->UpdateRuntimeSettings("k", json{{"n", v}}));
    return crashCopy(live().parent_path(), dir_.path() / "crashed");
  }
  // A data file of about size bytes, written by a store that is gone again.
  void makeFile(size_t size) {
    auto setup = mustOpen(live(), manual());
    ASSERT_TRUE(setup);
    ASSERT_TRUE(setup->UpdateRuntimeSettings("blob", json{{"x", std::string(size, 'x')}}));
    ASSERT_TRUE(setup->Close());
  }

  TempDir dir_;
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(base::FromUnixSeconds(1765000000));
  Writes writes_;
  base::testing::LogCapture logs_;
};

TEST_F(StoreWriteTest, AnIsolatedChangeCostsOneWholeWrite) {
  struct Case {
    const char* name;
    size_t size;                // of the data file
    uint64_t checkpoint_bytes;  // the writer's idea of a large file
  };
  // A small file is written a second after the change, a large one (here
  // 1 MB standing for 8 MiB and more) five minutes after it.
  for (const Case& c : {Case{"small", 300 << 10, 8u << 20}, Case{"large", 1 << 20, 1 << 20}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(live().parent_path());
    fs::create_directories(live().parent_path());
    makeFile(c.size);
    StoreOptions o = options();
    o.checkpoint_bytes = c.checkpoint_bytes;
    auto store = mustOpen(live(), o);
    ASSERT_TRUE(store);
    const int before = writes_.doneCount();
    ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", 1}}));
    clock_->Advance(seconds(1));
    clock_->Advance(std::chrono::minutes(5));
    ASSERT_TRUE(eventually([&] { return writes_.doneCount() - before == 1; }));
    EXPECT_EQ(fileN(live()), 1);
    // An hour of quiet and a clean stop: no second write of the same text.
    for (int i = 0; i < 12; ++i) {
      clock_->Advance(std::chrono::minutes(5));
      std::this_thread::sleep_for(milliseconds(2));
    }
    ASSERT_TRUE(store->Close());
    EXPECT_EQ(writes_.doneCount() - before, 1);
    // The .bak is older, and the journal's few records bring it up to date:
    // a torn file loses nothing.
    EXPECT_LT(journalSize(live()), 4096u);
    auto back = mustOpen(tornCopy(live().parent_path(), dir_.path() / c.name), manual());
    ASSERT_TRUE(back);
    EXPECT_EQ(n(back), 1);
    back.reset();
    store.reset();
  }
}

TEST_F(StoreWriteTest, CleanStopWritesTheLaggingFileOnce) {
  makeFile(1 << 20);
  StoreOptions o = options();
  o.checkpoint_bytes = 1 << 20;  // the file counts as large: no write within the test
  auto store = mustOpen(live(), o);
  ASSERT_TRUE(store);
  for (int64_t v = 1; v <= 3; ++v) ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", v}}));
  EXPECT_EQ(writes_.doneCount(), 0);
  ASSERT_TRUE(store->Close());
  EXPECT_EQ(writes_.doneCount(), 1);
  EXPECT_EQ(fileN(live()), 3);
  ASSERT_TRUE(store->Close());
  EXPECT_EQ(writes_.doneCount(), 1);
}

TEST_F(StoreWriteTest, FailingWritesBackOffAddNothingToTheJournalAndReportTheCause) {
  makeFile(1000);
  StoreOptions o = options();
  o.checkpoint_retry = seconds(1);
  o.checkpoint_retry_max = seconds(16);
  auto store = mustOpen(live(), o);
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->FileWriteHealth().ok);
  writes_.setFail(true);
  ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", 1}}));
  clock_->Advance(seconds(1));  // the quiet pause of a small file
  ASSERT_TRUE(eventually([&] { return writes_.attemptCount() == 1; }));
  ASSERT_TRUE(eventually([&] { return !store->FileWriteHealth().ok; }));
  const uint64_t journal = journalSize(live());
  ASSERT_GT(journal, 0u);

  // Each retry comes after twice the pause before it, up to the cap: the
  // writer waits for the failed attempt's time plus the pause, and retries
  // once the clock is there.
  const std::vector<seconds> pauses = {seconds(1), seconds(2), seconds(4), seconds(8), seconds(16), seconds(16)};
  for (size_t i = 0; i < pauses.size(); ++i) {
    SCOPED_TRACE(i);
    const base::SteadyTime retry = writes_.times().back() + pauses[i];
    ASSERT_TRUE(eventually([&] { return StorePeer::WriterDue(*store).has_value(); }));
    ASSERT_EQ(*StorePeer::WriterDue(*store), retry);
    clock_->Advance(pauses[i]);
    ASSERT_TRUE(eventually([&] { return writes_.attemptCount() == i + 2; }));
    // The next retry is timed once this failure is noted.
    ASSERT_TRUE(eventually([&] { return store->FileWriteHealth().failures == i + 2; }));
    const auto t = writes_.times();
    EXPECT_EQ(t[i + 1] - t[i], pauses[i]);
    EXPECT_EQ(journalSize(live()), journal);
  }
  const WriteHealth h = store->FileWriteHealth();
  EXPECT_FALSE(h.ok);
  EXPECT_EQ(h.failures, pauses.size() + 1);
  EXPECT_EQ(h.error, "群管数据文件写入失败：磁盘空间不足");
  EXPECT_EQ(h.failing_since, base::FromUnixSeconds(1765000000) + seconds(1));
  EXPECT_EQ(logs_.count("level=ERROR msg=写入群管数据检查点失败"), pauses.size() + 1);

  // Writing works again: the next retry brings every acknowledged change,
  // those made while it failed included, into the file.
  ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", 2}}));
  writes_.setFail(false);
  clock_->Advance(seconds(16));
  ASSERT_TRUE(eventually([&] { return fileN(live()) == 2; }));
  ASSERT_TRUE(eventually([&] { return store->FileWriteHealth().ok; }));
  EXPECT_EQ(store->FileWriteHealth().failures, 0u);
  EXPECT_FALSE(logs_.find("level=INFO msg=群管数据文件已恢复写入").empty());
}

TEST_F(StoreWriteTest, FailedWriteOfAGrownJournalIsRetriedWithoutANewShare) {
  // A large file: only the journal's growth by a share brings a write
  // before five minutes. That write fails; the retry must not wait for
  // another share (nor for the five minutes).
  makeFile(1 << 20);
  StoreOptions o = options();
  o.checkpoint_bytes = 1 << 20;
  o.checkpoint_share = 0.25;
  auto store = mustOpen(live(), o);
  ASSERT_TRUE(store);
  writes_.setFail(true);
  const std::string pad(64 << 10, 'p');
  int64_t v = 0;
  while (writes_.attemptCount() == 0 && v < 40) {
    ++v;
    ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", v}, {"pad", pad}}));
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_TRUE(eventually([&] { return writes_.attemptCount() == 1; }));
  // The retry is timed once the failure is noted, after the attempt counted:
  // a clock moved before that would leave it in the future.
  ASSERT_TRUE(eventually([&] { return store->FileWriteHealth().failures == 1; }));
  writes_.setFail(false);
  clock_->Advance(seconds(1));
  ASSERT_TRUE(eventually([&] { return fileN(live()) == v; })) << fileN(live());
}

TEST_F(StoreWriteTest, AStartAfterACrashWritesTheFileInTheBackgroundOnceQuiet) {
  // A file the writer counts as large: a change would wait five minutes.
  makeFile(1 << 20);
  const fs::path crashed = crashedWithJournal();
  const std::string file_before = *base::ReadFile(crashed);
  StoreOptions o = options();
  o.checkpoint_bytes = 1 << 20;
  const auto opened = clock_->Monotonic();
  auto store = mustOpen(crashed, o);
  ASSERT_TRUE(store);
  EXPECT_EQ(n(store), 3);
  // The start wrote nothing; the writer waits the quiet pause, not the
  // large file's hold, and then writes what the start replayed once.
  EXPECT_EQ(*base::ReadFile(crashed), file_before);
  ASSERT_TRUE(eventually([&] { return StorePeer::WriterDue(*store).has_value(); }));
  EXPECT_EQ(*StorePeer::WriterDue(*store), opened + seconds(1));
  EXPECT_EQ(writes_.attemptCount(), 0u);
  clock_->Advance(seconds(1));
  ASSERT_TRUE(eventually([&] { return writes_.doneCount() == 1 && fileN(crashed) == 3; }));
  ASSERT_TRUE(eventually([&] { return StorePeer::WriterIdle(*store); }));
  // Later changes wait as on any large file again.
  const auto changed = clock_->Monotonic();
  ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", 4}}));
  ASSERT_TRUE(eventually([&] { return StorePeer::WriterDue(*store).has_value(); }));
  EXPECT_EQ(*StorePeer::WriterDue(*store), changed + std::chrono::minutes(5));
}

TEST_F(StoreWriteTest, StartWhoseWriteFailsRunsOnItsJournal) {
  const fs::path crashed = crashedWithJournal();
  const std::string file_before = *base::ReadFile(crashed);
  writes_.setFail(true);
  auto store = mustOpen(crashed, options());
  ASSERT_TRUE(store);
  EXPECT_EQ(n(store), 3);
  // The start does not wait for a whole write: the background writer brings
  // the file up to what the journal gave back, as it does after any change.
  EXPECT_EQ(writes_.attemptCount(), 0u);
  EXPECT_TRUE(store->FileWriteHealth().ok);
  clock_->Advance(seconds(1));  // the quiet pause of a small file
  ASSERT_TRUE(eventually([&] { return writes_.attemptCount() == 1; }));
  ASSERT_TRUE(eventually([&] { return !store->FileWriteHealth().ok; }));
  EXPECT_EQ(store->FileWriteHealth().error, "群管数据文件写入失败：磁盘空间不足");
  EXPECT_EQ(*base::ReadFile(crashed), file_before);
  ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", 4}}));

  // Killed while degraded: the journal alone gives every change back.
  {
    auto back = mustOpen(crashCopy(crashed.parent_path(), dir_.path() / "again"), manual());
    ASSERT_TRUE(back);
    EXPECT_EQ(n(back), 4);
  }
  writes_.setFail(false);
  clock_->Advance(seconds(1));
  ASSERT_TRUE(eventually([&] { return fileN(crashed) == 4; }));
  ASSERT_TRUE(eventually([&] { return store->FileWriteHealth().ok; }));
}

TEST_F(StoreWriteTest, AJournalCutThatFailsAfterTheWriteIsToldAsSuch) {
  makeFile(1000);
  auto store = mustOpen(live(), options());
  ASSERT_TRUE(store);
  // The cut rewrites the journal through this name: a directory there makes
  // it fail once the file is written.
  const fs::path blocker = journalOf(live()).string() + ".tmp";
  fs::create_directories(blocker);
  ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", 1}}));
  clock_->Advance(seconds(1));
  ASSERT_TRUE(eventually([&] { return writes_.doneCount() == 1 && logs_.contains("截断日志失败"); }));
  EXPECT_EQ(fileN(live()), 1);
  const std::string line = logs_.find("截断日志失败");
  EXPECT_NE(line.find("level=ERROR msg=群管数据已写入"), std::string::npos) << line;
  EXPECT_NE(line.find("path=" + journalOf(live()).string()), std::string::npos) << line;
  EXPECT_FALSE(logs_.contains("写入群管数据检查点失败")) << logs_.text();
  EXPECT_TRUE(store->FileWriteHealth().ok);
  // The first change's record stays until a cut works.
  auto journalHoldsTheFirst = [&] {
    return base::testing::readFile(journalOf(live())).find("\"n\": 1\n") != std::string::npos;
  };
  EXPECT_TRUE(journalHoldsTheFirst());

  // Changes still reach the journal; the next write cuts it; a stop is clean.
  fs::remove(blocker);
  ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", 2}}));
  clock_->Advance(seconds(1));
  ASSERT_TRUE(eventually([&] { return writes_.doneCount() == 2; }));
  EXPECT_EQ(fileN(live()), 2);
  ASSERT_TRUE(eventually([&] { return !journalHoldsTheFirst(); }));
  ASSERT_TRUE(store->Close());
  EXPECT_EQ(logs_.count("截断日志失败"), 1u);
  auto back = mustOpen(tornCopy(live().parent_path(), dir_.path() / "after"), manual());
  ASSERT_TRUE(back);
  EXPECT_EQ(n(back), 2);
}

TEST_F(StoreWriteTest, StopWhoseWriteFailsSaysSoAndKeepsTheJournal) {
  auto store = openLargeFile();
  ASSERT_TRUE(store);
  for (int64_t v = 1; v <= 3; ++v) ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", v}}));
  writes_.setFail(true);
  auto st = store->Close();
  ASSERT_FALSE(st);
  // The caller hears the cause and tells it once; no retry follows a stop,
  // so the store promises none.
  EXPECT_NE(st.error().message().find("write"), std::string::npos) << st.error().message();
  EXPECT_FALSE(store->FileWriteHealth().ok);
  EXPECT_EQ(store->FileWriteHealth().error, "群管数据文件写入失败：磁盘空间不足");
  EXPECT_EQ(logs_.count("level=ERROR"), 0u) << logs_.text();
  EXPECT_EQ(logs_.text().find("retry_in"), std::string::npos) << logs_.text();
  EXPECT_NE(fileN(live()), 3);
  auto back = mustOpen(crashCopy(live().parent_path(), dir_.path() / "after"), manual());
  ASSERT_TRUE(back);
  EXPECT_EQ(n(back), 3);
  back.reset();

  // A second Close, and the destructor's, neither write again nor log: the
  // caller already has the answer.
  const size_t attempts = writes_.attemptCount();
  EXPECT_EQ(store->Close().error().message(), st.error().message());
  store.reset();
  EXPECT_EQ(writes_.attemptCount(), attempts);
  EXPECT_EQ(logs_.count("level=ERROR"), 0u) << logs_.text();
  EXPECT_EQ(logs_.text().find("retry_in"), std::string::npos) << logs_.text();
}

TEST_F(StoreWriteTest, DestructorWritesChangesMadeAfterCloseAndSaysWhenThatFails) {
  auto store = openLargeFile();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", 1}}));
  ASSERT_TRUE(store->Close());
  EXPECT_EQ(fileN(live()), 1);
  // Changes after Close still reach the journal; the destructor writes them,
  // and tells its own failure once, without a retry.
  ASSERT_TRUE(store->UpdateRuntimeSettings("k", json{{"n", 2}}));
  writes_.setFail(true);
  const size_t attempts = writes_.attemptCount();
  store.reset();
  EXPECT_EQ(writes_.attemptCount(), attempts + 1);
  EXPECT_EQ(logs_.count("level=ERROR"), 1u) << logs_.text();
  EXPECT_EQ(logs_.count("level=ERROR msg=关闭群管数据时写入数据文件失败"), 1u) << logs_.text();
  EXPECT_EQ(logs_.text().find("retry_in"), std::string::npos) << logs_.text();
  auto back = mustOpen(crashCopy(live().parent_path(), dir_.path() / "after"), manual());
  ASSERT_TRUE(back);
  EXPECT_EQ(n(back), 2);
}

}  // namespace
}  // namespace datastore
