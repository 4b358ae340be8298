// Crash safety: a child process saves in a loop and is killed at random
// moments; every reopen must find the old or the new document.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "datastore/store.h"
#include "datastore/testing_store.h"

namespace datastore {
namespace {

using namespace datastore::testing;
using nlohmann::json;

// Runs in the child: saves generation after generation, reporting each
// finished save on the pipe. Never returns.
[[noreturn]] void saveForever(const fs::path& path, int report_fd) {
  auto store = Store::Open(path);
  if (!store) _exit(2);
  auto current = (*store)->Settings("gen");
  int64_t gen = current.contains("n") ? static_cast<int64_t>(current["n"].get<double>()) : 0;
  const std::string pad(64 * 1024, 'x');
  for (;;) {
    ++gen;
    if (!(*store)->UpdateRuntimeSettings("gen", json{{"n", gen}, {"pad", pad}})) _exit(3);
    if (write(report_fd, &gen, sizeof gen) != sizeof gen) _exit(4);
  }
}

// Temporary files a cut save left beside the data file.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".tmp")) out.push_back(name);
  }
  return out;
}

// Starts child(report_fd) in a forked process, kills it after a random pause
// in [min_us, max_us], and returns every whole report of report_size bytes it
// wrote before dying.
template <typename Child>
std::vector<char> runAndKill(Child child, std::mt19937& rng, int min_us, int max_us, size_t report_size) {
  std::vector<char> reports;
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  EXPECT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    child(fds[1]);
  }
  close(fds[1]);
  std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(min_us, max_us)(rng)));
  EXPECT_EQ(kill(pid, SIGKILL), 0);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);
  std::vector<char> buf(report_size);
  while (read(fds[0], buf.data(), report_size) == static_cast<ssize_t>(report_size)) {
    reports.insert(reports.end(), buf.begin(), buf.end());
  }
  close(fds[0]);
  return reports;
}

TEST(StoreCrashTest, KilledSavesLeaveTheOldOrTheNewDocument) {
  TempDir dir;
  const fs::path path = dir.path() / "data" / "suite.json";
  {
    auto store = mustOpen(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->UpdateRuntimeSettings("gen", json{{"n", 0}}));
  }
  const unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));

  int64_t acknowledged = 0;
  int restored = 0;
  for (int round = 0; round < 40; ++round) {
    const std::vector<char> reports =
        runAndKill([&](int fd) { saveForever(path, fd); }, rng, 0, 40000, sizeof(int64_t));
    if (!reports.empty())
      std::memcpy(&acknowledged, reports.data() + reports.size() - sizeof(int64_t), sizeof(int64_t));

    auto store = Store::Open(path);
    ASSERT_TRUE(store) << "round " << round << ": " << store.error().message();
    EXPECT_EQ(leftovers(path.parent_path()), std::vector<std::string>{}) << "round " << round;
    if ((*store)->RecoveryStatus().restored) ++restored;
    json doc = (*store)->Settings("gen");
    ASSERT_TRUE(doc.contains("n")) << "round " << round << ": the document was lost";
    const auto n = static_cast<int64_t>(doc["n"].get<double>());
    // A finished save is on disk; the one in flight may or may not be.
    EXPECT_TRUE(n == acknowledged || n == acknowledged + 1)
        << "round " << round << ": found " << n << ", acknowledged " << acknowledged;
    acknowledged = n;
  }
  // Not asserted (timing decides), but useful when the test is tuned.
  RecordProperty("restored_from_backup", restored);
  RecordProperty("generations", static_cast<int>(acknowledged));
}

// Runs in the child: four writers change the store at once while the
// background writer checkpoints every few milliseconds; each acknowledged
// value goes on the pipe as (writer, value). Never returns.
[[noreturn]] void journalForever(const fs::path& path, int report_fd) {
  StoreOptions o;
  o.checkpoint_quiet = std::chrono::milliseconds(1);
  o.checkpoint_age = std::chrono::milliseconds(5);
  o.checkpoint_bytes = 16 * 1024;
  auto store = Store::Open(path, o);
  if (!store) _exit(2);
  std::vector<std::thread> writers;
  for (int64_t w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      const std::string key = "w" + std::to_string(w);
      auto current = (*store)->Settings(key);
      int64_t n = current.contains("n") ? static_cast<int64_t>(current["n"].get<double>()) : 0;
      for (;;) {
        ++n;
        if (!(*store)->UpdateRuntimeSettings(key, json{{"n", n}})) _exit(3);
        if (!(*store)->AppendOperationLog("测试", key, json{{"n", n}})) _exit(3);
        int64_t msg[2] = {w, n};
        if (write(report_fd, msg, sizeof msg) != sizeof msg) _exit(4);
      }
    });
  }
  for (auto& t : writers) t.join();
  _exit(0);
}

TEST(StoreCrashTest, KilledJournalWritersLoseNoAcknowledgedChange) {
  TempDir dir;
  const fs::path path = dir.path() / "data" / "suite.json";
  const unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  int64_t acknowledged[4] = {0, 0, 0, 0};
  for (int round = 0; round < 12; ++round) {
    const std::vector<char> reports =
        runAndKill([&](int fd) { journalForever(path, fd); }, rng, 5000, 60000, 2 * sizeof(int64_t));
    for (size_t at = 0; at < reports.size(); at += 2 * sizeof(int64_t)) {
      int64_t msg[2];
      std::memcpy(msg, reports.data() + at, sizeof msg);
      acknowledged[msg[0]] = std::max(acknowledged[msg[0]], msg[1]);
    }

    auto store = Store::Open(path);
    ASSERT_TRUE(store) << "round " << round << ": " << store.error().message();
    EXPECT_EQ(leftovers(path.parent_path()), std::vector<std::string>{}) << "round " << round;
    for (int w = 0; w < 4; ++w) {
      json doc = (*store)->Settings("w" + std::to_string(w));
      const int64_t n = doc.contains("n") ? static_cast<int64_t>(doc["n"].get<double>()) : 0;
      // Every acknowledged change is there; the one in flight may be too.
      EXPECT_TRUE(n == acknowledged[w] || n == acknowledged[w] + 1)
          << "round " << round << " writer " << w << ": found " << n << ", acknowledged " << acknowledged[w];
      acknowledged[w] = n;
    }
    EXPECT_FALSE(fs::exists(path.string() + ".journal.corrupt")) << "round " << round;
  }
}

}  // namespace
}  // namespace datastore
