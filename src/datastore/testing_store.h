// Test helpers for the store's tests: a private temporary directory, file
// helpers and a store whose saves can be made to fail.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing_support.h"
#include "base/time.h"
#include "datastore/store.h"

namespace datastore::testing {

namespace fs = std::filesystem;
using nlohmann::json;

using base::testing::TempDir;

// The store's doors for tests alone (a friend of Store).
class StorePeer {
 public:
  static base::Status Checkpoint(Store& store, bool settle) { return store.Checkpoint(settle); }
  // Whether the background writer waits with no write due: only a change
  // can make it write then, whatever the clock does.
  static bool WriterIdle(Store& store) {
    base::MutexLock lock(store.wake_mu_);
    return store.writer_parked_ && !store.writer_due_ && !store.dirty_;
  }
  // When the background writer, waiting, will write next (on the store's
  // clock); none while it does not wait for a write.
  static std::optional<std::chrono::steady_clock::time_point> WriterDue(Store& store) {
    base::MutexLock lock(store.wake_mu_);
    if (!store.writer_parked_) return std::nullopt;
    return store.writer_due_;
  }
};

// Writes the committed document to the data file now (see Store::Checkpoint):
// with settle, twice, so that the .bak holds it too and the journal is empty.
inline base::Status checkpoint(Store& store, bool settle = true) { return StorePeer::Checkpoint(store, settle); }

// Background writes off: the test decides when the file is written.
inline StoreOptions manual(StoreOptions o = {}) {
  o.checkpoint_quiet = std::chrono::hours(1);
  o.checkpoint_age = std::chrono::hours(1);
  o.checkpoint_bytes = uint64_t{1} << 40;
  return o;
}

inline fs::path journalOf(const fs::path& p) { return fs::path(p.string() + ".journal"); }

// What a kill leaves: the files of from_dir as they are now, copied to
// to_dir. Names of one file stay names of one file (hard links), as on the
// disk; the lock file is not copied, nor a temporary file a running store
// renames away meanwhile. Answers the copy's data file.
inline fs::path crashCopy(const fs::path& from_dir, const fs::path& to_dir) {
  fs::create_directories(to_dir);
  std::map<std::pair<dev_t, ino_t>, fs::path> copied;
  for (const auto& e : fs::directory_iterator(from_dir)) {
    if (!e.is_regular_file() || e.path().extension() == ".lock") continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) != 0) continue;  // gone since the listing
    const fs::path to = to_dir / e.path().filename();
    auto [it, first] = copied.emplace(std::make_pair(st.st_dev, st.st_ino), to);
    std::error_code ec;
    if (first) {
      fs::copy_file(e.path(), to, ec);
    } else {
      fs::create_hard_link(it->second, to, ec);
    }
    if (ec && ec != std::errc::no_such_file_or_directory) ADD_FAILURE() << "copy " << e.path() << ": " << ec.message();
  }
  return to_dir / "suite.json";
}

// Stores opened by mustOpen: the file readers below first write their
// committed document to the data file (a checkpoint: the file before it
// becomes the .bak), so a test reads what was committed.
inline std::vector<std::weak_ptr<Store>>& openedStores() {
  static std::vector<std::weak_ptr<Store>> stores;
  return stores;
}
inline void settleFiles() {
  for (const auto& w : openedStores()) {
    if (auto s = w.lock()) EXPECT_TRUE(checkpoint(*s, false));
  }
}

inline std::string readText(const fs::path& p) {
  settleFiles();
  return base::testing::readFile(p);
}

// The data file's bytes as committed: the store writes its committed
// document back first, so a background checkpoint still due cannot leave an
// older generation there for the test to read.
inline std::string committedFileText(Store& store) {
  EXPECT_TRUE(checkpoint(store, false));
  return base::testing::readFile(store.Path());
}

// Every byte the store keeps on disk that may hold a value: the journal's
// records, read before the checkpoint (which may cut them), the data file as
// committed and its .bak. For checks that something never reaches the disk.
inline std::string storedBytes(Store& store) {
  std::string out = base::testing::readFile(store.Path().string() + ".journal");
  out += committedFileText(store);
  out += base::testing::readFile(store.Path().string() + ".bak");
  return out;
}
inline void writeText(const fs::path& p, std::string_view s) { base::testing::writeFile(p, s); }

// Options whose saves fail while *fail is true.
inline StoreOptions failingSaves(std::shared_ptr<std::atomic<bool>> fail) {
  StoreOptions o;
  o.before_save = [fail]() -> base::Status {
    if (*fail) return base::Fail("磁盘已满");
    return base::Ok();
  };
  return o;
}

inline std::shared_ptr<Store> mustOpen(const fs::path& path, StoreOptions options = {}) {
  auto s = Store::Open(path, std::move(options));
  if (!s) {
    ADD_FAILURE() << s.error().message();
    return nullptr;
  }
  std::erase_if(openedStores(), [](const std::weak_ptr<Store>& w) { return w.expired(); });
  openedStores().push_back(*s);
  return *s;
}

// A store in a fresh directory on a fake clock; its saves fail while *fail_
// is true.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    StoreOptions o = failingSaves(fail_);
    o.clock = clock_;
    store_ = mustOpen(dir_.path() / "suite.json", std::move(o));
    ASSERT_TRUE(store_);
  }

  TempDir dir_;
  std::shared_ptr<std::atomic<bool>> fail_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(base::FromUnixSeconds(1765000000));
  std::shared_ptr<Store> store_;
};

// The data file parsed.
inline json fileJSON(const fs::path& path) { return json::parse(readText(path)); }

}  // namespace datastore::testing
